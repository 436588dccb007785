#pragma once

// The driver's state: one object per loaded bundle, reached from the driver reference that every
// interface call receives. That reference points at the object's first member, the
// interface-table pointer, so each entry point recovers the state from it with `Driver::from`.
//
// Locks, always taken in this order:
//   storageMutex  serialises every change that is followed by a storage write (device-list
//                 writes and sample-rate changes), so that storage always ends up holding the
//                 state of the last change. Held while calling the host's WriteToStorage.
//   stateMutex    the reference count, the device table as a whole and every property call.
//                 Never held while calling into the host.
//   ioLock        what the real-time IO path reads: slot publication, pending removal and
//                 freeing, device and stream IDs, channels, ring pointer, hostTicksPerFrame,
//                 anchorHostTime and periodCounter. The IO path takes only this lock. It lives
//                 in the device table (`devices.ioLock()`), beside what it guards.

#include <CoreAudio/AudioServerPlugIn.h>

#include <mutex>

#include "DeviceTable.hpp"

namespace zentari::driver {

struct Driver {
  explicit constexpr Driver(AudioServerPlugInDriverInterface* table) : interface(table) {}

  // First member: the driver reference points here.
  AudioServerPlugInDriverInterface* interface;
  std::mutex storageMutex;
  std::mutex stateMutex;
  // Guarded by stateMutex.
  UInt32 referenceCount = 0;
  AudioServerPlugInHostRef host = nullptr;
  Float64 hostTicksPerSecond = 0.0;
  // Guarded by stateMutex; what the IO path reads is also written under its ioLock.
  DeviceTable devices;

  [[nodiscard]] AudioServerPlugInDriverRef ref() { return &interface; }
  // The driver that `driverRef` refers to, or null when it is not this bundle's driver. Any thread.
  static Driver* from(const void* driverRef);
};

}  // namespace zentari::driver
