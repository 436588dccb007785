// Loopback IO and the clock. Whatever clients play to a device's output stream (WriteMix) comes
// back on its input stream (ReadInput) through the device's ring buffer of kRingFrames frames;
// each device makes its clock from the host clock, one zero time stamp per ring period.
//
// Rules of the real-time IO thread (GetZeroTimeStamp, WillDoIOOperation, BeginIOOperation,
// DoIOOperation, EndIOOperation):
//   - take only ioLock (an unfair spin lock), and only for a few loads and stores: the slot
//     look-up and the clock fields;
//   - never wait on stateMutex, never allocate, never throw, never call the host;
//   - copy the ring outside any lock, which is safe because a device's ring is freed only when
//     no IO runs on it (a running device removed from the list is freed by its last StopIO).
// StartIO and StopIO come from host work threads and take stateMutex.

#include "LoopbackIO.hpp"

#include <mach/mach_time.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "DriverState.hpp"

namespace zentari::driver {

namespace {

constexpr OSStatus kNoError = kAudioHardwareNoError;

// The ring frame of a sample time: negative (and NaN) times read from frame 0.
UInt32 ringPosition(Float64 sampleTime) {
  if (!(sampleTime > 0.0)) return 0;
  if (!(sampleTime < 18446744073709551616.0)) {
    // Beyond what converts to a 64-bit integer: the same frame, reduced in floating point.
    Float64 reduced = std::fmod(sampleTime, static_cast<Float64>(kRingFrames));
    return reduced >= 0.0 && reduced < kRingFrames ? static_cast<UInt32>(reduced) : 0;
  }
  return static_cast<UInt32>(static_cast<UInt64>(sampleTime) % kRingFrames);
}

}  // namespace

// Host work threads: starts the device's clock and clears its ring when the first client starts.
OSStatus StartIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 /*inClientID*/) {
  Driver* driver = Driver::from(inDriver);
  if (driver == nullptr) return kAudioHardwareBadObjectError;
  std::lock_guard lock(driver->stateMutex);
  DeviceSlot* slot = driver->devices.findDevice(inDeviceObjectID, false);
  if (slot == nullptr) return kAudioHardwareBadDeviceError;
  if (slot->ioRunCount == 0) {
    std::memset(slot->ringBuffer, 0, sizeof(Float32) * slot->channels * kRingFrames);
    UInt64 now = mach_absolute_time();
    IOLock ioGuard(driver->devices.ioLock());
    slot->anchorHostTime = now;
    slot->periodCounter = 0;
  }
  ++slot->ioRunCount;
  return kNoError;
}

// Host work threads: frees a device removed from the list once its last client stops.
OSStatus StopIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 /*inClientID*/) {
  Driver* driver = Driver::from(inDriver);
  if (driver == nullptr) return kAudioHardwareBadObjectError;
  std::lock_guard lock(driver->stateMutex);
  DeviceSlot* slot = driver->devices.findDevice(inDeviceObjectID, true);
  if (slot == nullptr) return kAudioHardwareBadDeviceError;
  if (slot->ioRunCount > 0) --slot->ioRunCount;
  if (slot->ioRunCount == 0 && slot->pendingRemoval != 0) driver->devices.free(*slot);
  return kNoError;
}

// Real-time IO thread: takes only ioLock, allocates nothing.
OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 /*inClientID*/,
                          Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed) {
  Driver* driver = Driver::from(inDriver);
  if (driver == nullptr) return kAudioHardwareBadObjectError;
  UInt64 now = mach_absolute_time();
  UInt64 hostTime = 0;
  UInt64 periods = 0;
  {
    IOLock lock(driver->devices.ioLock());
    DeviceSlot* slot = driver->devices.findDevice(inDeviceObjectID, true);
    if (slot == nullptr) return kAudioHardwareBadDeviceError;
    Float64 period = slot->hostTicksPerFrame * kRingFrames;
    UInt64 anchor = slot->anchorHostTime;
    UInt64 n = slot->periodCounter;
    UInt64 next = anchor + static_cast<UInt64>(static_cast<Float64>(n + 1) * period);
    if (next <= now) {
      slot->periodCounter = n + 1;
      hostTime = next;
    } else {
      hostTime = anchor + static_cast<UInt64>(static_cast<Float64>(n) * period);
    }
    periods = slot->periodCounter;
  }
  if (outSampleTime != nullptr) *outSampleTime = static_cast<Float64>(periods * kRingFrames);
  if (outHostTime != nullptr) *outHostTime = hostTime;
  if (outSeed != nullptr) *outSeed = 1;
  return kNoError;
}

