// Writes arbitrary CF device lists to the loaded plug-in through SetPropertyData, mixed with
// StartIO/StopIO, IO, time stamps, rate changes and property reads, and checks after every write
// that the plug-in kept its invariants: a valid published set, IDs kept or fresh (never reused),
// a rejected list changing nothing, storage holding the accepted list.

#include <CoreAudio/AudioServerPlugIn.h>
#include <ZentariAudioEngine/DriverContract.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <CoreFoundation/CFRef.hpp>
#include <PlugInHost/PlugInHost.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "FuzzCheck.hpp"

namespace {

using velmo::fuzz::check;
using velmo::fuzz::violated;

// Shared by every input of the process. LLVMFuzzerInitialize fills it once and nothing resets it,
// so the device set and storage left by one input are the start of the next. That is why the
// checks compare with a state read just before each write, not with a fixed one. The three raw
// pointers come from the host, so the host has to outlive them.
struct Fixture {
  std::unique_ptr<platform::PlugInHost> host;
  platform::LoadedPlugIn* plugIn = nullptr;
  AudioServerPlugInDriverRef driver = nullptr;
  const AudioServerPlugInDriverInterface* api = nullptr;
  // Raised in checkAccepted when a device counts as new. It also bounds the object IDs tried by
  // the property reads.
  AudioObjectID highestID = 0;  // the highest device ID ever published
};
// Used without a null test by readState, checkAccepted and the test function, so
// LLVMFuzzerInitialize must have run before them.
Fixture* fixture = nullptr;

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

constexpr AudioObjectPropertySelector kDeviceList = zentari::deviceListSelector;

// The pool is small, so the same UID often turns up twice in one list and again in later lists,
// which reaches both the duplicate and the kept-device cases. The last entry is not ASCII.
const char* const kUIDs[] = {"u0", "u1", "u2", "u3", "u4", "u5", ZENTARI_DEFAULT_DEVICE_UID, "Ü"};

// Declared early because makeContainer and makeValue call each other.
cf::Ref<> makeValue(FuzzedDataProvider& data, int depth);

cf::Ref<> makeNumber(FuzzedDataProvider& data) {
  switch (data.ConsumeIntegralInRange(0, 3)) {
    case 0: {
      static const int32_t interesting[] = {0, 1, 2, 3, 8, 63, 64, 65, -1, std::numeric_limits<int32_t>::max()};
      int32_t value = data.PickValueInArray(interesting);
      return cf::Ref<>(CFNumberCreate(nullptr, kCFNumberSInt32Type, &value));
    }
    case 1: {
      auto value = data.ConsumeIntegral<int64_t>();
      // The low 32 bits of 0x100000002 are 2, a valid channel count. Code that narrowed the number
      // without a range check would take it for two channels.
      if (data.ConsumeBool()) value = 0x100000002LL;
      return cf::Ref<>(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
    }
    case 2: {
      // Mixes the six rates readState allows with values that must not pass as rates. 2.5 and 64.9
      // would become 2 and 64 if cut to integers, 1e20 fits no 64-bit integer, and NaN fails every
      // ordered comparison.
      static const double interesting[] = {44100,
                                           48000,
                                           88200,
                                           96000,
                                           176400,
                                           192000,
                                           22050,
                                           2.0,
                                           2.5,
                                           64.9,
                                           1e20,
                                           -3.0,
                                           0.0,
                                           std::numeric_limits<double>::infinity(),
                                           std::numeric_limits<double>::quiet_NaN()};
      double value = data.PickValueInArray(interesting);
      return cf::Ref<>(CFNumberCreate(nullptr, kCFNumberFloat64Type, &value));
    }
    default: {
      auto value = data.ConsumeIntegral<int8_t>();
      return cf::Ref<>(CFNumberCreate(nullptr, kCFNumberSInt8Type, &value));
    }
  }
}

cf::Ref<> makeString(FuzzedDataProvider& data) {
  if (data.ConsumeBool()) return cf::Ref<>(cf::string(data.PickValueInArray(kUIDs)).release());
  cf::Ref<> made(cf::string(data.ConsumeRandomLengthString(12)).release());
  // The result must not be null, since makeContainer uses it as a dictionary key and the CF type
  // callbacks retain each key. An empty string stands in when cf::string gives no object for the
  // random bytes.
  return made ? made : cf::Ref<>::retained(CFSTR(""));
}

cf::Ref<> makeContainer(FuzzedDataProvider& data, int depth, bool dictionary) {
  auto count = data.ConsumeIntegralInRange<int>(0, 3);
  if (dictionary) {
    CFMutableDictionaryRef made =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (int i = 0; i < count; ++i) {
      const cf::Ref<> key = makeString(data);
      const cf::Ref<> value = makeValue(data, depth + 1);
      // The dictionary retains both objects, so the two Refs can let go at the end of the pass. A
      // repeated key replaces the earlier value, so the result may hold fewer than count entries.
      CFDictionarySetValue(made, key.get(), value.get());
    }
    return cf::Ref<>(made);
  }
  CFMutableArrayRef made = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (int i = 0; i < count; ++i) CFArrayAppendValue(made, makeValue(data, depth + 1).get());
  return cf::Ref<>(made);
}

cf::Ref<> makeValue(FuzzedDataProvider& data, int depth) {
  // Containers are drawn only below depth 2, which bounds the recursion. Callers start at depth 1,
  // so a container made there gets its elements at depth 2, where the range ends at 4 and only
  // scalars remain.
  switch (data.ConsumeIntegralInRange(0, depth < 2 ? 6 : 4)) {
    case 0:
      return makeString(data);
    case 1:
      return makeNumber(data);
    case 2:
      return cf::Ref<>(data.ConsumeBool() ? kCFBooleanTrue : kCFBooleanFalse);
    case 3: {
      auto bytes = data.ConsumeBytes<UInt8>(data.ConsumeIntegralInRange(0, 8));
      return cf::Ref<>(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
    }
    case 4:
      return cf::Ref<>(kCFNull);
    case 5:
      return makeContainer(data, depth, false);
    default:
      return makeContainer(data, depth, true);
  }
}

// A device entry: mostly the four keys with plausible values, sometimes anything.
cf::Ref<> makeEntry(FuzzedDataProvider& data) {
  // One entry in 16 is any value at all. Once the input is used up, the provider returns the low
  // end of each range, here 0, so the remaining entries of a list come out as plain strings.
  if (data.ConsumeIntegralInRange(0, 15) == 0) return makeValue(data, 1);
  CFMutableDictionaryRef entry =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  auto put = [&](CFStringRef key, const cf::Ref<>& value) { CFDictionarySetValue(entry, key, value.get()); };
  // One dictionary in 16 has no UID, and one in eight of the others has a value of any type under
  // that key.
  if (data.ConsumeIntegralInRange(0, 15) != 0) {
    put(CFSTR(ZENTARI_KEY_UID), data.ConsumeIntegralInRange(0, 7) != 0
                                    ? cf::Ref<>(cf::string(data.PickValueInArray(kUIDs)).release())
                                    : makeValue(data, 1));
  }
  // Name, channels and rate are each left out about half of the time, so the defaults are
  // exercised too. checkAccepted expects the UID as the name and 2 as the channel count when they
  // are missing.
  if (data.ConsumeBool())
    put(CFSTR(ZENTARI_KEY_NAME), data.ConsumeIntegralInRange(0, 5) != 0 ? makeString(data) : makeValue(data, 1));
  if (data.ConsumeBool()) {
    if (data.ConsumeIntegralInRange(0, 5) != 0) {
      // With only four counts to draw from, a UID that returns often has the channel count it had
      // before and must be kept. A different count must give a new device.
      int32_t channels = data.ConsumeIntegralInRange<int32_t>(1, 4);
      put(CFSTR(ZENTARI_KEY_CHANNELS), cf::Ref<>(CFNumberCreate(nullptr, kCFNumberSInt32Type, &channels)));
    } else {
      put(CFSTR(ZENTARI_KEY_CHANNELS), data.ConsumeBool() ? makeNumber(data) : makeValue(data, 1));
    }
  }
  if (data.ConsumeBool())
    put(CFSTR(ZENTARI_KEY_SAMPLE_RATE), data.ConsumeBool() ? makeNumber(data) : makeValue(data, 1));
  // An unknown key may be written but must not be published, because readState insists on exactly
  // four keys per device.
  if (data.ConsumeIntegralInRange(0, 7) == 0) put(CFSTR("extra"), makeValue(data, 1));
  return cf::Ref<>(entry);
}

cf::Ref<> makeList(FuzzedDataProvider& data) {
  // One value in 32 need not be an array at all, which tests the type check on the property
  // itself.
  if (data.ConsumeIntegralInRange(0, 31) == 0) return makeValue(data, 1);
  CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  // 36 of the 41 possible draws lead to a list of 0 to 6 entries. The other five lead to 30 to 34,
  // on both sides of the limit of 32.
  auto count =
      data.ConsumeIntegralInRange(0, 40) < 36 ? data.ConsumeIntegralInRange(0, 6) : data.ConsumeIntegralInRange(30, 34);
  for (int i = 0; i < count; ++i) CFArrayAppendValue(list, makeEntry(data).get());
  return cf::Ref<>(list);
}

// ---- Reading the plug-in's state ----

struct State {
  // The two members run in parallel: ids[i] belongs to entry i of the list. readState checks that
  // pairing before callers use it.
  cf::Ref<CFArrayRef> list;
  std::vector<AudioObjectID> ids;
};

// Takes a snapshot and checks the published set while doing so. Each step that needs the state, be
// it a list write, StartIO or a rate change, therefore repeats these checks as well.
void readState(State& state) {
  auto& api = *fixture->api;
  auto where = address(kDeviceList);
  UInt32 size = 0;
  CFArrayRef list = nullptr;
  check(api.GetPropertyData(fixture->driver, 1, 0, &where, 0, nullptr, sizeof list, &size, &list) == 0 && size == 8,
        "the device list reads");
  // The property hands its caller a reference, and the Ref takes it over without another retain.
  state.list.reset(list);
  where = address('dev#');
  // Room for twice the allowed number of devices, so that a list past the limit is read in full
  // and shows up in the counts instead of being cut to fit.
  AudioObjectID ids[2 * zentari::maxDevices] = {};
  check(api.GetPropertyData(fixture->driver, 1, 0, &where, 0, nullptr, sizeof ids, &size, ids) == 0, "dev# reads");
  // The size comes back in bytes: 12 bytes are three IDs of four bytes each.
  state.ids.assign(ids, ids + size / sizeof(AudioObjectID));

  CFIndex count = CFArrayGetCount(state.list.get());
  check(count <= zentari::maxDevices, "at most 32 devices");
  // The loop below indexes ids by list position, so the two sizes must agree before it starts.
  check(static_cast<size_t>(count) == state.ids.size(), "dev# lists every device of the list");
  // UIDs compared as CF strings: a UID may hold a NUL character, which its C text would cut.
  std::vector<CFTypeRef> uids;
  for (CFIndex i = 0; i < count; ++i) {
    auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(state.list.get(), i));
    check(CFDictionaryGetCount(entry) == 4, "four keys per device");
    CFTypeRef uid = CFDictionaryGetValue(entry, CFSTR(ZENTARI_KEY_UID));
    check(CFStringGetLength(static_cast<CFStringRef>(uid)) > 0, "uid not empty");
    for (CFTypeRef seen : uids) check(!CFEqual(seen, uid), "unique uids");
    // Borrowed pointers, with no retain. They stay valid because state.list holds the entries for
    // the whole loop.
    uids.push_back(uid);
    check(CFGetTypeID(CFDictionaryGetValue(entry, CFSTR(ZENTARI_KEY_NAME))) == CFStringGetTypeID(), "name is a string");
    // Starts at 0, outside the allowed range, so a number that could not be read fails the check
    // below. The rate is treated the same way.
    int32_t channels = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(entry, CFSTR(ZENTARI_KEY_CHANNELS))),
                     kCFNumberSInt32Type, &channels);
    check(channels >= 1 && channels <= zentari::maxChannels, "1 to 64 channels");
    double rate = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(entry, CFSTR(ZENTARI_KEY_SAMPLE_RATE))),
                     kCFNumberFloat64Type, &rate);
    check(rate == 44100 || rate == 48000 || rate == 88200 || rate == 96000 || rate == 176400 || rate == 192000,
          "a supported rate");
    AudioObjectID id = state.ids[static_cast<size_t>(i)];
    // Device IDs run 2, 5, 8 and so on, which leaves two numbers after each device for its other
    // objects. The StartIO step relies on this when it reads the stream at device + 2, which is 7
    // for device 5.
    check(id >= 2 && id % 3 == 2, "a device ID in sequence");
    // The device answers with its uid, and translating the uid finds it.
    CFStringRef deviceUID = nullptr;
    auto uidAddress = address('uid ');
    check(api.GetPropertyData(fixture->driver, id, 0, &uidAddress, 0, nullptr, 8, &size, &deviceUID) == 0,
          "the device answers its uid");
    // The UID is returned with a reference of its own, which is released here at the end of each
    // pass.
    const cf::Ref<CFStringRef> ownedUID(deviceUID);
    check(CFEqual(deviceUID, uid), "slot order of dev# and the list agree");
    AudioObjectID translated = 0;
    auto translate = address('uidd');
    // The qualifier is the address of the CFString pointer, not the string itself, so its size is
    // that of a pointer.
    check(api.GetPropertyData(fixture->driver, 1, 0, &translate, sizeof uid, &uid, sizeof translated, &size,
                              &translated) == 0 &&
              translated == id,
          "uidd translates");
  }
}

