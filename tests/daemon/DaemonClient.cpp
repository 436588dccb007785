// velmo-daemon-client: a small audio client process for the daemon tests. It talks to the audio
// daemon of its emulated machine through the ordinary HAL client API (so it uses the daemon
// because its socket answers) and says on standard output when it is ready; it ends when its
// standard input is closed.
//
//   velmo-daemon-client listen                wait for one 'dev#' change, then print the device UIDs
//   velmo-daemon-client play UID [FRAMES]     play the counting pattern into the device UID, at an
//                                             IO period of FRAMES when given
//   velmo-daemon-client stall UID             an IO proc on the device UID that takes no cycle
//                                             back until standard input is closed
//   velmo-daemon-client make-objects PID UID  a tap of process PID, an aggregate of it and the
//                                             device UID, an IO proc started on the aggregate
//   velmo-daemon-client probe OBJECT [UID]    as user UID (when given): read OBJECT's name and ask
//                                             the daemon for its counts; print both statuses
//   velmo-daemon-client lookups TAP TAPUID AGGREGATE AGGREGATEUID
//                                             each lookup of another process's objects beside the
//                                             same lookup of nothing: one line each, "same" or what
//                                             differs; then, listening on the tap list, the number
//                                             of tap list changes heard by the first device list
//                                             change
//   velmo-daemon-client counts                print the daemon's dropped client cycles and clients

#include <unistd.h>

#include <CoreAudio/AudioHardware.h>
#include <AudioService/RemoteService.hpp>
#include <AudioService/SimulatedMachine.hpp>
#include <CoreAudio/CATapDescription.hpp>
#include <CoreFoundation/CFRef.hpp>
#include <Dispatch/Dispatch.hpp>
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// Gives the property address of a selector in the global scope on the main element. Callers keep
// it in a local variable, since the HAL takes the address by pointer.
AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Asks for the size of the list first and then for the list itself. A failure of either call gives
// an empty list, so a caller cannot tell it from a machine without devices.
std::vector<AudioObjectID> deviceIDs() {
  const auto address = global(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) != 0) return {};
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, ids.data()) != 0) return {};
  // The second call writes back how many bytes it filled, which can be fewer than the first call
  // announced if a device left in between. With 12 bytes announced and 8 filled, the list is cut
  // from 3 IDs to 2 instead of ending in a zero ID.
  ids.resize(size / sizeof(AudioObjectID));
  return ids;
}

// Reads a string property. A failed read and an empty value both return an empty string, so a
// caller that must tell them apart passes `status`, as probe does.
std::string text(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus* status = nullptr) {
  const auto address = global(selector);
  CFStringRef value = nullptr;
  UInt32 size = sizeof value;
  const OSStatus result = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
  // Stored before the early return, so that the caller gets a failure's code too.
  if (status != nullptr) *status = result;
  if (result != 0) return {};
  // The HAL hands over a reference to the string that the reader must release; the wrapper does so
  // once the text is copied out.
  const cf::Ref<CFStringRef> owned(value);
  return cf::text(owned.get());
}

// Returns 0 for a UID that names no device and also when the call fails: the status is dropped and
// `device` then keeps its initial 0. play and stall test for that 0 before going on.
AudioObjectID deviceWithUID(const std::string& uid) {
  const auto address = global(kAudioHardwarePropertyTranslateUIDToDevice);
  const auto string = cf::string(uid);
  // The qualifier data is the reference itself, passed by address, so it needs a variable of its
  // own; `string` keeps the object behind it alive during the call.
  CFStringRef qualifier = string.get();
  AudioObjectID device = 0;
  UInt32 size = sizeof device;
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof qualifier, &qualifier, &size, &device);
  return device;
}

// std::endl flushes, which matters when standard output is a pipe: without it the line could stay
// in the buffer while this process blocks on standard input and the reader waits for the line.
void ready(const std::string& line) { std::cout << line << std::endl; }

// Reads and discards input until read returns 0 at the end of the input, or -1 on an error. Bytes
// written to standard input therefore do not end the wait; closing it does.
void waitForStandardInputToClose() {
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
}

