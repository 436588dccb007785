// The emulated system services: the host clock, the unfair lock and the global dispatch queue.
// One copy per process (a shared library), so that the host and every plug-in see the same
// clock and the same queue.

#include <sched.h>
#include <time.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "System/EmulatedSystem.h"
#include "dispatch/dispatch.h"
#include "mach/mach_time.h"
#include "os/lock.h"

// ---- Host clock ----
//
// The mode, the manual value and the timebase are independent atomics; tests change them
// while no real-time thread depends on a consistent pair (they switch modes before starting IO).

namespace {

std::atomic<bool> manualMode{false};
std::atomic<uint64_t> manualTicks{0};
std::atomic<uint32_t> timebaseNumer{1};
std::atomic<uint32_t> timebaseDenom{1};

uint64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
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
  return monotonicNanoseconds();
}

void VelmoHostClockSetManual(uint64_t ticks, uint32_t numer, uint32_t denom) {
  if (numer == 0 || denom == 0) numer = denom = 1;
  timebaseNumer.store(numer, std::memory_order_relaxed);
  timebaseDenom.store(denom, std::memory_order_relaxed);
  manualTicks.store(ticks, std::memory_order_release);
  manualMode.store(true, std::memory_order_release);
}

void VelmoHostClockAdvance(uint64_t ticks) { manualTicks.fetch_add(ticks, std::memory_order_acq_rel); }

void VelmoHostClockSet(uint64_t ticks) { manualTicks.store(ticks, std::memory_order_release); }

void VelmoHostClockSetReal(void) {
  manualMode.store(false, std::memory_order_release);
  timebaseNumer.store(1, std::memory_order_relaxed);
  timebaseDenom.store(1, std::memory_order_relaxed);
}

bool VelmoHostClockIsManual(void) { return manualMode.load(std::memory_order_acquire); }

// ---- Unfair lock ----
//
// 0 = free, 1 = held. Acquire on taking, release on giving back.

void os_unfair_lock_lock(os_unfair_lock_t lock) {
  unsigned spins = 0;
  while (__atomic_exchange_n(&lock->_os_unfair_lock_opaque, 1U, __ATOMIC_ACQUIRE) != 0) {
    while (__atomic_load_n(&lock->_os_unfair_lock_opaque, __ATOMIC_RELAXED) != 0) {
      if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        sched_yield();
      }
    }
  }
}

bool os_unfair_lock_trylock(os_unfair_lock_t lock) {
  return __atomic_exchange_n(&lock->_os_unfair_lock_opaque, 1U, __ATOMIC_ACQUIRE) == 0;
}

void os_unfair_lock_unlock(os_unfair_lock_t lock) {
  __atomic_store_n(&lock->_os_unfair_lock_opaque, 0U, __ATOMIC_RELEASE);
}

}  // extern "C"

// ---- Global dispatch queue ----

struct VelmoDispatchQueue {
  asio::thread_pool pool{2};
  std::mutex mutex;  // guards pending
  std::condition_variable idle;
  uint64_t pending = 0;
  std::atomic<uint64_t> submitted{0};

  VelmoDispatchQueue() = default;
  VelmoDispatchQueue(const VelmoDispatchQueue&) = delete;
  VelmoDispatchQueue& operator=(const VelmoDispatchQueue&) = delete;
  // At exit: let submitted work finish (a plug-in's notification may still be queued), then stop.
  ~VelmoDispatchQueue() {
    drain();
    pool.join();
  }

  void submit(void* context, dispatch_function_t work) {
    {
      std::lock_guard lock(mutex);
      ++pending;
    }
    submitted.fetch_add(1, std::memory_order_relaxed);
    asio::post(pool, [this, context, work] {
      work(context);
      std::lock_guard lock(mutex);
      if (--pending == 0) idle.notify_all();
    });
  }

  void drain() {
    std::unique_lock lock(mutex);
    idle.wait(lock, [this] { return pending == 0; });
  }
};

namespace {

VelmoDispatchQueue& globalQueue() {
  static VelmoDispatchQueue queue;
  return queue;
}

}  // namespace

extern "C" {

dispatch_queue_t dispatch_get_global_queue(intptr_t /*identifier*/, uintptr_t /*flags*/) { return &globalQueue(); }

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  if (queue == nullptr || work == nullptr) return;
  queue->submit(context, work);
}

void VelmoDispatchGlobalQueueDrain(void) { globalQueue().drain(); }

uint64_t VelmoDispatchGlobalQueueSubmittedCount(void) {
  return globalQueue().submitted.load(std::memory_order_relaxed);
}

}  // extern "C"