// After an accepted write: the published set is the written one, kept devices keep IDs and
// rates, new devices have IDs above every ID seen before.
void checkAccepted(CFArrayRef written, const State& before, const State& after) {
  CFIndex count = CFArrayGetCount(written);
  // When the written UIDs are distinct, equal sizes together with every written UID being found
  // below leave no room for an extra device in the published set.
  check(CFArrayGetCount(after.list.get()) == count, "the published set has the written size");
  // Taken once before the loop, because the loop raises fixture->highestID. If the highest was 5
  // and one list adds 11 and then 8, both are new, yet 8 would fail when compared with the raised
  // value 11.
  AudioObjectID highestBefore = fixture->highestID;
  for (CFIndex i = 0; i < count; ++i) {
    auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(written, i));
    CFTypeRef uid = CFDictionaryGetValue(entry, CFSTR(ZENTARI_KEY_UID));
    CFTypeRef name = CFDictionaryGetValue(entry, CFSTR(ZENTARI_KEY_NAME));
    // A missing name, or one that is not a string, is not a reason to reject the list: the device
    // is then expected to carry its UID as its name.
    if (name == nullptr || CFGetTypeID(name) != CFStringGetTypeID()) name = uid;
    int32_t channels = 2;
    if (CFTypeRef number = CFDictionaryGetValue(entry, CFSTR(ZENTARI_KEY_CHANNELS))) {
      CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberSInt32Type, &channels);
    }
    bool found = false;
    for (CFIndex j = 0; j < count; ++j) {
      auto published = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(after.list.get(), j));
      // Entries are matched by UID and not by position, so the driver may publish the devices in
      // another order than the written one.
      if (!CFEqual(CFDictionaryGetValue(published, CFSTR(ZENTARI_KEY_UID)), uid)) continue;
      found = true;
      check(CFEqual(CFDictionaryGetValue(published, CFSTR(ZENTARI_KEY_NAME)), name), "the written name");
      int32_t publishedChannels = 0;
      CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(published, CFSTR(ZENTARI_KEY_CHANNELS))),
                       kCFNumberSInt32Type, &publishedChannels);
      check(publishedChannels == channels, "the written channel count");
      AudioObjectID id = after.ids[static_cast<size_t>(j)];
      // Kept from before (same uid and channel count): same ID and rate. Otherwise new.
      bool kept = false;
      for (CFIndex k = 0; k < CFArrayGetCount(before.list.get()); ++k) {
        auto old = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(before.list.get(), k));
        if (!CFEqual(CFDictionaryGetValue(old, CFSTR(ZENTARI_KEY_UID)), uid)) continue;
        // The UID alone does not make a device the same. If u1 was published with 2 channels and
        // is written with 4, it counts as new and needs a fresh ID.
        if (!CFEqual(CFDictionaryGetValue(old, CFSTR(ZENTARI_KEY_CHANNELS)),
                     CFDictionaryGetValue(published, CFSTR(ZENTARI_KEY_CHANNELS)))) {
          continue;
        }
        kept = true;
        check(before.ids[static_cast<size_t>(k)] == id, "a kept device keeps its ID");
        // The rate is compared with the earlier published one, not with the written one. A kept
        // device at 48000 that is written with 96000 must stay at 48000.
        check(CFEqual(CFDictionaryGetValue(old, CFSTR(ZENTARI_KEY_SAMPLE_RATE)),
                      CFDictionaryGetValue(published, CFSTR(ZENTARI_KEY_SAMPLE_RATE))),
              "a kept device keeps its rate");
      }
      if (!kept) {
        check(id > highestBefore, "a new device never reuses an ID");
        if (id > fixture->highestID) fixture->highestID = id;
      }
    }
    check(found, "every written device is published");
  }
}

