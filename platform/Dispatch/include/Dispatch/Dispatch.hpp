#pragma once

// Dispatch queues: the main queue (drained by the main thread), serial queues with labels, the
// global concurrent queue, delayed execution and cancellable work items. Where the platform
// takes a block, this takes a C++ callable. Built on asio: a thread pool runs the serial
// queues (each one a strand) and the global queue; the main queue is an io_context that only
// the main thread runs.
//
// Time: delayed execution follows the dispatch clock, which is the monotonic clock unless a
// test switches it to manual mode. On the manual clock nothing delayed runs until the test
// advances the clock past its deadline, so a test of a debounce steps time instead of sleeping.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

/// A point on the dispatch clock, in nanoseconds since an arbitrary origin.
struct DispatchTime {
  std::uint64_t uptimeNanoseconds = 0;

  /// Now, on the dispatch clock (manual or monotonic). Any thread.
  static DispatchTime now();

  template <typename Rep, typename Period>
  DispatchTime operator+(std::chrono::duration<Rep, Period> delay) const {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
    return {nanoseconds <= 0 ? uptimeNanoseconds : uptimeNanoseconds + static_cast<std::uint64_t>(nanoseconds)};
  }
  friend auto operator<=>(const DispatchTime&, const DispatchTime&) = default;
};

/// A unit of work that can be cancelled before it runs. Shared between whoever scheduled it
/// and the queue. Any thread.
class DispatchWorkItem {
 public:
  explicit DispatchWorkItem(std::function<void()> work) : work_(std::move(work)) {}

  /// Runs the work on the calling thread, unless the item was cancelled.
  void perform();
  /// Keeps the item from running if it has not started yet.
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  [[nodiscard]] bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::function<void()> work_;
  std::atomic<bool> cancelled_{false};
};

class DispatchQueue {
 public:
  /// The main queue: its work runs on the main thread when that thread drains it
  /// (`dispatchMain`, `runMainQueueUntil`, `drainMainQueue`).
  static DispatchQueue& main();
  /// The global concurrent queue: work runs on pool threads, in no particular order.
  static DispatchQueue& global();

  /// A new serial queue: its work runs one item at a time, in the order submitted.
  explicit DispatchQueue(std::string label);
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  [[nodiscard]] const std::string& label() const;

  /// Runs `work` later on this queue. Any thread.
  void async(std::function<void()> work);
  void async(std::shared_ptr<DispatchWorkItem> item);
  /// Runs `work` on this queue once the dispatch clock has reached `deadline`. Any thread.
  void asyncAfter(DispatchTime deadline, std::function<void()> work);
  void asyncAfter(DispatchTime deadline, std::shared_ptr<DispatchWorkItem> item);
  /// Runs `work` on this queue and waits for it. Not from this queue itself; `sync` on the
  /// main queue from another thread needs the main thread to be draining it.
  void sync(const std::function<void()>& work);

  /// True when the calling thread is running work of this queue.
  [[nodiscard]] bool isCurrent() const;

  struct State;

 private:
  enum class Kind { main, serial, concurrent };
  DispatchQueue(Kind kind, std::string label);
  std::shared_ptr<State> state_;
};

/// True on the process's main thread. Any thread.
bool isMainThread();

/// Drains the main queue forever. Main thread only.
[[noreturn]] void dispatchMain();

/// Runs main-queue work until `condition` holds (checked before and after each item), or until
/// `timeout` of real time has passed. Gives whether the condition held. Main thread only.
bool runMainQueueUntil(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration timeout = std::chrono::seconds(10));

/// Runs the main-queue work that is ready now, without waiting; gives the number of items run.
/// Main thread only.
std::size_t drainMainQueue();

namespace dispatch_testing {

/// Switches the dispatch clock to manual mode, starting at `start`. Delayed work scheduled from
/// now on waits for `advanceClock`. Main thread only, while no delayed work is pending.
void useManualClock(DispatchTime start = DispatchTime{1'000'000'000});
/// Back to the monotonic clock. Delayed work still pending on the manual clock is handed to its
/// queue at once. Main thread only.
void useRealClock();
[[nodiscard]] bool isManualClock();

/// Moves the manual clock forward, hands every delayed item whose deadline has come to its
/// queue (in deadline order), and drains the main queue, repeatedly, so that work scheduled by
/// the work that ran is also done when it falls within the step. Main thread only.
void advanceClock(std::chrono::nanoseconds step);

/// Number of delayed items waiting for the manual clock. Any thread.
[[nodiscard]] std::size_t pendingDelayedItems();

}  // namespace dispatch_testing

}  // namespace platform
