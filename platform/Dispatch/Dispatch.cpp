// Dispatch and the host clock: one pool of worker threads for the global queue and every serial
// queue, the main queue, and the one clock that both mach_absolute_time and DispatchTime read.
// Built into the shared library VelmoSystem, so that the host and every plug-in it loads share
// one pool and one clock.

#include "Dispatch/Dispatch.hpp"

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "System/EmulatedSystem.h"
#include "dispatch/dispatch.h"
#include "mach/mach_time.h"

// ---- The host clock ----
//
// Monotonic nanoseconds (timebase 1/1), or a manual tick count with its own timebase. The mode,
// the ticks and the timebase are independent atomics, constant-initialised, so that
// mach_absolute_time may be called from the real-time IO thread and before any static
// constructor. Tests change the timebase while no real-time thread depends on a consistent pair.

namespace {

std::atomic<bool> manualMode{false};
std::atomic<uint64_t> manualTicks{0};
std::atomic<uint32_t> timebaseNumer{1};
std::atomic<uint32_t> timebaseDenom{1};

__extension__ using Wide = unsigned __int128;

uint64_t ticksToNanoseconds(uint64_t ticks) {
  return static_cast<uint64_t>(Wide{ticks} * timebaseNumer.load(std::memory_order_relaxed) /
                               timebaseDenom.load(std::memory_order_relaxed));
}

/// The first tick at or after `nanoseconds`.
uint64_t nanosecondsToTicks(uint64_t nanoseconds) {
  const Wide numer = timebaseNumer.load(std::memory_order_relaxed);
  return static_cast<uint64_t>((Wide{nanoseconds} * timebaseDenom.load(std::memory_order_relaxed) + numer - 1) / numer);
}

}  // namespace

extern "C" {

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  if (info == nullptr) return KERN_INVALID_ARGUMENT;
  info->numer = timebaseNumer.load(std::memory_order_relaxed);
  info->denom = timebaseDenom.load(std::memory_order_relaxed);
  return KERN_SUCCESS;
}

uint64_t mach_absolute_time(void) {
  if (manualMode.load(std::memory_order_acquire)) return manualTicks.load(std::memory_order_acquire);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

bool VelmoHostClockIsManual(void) { return manualMode.load(std::memory_order_acquire); }

}  // extern "C"

namespace platform {

namespace {

// ---- The pool ----

/// The worker threads of the global queue and of every serial queue, and the count of global
/// work (the global queue's and that of serial queues targeting it) pending or running, for drain.
struct Pool {
  asio::thread_pool threads{4};
  std::mutex mutex;  // guards pending
  std::condition_variable idle;
  std::uint64_t pending = 0;
  std::atomic<std::uint64_t> submitted{0};

  /// Counts `work` from now until it has returned.
  std::function<void()> track(std::function<void()> work) {
    {
      const std::lock_guard lock(mutex);
      ++pending;
    }
    submitted.fetch_add(1, std::memory_order_relaxed);
    return [this, work = std::move(work)] {
      struct Done {
        Pool& pool;
        ~Done() {
          const std::lock_guard lock(pool.mutex);
          if (--pool.pending == 0) pool.idle.notify_all();
        }
      } done{*this};
      work();
    };
  }

  void drain() {
    std::unique_lock lock(mutex);
    idle.wait(lock, [this] { return pending == 0; });
  }
};

// The pool and the main context live for the whole process and are never destroyed: queues may
// still hold work while static objects are torn down at exit. Global work submitted before exit
// (a plug-in's notification, say) still runs before the objects it uses go away.
Pool& pool() {
  static auto* const threads = new Pool;
  static const struct DrainAtExit {
    DrainAtExit() = default;
    DrainAtExit(const DrainAtExit&) = delete;
    DrainAtExit& operator=(const DrainAtExit&) = delete;
    ~DrainAtExit() { threads->drain(); }
  } drainAtExit;
  return *threads;
}

asio::io_context& mainContext() {
  static auto* const context = [] {
    auto* created = new asio::io_context(1);
    // Keeps run() and run_one_for() waiting for work instead of returning when the queue is empty.
    static auto guard = asio::make_work_guard(*created);
    return created;
  }();
  return *context;
}

}  // namespace

struct DispatchQueue::State {
  Kind kind;
  std::string label;
  DispatchQoS qos = DispatchQoS::unspecified;
  std::optional<asio::strand<asio::thread_pool::executor_type>> strand;  // serial queues only

  State(Kind kind, std::string label) : kind(kind), label(std::move(label)) {
    if (kind == Kind::serial || kind == Kind::serialOnGlobal) {
      strand.emplace(asio::make_strand(pool().threads.get_executor()));
    }
  }

  void post(std::function<void()> work) const {
    switch (kind) {
      case Kind::main:
        asio::post(mainContext(), std::move(work));
        break;
      case Kind::serial:
        asio::post(*strand, std::move(work));
        break;
      case Kind::serialOnGlobal:
        asio::post(*strand, pool().track(std::move(work)));
        break;
      case Kind::concurrent:
        asio::post(pool().threads, pool().track(std::move(work)));
        break;
    }
  }

