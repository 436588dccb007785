#pragma once

// The IO engine's clock choice and the report of its real-time guard, as the audio service's
// users see them.

#include <CoreAudio/AudioHardwareBase.h>

#include <string>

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

/// One bridge of a running aggregate device: a stream of a subdevice (or a tap) on another clock
/// than the aggregate's, carried in one direction through a buffer whose fill the bridge keeps at
/// a target (README.md, "Time"). The counts are the bridge's since it was made.
struct BridgeReport {
  std::string member;  ///< the subdevice's UID, or the tap's
  bool input = true;   ///< member to aggregate (else aggregate to member)
  UInt32 buffer = 0;   ///< its buffer in the aggregate's input (or output) list
  bool drift = false;  ///< drift compensated (an adaptive resampler), else slipping
  UInt64 slips = 0;    ///< times a slipping bridge dropped or repeated frames to stay in its window
  UInt64 underruns = 0;
  UInt64 overruns = 0;
  UInt64 framesDropped = 0;
  UInt64 framesRepeated = 0;
  double fill = 0;        ///< at its last read, in the writer's frames
  double target = 0;      ///< the fill it keeps, in the writer's frames
  double halfWindow = 0;  ///< how far the fill may stray from the target before it slips or is out of bounds
  double correction = 0;  ///< the resampler's ratio correction (drift compensated)
  double latency = 0;     ///< the delay it adds, in the reader's frames
};

}  // namespace platform