OSStatus WillDoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID, UInt32, UInt32 inOperationID,
                           Boolean* outWillDo, Boolean* outWillDoInPlace) {
  if (Driver::from(inDriver) == nullptr) return kAudioHardwareBadObjectError;
  if (outWillDo != nullptr) {
    *outWillDo = inOperationID == kAudioServerPlugInIOOperationReadInput ||
                 inOperationID == kAudioServerPlugInIOOperationWriteMix;
  }
  if (outWillDoInPlace != nullptr) *outWillDoInPlace = true;
  return kNoError;
}

OSStatus BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                          const AudioServerPlugInIOCycleInfo*) {
  return kNoError;
}

OSStatus EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                        const AudioServerPlugInIOCycleInfo*) {
  return kNoError;
}

// Real-time IO thread: takes ioLock for the look-up only, allocates nothing.
OSStatus DoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                       AudioObjectID /*inStreamObjectID*/, UInt32 /*inClientID*/, UInt32 inOperationID,
                       UInt32 inIOBufferFrameSize, const AudioServerPlugInIOCycleInfo* inIOCycleInfo,
                       void* ioMainBuffer, void* /*ioSecondaryBuffer*/) {
  Driver* driver = Driver::from(inDriver);
  if (driver == nullptr || inIOCycleInfo == nullptr || ioMainBuffer == nullptr) {
    return kAudioHardwareIllegalOperationError;
  }
  Float32* ring = nullptr;
  UInt32 channels = 0;
  {
    IOLock lock(driver->devices.ioLock());
    const DeviceSlot* slot = driver->devices.findObjectForIO(inDeviceObjectID);
    if (slot == nullptr || slot->deviceID != inDeviceObjectID) return kAudioHardwareBadDeviceError;
    ring = slot->ringBuffer;
    channels = slot->channels;
  }
  if (ring == nullptr) return kAudioHardwareBadDeviceError;
  if (inIOBufferFrameSize > kRingFrames) return kAudioHardwareIllegalOperationError;

  bool reading = inOperationID == kAudioServerPlugInIOOperationReadInput;
  if (!reading && inOperationID != kAudioServerPlugInIOOperationWriteMix) return kNoError;

  // The block of frames starts at the cycle's time in the ring and wraps at its end: head
  // frames from `position`, then the rest from frame 0.
  UInt32 position =
      ringPosition(reading ? inIOCycleInfo->mInputTime.mSampleTime : inIOCycleInfo->mOutputTime.mSampleTime);
  UInt32 head = kRingFrames - position < inIOBufferFrameSize ? kRingFrames - position : inIOBufferFrameSize;
  const size_t frameBytes = sizeof(Float32) * channels;
  const size_t headBytes = head * frameBytes;
  const size_t tailBytes = (inIOBufferFrameSize - head) * frameBytes;
  Float32* ringHead = ring + static_cast<size_t>(position) * channels;
  auto* buffer = static_cast<Float32*>(ioMainBuffer);
  Float32* bufferTail = buffer + static_cast<size_t>(head) * channels;
  if (reading) {
    std::memcpy(buffer, ringHead, headBytes);
    std::memcpy(bufferTail, ring, tailBytes);
    // Each written frame is heard once: what was read is silence from now on.
    std::memset(ringHead, 0, headBytes);
    std::memset(ring, 0, tailBytes);
  } else {
    // The host has already mixed every client's output: the ring is overwritten, not mixed into.
    std::memcpy(ringHead, buffer, headBytes);
    std::memcpy(ring, bufferTail, tailBytes);
  }
  return kNoError;
}

}  // namespace zentari::driver