  [[nodiscard]] bool isMain() const { return kind == Kind::main; }

  [[nodiscard]] bool isCurrent() const {
    switch (kind) {
      case Kind::main:
        // Only the main thread drains the main queue, so it is current there even between
        // drains: a sync onto it from the main thread could never run.
        return isMainThread();
      case Kind::serial:
      case Kind::serialOnGlobal:
        return strand->running_in_this_thread();
      case Kind::concurrent:
        return pool().threads.get_executor().running_in_this_thread();
    }
    return false;
  }
};

namespace {

using QueueState = std::shared_ptr<const DispatchQueue::State>;

/// Runs `work` on its queue after `delay` of real time. The timer waits on the main context for
/// the main queue (so that only the main thread fires it) and on the pool otherwise; the work is
/// posted to its queue (and, for global work, counted by the drain) only when it is due.
void postAfter(const QueueState& state, std::chrono::nanoseconds delay, std::function<void()> work) {
  auto timer = state->isMain() ? std::make_shared<asio::steady_timer>(mainContext(), delay)
                               : std::make_shared<asio::steady_timer>(pool().threads, delay);
  // The handler owns the timer, which must live until it fires.
  timer->async_wait([timer, state, work = std::move(work)](const std::error_code& error) mutable {
    if (!error) state->post(std::move(work));
  });
}

/// Delayed work waiting for the manual clock, ordered by deadline (nanoseconds). `mutex` also
/// serialises the manual clock's moves against scheduling.
struct DelayedWork {
  std::mutex mutex;
  std::multimap<std::uint64_t, std::pair<QueueState, std::function<void()>>> pending;
};

DelayedWork& delayedWork() {
  static auto* const work = new DelayedWork;
  return *work;
}

void scheduleAfter(const QueueState& state, DispatchTime deadline, std::function<void()> work) {
  auto& delayed = delayedWork();
  {
    const std::lock_guard lock(delayed.mutex);
    if (manualMode.load(std::memory_order_relaxed)) {
      if (deadline > DispatchTime::now()) {
        delayed.pending.emplace(deadline.uptimeNanoseconds, std::make_pair(state, std::move(work)));
      } else {
        state->post(std::move(work));
      }
      return;
    }
  }
  const auto now = DispatchTime::now().uptimeNanoseconds;
  const auto delay = deadline.uptimeNanoseconds > now ? deadline.uptimeNanoseconds - now : 0;
  postAfter(state, std::chrono::nanoseconds(delay), std::move(work));
}

/// Moves the manual clock to `target` ticks. Delayed work that falls due on the way is handed to
/// its queue in deadline order, with the clock at the item's deadline. With `runMain`, main-queue
/// work runs as it becomes ready, so work scheduled by work that ran within the step also runs.
void moveManualClockTo(std::uint64_t target, bool runMain) {
  auto& delayed = delayedWork();
  for (;;) {
    if (runMain) drainMainQueue();
    std::unique_lock lock(delayed.mutex);
    if (delayed.pending.empty() || nanosecondsToTicks(delayed.pending.begin()->first) > target) {
      manualTicks.store(target, std::memory_order_release);
      lock.unlock();
      if (!runMain || drainMainQueue() == 0) return;
      continue;
    }
    auto next = delayed.pending.extract(delayed.pending.begin());
    const auto due = nanosecondsToTicks(next.key());
    if (due > manualTicks.load(std::memory_order_relaxed)) manualTicks.store(due, std::memory_order_release);
    lock.unlock();
    next.mapped().first->post(std::move(next.mapped().second));
  }
}

/// Switches to the manual clock at `ticks` with the given timebase (0/0: 1/1), handing delayed
/// work that is due at `ticks` to its queue.
void setManualClock(std::uint64_t ticks, std::uint32_t numer, std::uint32_t denom) {
  if (numer == 0 || denom == 0) numer = denom = 1;
  {
    const std::lock_guard lock(delayedWork().mutex);
    timebaseNumer.store(numer, std::memory_order_relaxed);
    timebaseDenom.store(denom, std::memory_order_relaxed);
    manualTicks.store(ticks, std::memory_order_release);
    manualMode.store(true, std::memory_order_release);
  }
  moveManualClockTo(ticks, false);
}

}  // namespace

DispatchTime DispatchTime::now() { return {ticksToNanoseconds(mach_absolute_time())}; }

void DispatchWorkItem::perform() {
  if (!isCancelled()) work_();
}

DispatchQueue::DispatchQueue(Kind kind, std::string label) : state_(std::make_shared<State>(kind, std::move(label))) {}

DispatchQueue::DispatchQueue(std::string label) : DispatchQueue(Kind::serial, std::move(label)) {}

DispatchQueue::DispatchQueue(std::string label, DispatchQoS qos) : DispatchQueue(Kind::serial, std::move(label)) {
  state_->qos = qos;
}

DispatchQueue::DispatchQueue(std::string label, DispatchQueue& target)
    : DispatchQueue(Kind::serialOnGlobal, std::move(label)) {
  if (&target != &global()) throw std::invalid_argument("dispatch: a serial queue can only target the global queue");
}

DispatchQueue::~DispatchQueue() = default;

DispatchQueue& DispatchQueue::main() {
  static auto* const queue = new DispatchQueue(Kind::main, "com.apple.main-thread");
  return *queue;
}

DispatchQueue& DispatchQueue::global() {
  static auto* const queue = new DispatchQueue(Kind::concurrent, "com.apple.root.default-qos");
  return *queue;
}

const std::string& DispatchQueue::label() const { return state_->label; }

DispatchQoS DispatchQueue::qos() const { return state_->qos; }

void DispatchQueue::async(std::function<void()> work) { state_->post(std::move(work)); }

void DispatchQueue::async(std::shared_ptr<DispatchWorkItem> item) {
  state_->post([item = std::move(item)] { item->perform(); });
}

void DispatchQueue::asyncAfter(DispatchTime deadline, std::function<void()> work) {
  scheduleAfter(state_, deadline, std::move(work));
}

void DispatchQueue::asyncAfter(DispatchTime deadline, std::shared_ptr<DispatchWorkItem> item) {
  scheduleAfter(state_, deadline, [item = std::move(item)] { item->perform(); });
}

void DispatchQueue::sync(const std::function<void()>& work) {
  if (isCurrent()) throw std::logic_error("dispatch: sync onto the queue that is running the caller would deadlock");
  std::promise<void> done;
  state_->post([&] {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

bool DispatchQueue::isCurrent() const { return state_->isCurrent(); }

bool isMainThread() { return ::gettid() == ::getpid(); }

void dispatchMain() {
  for (;;) mainContext().run();
}

bool runMainQueueUntil(const std::function<bool()>& condition, std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto& context = mainContext();
  while (!condition()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    context.run_one_for(deadline - now);
  }
  return true;
}

std::size_t drainMainQueue() { return mainContext().poll(); }

namespace dispatch_testing {

void useManualClock(DispatchTime start) {
  if (!VelmoHostClockIsManual()) {
    setManualClock(start.uptimeNanoseconds, 1, 1);
    return;
  }
  VelmoHostClockSet(nanosecondsToTicks(start.uptimeNanoseconds));
}

void useRealClock() { VelmoHostClockSetReal(); }

bool isManualClock() { return VelmoHostClockIsManual(); }

void advanceClock(std::chrono::nanoseconds step) {
  const auto target = DispatchTime::now() + step;
  moveManualClockTo(std::max(manualTicks.load(std::memory_order_acquire), nanosecondsToTicks(target.uptimeNanoseconds)),
                    true);
}

std::size_t pendingDelayedItems() {
  auto& delayed = delayedWork();
  const std::lock_guard lock(delayed.mutex);
  return delayed.pending.size();
}

}  // namespace dispatch_testing

}  // namespace platform

// ---- The C interface: host clock controls and the global queue ----

using platform::DispatchQueue;

extern "C" {

void VelmoHostClockSetManual(uint64_t ticks, uint32_t numer, uint32_t denom) {
  platform::setManualClock(ticks, numer, denom);
}

void VelmoHostClockAdvance(uint64_t ticks) {
  platform::moveManualClockTo(manualTicks.load(std::memory_order_acquire) + ticks, platform::isMainThread());
}

void VelmoHostClockSet(uint64_t ticks) { platform::moveManualClockTo(ticks, false); }

void VelmoHostClockSetReal(void) {
  auto& delayed = platform::delayedWork();
  decltype(delayed.pending) pending;
  {
    const std::lock_guard lock(delayed.mutex);
    manualMode.store(false, std::memory_order_release);
    timebaseNumer.store(1, std::memory_order_relaxed);
    timebaseDenom.store(1, std::memory_order_relaxed);
    pending.swap(delayed.pending);
  }
  for (auto& [deadline, entry] : pending) entry.first->post(std::move(entry.second));
}

// A dispatch_queue_t is the address of a platform::DispatchQueue.
dispatch_queue_t dispatch_get_global_queue(intptr_t /*identifier*/, uintptr_t /*flags*/) {
  return reinterpret_cast<dispatch_queue_t>(&DispatchQueue::global());
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  if (queue == nullptr || work == nullptr) return;
  reinterpret_cast<DispatchQueue*>(queue)->async([context, work] { work(context); });
}

void VelmoDispatchGlobalQueueDrain(void) { platform::pool().drain(); }

uint64_t VelmoDispatchGlobalQueueSubmittedCount(void) {
  return platform::pool().submitted.load(std::memory_order_relaxed);
}

}  // extern "C"