// Registers the listener, announces itself, waits for one change and prints the devices as they
// are after it. Returns 1 without printing when the registration fails.
int listen() {
  // Shared with the listener's block, which may still run on its queue after removal.
  struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    bool devices = false;
  };
  const auto heard = std::make_shared<Heard>();
  const auto queue = std::make_shared<platform::DispatchQueue>("velmo-daemon-client.listener");
  const auto address = global(kAudioHardwarePropertyDevices);
  auto block = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
      [heard](UInt32, const AudioObjectPropertyAddress*) {
        // The flag is set under the mutex the waiter holds while testing it, so a change cannot
        // fall between that test and the sleep and go unnoticed.
        const std::lock_guard lock(heard->mutex);
        heard->devices = true;
        heard->changed.notify_all();
      });
  if (AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &address, queue.get(), block) != 0) return 1;
  // Printed only after the registration succeeded, so a change made by someone who has read this
  // line finds the listener in place.
  ready("listening");
  {
    std::unique_lock lock(heard->mutex);
    // The predicate covers a change that arrived before the wait began, and sends the thread back
    // to sleep after a spurious wakeup.
    heard->changed.wait(lock, [&] { return heard->devices; });
  }
  // The listener is named by the same address, queue and block it was added with, which is why
  // `block` is kept in a variable.
  AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &address, queue.get(), block);
  std::string line = "devices:";
  for (const AudioObjectID device : deviceIDs()) line += " " + text(device, kAudioDevicePropertyDeviceUID);
  ready(line);
  return 0;
}

// Plays until standard input closes. Returns 1, before "playing" is printed, if the UID is
// unknown, the period is refused or IO cannot be started.
int play(const std::string& uid, std::optional<UInt32> period) {
  const AudioObjectID device = deviceWithUID(uid);
  if (device == 0) return 1;
  // Requested before the IO proc exists, so the size is not changed under running IO.
  if (period) {
    const auto address = global(kAudioDevicePropertyBufferFrameSize);
    if (AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof *period, &*period) != 0) return 1;
  }
  // Position in the pattern, kept outside the IO proc so that it carries over from cycle to cycle.
  // The block holds a reference to it, so cycles must have ended before this variable goes out of
  // scope.
  UInt64 frame = 0;
  AudioDeviceIOProcID proc = nullptr;
  const OSStatus created =
      AudioDeviceCreateIOProcIDWithBlock(&proc, device, nullptr,
                                         [&frame](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                                  AudioBufferList* output, const AudioTimeStamp*) {
                                           // A device without output streams gives an empty list,
                                           // where there is no first buffer to read.
                                           if (output->mNumberBuffers == 0) return;
                                           AudioBuffer& buffer = output->mBuffers[0];
                                           const UInt32 channels = buffer.mNumberChannels;
                                           // Samples are interleaved 32-bit floats, so a frame
                                           // takes 4 bytes per channel: 4096 bytes of 2 channels
                                           // are 4096 / (4 * 2) = 512 frames.
                                           const UInt32 frames = buffer.mDataByteSize / (sizeof(float) * channels);
                                           auto* samples = static_cast<float*>(buffer.mData);
                                           // `f` indexes this buffer and starts again at 0, while
                                           // `frame` runs on: after a first cycle of 512 frames,
                                           // the second writes pattern frame 512 at f = 0.
                                           for (UInt32 f = 0; f < frames; ++f, ++frame) {
                                             for (UInt32 c = 0; c < channels; ++c)
                                               samples[f * channels + c] = platform::countingSample(frame, c);
                                           }
                                         });
  if (created != 0 || AudioDeviceStart(device, proc) != 0) return 1;
  ready("playing");
  waitForStandardInputToClose();
  // Stopped first, since destroying the IO proc makes its ID invalid for the stop.
  AudioDeviceStop(device, proc);
  AudioDeviceDestroyIOProcID(device, proc);
  return 0;
}