// One entry for each successful StartIO, so a device started twice appears twice and needs two
// stops. The channel count is stored at the start because a later list write may take the device
// out of the published set while it still runs.
struct Running {
  AudioObjectID device;
  UInt32 channels;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmo-driver-fuzz-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern must be writable and holds the real
  // path only after this call.
  if (mkdtemp(pattern.data()) == nullptr) violated("mkdtemp");
  std::filesystem::path root = pattern;
  std::filesystem::create_directories(root / "HAL");
  std::filesystem::create_directory_symlink(ZENTARI_DRIVER_BUNDLE, root / "HAL" / "ZentariAudioEngine.driver");
  // The exit handler is a lambda without captures and can reach only static objects. The path is
  // constructed before atexit is called, so it is destroyed after the handler has run.
  static const std::filesystem::path temporaryRoot = root;
  std::atexit([] {
    std::error_code ignored;
    // The overload with an error code does not throw for file system errors. An exception leaving
    // an exit handler would end the process through terminate.
    std::filesystem::remove_all(temporaryRoot, ignored);
  });
  fixture = new Fixture();
  // One load per process: the executable itself is mapped, no private copy is needed.
  platform::PlugInHost::Options options;
  options.loadPrivateCopy = false;
  fixture->host = std::make_unique<platform::PlugInHost>(root / "HAL", root / "storage", options);
  fixture->plugIn = fixture->host->plugInWithBundleID(zentari::bundleID);
  if (fixture->plugIn == nullptr) violated("the driver bundle loads");
  fixture->driver = fixture->plugIn->driver();
  fixture->api = &fixture->plugIn->interface();
  // With 2 as the start, the first device that checkAccepted regards as new must have an ID above
  // 2, the next in the sequence being 5.
  fixture->highestID = 2;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  auto& api = *fixture->api;
  auto driver = fixture->driver;
  std::vector<Running> running;
  std::vector<float> buffer;

