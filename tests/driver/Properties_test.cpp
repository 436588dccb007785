// Every property of the plug-in, device and stream objects, read through the interface table:
// sizes, values, list truncation, settability, and the writes other than the device list.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "CoreFoundation/CFStandIn.h"
#include "DriverHarness.hpp"

namespace driver_test {
namespace {

// Rows name a kind of object rather than an ID because the table is built without knowing the
// device ID, which the plug-in hands out when SetUp writes the device list. objectID() turns the
// kind into the ID for the running test.
enum class Object { plugIn, device, input, output };

// One expectation about one selector on one object. The row test compares size and settable for
// each row, but a null check ends the row there: the value is then neither read nor tried with a
// short buffer.
struct PropertyCase {
  Object object;
  AudioObjectPropertySelector selector;
  UInt32 size;
  bool list;  // cut to whole entries rather than refused when the buffer is small
  bool settable;
  // Checks the value read with a buffer of exactly `size` bytes.
  std::function<void(const std::vector<UInt8>&, AudioObjectID device)> check;
};

// Turns a selector into readable text for failure messages, highest byte first: 0x6E737274
// ('nsrt') is shifted by 24, 16, 8 and 0 to give n, s, r, t.
std::string fourCC(UInt32 code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  return s;
}

// Reads raw bytes as 32-bit values in the machine's own byte order. A tail shorter than four bytes
// is dropped, so 11 bytes give two words. The empty check keeps memcpy away from the null pointers
// that empty vectors may return.
std::vector<UInt32> words(const std::vector<UInt8>& bytes) {
  std::vector<UInt32> result(bytes.size() / 4);
  if (!result.empty()) std::memcpy(result.data(), bytes.data(), result.size() * 4);
  return result;
}

// Needs at least four bytes, since element 0 is read without a check; the row test has already
// read the value with the row's size when it calls this.
auto isU32(UInt32 expected) {
  return [expected](const std::vector<UInt8>& bytes, AudioObjectID) { EXPECT_EQ(words(bytes)[0], expected); };
}
// Compares with the device ID passed in at check time, because a value captured while the shared
// table is built could not follow the fixture of each test.
auto isDeviceID() {
  return [](const std::vector<UInt8>& bytes, AudioObjectID device) { EXPECT_EQ(words(bytes)[0], device); };
}
// The bytes hold a CFStringRef, hence the size of 8 in the string rows. The reader owns that
// reference, so it goes into a cf::Ref that releases it on return; without this the live-object
// count at the end of the row test would be off.
auto isString(const char* expected) {
  return [expected](const std::vector<UInt8>& bytes, AudioObjectID) {
    CFStringRef value = nullptr;
    std::memcpy(&value, bytes.data(), sizeof value);
    const cf::Ref<CFStringRef> owned(value);
    EXPECT_EQ(cf::text(value), expected);
  };
}
// The expected IDs come from a function of the device ID, worked out only when the check runs. The
// comparison covers number and order as well as the IDs themselves.
auto isIDs(std::function<std::vector<UInt32>(AudioObjectID)> expected) {
  return
      [expected](const std::vector<UInt8>& bytes, AudioObjectID device) { EXPECT_EQ(words(bytes), expected(device)); };
}

// Builds the one sample layout the streams are expected to report: 32-bit samples with one frame
// per packet, so the packet and frame sizes are both 4 bytes times the channels, 8 for two
// channels and 12 for three.
AudioStreamBasicDescription format(double rate, UInt32 channels) {
  return {rate, kAudioFormatLinearPCM, 9, 4 * channels, 1, 4 * channels, channels, 32, 0};
}
// A byte comparison is exact here because the struct has no padding: one 8-byte double and eight
// 32-bit fields make 40 bytes. It covers the reserved field too, so that must be 0 as in format().
bool sameFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
// The channel count is fixed at 2 to match the device SetUp creates; a device with another count
// needs its own comparison.
auto isFormat(double rate) {
  return [rate](const std::vector<UInt8>& bytes, AudioObjectID) {
    AudioStreamBasicDescription value{};
    std::memcpy(&value, bytes.data(), sizeof value);
    EXPECT_TRUE(sameFormat(value, format(rate, 2)));
  };
}
// The order counts: the checks for 'nsr#' and 'sfma' compare entry i of the answer with entry i
// here. Adding a rate also changes the row sizes, now 6 * 16 = 96 and 6 * 56 = 336, and the loop
// bounds of 6.
const double kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

// Built once, on the first call, and then shared, so rows must not hold anything that belongs to
// one test. Sizes and values describe the single two-channel device from SetUp; a second device
// would already make 'dev#' 8 bytes instead of 4.
const std::vector<PropertyCase>& propertyCases() {
  static const std::vector<PropertyCase> cases = {
      // Plug-in object.
      {Object::plugIn, 'bcls', 4, false, false, isU32('aobj')},
      {Object::plugIn, 'clas', 4, false, false, isU32('aplg')},
      {Object::plugIn, 'stdv', 4, false, false, isU32(0)},
      {Object::plugIn, 'lmak', 8, false, false, isString("Dorvik Labs")},
      {Object::plugIn, 'rsrc', 8, false, false, isString("")},
      {Object::plugIn, 'dev#', 4, true, false, isIDs([](AudioObjectID d) { return std::vector<UInt32>{d}; })},
      {Object::plugIn, 'ownd', 4, true, false, isIDs([](AudioObjectID d) { return std::vector<UInt32>{d}; })},
      {Object::plugIn, 'uidd', 4, false, false, nullptr},  // needs a qualifier: tested on its own
      {Object::plugIn, 'cust', 12, true, false,
       [](const std::vector<UInt8>& bytes, AudioObjectID) {
         // One 12-byte entry announces the device list as a custom property: its selector, the
         // type of its data, and 0 for the type of its qualifier.
         EXPECT_EQ(words(bytes), (std::vector<UInt32>{kDeviceList, 'plst', 0}));
       }},
      {Object::plugIn, kDeviceList, 8, false, true, nullptr},  // the device list: its own tests
      // Device object (2 channels, 48000 Hz).
      {Object::device, 'bcls', 4, false, false, isU32('aobj')},
      {Object::device, 'clas', 4, false, false, isU32('adev')},
      {Object::device, 'stdv', 4, false, false, isU32(1)},
      {Object::device, 'lnam', 8, false, false, isString("Studio Loop")},
      {Object::device, 'lmak', 8, false, false, isString("Dorvik Labs")},
      {Object::device, 'uid ', 8, false, false, isString("studio")},
      {Object::device, 'muid', 8, false, false, isString(ZENTARI_MODEL_UID)},
      {Object::device, 'capp', 8, false, false, isString("com.zentari.velmo")},
      {Object::device, 'tran', 4, false, false, isU32('virt')},
      {Object::device, 'akin', 4, true, false, isDeviceID()},
      {Object::device, 'clkd', 4, false, false, isU32(0)},
      {Object::device, 'cstb', 4, false, false, isU32(1)},
      {Object::device, 'livn', 4, false, false, isU32(1)},
      {Object::device, 'goin', 4, false, false, isU32(0)},
      {Object::device, 'dflt', 4, false, false, isU32(1)},
      {Object::device, 'sflt', 4, false, false, isU32(1)},
      {Object::device, 'hidn', 4, false, false, isU32(0)},
      {Object::device, 'ltnc', 4, false, false, isU32(0)},
      {Object::device, 'saft', 4, false, false, isU32(0)},
      {Object::device, 'ring', 4, false, false, isU32(16384)},
      {Object::device, 'nsrt', 8, false, true,
       [](const std::vector<UInt8>& bytes, AudioObjectID) {
         // Copied out rather than read through a cast pointer, because a byte vector does not hold
         // a double object.
         double rate = 0;
         std::memcpy(&rate, bytes.data(), 8);
         EXPECT_EQ(rate, 48000.0);
       }},
      {Object::device, 'nsr#', 96, true, false,
       [](const std::vector<UInt8>& bytes, AudioObjectID) {
         // Guards the reads below, the last of which ends at 16 * 5 + 16 = 96. A failed ASSERT in
         // a lambda leaves only the lambda, so the row test goes on with its next step.
         ASSERT_EQ(bytes.size(), 96U);
         for (int i = 0; i < 6; ++i) {
           AudioValueRange range{};
           std::memcpy(&range, bytes.data() + 16 * i, 16);
           // Minimum and maximum are equal because the device offers single rates, not a span
           // between two of them.
           EXPECT_EQ(range.mMinimum, kRates[i]);
           EXPECT_EQ(range.mMaximum, kRates[i]);
         }
       }},
      {Object::device, 'dch2', 8, false, false,
       [](const std::vector<UInt8>& bytes, AudioObjectID) {
         // Channel numbers count from 1, so the stereo pair is 1 and 2.
         EXPECT_EQ(words(bytes), (std::vector<UInt32>{1, 2}));
       }},
      {Object::device, 'srnd', 12 + 2 * 20, false, false,
       [](const std::vector<UInt8>& bytes, AudioObjectID) {
         // The layout starts with three words: tag, bitmap and the number of descriptions. Each
         // description then takes five words, so the first begins at w[3] and the second at w[3 +
         // 5] = w[8]; 13 words make the 52 bytes of the row.
         auto w = words(bytes);
         EXPECT_EQ(w[0], 0U);
         EXPECT_EQ(w[1], 0U);
         EXPECT_EQ(w[2], 2U);
         EXPECT_EQ(w[3], 1U);  // label Left, then flags and coordinates 0
         // The OR is 0 only if all four words are 0, so one comparison covers the flags and the
         // three coordinates.
         EXPECT_EQ(w[4] | w[5] | w[6] | w[7], 0U);
         EXPECT_EQ(w[8], 2U);  // label Right
       }},
      {Object::device, 'ctrl', 0, true, false, nullptr},
      {Object::device, 'stm#', 8, true, false, isIDs([](AudioObjectID d) {
         // A device's streams take the two IDs after its own, input first. objectID() relies on
         // the same order.
         return std::vector<UInt32>{d + 1, d + 2};
       })},
      {Object::device, 'ownd', 8, true, false, isIDs([](AudioObjectID d) {
         return std::vector<UInt32>{d + 1, d + 2};
       })},
      // Input stream.
      {Object::input, 'bcls', 4, false, false, isU32('aobj')},
      {Object::input, 'clas', 4, false, false, isU32('astr')},
      {Object::input, 'stdv', 4, false, false, isDeviceID()},
      {Object::input, 'ownd', 0, true, false, nullptr},
      {Object::input, 'sact', 4, false, true, isU32(1)},
      {Object::input, 'sdir', 4, false, false, isU32(1)},
      {Object::input, 'term', 4, false, false, isU32('line')},
      {Object::input, 'schn', 4, false, false, isU32(1)},
      {Object::input, 'ltnc', 4, false, false, isU32(0)},
      {Object::input, 'sfmt', 40, false, true, isFormat(48000)},
      {Object::input, 'pft ', 40, false, true, isFormat(48000)},
      {Object::input, 'sfma', 336, true, false,
       [](const std::vector<UInt8>& bytes, AudioObjectID) {
         // Each entry is a 40-byte format followed by a 16-byte rate range, 56 bytes together, and
         // six of them fill the 336 bytes.
         ASSERT_EQ(bytes.size(), 336U);
         for (int i = 0; i < 6; ++i) {
           AudioStreamRangedDescription ranged{};
           std::memcpy(&ranged, bytes.data() + 56 * i, 56);
           EXPECT_TRUE(sameFormat(ranged.mFormat, format(kRates[i], 2)));
           EXPECT_EQ(ranged.mSampleRateRange.mMinimum, kRates[i]);
           EXPECT_EQ(ranged.mSampleRateRange.mMaximum, kRates[i]);
         }
       }},
      {Object::input, 'pfta', 336, true, false, nullptr},
      // Output stream.
      {Object::output, 'clas', 4, false, false, isU32('astr')},
      {Object::output, 'stdv', 4, false, false, isDeviceID()},
      {Object::output, 'sact', 4, false, true, isU32(1)},
      {Object::output, 'sdir', 4, false, false, isU32(0)},
      {Object::output, 'sfmt', 40, false, true, isFormat(48000)},
      {Object::output, 'pft ', 40, false, true, isFormat(48000)},
  };
  return cases;
}

// Gives each test its own harness and one device with known settings. Tests that write another
// device list replace that device, so they must look up new IDs instead of using the stored one.
class Properties : public ::testing::Test {
 protected:
  void SetUp() override {
    // No sample rate is given, and the table expects such a device to run at 48000. A failed
    // ASSERT here makes GoogleTest skip the test body, so no test runs with a device ID of 0.
    ASSERT_EQ(harness.writeList({{"studio", "Studio Loop", 2, std::nullopt}}), 0);
    device = harness.idOf("studio");
    ASSERT_NE(device, 0U);
  }
  AudioObjectID objectID(Object object) const {
    switch (object) {
      case Object::plugIn:
        return kAudioObjectPlugInObject;
      case Object::device:
        return device;
      case Object::input:
        return device + 1;
      case Object::output:
        return device + 2;
    }
    // Not reached for the four kinds above; 0 is an ID the plug-in refuses as a bad object.
    return 0;
  }
  DriverHarness harness;
  AudioObjectID device = 0;
};

TEST_F(Properties, EveryRowAnswersItsSizeValueAndSettability) {
  // Taken after SetUp, so the strings the harness already holds are part of the baseline. The
  // comparison at the end also covers the refused short reads: a string created for one of them
  // and not released would raise the count.
  CFIndex liveBefore = VelmoCFGetLiveObjectCount();
  for (const auto& row : propertyCases()) {
    SCOPED_TRACE(fourCC(row.selector) + " on object kind " + std::to_string(static_cast<int>(row.object)));
    AudioObjectID object = objectID(row.object);
    auto where = address(row.selector);
    EXPECT_TRUE(harness.api().HasProperty(harness.driver(), object, 0, &where));
    UInt32 size = 0;
    ASSERT_EQ(harness.size(object, where, size), 0);
    EXPECT_EQ(size, row.size);
    // Starts at 2 so that a call which succeeds without writing the flag reads as settable and
    // fails the read-only rows.
    Boolean settable = 2;
    EXPECT_EQ(harness.api().IsPropertySettable(harness.driver(), object, 0, &where, &settable), 0);
    EXPECT_EQ(settable != 0, row.settable);
    if (!row.check) continue;
    std::vector<UInt8> value;
    ASSERT_EQ(harness.read(object, where, value, row.size), 0);
    EXPECT_EQ(value.size(), row.size);
    row.check(value, device);
    // Keeps row.size - 1 from wrapping round to 0xFFFFFFFF for an empty value.
    if (row.size == 0) continue;
    // One byte short: a fixed-size value is refused, a list is cut to the whole entries that fit.
    OSStatus shortStatus = harness.read(object, where, value, row.size - 1);
    // With 95 bytes for the 96 of 'nsr#', five entries of 16 fit and 80 bytes come back. A list of
    // one 4-byte ID gets 3 bytes and comes back empty, still with status 0.
    if (row.list) {
      EXPECT_EQ(shortStatus, 0);
      EXPECT_LT(value.size(), row.size);
    } else {
      EXPECT_EQ(shortStatus, kAudioHardwareBadPropertySizeError);
    }
  }
  // Every CF value the rows returned was released by its reader: nothing is left over.
  EXPECT_EQ(VelmoCFGetLiveObjectCount(), liveBefore);
}

TEST_F(Properties, UnknownPropertiesAndObjectsAreRefused) {
  struct Unknown {
    Object object;
    AudioObjectPropertySelector selector;
  };
  // Apart from 'abcd', these selectors do exist, but on another kind of object. A lookup that
  // ignored the object would answer them and fail here.
  const Unknown unknown[] = {{Object::plugIn, 'lnam'},      {Object::plugIn, 'nsrt'}, {Object::device, 'sfmt'},
                             {Object::device, 'sdir'},      {Object::input, 'nsrt'},  {Object::output, 'lnam'},
                             {Object::device, kDeviceList}, {Object::plugIn, 'abcd'}};
  for (const auto& row : unknown) {
    SCOPED_TRACE(fourCC(row.selector));
    auto where = address(row.selector);
    AudioObjectID object = objectID(row.object);
    UInt32 size = 0;
    EXPECT_EQ(harness.size(object, where, size), kAudioHardwareUnknownPropertyError);
    EXPECT_FALSE(harness.api().HasProperty(harness.driver(), object, 0, &where));
    Boolean settable = 0;
    EXPECT_EQ(harness.api().IsPropertySettable(harness.driver(), object, 0, &where, &settable),
              kAudioHardwareUnknownPropertyError);
    std::vector<UInt8> value;
    EXPECT_EQ(harness.read(object, where, value, 64), kAudioHardwareUnknownPropertyError);
    // A rate the device would accept for 'nsrt', so the refusal must come from the selector and
    // not from the value.
    double rate = 48000;
    EXPECT_EQ(harness.set(object, where, rate), kAudioHardwareUnknownPropertyError);
  }
  UInt32 size = 0;
  auto where = address('bcls');
  // IDs are not reused. The device present at the start has ID 2 and streams 3 and 4; SetUp
  // replaces it, so 3 is a retired ID. The new device gets 5 with streams 6 and 7, which makes
  // device + 3 = 8 the next ID not yet given out.
  for (AudioObjectID missing : {0U, 3U, 999U, device + 3}) {
    EXPECT_EQ(harness.size(missing, where, size), kAudioHardwareBadObjectError) << missing;
  }
}

TEST_F(Properties, NullPointersAndWrongDriverAreIllegal) {
  auto& api = harness.api();
  auto driver = harness.driver();
  auto where = address('bcls');
  UInt32 size = 0;
  UInt32 value = 0;
  int other = 0;
  // A pointer that is not the plug-in's driver. The property calls answer it with the
  // illegal-operation status, unlike Initialize and QueryInterface, which report a bad object.
  auto wrong = reinterpret_cast<AudioServerPlugInDriverRef>(&other);
  EXPECT_EQ(api.GetPropertyDataSize(wrong, 1, 0, &where, 0, nullptr, &size), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(api.GetPropertyDataSize(driver, 1, 0, nullptr, 0, nullptr, &size), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(api.GetPropertyDataSize(driver, 1, 0, &where, 0, nullptr, nullptr), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(api.GetPropertyData(driver, 1, 0, &where, 0, nullptr, 4, nullptr, &value),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(api.GetPropertyData(driver, 1, 0, &where, 0, nullptr, 4, &size, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(api.SetPropertyData(driver, device, 0, &where, 0, nullptr, 4, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(api.IsPropertySettable(driver, 1, 0, &where, nullptr), kAudioHardwareIllegalOperationError);
  // HasProperty returns a Boolean and has no status to report, so bad arguments can only read as
  // false.
  EXPECT_FALSE(api.HasProperty(wrong, 1, 0, &where));
  EXPECT_FALSE(api.HasProperty(driver, 1, 0, nullptr));
}

// The whole entries that fit are the buffer size divided by the entry size, rounded down: 11 / 4
// gives 2 IDs or 8 bytes, 40 / 16 gives 2 ranges or 32 bytes, and 120 / 56 gives 2 formats or 112
// bytes.
TEST_F(Properties, DeviceListIsCutToWholeEntries) {
  ASSERT_EQ(harness.writeList({{"a"}, {"b"}, {"c"}}), 0);
  std::vector<UInt8> value;
  ASSERT_EQ(harness.read(1, address('dev#'), value, 4), 0);
  EXPECT_EQ(words(value), (std::vector<UInt32>{harness.idOf("a")}));
  ASSERT_EQ(harness.read(1, address('dev#'), value, 11), 0);
  EXPECT_EQ(value.size(), 8U);
  ASSERT_EQ(harness.read(harness.idOf("a"), address('nsr#'), value, 40), 0);
  EXPECT_EQ(value.size(), 32U);
  ASSERT_EQ(harness.read(harness.idOf("a") + 1, address('pfta'), value, 120), 0);
  EXPECT_EQ(value.size(), 112U);
}

// The qualifier is an array of class IDs, and an object is listed if one of them is its own class
// or the base class 'aobj'. A filter that matches nothing is a success with size 0, not an error.
TEST_F(Properties, OwnedObjectsFollowTheClassQualifier) {
  struct Row {
    Object object;
    std::vector<AudioClassID> qualifier;
    std::vector<UInt32> expected;
  };
  const std::vector<Row> rows = {
      {Object::plugIn, {'adev'}, {device}},
      {Object::plugIn, {'astr', 'aobj'}, {device}},
      {Object::plugIn, {'astr'}, {}},
      {Object::device, {'astr'}, {device + 1, device + 2}},
      {Object::device, {'adev', 'aobj'}, {device + 1, device + 2}},
      {Object::device, {'adev'}, {}},
  };
  for (const auto& row : rows) {
    auto qualifierSize = static_cast<UInt32>(row.qualifier.size() * sizeof(AudioClassID));
    // Starts at 99 so that a call which leaves the size unwritten cannot pass for the rows that
    // expect 0.
    UInt32 size = 99;
    ASSERT_EQ(harness.size(objectID(row.object), address('ownd'), size, qualifierSize, row.qualifier.data()), 0);
    EXPECT_EQ(size, row.expected.size() * 4);
    std::vector<UInt8> value;
    ASSERT_EQ(harness.read(objectID(row.object), address('ownd'), value, 64, qualifierSize, row.qualifier.data()), 0);
    EXPECT_EQ(words(value), row.expected);
  }
}

TEST_F(Properties, StreamsFollowTheScope) {
  struct Row {
    AudioObjectPropertyScope scope;
    std::vector<UInt32> expected;
  };
  // Only the input and output scopes narrow the list; the other two give both streams. The size
  // query has to follow the scope as well, 4 bytes against 8.
  for (const auto& row : std::vector<Row>{{'inpt', {device + 1}},
                                          {'outp', {device + 2}},
                                          {'glob', {device + 1, device + 2}},
                                          {'ptru', {device + 1, device + 2}}}) {
    UInt32 size = 0;
    ASSERT_EQ(harness.size(device, address('stm#', row.scope), size), 0);
    EXPECT_EQ(size, row.expected.size() * 4) << fourCC(row.scope);
    std::vector<UInt8> value;
    // The buffer has room for both IDs, so a scope that was ignored shows up as an extra entry
    // instead of being hidden by truncation.
    ASSERT_EQ(harness.read(device, address('stm#', row.scope), value, 8), 0);
    EXPECT_EQ(words(value), row.expected) << fourCC(row.scope);
  }
}

TEST_F(Properties, TranslateUIDToDevice) {
  auto where = address('uidd');
  // The match is case-sensitive, and a UID that no device has gives ID 0 with status 0, so callers
  // must test the ID and not the status.
  for (const auto& [uid, expected] :
       std::vector<std::pair<std::string, AudioObjectID>>{{"studio", device}, {"Studio", 0}, {"unknown", 0}}) {
    // Owns the string for the length of the call; the qualifier below is only a bare pointer to
    // it.
    const auto string = cf::string(uid);
    CFStringRef qualifier = string.get();
    std::vector<UInt8> value;
    ASSERT_EQ(harness.read(1, where, value, 4, sizeof qualifier, &qualifier), 0);
    EXPECT_EQ(words(value), std::vector<UInt32>{expected}) << uid;
  }
  std::vector<UInt8> value;
  CFStringRef qualifier = CFSTR("studio");
  // The qualifier must be exactly one string reference. Leaving it out, or passing 4 bytes of the
  // pointer, is a size error, not an unknown UID.
  EXPECT_EQ(harness.read(1, where, value, 4), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(harness.read(1, where, value, 4, 4, &qualifier), kAudioHardwareBadPropertySizeError);
  // Has the right size but is a number, not a string. The plug-in has to look at the CF type
  // before comparing, and then answers as for an unknown UID.
  CFNumberRef notAString = CFNumberCreate(nullptr, kCFNumberSInt32Type, &device);
  EXPECT_EQ(harness.read(1, where, value, 4, sizeof notAString, &notAString), 0);
  EXPECT_EQ(words(value), std::vector<UInt32>{0});
  CFRelease(notAString);
}

TEST_F(Properties, ChannelLayoutsAndStereoPairsFollowTheChannelCount) {
  ASSERT_EQ(harness.writeList({{"mono", std::nullopt, 1, std::nullopt}, {"three", std::nullopt, 3, std::nullopt}}), 0);
  AudioObjectID mono = harness.idOf("mono");
  AudioObjectID three = harness.idOf("three");
  UInt32 pair[2] = {};
  // With one channel there is no second one to name, so both sides of the pair are channel 1.
  ASSERT_EQ(harness.get(mono, address('dch2'), pair), 0);
  EXPECT_EQ(pair[0], 1U);
  EXPECT_EQ(pair[1], 1U);

  struct Row {
    AudioObjectID device;
    std::vector<UInt32> labels;
  };
  // One channel is labelled 1. Three channels are labelled 0x10000 plus the index from 0, not
  // continued from the 1 and 2 of a stereo device.
  for (const auto& row : std::vector<Row>{{mono, {1}}, {three, {0x10000, 0x10001, 0x10002}}}) {
    UInt32 size = 0;
    ASSERT_EQ(harness.size(row.device, address('srnd'), size), 0);
    EXPECT_EQ(size, 12 + 20 * row.labels.size());
    std::vector<UInt8> value;
    ASSERT_EQ(harness.read(row.device, address('srnd'), value, size), 0);
    auto w = words(value);
    EXPECT_EQ(w[2], row.labels.size());
    // Descriptions are five words apart after the three-word header, so three labels sit at words
    // 3, 8 and 13 of a 72-byte layout.
    for (size_t i = 0; i < row.labels.size(); ++i) EXPECT_EQ(w[3 + 5 * i], row.labels[i]);
    EXPECT_EQ(harness.read(row.device, address('srnd'), value, size - 1), kAudioHardwareBadPropertySizeError);
  }
  std::vector<UInt8> format;
  ASSERT_EQ(harness.read(three + 2, address('sfmt'), format, 40), 0);
  AudioStreamBasicDescription asbd{};
  std::memcpy(&asbd, format.data(), 40);
  EXPECT_EQ(asbd.mChannelsPerFrame, 3U);
  EXPECT_EQ(asbd.mBytesPerFrame, 12U);
}

TEST_F(Properties, SampleRateWritesAreCheckedAndGoThroughTheHost) {
  struct Row {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    AudioStreamBasicDescription value;  // the rate alone for 'nsrt'
    UInt32 size;
    OSStatus expected;
  };
  // The accepted rows ask for the rate the device already has. The refused formats differ from it
  // in sample width, channel count, format ID or rate, so each of these has to be checked.
  const std::vector<Row> rows = {
      {device, 'nsrt', format(48000, 2), 8, 0},  // already the rate: nothing asked
      {device, 'nsrt', format(22050, 2), 8, kAudioDeviceUnsupportedFormatError},
      {device, 'nsrt', format(48000.5, 2), 8, kAudioDeviceUnsupportedFormatError},
      {device, 'nsrt', format(48000, 2), 4, kAudioHardwareBadPropertySizeError},
      {device + 1, 'sfmt', format(48000, 2), 40, 0},
      {device + 1, 'sfmt', format(48000, 2), 39, kAudioHardwareBadPropertySizeError},
      {device + 2,
       'pft ',
       {48000, kAudioFormatLinearPCM, 9, 4, 1, 4, 2, 16, 0},
       40,
       kAudioDeviceUnsupportedFormatError},
      {device + 2, 'pft ', format(48000, 1), 40, kAudioDeviceUnsupportedFormatError},
      {device + 2, 'pft ', {48000, 'aac ', 9, 8, 1, 8, 2, 32, 0}, 40, kAudioDeviceUnsupportedFormatError},
      {device + 2, 'sfmt', format(22050, 2), 40, kAudioDeviceUnsupportedFormatError},
  };
  for (const auto& row : rows) {
    auto where = address(row.selector);
    const void* data = &row.value;  // an ASBD starts with its rate, so 'nsrt' reads the rate
    // Called directly because the rows pass sizes that do not match the value, such as 39 for a
    // 40-byte format.
    EXPECT_EQ(harness.api().SetPropertyData(harness.driver(), row.object, 0, &where, 0, nullptr, row.size, data),
              row.expected)
        << fourCC(row.selector) << " " << row.value.mSampleRate;
  }
  // Rate changes are carried out later by the host. Without waiting, the empty list below could
  // only mean that a change had not arrived yet.
  harness.drain();
  EXPECT_TRUE(harness.plugIn().configurationChanges().empty());
  EXPECT_EQ(harness.nominalRate(device), 48000.0);

  // A supported new rate: the write returns at once, the host performs the change later.
  ASSERT_EQ(harness.set(device, address('nsrt'), 96000.0), 0);
  harness.drain();
  auto changes = harness.plugIn().configurationChanges();
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(changes[0].deviceID, device);
  // The requested rate itself travels as the change action, so the plug-in learns the new rate
  // from the number the host hands back.
  EXPECT_EQ(changes[0].changeAction, 96000U);
  EXPECT_EQ(changes[0].status, 0);
  EXPECT_EQ(harness.nominalRate(device), 96000.0);
  std::vector<UInt8> value;
  ASSERT_EQ(harness.read(device + 1, address('sfmt'), value, 40), 0);
  isFormat(96000)(value, device);
  EXPECT_EQ(harness.storedDevices()->at(0).sampleRate, 96000.0);
  // The plug-in itself announces nothing for a rate change; the host announces it.
  for (const auto& change : harness.plugIn().propertiesChanged()) {
    // Skips the announcements for the plug-in object, such as those for the device list written in
    // SetUp.
    if (change.objectID == device) {
      EXPECT_TRUE(change.fromHost);
    }
  }

  // Through the stream format as well.
  AudioStreamBasicDescription wanted = format(44100, 2);
  // Written to the output stream, yet it changes the rate of the whole device, by the same route
  // through the host.
  ASSERT_EQ(harness.set(device + 2, address('pft '), wanted), 0);
  harness.drain();
  EXPECT_EQ(harness.nominalRate(device), 44100.0);
}

TEST_F(Properties, PerformDeviceConfigurationChangeChecksRateAndDevice) {
  auto& api = harness.api();
  // Called without the host, so the action number is taken as a rate here too: 22050 is refused as
  // unsupported. An ID that is no device, even that of the device's own stream, gives the
  // bad-device status instead.
  EXPECT_EQ(api.PerformDeviceConfigurationChange(harness.driver(), device, 22050, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(api.PerformDeviceConfigurationChange(harness.driver(), device + 1, 96000, nullptr),
            kAudioHardwareBadDeviceError);
  EXPECT_EQ(api.PerformDeviceConfigurationChange(harness.driver(), 999, 96000, nullptr), kAudioHardwareBadDeviceError);
  // Counted after the refused calls, so the increase of 1 belongs to the accepted change alone. No
  // drain is needed, because the new rate is in place when the call returns.
  uint64_t writes = harness.plugIn().storageWriteCount();
  EXPECT_EQ(api.PerformDeviceConfigurationChange(harness.driver(), device, 192000, nullptr), 0);
  EXPECT_EQ(harness.nominalRate(device), 192000.0);
  EXPECT_EQ(harness.plugIn().storageWriteCount(), writes + 1);
  EXPECT_EQ(harness.storedDevices()->at(0).sampleRate, 192000.0);
}

TEST_F(Properties, StreamActiveFlagIsSettableWithoutNotification) {
  harness.drain();
  // Must follow the drain: an announcement from SetUp still on its way would otherwise be recorded
  // after the clearing and fail the last check.
  harness.plugIn().clearPropertiesChanged();
  ASSERT_EQ(harness.set(device + 1, address('sact'), UInt32{0}), 0);
  EXPECT_EQ(harness.u32(device + 1, 'sact'), 0U);
  EXPECT_EQ(harness.u32(device + 2, 'sact'), 1U);
  // A nonzero value is stored as a flag, so 7 reads back as 1.
  ASSERT_EQ(harness.set(device + 2, address('sact'), UInt32{7}), 0);
  EXPECT_EQ(harness.u32(device + 2, 'sact'), 1U);
  UInt16 tooSmall = 0;
  EXPECT_EQ(harness.set(device + 1, address('sact'), tooSmall), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(harness.set(device, address('sact'), UInt32{0}), kAudioHardwareUnknownPropertyError);
  // Gives a late announcement time to arrive, so that the empty list really means none was sent.
  harness.drain();
  EXPECT_TRUE(harness.plugIn().propertiesChanged().empty());
}

}  // namespace
}  // namespace driver_test
