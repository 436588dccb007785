/*
 * Turns device specs into Core Foundation lists, sends them to the plug-in through its interface
 * table, and parses what comes back into plain structs that tests can compare. The property
 * helpers work on the host and plug-in pointer that a restart replaces together, so a driver
 * reference taken earlier must be fetched again afterwards. Storage is reached beside the property
 * calls: a test can write the property-list file and restart, or ask the plug-in for its stored
 * value. Helpers that return a status leave its judgement to the test, while those that return a
 * value record a failed expectation and carry on.
 */
#include "DriverHarness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace driver_test {

cf::Ref<> makeEntry(const Spec& spec) {
  CFMutableDictionaryRef entry =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // The dictionary's CFType callbacks retain each value, so the temporary reference may go at the
  // end of the statement.
  CFDictionarySetValue(entry, CFSTR(ZENTARI_KEY_UID), cf::string(spec.uid).get());
  if (spec.name) CFDictionarySetValue(entry, CFSTR(ZENTARI_KEY_NAME), cf::string(*spec.name).get());
  if (spec.channels) {
    cf::Ref<> channels(CFNumberCreate(nullptr, kCFNumberSInt32Type, &*spec.channels));
    CFDictionarySetValue(entry, CFSTR(ZENTARI_KEY_CHANNELS), channels.get());
  }
  if (spec.sampleRate) {
    cf::Ref<> rate(CFNumberCreate(nullptr, kCFNumberFloat64Type, &*spec.sampleRate));
    CFDictionarySetValue(entry, CFSTR(ZENTARI_KEY_SAMPLE_RATE), rate.get());
  }
  return cf::Ref<>(entry);
}

cf::Ref<> makeList(const std::vector<Spec>& specs) {
  CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (const auto& spec : specs) CFArrayAppendValue(list, makeEntry(spec).get());
  return cf::Ref<>(list);
}

// GoogleTest finds this operator by argument-dependent lookup and prints readable devices when a
// comparison fails.
std::ostream& operator<<(std::ostream& out, const Device& device) {
  return out << "{" << device.uid << ", " << device.name << ", " << device.channels << " ch, " << device.sampleRate
             << " Hz}";
}

std::vector<Device> parseList(CFTypeRef list, bool asPublished) {
  std::vector<Device> result;
  // Null is tested first because CFGetTypeID must not be given a null reference.
  if (list == nullptr || CFGetTypeID(list) != CFArrayGetTypeID()) {
    ADD_FAILURE() << "not an array";
    return result;
  }
  for (CFIndex i = 0; i < CFArrayGetCount(static_cast<CFArrayRef>(list)); ++i) {
    auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(list), i));
    // Exactly the four keys read below are expected, so an additional key fails the test too.
    EXPECT_EQ(CFDictionaryGetCount(entry), 4);
    Device device;
    device.uid = cf::text(CFDictionaryGetValue(entry, CFSTR(ZENTARI_KEY_UID)));
    device.name = cf::text(CFDictionaryGetValue(entry, CFSTR(ZENTARI_KEY_NAME)));
    auto channels = static_cast<CFNumberRef>(CFDictionaryGetValue(entry, CFSTR(ZENTARI_KEY_CHANNELS)));
    auto rate = static_cast<CFNumberRef>(CFDictionaryGetValue(entry, CFSTR(ZENTARI_KEY_SAMPLE_RATE)));
    if (asPublished) {
      EXPECT_EQ(CFNumberGetType(channels), kCFNumberSInt32Type);
      EXPECT_TRUE(CFNumberIsFloatType(rate));
    }
    // CFNumberGetValue converts between number types, so a rate stored as the integer 48000 still
    // arrives as 48000.0.
    CFNumberGetValue(channels, kCFNumberSInt32Type, &device.channels);
    CFNumberGetValue(rate, kCFNumberFloat64Type, &device.sampleRate);
    result.push_back(device);
  }
  return result;
}

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// Both folders and the bundle link must exist before restart() constructs the host on them.
DriverHarness::DriverHarness() {
  std::filesystem::create_directories(root_ / "HAL");
  std::filesystem::create_directories(root_ / "storage");
  std::filesystem::create_directory_symlink(ZENTARI_DRIVER_BUNDLE, root_ / "HAL" / "ZentariAudioEngine.driver");
  restart();
}

DriverHarness::~DriverHarness() { host_.reset(); }

void DriverHarness::restart() {
  // The old host goes first: assigning over it would construct the new one while the old still
  // existed, with both on the same storage folder.
  host_.reset();
  plugIn_ = nullptr;
  host_ = std::make_unique<platform::PlugInHost>(root_ / "HAL", root_ / "storage");
  plugIn_ = host_->plugInWithBundleID(zentari::bundleID);
  if (plugIn_ == nullptr) {
    for (const auto& failure : host_->loadFailures())
      ADD_FAILURE() << failure.bundlePath << ": " << failure.description;
    // Throwing after the load failures are reported keeps later helpers from dereferencing a null
    // plugIn_.
    throw std::runtime_error("the driver bundle did not load");
  }
}

