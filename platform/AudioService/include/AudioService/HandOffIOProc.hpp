#pragma once

// An IO proc that runs on another thread, in another process as a rule (a client of the audio
// daemon served through shared memory), and takes part in the IO engine's cycles in two halves:
// the IO thread hands the cycle to every such IO proc of a step first, waking them all at once,
// and then collects their answers against the cycle's one deadline. So N of them cost about one
// hand-off, not N in a row, and one that is late costs the others nothing.
//
// Threads: both calls on the IO thread only, one cycle at a time: `collect` follows each
// `handOver` that answered `handed`. Neither may allocate or take a blocking lock.

#include <CoreAudio/AudioHardwareBase.h>

#include <chrono>

namespace platform {

class HandOffIOProc {
 public:
  enum class Outcome {
    handed,    ///< handOver: the cycle is with the IO proc's thread
    answered,  ///< collect: its output was added in time
    missed,    ///< the cycle was not served in time (deadline passed, still busy, did not fit)
    closed,    ///< the IO proc's other side is gone: nothing to count
  };

  virtual ~HandOffIOProc() = default;
  /// Copies the cycle's input over, lays out zeroed output buffers shaped as `output` (whose data
  /// it does not touch) and wakes the IO proc's thread.
  virtual Outcome handOver(const AudioTimeStamp* now, const AudioBufferList* input, const AudioTimeStamp* inputTime,
                           const AudioBufferList* output, const AudioTimeStamp* outputTime) noexcept = 0;
  /// Waits, no later than `deadline`, for the answer to the cycle handed over and adds the IO
  /// proc's output sample by sample into `output` (32-bit floats, shaped as at `handOver`).
  virtual Outcome collect(std::chrono::steady_clock::time_point deadline, AudioBufferList& output) noexcept = 0;

 protected:
  HandOffIOProc() = default;
  HandOffIOProc(const HandOffIOProc&) = default;
  HandOffIOProc& operator=(const HandOffIOProc&) = default;
};

}  // namespace platform
