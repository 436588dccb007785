#pragma once

// The shared memory through which an IO proc in a client process takes part in the daemon's IO
// cycles. The daemon makes one region per IO proc (a memfd it passes to the client) and, on its IO
// thread, hands the client each cycle: it copies the cycle's input into the region, lays out zeroed
// output buffers, bumps `request` and wakes the client; the client's real-time thread runs the IO
// proc on lists that point into the region and sets `done`; the daemon copies the output back. The
// two words are futexes, so each hand-off is one wake and one wait, with no lock and no allocation
// on either side. The client answers within microseconds of its wake as a rule, so the daemon spins
// on `done` for a few microseconds before it sleeps on it, and the client wakes the daemon only
// when it sleeps (`collecting`): a cycle then costs one wake-up, the client's, where a sleep and a
// wake-up of the daemon's thread would cost more than the wait. The daemon waits until a deadline;
// a client that misses it has its output dropped for that cycle (and for the next ones, while it is
// still busy with the old cycle), so a slow or dead client never stalls the daemon.

#include <CoreAudio/AudioHardwareBase.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace platform::daemon {

inline constexpr std::size_t maxCycleBuffers = 64;

/// An IO proc's block (the HAL's AudioDeviceIOBlock).
using IOBlock =
    std::function<void(const AudioTimeStamp* now, const AudioBufferList* input, const AudioTimeStamp* inputTime,
                       AudioBufferList* output, const AudioTimeStamp* outputTime)>;

struct CycleSlot {
  UInt32 channels = 0;
  UInt32 bytes = 0;
  UInt64 offset = 0;  // from the start of the region
};

struct CycleHeader {
  std::atomic<UInt32> request{0};     // futex: the daemon's count of cycles handed over
  std::atomic<UInt32> done{0};        // futex: the last cycle the client answered
  std::atomic<UInt32> closed{0};      // either side: no more cycles
  std::atomic<UInt32> collecting{0};  // the daemon sleeps on `done`: the client wakes it
  UInt32 realTime = 0;                // set at creation: the daemon's IO thread runs at real-time priority
  UInt32 inputCount = 0;
  UInt32 outputCount = 0;
  AudioTimeStamp now{};
  AudioTimeStamp inputTime{};
  AudioTimeStamp outputTime{};
  CycleSlot input[maxCycleBuffers];
  CycleSlot output[maxCycleBuffers];
};
static_assert(std::atomic<UInt32>::is_always_lock_free);

class SharedCycle {
 public:
  /// Room for the cycles' buffers: 64 channels of 4096 frames each way fit.
  static constexpr std::size_t defaultCapacity = std::size_t{4} << 20;
  /// How long `collect` spins on the client's answer before it sleeps on it.
  static constexpr std::chrono::microseconds spinBeforeSleep{20};

  /// A new region (daemon side); `realTime`: the cycles come from an IO thread at real-time
  /// priority (the real-time IO clock), so the client's thread asks for it too. std::system_error
  /// when the system refuses.
  static std::shared_ptr<SharedCycle> create(std::size_t capacity = defaultCapacity, bool realTime = true);
  /// The region behind `fd` (client side; adopts `fd`). std::runtime_error when it is no region.
  static std::shared_ptr<SharedCycle> attach(int fd);
  ~SharedCycle();
  SharedCycle(const SharedCycle&) = delete;
  SharedCycle& operator=(const SharedCycle&) = delete;

  /// The region's descriptor, to pass to the client.
  [[nodiscard]] int fd() const { return fd_; }

  enum class Outcome { handed, answered, missed, busy, tooLarge, closed };
  /// Daemon, IO thread: hands this cycle to the client and waits up to `timeout` for its answer;
  /// on `answered` the client's output is in `output`, otherwise `output` is left as it was.
  /// `handOver` and then `collect`.
  Outcome run(const AudioTimeStamp* now, const AudioBufferList* input, const AudioTimeStamp* inputTime,
              AudioBufferList* output, const AudioTimeStamp* outputTime, std::chrono::nanoseconds timeout) noexcept;

  /// Daemon, IO thread, the first half of a cycle: copies `input` into the region, lays out zeroed
  /// output buffers shaped as `output` (its data is not touched), and wakes the client. `handed`,
  /// or `busy` (the client still serves an earlier cycle), `tooLarge` or `closed`, when nothing
  /// was handed over.
  Outcome handOver(const AudioTimeStamp* now, const AudioBufferList* input, const AudioTimeStamp* inputTime,
                   const AudioBufferList* output, const AudioTimeStamp* outputTime) noexcept;
  /// How `collect` puts the client's output into the caller's buffers.
  enum class Merge { copy, add };
  /// Daemon, IO thread, the second half: waits until `deadline` for the client's answer to the
  /// cycle handed over; on `answered` its output is copied or added (as 32-bit floats) into
  /// `output`, otherwise `output` is left as it was (`missed`, `closed`). Only after `handed`.
  Outcome collect(std::chrono::steady_clock::time_point deadline, AudioBufferList* output, Merge merge) noexcept;

  /// Client, its IO thread: waits for the next cycle and runs `block` on it; false once closed.
  bool serveNext(const IOBlock& block) noexcept;

  /// Client side: whether the daemon's IO thread runs at real-time priority (what `create` was
  /// told), so that the thread serving the cycles asks for the same.
  [[nodiscard]] bool realTime() const noexcept;

  /// Either side: no more cycles; wakes both.
  void close() noexcept;
  [[nodiscard]] bool closed() const noexcept;

 private:
  SharedCycle(int fd, void* base, std::size_t size);
  CycleHeader& header() const noexcept { return *static_cast<CycleHeader*>(base_); }
  UInt8* at(UInt64 offset) const noexcept { return static_cast<UInt8*>(base_) + offset; }
  /// The slots laid out by the daemon, as lists in this side's storage; false when they do not fit.
  bool layOut(const CycleSlot* slots, UInt32 count, std::vector<std::byte>& storage) const noexcept;

  int fd_;
  void* base_;
  std::size_t size_;
  // Client side: storage for the two lists, made once.
  std::vector<std::byte> inputList_;
  std::vector<std::byte> outputList_;
  UInt32 served_ = 0;
  // Daemon side, the IO thread's: the cycle handed over and its number of output buffers.
  // The output slots are kept here too: the client can write the header, so the daemon never
  // reads them back from it.
  UInt32 handed_ = 0;
  UInt32 handedOutputs_ = 0;
  CycleSlot handedSlots_[maxCycleBuffers];
};

}  // namespace platform::daemon
