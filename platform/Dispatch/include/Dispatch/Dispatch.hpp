#pragma once

// Dispatch queues: the main queue (drained by the main thread), serial queues with labels, the
// global concurrent queue, delayed execution and cancellable work items. Where the platform
// takes a block, this takes a C++ callable. Built on asio: one pool of worker threads per process
// runs the global queue and every serial queue (each one a strand); the main queue is an
// io_context that only the main thread runs. The C global queue (dispatch/dispatch.h) is
// DispatchQueue::global(); VelmoDispatchGlobalQueueDrain waits for its work and for the work of
// serial queues that target it.
//
// Time: there is one clock. DispatchTime is host time (mach_absolute_time) in nanoseconds via
// the host timebase; it is monotonic unless a test switches it to manual mode
// (dispatch_testing::useManualClock or VelmoHostClockSetManual). On the manual clock nothing
// delayed runs until the clock is stepped past its deadline, and a step (advanceClock or
// VelmoHostClockAdvance) moves host time and the delayed work together, so a test of a debounce
// steps time instead of sleeping.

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

  /// Now: host time in nanoseconds (manual or monotonic). Any thread, the IO thread included.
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

/// The quality of service a queue asks for: how urgent its work is to the user. Recorded with
/// the queue; the pool here runs every queue's work at one priority.
enum class DispatchQoS { background, utility, defaultQoS, userInitiated, userInteractive, unspecified };

class DispatchQueue {
 public:
  /// The main queue: its work runs on the main thread when that thread drains it
  /// (`dispatchMain`, `runMainQueueUntil`, `drainMainQueue`).
  static DispatchQueue& main();
  /// The global concurrent queue: work runs on pool threads, in no particular order.
  static DispatchQueue& global();

  /// A new serial queue: its work runs one item at a time, in the order submitted.
  explicit DispatchQueue(std::string label);
  /// A new serial queue with a quality of service.
  DispatchQueue(std::string label, DispatchQoS qos);
  /// A new serial queue that targets `target`, which must be the global queue: its work is also
  /// global work, so VelmoDispatchGlobalQueueDrain waits for it. A queue made with a label alone
  /// is not waited for, since its work may wait for the thread that drains.
  DispatchQueue(std::string label, DispatchQueue& target);
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  [[nodiscard]] const std::string& label() const;
  /// The quality of service given at creation; `unspecified` when none was.
  [[nodiscard]] DispatchQoS qos() const;

  /// Runs `work` later on this queue. Any thread.
  void async(std::function<void()> work);
  void async(std::shared_ptr<DispatchWorkItem> item);
  /// Runs `work` on this queue once the clock has reached `deadline`. Any thread.
  void asyncAfter(DispatchTime deadline, std::function<void()> work);
  void asyncAfter(DispatchTime deadline, std::shared_ptr<DispatchWorkItem> item);
  /// Runs `work` on this queue and waits for it. Not from this queue itself; `sync` on the
  /// main queue from another thread needs the main thread to be draining it.
  void sync(const std::function<void()>& work);

  /// True when the calling thread is running work of this queue.
  [[nodiscard]] bool isCurrent() const;

  struct State;

 private:
  enum class Kind { main, serial, serialOnGlobal, concurrent };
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

/// Switches the clock to manual mode at `start`: the host clock becomes manual with timebase 1/1
/// (ticks are nanoseconds) at `start`, or, when the host clock is already manual
/// (VelmoHostClockSetManual), keeps its timebase and moves to the first tick at or after `start`.
/// Delayed work scheduled from now on waits for the clock to be stepped. Main thread only, while
/// no delayed work is pending.
void useManualClock(DispatchTime start = DispatchTime{1'000'000'000});
/// Back to the monotonic clock (as VelmoHostClockSetReal: timebase 1/1). Delayed work still
/// pending on the manual clock is handed to its queue at once. Main thread only.
void useRealClock();
/// Whether the clock is manual. Any thread.
[[nodiscard]] bool isManualClock();

/// Moves the manual clock (host time too) forward by `step`, rounded up to a whole host tick,
/// hands every delayed item whose deadline has come to its queue (in deadline order, with the
/// clock at the item's deadline), and drains the main queue, repeatedly, so that work scheduled
/// by the work that ran is also done when it falls within the step. VelmoHostClockAdvance does
/// the same in host ticks. Main thread only.
void advanceClock(std::chrono::nanoseconds step);

/// Number of delayed items waiting for the manual clock. Any thread.
[[nodiscard]] std::size_t pendingDelayedItems();

}  // namespace dispatch_testing

}  // namespace platform
