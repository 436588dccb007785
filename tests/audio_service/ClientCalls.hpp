/*
 * Wraps the HAL's property calls so that a test gets plain C++ values back, and builds the Core
 * Foundation descriptions that aggregate creation takes. A failed read is recorded as a non-fatal
 * gtest expectation and the helper goes on with zeroed or empty data, so a test that depends on an
 * ID should check it. The builders nest: small value makers feed the dictionary and array makers,
 * and those feed the aggregate description. The listener class registers one shared block for its
 * addresses and removes it on destruction; its waiting call pumps the main queue, which is where
 * the counts change.
 */
#pragma once

// The client calls the audio service tests make: typed property reads, UID and PID
// translation, aggregate descriptions as the routing engine writes them, and a listener that
// counts what it hears on the main queue. Through the HAL client API only.

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>
#include <ZentariAudioEngine/DriverContract.h>
#include <gtest/gtest.h>
#include <CoreFoundation/CFRef.hpp>
#include <Dispatch/Dispatch.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

constexpr const char* virtualUID = ZENTARI_DEFAULT_DEVICE_UID;

inline AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

inline std::vector<AudioObjectID> readIDs(AudioObjectID object, AudioObjectPropertySelector selector,
                                          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  const auto where = address(selector, scope);
  UInt32 size = 0;
  EXPECT_EQ(AudioObjectGetPropertyDataSize(object, &where, 0, nullptr, &size), 0);
  // The first call gives the size in bytes, so 12 bytes make room for three 4-byte IDs.
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  EXPECT_EQ(AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, ids.data()), 0);
  // The second call rewrites size with the bytes it delivered. If the list shrank between the two
  // calls, this drops the zero IDs left at the end.
  ids.resize(size / sizeof(AudioObjectID));
  return ids;
}

// Pass a nonzero expected status to test a failing read; the size is then left unchecked. For a CF
// type the caller takes over the returned reference, as readText and readTexts do by wrapping it.
template <typename T>
inline T read(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus expected = 0) {
  const auto where = address(selector);
  T value{};
  UInt32 size = sizeof value;  // NOLINT(bugprone-sizeof-expression): a value may be a CF reference
  EXPECT_EQ(AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value), expected);
  if (expected == 0) {
    EXPECT_EQ(size, sizeof value);  // NOLINT(bugprone-sizeof-expression)
  }
  return value;
}

inline std::string readText(AudioObjectID object, AudioObjectPropertySelector selector) {
  const cf::Ref<CFStringRef> string(read<CFStringRef>(object, selector));
  // A string that cannot be given as UTF-8 becomes the visible text "(null)", so a comparison
  // fails with a readable message.
  return cf::utf8(string.get()).value_or("(null)");
}

inline std::vector<std::string> readTexts(AudioObjectID object, AudioObjectPropertySelector selector) {
  const cf::Ref<CFArrayRef> array(read<CFArrayRef>(object, selector));
  std::vector<std::string> texts;
  for (CFIndex i = 0; i < CFArrayGetCount(array.get()); ++i)
    texts.push_back(cf::text(CFArrayGetValueAtIndex(array.get(), i)));
  return texts;
}

inline std::vector<UInt32> streamLayout(AudioObjectID device, AudioObjectPropertyScope scope) {
  const auto where = address(kAudioDevicePropertyStreamConfiguration, scope);
  UInt32 size = 0;
  EXPECT_EQ(AudioObjectGetPropertyDataSize(device, &where, 0, nullptr, &size), 0);
  // AudioBufferList already contains one buffer, while a device without streams may report fewer
  // bytes. The minimum keeps the cast below within the storage, and the zero fill makes a failed
  // read look like no buffers.
  std::vector<std::byte> bytes(std::max<UInt32>(size, sizeof(AudioBufferList)));
  EXPECT_EQ(AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, bytes.data()), 0);
  const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
  std::vector<UInt32> channels;
  // One entry per buffer holding its channel count: a single interleaved stereo stream gives {2},
  // not {1, 1}.
  for (UInt32 i = 0; i < list->mNumberBuffers; ++i) channels.push_back(list->mBuffers[i].mNumberChannels);
  return channels;
}

inline AudioObjectID processObject(pid_t pid) {
  const auto where = address(kAudioHardwarePropertyTranslatePIDToProcessObject);
  AudioObjectID process = 0;
  UInt32 size = sizeof process;
  // The PID travels as the qualifier, the input of a translation property; the answer comes back
  // as the value. On failure process stays 0.
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, sizeof pid, &pid, &size, &process), 0);
  return process;
}

inline AudioObjectID deviceWithUID(const std::string& uid) {
  const auto string = cf::string(uid);
  // The qualifier is the reference itself, so the call needs the address of a variable holding it.
  // The owning string above must live until the call returns.
  const CFStringRef qualifier = string.get();
  const auto where = address(kAudioHardwarePropertyTranslateUIDToDevice);
  AudioObjectID device = 0;
  UInt32 size = sizeof device;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): the qualifier is the CFString reference
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, sizeof qualifier, &qualifier, &size, &device),
            0);
  return device;
}