OSStatus DriverHarness::size(AudioObjectID object, AudioObjectPropertyAddress where, UInt32& out, UInt32 qualifierSize,
                             const void* qualifier) {
  return api().GetPropertyDataSize(driver(), object, 0, &where, qualifierSize, qualifier, &out);
}

OSStatus DriverHarness::read(AudioObjectID object, AudioObjectPropertyAddress where, std::vector<UInt8>& out,
                             UInt32 capacity, UInt32 qualifierSize, const void* qualifier) {
  out.assign(capacity + 1, 0xEE);  // one guard byte past the buffer the plug-in is told about
  UInt32 written = 0;
  OSStatus status =
      api().GetPropertyData(driver(), object, 0, &where, qualifierSize, qualifier, capacity, &written, out.data());
  EXPECT_EQ(out[capacity], 0xEE) << "wrote past the buffer";
  // A failed read leaves the vector empty. After a success, bytes the plug-in counted but didn't
  // fill still show 0xEE.
  out.resize(status == 0 ? written : 0);
  return status;
}

uint32_t DriverHarness::u32(AudioObjectID object, AudioObjectPropertySelector selector) {
  // Starts at a value unlike 0 or 1, so a read that stores nothing isn't mistaken for a flag.
  uint32_t value = 0xFFFFFFFF;
  EXPECT_EQ(get(object, address(selector), value), 0);
  return value;
}

std::string DriverHarness::string(AudioObjectID object, AudioObjectPropertySelector selector) {
  CFStringRef value = nullptr;
  EXPECT_EQ(get(object, address(selector), value), 0);
  // The caller owns a CFString returned as property data, so it is released here once the text is
  // copied out.
  const cf::Ref<CFStringRef> owned(value);
  return cf::text(value);
}

double DriverHarness::nominalRate(AudioObjectID device) {
  double rate = 0;
  EXPECT_EQ(get(device, address(kAudioDevicePropertyNominalSampleRate), rate), 0);
  return rate;
}

std::vector<AudioObjectID> DriverHarness::deviceIDs() {
  UInt32 bytes = 0;
  EXPECT_EQ(size(kAudioObjectPlugInObject, address(kAudioPlugInPropertyDeviceList), bytes), 0);
  // Two devices give 8 bytes and three elements; the plug-in is told only of the 8 bytes, and the
  // spare is trimmed below.
  std::vector<AudioObjectID> ids(bytes / sizeof(AudioObjectID) + 1);  // never empty: the data pointer must be valid
  UInt32 written = 0;
  auto where = address(kAudioPlugInPropertyDeviceList);
  EXPECT_EQ(
      api().GetPropertyData(driver(), kAudioObjectPlugInObject, 0, &where, 0, nullptr, bytes, &written, ids.data()), 0);
  ids.resize(written / sizeof(AudioObjectID));
  return ids;
}

std::vector<Device> DriverHarness::devices() {
  CFArrayRef list = nullptr;
  EXPECT_EQ(get(kAudioObjectPlugInObject, address(kDeviceList), list), 0);
  const cf::Ref<CFArrayRef> owned(list);
  return parseList(list);
}

AudioObjectID DriverHarness::idOf(const std::string& uid) {
  const auto string = cf::string(uid);
  // The qualifier is the address of a CFStringRef, not the string itself, and its size is that of
  // a pointer.
  CFStringRef qualifier = string.get();
  AudioObjectID id = 0;
  UInt32 written = 0;
  auto where = address(kAudioPlugInPropertyTranslateUIDToDevice);
  EXPECT_EQ(api().GetPropertyData(driver(), kAudioObjectPlugInObject, 0, &where, sizeof qualifier, &qualifier,
                                  sizeof id, &written, &id),
            0);
  return id;
}

OSStatus DriverHarness::writeList(CFTypeRef list) { return set(kAudioObjectPlugInObject, address(kDeviceList), list); }

// The temporary list lives until the end of the full expression, so it outlasts the call.
OSStatus DriverHarness::writeList(const std::vector<Spec>& specs) { return writeList(makeList(specs).get()); }

std::optional<std::vector<Device>> DriverHarness::storedDevices() {
  cf::Ref<> stored(plugIn_->copyStoredValue(CFSTR(ZENTARI_STORAGE_KEY)));
  // An absent key gives nullopt, whereas a stored empty array gives an empty vector.
  if (!stored) return std::nullopt;
  return parseList(stored.get(), false);
}

void DriverHarness::writeStorageFile(CFPropertyListRef devicesValue) {
  const void* keys[] = {CFSTR(ZENTARI_STORAGE_KEY)};
  const void* values[] = {devicesValue};
  const cf::Ref<> storage(
      CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  const cf::Ref<CFDataRef> data(
      CFPropertyListCreateData(nullptr, storage.get(), kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
  // Stops before the file is opened, so a value that can't be serialized leaves the existing
  // storage untouched.
  ASSERT_TRUE(data);
  // The stream closes on return, which flushes the data before a following restart() can read it.
  std::ofstream out(storageFile(), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(CFDataGetBytePtr(data.get())), CFDataGetLength(data.get()));
}

}  // namespace driver_test