// Holds the device's IO proc in its first cycle while the main thread waits for the same end of
// input, then lets both go on to the shutdown.
int stall(const std::string& uid) {
  const AudioObjectID device = deviceWithUID(uid);
  if (device == 0) return 1;
  AudioDeviceIOProcID proc = nullptr;
  // The first cycle blocks the IO proc until standard input closes; every cycle writes full scale.
  const OSStatus created = AudioDeviceCreateIOProcIDWithBlock(
      &proc, device, nullptr,
      [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList* output,
         const AudioTimeStamp*) {
        // Static, so that it outlives the call and later cycles find it set; it is set before the
        // wait, and only the first cycle blocks.
        static bool blocked = false;
        if (!blocked) {
          blocked = true;
          // The main thread reads the same input. Both waits end, because reads of a closed pipe
          // keep returning 0 and one reader does not use up the end of file.
          waitForStandardInputToClose();
        }
        auto* samples = static_cast<float*>(output->mBuffers[0].mData);
        // Counts samples across the channels, not frames, as each gets the same value: 4096 bytes
        // are 1024 samples.
        for (UInt32 i = 0; i < output->mBuffers[0].mDataByteSize / sizeof(float); ++i) samples[i] = 1.0F;
      });
  if (created != 0 || AudioDeviceStart(device, proc) != 0) return 1;
  ready("stalling");
  waitForStandardInputToClose();
  // Reached only once standard input has closed, which also releases the blocked cycle; a stop
  // before that would find the IO proc still held.
  AudioDeviceStop(device, proc);
  AudioDeviceDestroyIOProcID(device, proc);
  return 0;
}

// Each step needs the one before: the PID gives a process object, that gives a tap, the tap's UID
// goes into the aggregate, and the IO proc runs on the aggregate. The first step to fail ends the
// command with 1.
int makeObjects(pid_t pid, const std::string& uid) {
  const auto translate = global(kAudioHardwarePropertyTranslatePIDToProcessObject);
  AudioObjectID process = 0;
  UInt32 size = sizeof process;
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof pid, &pid, &size, &process) != 0) {
    return 1;
  }
  // A tap description takes process objects, not PIDs, hence the translation above.
  auto description = CATapDescription::stereoMixdownOfProcesses({process});
  AudioObjectID tap = 0;
  if (AudioHardwareCreateProcessTap(&description, &tap) != 0) return 1;

  const cf::Ref<CFMutableDictionaryRef> aggregate(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  // The dictionary's callbacks retain keys and values, so the temporary strings made here and in
  // the calls below may be released as soon as their statement ends.
  const auto put = [&](const char* key, CFTypeRef value) {
    CFDictionarySetValue(aggregate.get(), cf::string(key).get(), value);
  };
  const auto dictionaryWith = [](const char* key, const std::string& value) {
    cf::Ref<CFMutableDictionaryRef> entry(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(entry.get(), cf::string(key).get(), cf::string(value).get());
    return entry;
  };
  const auto subdevice = dictionaryWith(kAudioSubDeviceUIDKey, uid);
  // An aggregate refers to its taps by UID, not by object ID, and a tap's UID is the UUID of the
  // description it was created from.
  const auto tapEntry = dictionaryWith(kAudioSubTapUIDKey, description.UUID());
  const void* subdevices[] = {subdevice.get()};
  const void* taps[] = {tapEntry.get()};
  const cf::Ref<CFArrayRef> subdeviceList(CFArrayCreate(nullptr, subdevices, 1, &kCFTypeArrayCallBacks));
  const cf::Ref<CFArrayRef> tapList(CFArrayCreate(nullptr, taps, 1, &kCFTypeArrayCallBacks));
  put(kAudioAggregateDeviceNameKey, cf::string("Client Aggregate").get());
  // The process ID in the UID keeps two clients running at the same time from asking for the same
  // aggregate.
  put(kAudioAggregateDeviceUIDKey, cf::string("client.aggregate." + std::to_string(getpid())).get());
  // Makes the given device the time source of the aggregate.
  put(kAudioAggregateDeviceMainSubDeviceKey, cf::string(uid).get());
  put(kAudioAggregateDeviceSubDeviceListKey, subdeviceList.get());
  put(kAudioAggregateDeviceTapListKey, tapList.get());
  AudioObjectID device = 0;
  if (AudioHardwareCreateAggregateDevice(aggregate.get(), &device) != 0) return 1;

  AudioDeviceIOProcID proc = nullptr;
  // The IO proc does nothing; it is there so that IO runs on the aggregate.
  if (AudioDeviceCreateIOProcIDWithBlock(&proc, device, nullptr,
                                         [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                            AudioBufferList*, const AudioTimeStamp*) {}) != 0 ||
      AudioDeviceStart(device, proc) != 0) {
    return 1;
  }
  // The tap comes first, then the aggregate: "ready 41 43" means tap 41 and aggregate 43.
  ready("ready " + std::to_string(tap) + " " + std::to_string(device));
  // Nothing is stopped or destroyed after this wait, so the tap, the aggregate and its started IO
  // proc are still there when the process exits.
  waitForStandardInputToClose();
  return 0;
}

// Prints one line such as "name 0 counts allowed listed". Returns 3 if it cannot become the user
// and 1 if there is no daemon to ask, in both cases without printing.
int probe(AudioObjectID object, const char* user) {
  if (user != nullptr) {
    const auto uid = static_cast<uid_t>(std::stoul(user));
    // The group goes first, because a process that has given up root may no longer change it. The
    // one number serves as both IDs, and the switch comes before the first audio call so that
    // those calls are made as the new user.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
  }
  OSStatus status = 0;
  // Only the status is wanted; the name itself is dropped.
  text(object, kAudioObjectPropertyName, &status);
  std::string line = "name " + std::to_string(status);
  const auto daemon = platform::RemoteService::shared();
  if (!daemon) return 1;
  line += daemon->counts() ? " counts allowed" : " counts refused";
  bool listed = false;
  for (const AudioObjectID device : deviceIDs()) listed = listed || device == object;
  line += listed ? " listed" : " unlisted";
  ready(line);
  return 0;
}

// Reads a property for its status alone, into a buffer with room for the small values that lookups
// asks for.
OSStatus readStatus(AudioObjectID object, AudioObjectPropertySelector selector) {
  const auto address = global(selector);
  std::array<std::byte, 256> bytes{};
  UInt32 size = bytes.size();
  const OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, bytes.data());
  // These two selectors yield a string reference that the reader must release. For other
  // selectors, such as the period, the bytes are a plain number and must not be taken for a
  // pointer, so a further string selector has to be added to this test.
  if (status == 0 && (selector == kAudioObjectPropertyName || selector == kAudioTapPropertyUID)) {
    CFTypeRef value = nullptr;
    // Copied out because a byte array need not be aligned for a pointer.
    std::memcpy(&value, bytes.data(), sizeof value);
    if (value != nullptr) CFRelease(value);
  }
  return status;
}

