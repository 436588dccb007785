#pragma once

// The device table: fixed slots for the published devices and for removed devices whose IO is
// still running. It takes device lists already parsed into entries and makes the published set
// equal to them; the list's property-list format lives in DeviceList.*. Each device owns its uid
// and name (the CF strings that its properties return) and its ring buffer, nothing else.

#include <CoreAudio/AudioServerPlugIn.h>
#include <ZentariAudioEngine/DriverContract.h>
#include <os/lock.h>

namespace zentari::driver {

constexpr UInt32 kRingFrames = 16384;
constexpr UInt32 kDefaultChannels = 2;
constexpr Float64 kDefaultSampleRate = 48000.0;
constexpr Float64 kSupportedSampleRates[] = {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0};
constexpr UInt32 kSupportedSampleRateCount = sizeof kSupportedSampleRates / sizeof kSupportedSampleRates[0];
constexpr UInt32 kMaxDevices = zentari::maxDevices;
constexpr UInt32 kMaxChannels = zentari::maxChannels;
// Room for a whole list plus as many removed devices whose IO still runs.
constexpr UInt32 kSlotCount = 2 * kMaxDevices;

bool isSupportedSampleRate(Float64 rate);

// Holds an unfair spin lock for its scope.
class IOLock {
 public:
  explicit IOLock(os_unfair_lock& lock) : lock_(lock) { os_unfair_lock_lock(&lock_); }
  ~IOLock() { os_unfair_lock_unlock(&lock_); }
  IOLock(const IOLock&) = delete;
  IOLock& operator=(const IOLock&) = delete;

 private:
  os_unfair_lock& lock_;
};

struct DeviceSlot {
  UInt8 inUse = 0;
  UInt8 pendingRemoval = 0;
  UInt32 deviceID = 0;
  UInt32 inputStreamID = 0;
  UInt32 outputStreamID = 0;
  CFStringRef uid = nullptr;   // owned
  CFStringRef name = nullptr;  // owned
  UInt32 channels = 0;
  Float64 sampleRate = 0.0;
  Float64 hostTicksPerFrame = 0.0;
  UInt64 anchorHostTime = 0;
  UInt64 periodCounter = 0;
  UInt32 ioRunCount = 0;
  UInt32 inputStreamActive = 0;
  UInt32 outputStreamActive = 0;
  Float32* ringBuffer = nullptr;  // owned, kRingFrames frames of `channels` samples
};

// One device of a list, already parsed and checked.
struct DeviceEntry {
  CFStringRef uid;  // not owned: borrowed from the written list for the length of the apply
  CFStringRef name;
  UInt32 channels;
  Float64 sampleRate;  // 0 when not given
};

// What an applied list changed, for the notifications sent afterwards.
struct ChangeRecord {
  bool listChanged;
  UInt32 nameChangedCount;
  AudioObjectID nameChangedIDs[kMaxDevices];
};

enum class ObjectKind { plugIn, device, inputStream, outputStream };

struct Target {
  ObjectKind kind;
  DeviceSlot* slot;
};

// Every member function is called with stateMutex held, on a host work thread, unless it says
// otherwise.
class DeviceTable {
 public:
  [[nodiscard]] os_unfair_lock& ioLock() { return ioLock_; }

  [[nodiscard]] const DeviceSlot* begin() const { return slots_; }
  [[nodiscard]] const DeviceSlot* end() const { return slots_ + kSlotCount; }

  // Finds a published object: the plug-in, a device or one of its streams.
  bool findPublished(AudioObjectID objectID, Target& target);
  DeviceSlot* findPublishedByUID(CFStringRef uid);
  // Published or pending removal, by device ID only. Caller holds stateMutex or ioLock (the
  // real-time IO thread).
  DeviceSlot* findDevice(AudioObjectID deviceID, bool includePending);
  // Published or pending removal, by device or stream ID. Caller holds ioLock (the real-time IO
  // thread).
  const DeviceSlot* findObjectForIO(AudioObjectID objectID) const;

  // Makes the published set equal to `entries` (whose uids are distinct): kept devices (same
  // uid and channel count) keep their IDs and take the new name, others are removed (deferred
  // while their IO runs) and created. Nothing changes when the new devices do not fit or their
  // rings cannot be allocated.
  OSStatus apply(const DeviceEntry* entries, UInt32 count, Float64 hostTicksPerSecond, ChangeRecord& record);
  // Publishes one device if a slot is free.
  void publishOne(const DeviceEntry& entry, Float64 hostTicksPerSecond);
  // Empties a slot and releases what it owned. No IO may run on it.
  void free(DeviceSlot& slot);

 private:
  DeviceSlot* firstFreeSlot();

  os_unfair_lock ioLock_ = OS_UNFAIR_LOCK_INIT;
  UInt32 nextObjectID_ = 2;
  // Membership, IDs, channels, ring pointer, hostTicksPerFrame and the clock fields are written
  // under stateMutex and ioLock together; the IO path reads them under ioLock alone. The clock's
  // periodCounter is also written by the IO path under ioLock.
  DeviceSlot slots_[kSlotCount];
};

}  // namespace zentari::driver
