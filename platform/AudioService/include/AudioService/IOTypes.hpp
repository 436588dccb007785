#pragma once

// The IO engine's clock choice and the report of its real-time guard, as the audio service's
// users see them.

#include <CoreAudio/AudioHardwareBase.h>

namespace platform {

/// The IO engine's clock: real time (IO paced by the host clock on a real-time thread) or manual
/// (cycles run only when a test asks for them).
enum class IOClock { realTime, manual };

/// What the real-time guard (RealTimeGuard/RealTimeGuard.hpp) saw on the IO thread over every
/// step since the service was made (restarts included): heap allocations and blocking lock calls
/// made inside a step, its IO procs and plug-ins' IO operations included. Counted only when the
/// program links the guard's hooks (`VelmoRealTimeGuard`); `guarded` says whether it does, and
/// without them the violation counts stay zero.
struct RealTimeReport {
  UInt64 steps = 0;          ///< steps the IO thread ran
  UInt64 cycles = 0;         ///< client-run cycles within those steps (one per running device with IO procs)
  UInt64 allocations = 0;    ///< global operator new/delete calls inside a step
  UInt64 blockingCalls = 0;  ///< blocking lock and wait calls inside a step (platform/RealTimeGuard lists them)
  bool guarded = false;      ///< the hooks are linked, so the two counts above are live
  UInt64 overloads = 0;      ///< cycles, of every device, that missed their deadline (announced as 'over')
  [[nodiscard]] UInt64 violations() const { return allocations + blockingCalls; }
};

}  // namespace platform