// Returns 0 both when the UID names nothing and when the call fails, so two UIDs that are not
// found compare as equal in the table of lookups.
AudioObjectID translate(AudioObjectPropertySelector selector, const std::string& uid) {
  const auto address = global(selector);
  const auto string = cf::string(uid);
  CFStringRef qualifier = string.get();
  AudioObjectID object = 0;
  UInt32 size = sizeof object;
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof qualifier, &qualifier, &size, &object);
  return object;
}

// Reads an ID list in a single call with room for 64 IDs, and returns an empty list on failure.
std::vector<AudioObjectID> list(AudioObjectPropertySelector selector) {
  const auto address = global(selector);
  std::array<AudioObjectID, 64> ids{};
  UInt32 size = sizeof ids;
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, ids.data()) != 0) return {};
  // `size` now holds the bytes written: 12 of the 256 offered make 3 IDs, and the unused zeros
  // after them are left out.
  return {ids.begin(), ids.begin() + size / sizeof(AudioObjectID)};
}

/// An aggregate of the tap `tapUID`, made and destroyed at once; the status of its creation.
OSStatus composeOver(const std::string& tapUID) {
  const cf::Ref<CFMutableDictionaryRef> tap(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(tap.get(), cf::string(kAudioSubTapUIDKey).get(), cf::string(tapUID).get());
  const void* taps[] = {tap.get()};
  const cf::Ref<CFArrayRef> tapList(CFArrayCreate(nullptr, taps, 1, &kCFTypeArrayCallBacks));
  const cf::Ref<CFMutableDictionaryRef> aggregate(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(aggregate.get(), cf::string(kAudioAggregateDeviceUIDKey).get(),
                       cf::string("client.over." + std::to_string(getpid())).get());
  CFDictionarySetValue(aggregate.get(), cf::string(kAudioAggregateDeviceTapListKey).get(), tapList.get());
  AudioObjectID device = 0;
  const OSStatus status = AudioHardwareCreateAggregateDevice(aggregate.get(), &device);
  // lookups calls this function twice with the same aggregate UID, so an aggregate left over from
  // the first call would be in the way of the second.
  if (status == 0) AudioHardwareDestroyAggregateDevice(device);
  return status;
}

// Works in two phases: first it makes and prints the paired lookups, then it listens and counts
// tap list changes. Returns 1 only if a listener of the second phase cannot be added.
int lookups(AudioObjectID tap, const std::string& tapUID, AudioObjectID aggregate, const std::string& aggregateUID) {
  // The comparison rests on no object having this ID and no device or tap having the UID below.
  constexpr AudioObjectID nothing = 999999;
  const std::string noUID = "com.example.nothing";
  const auto contains = [](const std::vector<AudioObjectID>& ids, AudioObjectID id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end() ? 1 : 0;
  };
  // Returns the status of the creation; an IO proc that was created is destroyed at once, so the
  // lookup leaves nothing behind.
  const auto ioProc = [](AudioObjectID device) {
    AudioDeviceIOProcID proc = nullptr;
    const OSStatus status =
        AudioDeviceCreateIOProcIDWithBlock(&proc, device, nullptr,
                                           [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                              AudioBufferList*, const AudioTimeStamp*) {});
    if (status == 0) AudioDeviceDestroyIOProcID(device, proc);
    return status;
  };
  const auto block = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
      [](UInt32, const AudioObjectPropertyAddress*) {});
  // Inside this function the name hides the listen command above. A listener that was accepted is
  // removed again at once.
  const auto listen = [&](AudioObjectID object) {
    const auto alive = global(kAudioDevicePropertyDeviceIsAlive);
    const OSStatus status = AudioObjectAddPropertyListenerBlock(object, &alive, nullptr, block);
    if (status == 0) AudioObjectRemovePropertyListenerBlock(object, &alive, nullptr, block);
    return status;
  };
  // Holds object IDs, which are unsigned 32-bit, and statuses, which are signed 32-bit, in one
  // type that fits both without changing a value.
  struct Lookup {
    const char* what;
    long long asked;
    long long unknown;
  };
  // The entries of a braced list are evaluated from top to bottom, so the lookups run in this
  // order. The two destroy calls stay last: if one succeeded, the rows after it would be asking
  // about an object that is gone.
  const std::vector<Lookup> table{
      {"device-list", contains(list(kAudioHardwarePropertyDevices), aggregate), 0},
      {"tap-list", contains(list(kAudioHardwarePropertyTapList), tap), 0},
      {"uid-to-device", translate(kAudioHardwarePropertyTranslateUIDToDevice, aggregateUID),
       translate(kAudioHardwarePropertyTranslateUIDToDevice, noUID)},
      {"uid-to-tap", translate(kAudioHardwarePropertyTranslateUIDToTap, tapUID),
       translate(kAudioHardwarePropertyTranslateUIDToTap, noUID)},
      {"aggregate-name", readStatus(aggregate, kAudioObjectPropertyName),
       readStatus(nothing, kAudioObjectPropertyName)},
      {"aggregate-period", readStatus(aggregate, kAudioDevicePropertyBufferFrameSize),
       readStatus(nothing, kAudioDevicePropertyBufferFrameSize)},
      {"tap-uid", readStatus(tap, kAudioTapPropertyUID), readStatus(nothing, kAudioTapPropertyUID)},
      {"composition", composeOver(tapUID), composeOver(noUID)},
      {"io-proc", ioProc(aggregate), ioProc(nothing)},
      {"listener", listen(aggregate), listen(nothing)},
      {"destroy-aggregate", AudioHardwareDestroyAggregateDevice(aggregate),
       AudioHardwareDestroyAggregateDevice(nothing)},
      {"destroy-tap", AudioHardwareDestroyProcessTap(tap), AudioHardwareDestroyProcessTap(nothing)},
  };
  for (const auto& lookup : table) {
    // Equal results print as "tap-uid same"; a UID that resolved to 57 would print as
    // "uid-to-device differs 57 0". The lines are not flushed here but go out with "listening"
    // below.
    std::cout << lookup.what << ' '
              << (lookup.asked == lookup.unknown
                      ? std::string("same")
                      : "differs " + std::to_string(lookup.asked) + " " + std::to_string(lookup.unknown))
              << '\n';
  }

  // Changes: the tap list's are counted until the first device list change arrives. Changes reach
  // a client in the order they were announced, so every earlier one has arrived by then.
  struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    // Both this count and the flag below are guarded by the mutex.
    int taps = 0;
    bool devices = false;
  };
  const auto heard = std::make_shared<Heard>();
  const auto queue = std::make_shared<platform::DispatchQueue>("velmo-daemon-client.lookups");
  const auto counter = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
      [heard](UInt32 count, const AudioObjectPropertyAddress* changed) {
        const std::lock_guard lock(heard->mutex);
        // One call can carry several changed addresses, so each is looked at. The same block
        // serves both registrations and tells them apart by selector.
        for (UInt32 i = 0; i < count; ++i) {
          if (changed[i].mSelector == kAudioHardwarePropertyTapList) ++heard->taps;
          if (changed[i].mSelector == kAudioHardwarePropertyDevices) heard->devices = true;
        }
        // Also wakes the waiter for a mere tap list change; its predicate then sends it back to
        // sleep.
        heard->changed.notify_all();
      });
  const auto taps = global(kAudioHardwarePropertyTapList);
  const auto devices = global(kAudioHardwarePropertyDevices);
  // The tap list listener is added first, so no device list change can end the wait before tap
  // list changes are being counted.
  if (AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &taps, queue.get(), counter) != 0 ||
      AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &devices, queue.get(), counter) != 0) {
    return 1;
  }
  ready("listening");
  int heardTaps = 0;
  {
    std::unique_lock lock(heard->mutex);
    heard->changed.wait(lock, [&] { return heard->devices; });
    // Copied under the same lock as the test of the flag, so tap list changes handled after the
    // wait has ended are not included in the printed number.
    heardTaps = heard->taps;
  }
  AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &taps, queue.get(), counter);
  AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &devices, queue.get(), counter);
  ready("tap list changes " + std::to_string(heardTaps));
  return 0;
}

