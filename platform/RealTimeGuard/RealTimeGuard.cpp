// The real-time guard's marking and counting (RealTimeGuard/RealTimeGuard.hpp).

#include <RealTimeGuard/RealTimeGuard.hpp>

namespace platform::realtime {

namespace {

// The counters of the cycle the thread runs now; null outside one. Constant-initialised, so the
// hooks may read it from any thread at any time, also before static construction.
thread_local constinit Counters* current = nullptr;

std::atomic<bool> installed{false};

// One writer per counter (the thread that runs the cycles), so a load and a store suffice.
void bump(std::atomic<std::uint64_t>& count) noexcept {
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

CycleScope::CycleScope(Counters& counters) noexcept : outer_(current) { current = &counters; }

CycleScope::~CycleScope() { current = outer_; }

void countAllocation() noexcept {
  if (Counters* counters = current) bump(counters->allocations);
}

void countBlockingCall() noexcept {
  if (Counters* counters = current) bump(counters->blockingCalls);
}

void installHooks() noexcept { installed.store(true, std::memory_order_relaxed); }

bool hooksInstalled() noexcept { return installed.load(std::memory_order_relaxed); }

}  // namespace platform::realtime