  // Without the test for remaining bytes, a used-up input would go on drawing 0 and repeat the
  // list write until step 48.
  for (int step = 0; step < 48 && data.remaining_bytes() > 0; ++step) {
    switch (data.ConsumeIntegralInRange(0, 9)) {
      case 0:
      case 1:
      case 2:
      case 3: {  // a list write
        State before;
        // The published set, the stored value and the write count are all taken before the write,
        // since both outcomes are judged against them.
        readState(before);
        const cf::Ref<> stored(fixture->plugIn->copyStoredValue(CFSTR(ZENTARI_STORAGE_KEY)));
        uint64_t writes = fixture->plugIn->storageWriteCount();
        const cf::Ref<> list = makeList(data);
        // One write in 16 passes fewer bytes than a pointer needs. Only for those is the bad size
        // status accepted below.
        UInt32 dataSize = data.ConsumeIntegralInRange(0, 15) == 0 ? data.ConsumeIntegralInRange<UInt32>(0, 7) : 8;
        auto where = address(kDeviceList);
        CFTypeRef written = list.get();
        OSStatus status = api.SetPropertyData(driver, 1, 0, &where, 0, nullptr, dataSize, &written);
        check(status == 0 || status == kAudioHardwareIllegalOperationError ||
                  status == kAudioHardwareUnspecifiedError ||
                  (status == kAudioHardwareBadPropertySizeError && dataSize < 8),
              "a documented status");
        State after;
        readState(after);
        if (status == 0) {
          checkAccepted(list.as<CFArrayRef>(), before, after);
          const cf::Ref<> nowStored(fixture->plugIn->copyStoredValue(CFSTR(ZENTARI_STORAGE_KEY)));
          // The host keeps storage as an XML property list, which cannot hold text with a NUL
          // character: it refuses such a list, the driver goes on with it published, and storage
          // keeps what it had.
          const cf::Ref<> storable(
              CFPropertyListCreateData(nullptr, after.list.get(), kCFPropertyListXMLFormat_v1_0, 0, nullptr));
          if (storable) {
            check(nowStored && CFEqual(nowStored.get(), after.list.get()), "storage holds the accepted list");
          } else {
            check(fixture->plugIn->storageWriteCount() == writes, "a list storage cannot hold is not stored");
            check((!stored && !nowStored) || CFEqual(stored.get(), nowStored.get()),
                  "storage keeps its list when the accepted one cannot be stored");
          }
        } else {
          // The IDs are compared as well as the list, so a rejected write may not renumber devices
          // whose entries look the same.
          check(CFEqual(before.list.get(), after.list.get()) && before.ids == after.ids,
                "a rejected list changes nothing");
          // The count also catches a store of an equal list, which comparing the stored values
          // alone would miss.
          check(fixture->plugIn->storageWriteCount() == writes, "a rejected list is not stored");
          const cf::Ref<> nowStored(fixture->plugIn->copyStoredValue(CFSTR(ZENTARI_STORAGE_KEY)));
          check((!stored && !nowStored) || CFEqual(stored.get(), nowStored.get()), "storage unchanged");
        }
        break;
      }
      case 4: {  // StartIO on a published device
        State state;
        readState(state);
        // Leaves before size() - 1 is computed, which would wrap to a huge index for an empty set.
        if (state.ids.empty()) break;
        AudioObjectID device = state.ids[data.ConsumeIntegralInRange<size_t>(0, state.ids.size() - 1)];
        AudioStreamBasicDescription format{};
        UInt32 written = 0;
        auto where = address('sfmt');
        check(api.GetPropertyData(driver, device + 2, 0, &where, 0, nullptr, sizeof format, &written, &format) == 0,
              "a published device's stream answers its format");
        check(api.StartIO(driver, device, 1) == 0, "StartIO on a published device");
        running.push_back({device, format.mChannelsPerFrame});
        break;
      }
      case 5: {  // StopIO
        if (running.empty()) break;
        size_t index = data.ConsumeIntegralInRange<size_t>(0, running.size() - 1);
        check(api.StopIO(driver, running[index].device, 1) == 0, "StopIO on a started device");
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(index));
        break;
      }
      case 6: {  // IO on a running device (published or pending removal)
        if (running.empty()) break;
        const auto& device = running[data.ConsumeIntegralInRange<size_t>(0, running.size() - 1)];
        UInt32 frames = data.ConsumeIntegralInRange<UInt32>(0, 16385);
        // The extra element keeps the buffer from being empty when frames is 0. The cast makes the
        // multiplication run in size_t; the largest case here, 16385 frames of 4 channels, needs
        // 65541 floats.
        buffer.assign(static_cast<size_t>(frames) * device.channels + 1, 0.5f);
        AudioServerPlugInIOCycleInfo info{};
        // Besides arbitrary doubles, the times run from below zero across several multiples of
        // 16384, the period that the time stamps below are checked against.
        info.mInputTime.mSampleTime = info.mOutputTime.mSampleTime =
            data.ConsumeBool() ? data.ConsumeFloatingPoint<double>() : data.ConsumeIntegralInRange(-20000, 70000);
        UInt32 operation =
            data.ConsumeBool() ? kAudioServerPlugInIOOperationReadInput : kAudioServerPlugInIOOperationWriteMix;
        OSStatus status =
            api.DoIOOperation(driver, device.device, 0, 1, operation, frames, &info, buffer.data(), nullptr);
        // 16384 frames is the largest cycle allowed, so of all the sizes drawn only 16385 must be
        // refused.
        check(status == (frames > 16384 ? kAudioHardwareIllegalOperationError : 0), "IO on a running device");
        break;
      }
      case 7: {  // a time stamp
        if (running.empty()) break;
        Float64 sampleTime = -1;
        UInt64 hostTime = 0;
        UInt64 seed = 0;
        // sampleTime starts at -1, so a call that reports success without setting it fails here.
        // Valid values are 0, 16384, 32768 and so on.
        check(api.GetZeroTimeStamp(driver, running[0].device, 1, &sampleTime, &hostTime, &seed) == 0 && seed == 1 &&
                  sampleTime >= 0 && std::fmod(sampleTime, 16384.0) == 0,
              "a time stamp of a running device");
        break;
      }
      case 8: {  // a rate change through the host
        State state;
        readState(state);
        if (state.ids.empty()) break;
        AudioObjectID device = state.ids[data.ConsumeIntegralInRange<size_t>(0, state.ids.size() - 1)];
        static const double rates[] = {44100, 48000, 96000, 22050, 192000};
        double rate = data.PickValueInArray(rates);
        auto where = address('nsrt');
        OSStatus status = api.SetPropertyData(driver, device, 0, &where, 0, nullptr, sizeof rate, &rate);
        check(status == (rate == 22050 ? kAudioDeviceUnsupportedFormatError : 0), "a rate write");
        // A successful write only requests the change. The host has to work through its pending
        // requests before the read below can see the new rate.
        fixture->host->drain();
        if (status == 0) {
          double now = 0;
          UInt32 written = 0;
          check(api.GetPropertyData(driver, device, 0, &where, 0, nullptr, sizeof now, &written, &now) == 0 &&
                    now == rate,
                "the host applied the rate");
        }
        break;
      }
      default: {  // any property of any object, any buffer size
        static const AudioObjectPropertySelector selectors[] = {
            'bcls', 'clas', 'stdv', 'lmak', 'rsrc', 'dev#', 'ownd', 'uidd', 'cust', kDeviceList, 'lnam',
            'uid ', 'muid', 'capp', 'tran', 'akin', 'goin', 'ring', 'nsrt', 'nsr#', 'dch2',      'srnd',
            'ctrl', 'stm#', 'sact', 'sdir', 'sfmt', 'pft ', 'sfma', 'pfta', 'abcd'};
        static const AudioObjectPropertySelector returnsCF[] = {'lmak', 'rsrc', kDeviceList, 'lnam',
                                                                'uid ', 'muid', 'capp'};
        AudioObjectPropertySelector selector = data.PickValueInArray(selectors);
        // With 5 as the highest ID the range is 0 to 8: the unknown object 0, the plug-in at 1,
        // the device and its stream at 7, and 8, which no device has had yet.
        AudioObjectID object = data.ConsumeIntegralInRange<AudioObjectID>(0, fixture->highestID + 3);
        AudioObjectPropertyAddress where = {
            selector, data.PickValueInArray<AudioObjectPropertyScope>({'glob', 'inpt', 'outp'}), 0};
        UInt32 capacity = data.ConsumeIntegralInRange<UInt32>(0, 1400);
        // The eight spare bytes let the pointer be copied out below without reading past the end,
        // and keep the buffer non-empty when capacity is 0.
        std::vector<UInt8> out(capacity + 8);
        AudioClassID qualifier[2] = {data.PickValueInArray<AudioClassID>({'aobj', 'adev', 'astr'}), 'asys'};
        UInt32 qualifierSize = data.ConsumeIntegralInRange<UInt32>(0, 2) * 4;
        CFStringRef uidQualifier = CFSTR("u1");
        const void* qualifierData = selector == 'uidd' ? static_cast<const void*>(&uidQualifier) : qualifier;
        // For this selector the qualifier is a CFString pointer, so 8 is the right size; 0 and 4
        // are tried too.
        if (selector == 'uidd') qualifierSize = data.ConsumeBool() ? 8 : qualifierSize;
        UInt32 written = 0;
        UInt32 expected = 0;
        OSStatus sizeStatus =
            api.GetPropertyDataSize(driver, object, 0, &where, qualifierSize, qualifierData, &expected);
        OSStatus status = api.GetPropertyData(driver, object, 0, &where, qualifierSize, qualifierData, capacity,
                                              &written, out.data());
        if (status == 0) {
          // A failed read is a valid answer here. A successful one must fit the buffer and the
          // size announced just before, so the size query has to come first.
          check(sizeStatus == 0 && written <= capacity && written <= expected, "a read fits its buffer");
          for (auto cf : returnsCF) {
            if (cf != selector) continue;
            CFTypeRef value = nullptr;
            std::memcpy(&value, out.data(), sizeof value);
            check(value != nullptr, "a CF property returns an object");
            // These selectors return an object the caller owns. The Ref releases it, or each such
            // read would leak one reference.
            const cf::Ref<> owned(value);
          }
        }
        break;
      }
    }
  }
  // The fixture outlives this input, so every start still open is matched with a stop. The drain
  // after it finishes pending host work before the next input begins.
  for (const auto& device : running) check(api.StopIO(driver, device.device, 1) == 0, "StopIO at the end");
  fixture->host->drain();
  return 0;
}