int counts() {
  const auto daemon = platform::RemoteService::shared();
  // A missing daemon and a daemon that gives no counts both become an empty result, handled by the
  // one branch below.
  const auto counted = daemon ? daemon->counts() : std::nullopt;
  if (!counted) {
    // Goes to standard error, so that standard output carries nothing but the counts.
    std::cerr << "velmo-daemon-client: no counts from the daemon\n";
    return 1;
  }
  std::cout << "dropped " << counted->droppedCycles << " clients " << counted->clients << std::endl;
  return 0;
}

}  // namespace

// Picks the command by its word and its number of arguments together, so a known word with the
// wrong number falls through to the usage text. Exit codes are 0 for done, 1 for a failed command,
// 2 for wrong usage and 3 for a probe that could not change user.
int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 1 && arguments[0] == "listen") return listen();
  if (arguments.size() == 1 && arguments[0] == "counts") return counts();
  if (arguments.size() == 2 && arguments[0] == "play") return play(arguments[1], std::nullopt);
  if (arguments.size() == 3 && arguments[0] == "play") {
    return play(arguments[1], static_cast<UInt32>(std::stoul(arguments[2])));
  }
  if (arguments.size() == 2 && arguments[0] == "stall") return stall(arguments[1]);
  if (arguments.size() == 3 && arguments[0] == "make-objects") {
    return makeObjects(static_cast<pid_t>(std::stol(arguments[1])), arguments[2]);
  }
  if ((arguments.size() == 2 || arguments.size() == 3) && arguments[0] == "probe") {
    // argv[3] is the same text as arguments[2], since `arguments` leaves out the program name. A
    // null pointer tells probe to stay the current user.
    return probe(static_cast<AudioObjectID>(std::stoul(arguments[1])), arguments.size() == 3 ? argv[3] : nullptr);
  }
  if (arguments.size() == 5 && arguments[0] == "lookups") {
    return lookups(static_cast<AudioObjectID>(std::stoul(arguments[1])), arguments[2],
                   static_cast<AudioObjectID>(std::stoul(arguments[3])), arguments[4]);
  }
  std::cerr << "usage: velmo-daemon-client listen | play UID | stall UID | make-objects PID UID | probe OBJECT [UID]"
               " | lookups TAP TAPUID AGGREGATE AGGREGATEUID | counts\n";
  return 2;
}
