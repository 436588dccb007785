#include "Dispatch/Dispatch.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace platform {

namespace {

// The pool and the main context live for the whole process and are never destroyed: queues
// may still hold work while static objects are torn down at exit.
asio::thread_pool& pool() {
  static auto* const threads = new asio::thread_pool(4);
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

std::uint64_t monotonicNanoseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

struct DispatchQueue::State {
  Kind kind;
  std::string label;
  std::optional<asio::strand<asio::thread_pool::executor_type>> strand;  // serial queues only

  State(Kind kind, std::string label) : kind(kind), label(std::move(label)) {
    if (kind == Kind::serial) strand.emplace(asio::make_strand(pool().get_executor()));
  }

  void post(std::function<void()> work) const {
    switch (kind) {
      case Kind::main:
        asio::post(mainContext(), std::move(work));
        break;
      case Kind::serial:
        asio::post(*strand, std::move(work));
        break;
      case Kind::concurrent:
        asio::post(pool(), std::move(work));
        break;
    }
  }

  /// Runs `work` after `delay` of real time, on this queue.
  void postAfter(std::chrono::nanoseconds delay, std::function<void()> work) const {
    auto fire = [work = std::move(work)](const std::error_code& error) {
      if (!error) work();
    };
    std::shared_ptr<asio::steady_timer> timer;
    switch (kind) {
      case Kind::main:
        timer = std::make_shared<asio::steady_timer>(mainContext(), delay);
        break;
      case Kind::serial:
        timer = std::make_shared<asio::steady_timer>(*strand, delay);
        break;
      case Kind::concurrent:
        timer = std::make_shared<asio::steady_timer>(pool(), delay);
        break;
    }
    // The handler owns the timer, which must live until it fires.
    timer->async_wait([timer, fire = std::move(fire)](const std::error_code& error) { fire(error); });
  }

  [[nodiscard]] bool isCurrent() const {
    switch (kind) {
      case Kind::main:
        // Only the main thread drains the main queue, so it is current there even between
        // drains: a sync onto it from the main thread could never run.
        return isMainThread();
      case Kind::serial:
        return strand->running_in_this_thread();
      case Kind::concurrent:
        return pool().get_executor().running_in_this_thread();
    }
    return false;
  }
};

namespace {

/// The dispatch clock. In manual mode delayed work waits here, ordered by deadline, until a
/// test advances the clock. `mutex` guards every member but `manual` and `now`, which are
/// atomics so that `DispatchTime::now()` never blocks.
struct ManualClock {
  std::mutex mutex;
  std::atomic<bool> manual{false};
  std::atomic<std::uint64_t> now{0};
  std::multimap<std::uint64_t, std::pair<std::shared_ptr<const DispatchQueue::State>, std::function<void()>>> pending;
};

ManualClock& manualClock() {
  static auto* const clock = new ManualClock;
  return *clock;
}

void scheduleAfter(const std::shared_ptr<const DispatchQueue::State>& state, DispatchTime deadline,
                   std::function<void()> work) {
  auto& clock = manualClock();
  {
    const std::lock_guard lock(clock.mutex);
    if (clock.manual.load(std::memory_order_relaxed)) {
      if (deadline.uptimeNanoseconds > clock.now.load(std::memory_order_relaxed)) {
        clock.pending.emplace(deadline.uptimeNanoseconds, std::make_pair(state, std::move(work)));
        return;
      }
      state->post(std::move(work));
      return;
    }
  }
  const auto now = monotonicNanoseconds();
  const auto delay = deadline.uptimeNanoseconds > now ? deadline.uptimeNanoseconds - now : 0;
  state->postAfter(std::chrono::nanoseconds(delay), std::move(work));
}

}  // namespace

DispatchTime DispatchTime::now() {
  const auto& clock = manualClock();
  if (clock.manual.load(std::memory_order_acquire)) return {clock.now.load(std::memory_order_acquire)};
  return {monotonicNanoseconds()};
}

void DispatchWorkItem::perform() {
  if (!isCancelled()) work_();
}

DispatchQueue::DispatchQueue(Kind kind, std::string label) : state_(std::make_shared<State>(kind, std::move(label))) {}

DispatchQueue::DispatchQueue(std::string label) : DispatchQueue(Kind::serial, std::move(label)) {}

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
  auto& clock = manualClock();
  const std::lock_guard lock(clock.mutex);
  clock.now.store(start.uptimeNanoseconds, std::memory_order_release);
  clock.manual.store(true, std::memory_order_release);
}

void useRealClock() {
  auto& clock = manualClock();
  decltype(clock.pending) pending;
  {
    const std::lock_guard lock(clock.mutex);
    clock.manual.store(false, std::memory_order_release);
    pending.swap(clock.pending);
  }
  for (auto& [deadline, entry] : pending) entry.first->post(std::move(entry.second));
}

bool isManualClock() { return manualClock().manual.load(std::memory_order_acquire); }

void advanceClock(std::chrono::nanoseconds step) {
  auto& clock = manualClock();
  const std::uint64_t target = clock.now.load(std::memory_order_acquire) + static_cast<std::uint64_t>(step.count());
  for (;;) {
    drainMainQueue();
    std::unique_lock lock(clock.mutex);
    if (clock.pending.empty() || clock.pending.begin()->first > target) {
      clock.now.store(target, std::memory_order_release);
      lock.unlock();
      if (drainMainQueue() == 0) return;
      continue;  // main-queue work may have scheduled more delayed work within the step
    }
    auto next = clock.pending.extract(clock.pending.begin());
    if (next.key() > clock.now.load(std::memory_order_relaxed)) clock.now.store(next.key(), std::memory_order_release);
    lock.unlock();
    next.mapped().first->post(std::move(next.mapped().second));
  }
}

std::size_t pendingDelayedItems() {
  auto& clock = manualClock();
  const std::lock_guard lock(clock.mutex);
  return clock.pending.size();
}

}  // namespace dispatch_testing

}  // namespace platform