inline cf::Ref<> number(SInt32 value) { return cf::Ref<>(CFNumberCreate(nullptr, kCFNumberSInt32Type, &value)); }
// release() hands the reference to the untyped owner without another retain, so it is still
// released exactly once.
inline cf::Ref<> text(const std::string& value) { return cf::Ref<>(cf::string(value).release()); }
// The two booleans are shared constants that nobody here created, so they are retained to balance
// the release the owner will make.
inline cf::Ref<> flag(bool value) { return cf::Ref<>::retained(value ? kCFBooleanTrue : kCFBooleanFalse); }

inline cf::Ref<> dictionary(const std::vector<std::pair<const char*, cf::Ref<>>>& entries) {
  cf::Ref<CFMutableDictionaryRef> result(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  // The type callbacks make the dictionary retain keys and values, so the temporary key string may
  // go at the end of the statement. A repeated key keeps its last value.
  for (const auto& [key, value] : entries) CFDictionarySetValue(result.get(), cf::string(key).get(), value.get());
  return cf::Ref<>(result.release());
}

inline cf::Ref<> array(const std::vector<cf::Ref<>>& values) {
  cf::Ref<CFMutableArrayRef> result(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  for (const auto& value : values) CFArrayAppendValue(result.get(), value.get());
  return cf::Ref<>(result.release());
}

// Also serves for tap entries: the allocation test passes a tap's UUID as the uid.
inline cf::Ref<> member(const std::string& uid, bool drift) {
  return dictionary({{kAudioSubDeviceUIDKey, text(uid)}, {kAudioSubDeviceDriftCompensationKey, flag(drift)}});
}

/// An aggregate description with the keys the routing engine uses.
inline cf::Ref<> aggregateDescription(const std::string& uid, const std::vector<cf::Ref<>>& subdevices,
                                      const std::vector<cf::Ref<>>& taps) {
  // The main sub-device is fixed to the virtual device, so callers are expected to list that
  // device among the subdevices.
  return dictionary({{kAudioAggregateDeviceUIDKey, text(uid)},
                     {kAudioAggregateDeviceNameKey, text("Engine (Test)")},
                     {kAudioAggregateDeviceIsPrivateKey, flag(true)},
                     {kAudioAggregateDeviceIsStackedKey, flag(false)},
                     {kAudioAggregateDeviceMainSubDeviceKey, text(virtualUID)},
                     {kAudioAggregateDeviceSubDeviceListKey, array(subdevices)},
                     {kAudioAggregateDeviceTapListKey, array(taps)},
                     {kAudioAggregateDeviceTapAutoStartKey, flag(true)}});
}

// Returns the status unchecked, unlike the readers above, so a test can also expect a refusal. The
// description must hold a dictionary, as the cast does not check it.
inline OSStatus createAggregate(const cf::Ref<>& description, AudioObjectID* device) {
  return AudioHardwareCreateAggregateDevice(static_cast<CFDictionaryRef>(description.get()), device);
}

/// Counts the changes heard on one object, per selector and scope, on the main queue. The counts
/// outlive the listener, so a callback already queued when it goes away is harmless.
class Heard {
 public:
  Heard(AudioObjectID object, std::vector<AudioObjectPropertyAddress> addresses)
      : object_(object), addresses_(std::move(addresses)) {
    // The block captures a copy of the counts_ pointer, not this. Although counts_ is declared
    // last, its initializer has run before this body does.
    block_ = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
        [counts = counts_](UInt32 count, const AudioObjectPropertyAddress* changed) {
          for (UInt32 i = 0; i < count; ++i) ++(*counts)[{changed[i].mSelector, changed[i].mScope}];
        });
    for (const auto& where : addresses_) {
      EXPECT_EQ(AudioObjectAddPropertyListenerBlock(object_, &where, &DispatchQueue::main(), block_), 0);
    }
  }
  // Removal passes the same address, queue and block as the registration, which is how the HAL
  // finds the listener to remove.
  ~Heard() {
    for (const auto& where : addresses_) {
      AudioObjectRemovePropertyListenerBlock(object_, &where, &DispatchQueue::main(), block_);
    }
  }
  // A copy would remove the same registrations a second time when destroyed.
  Heard(const Heard&) = delete;
  Heard& operator=(const Heard&) = delete;

  /// Runs the main queue (where the counts change) until `selector` in `scope` was heard.
  bool waitFor(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    // Counts are never reset, so a change heard before this call satisfies the wait at once.
    // Looking up a key not heard yet inserts a zero.
    return runMainQueueUntil([&] { return (*counts_)[{selector, scope}] > 0; });
  }

 private:
  AudioObjectID object_;
  std::vector<AudioObjectPropertyAddress> addresses_;
  AudioObjectPropertyListenerBlock block_;
  std::shared_ptr<std::map<std::pair<UInt32, UInt32>, int>> counts_ =
      std::make_shared<std::map<std::pair<UInt32, UInt32>, int>>();
};

}  // namespace platform
