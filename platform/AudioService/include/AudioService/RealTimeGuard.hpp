#pragma once

// The real-time guard: while the IO engine's thread runs a step (its cycles, every IO proc they
// call and the plug-ins' IO operations), that thread is marked as inside a cycle, and every heap
// allocation or blocking lock made on it is counted against the engine.
//
// The marking is always on and costs a thread-local pointer store per step. The counting needs
// hooks that see the allocations and locks: the `VelmoRealTimeGuard` library
// (platform/RealTimeGuard) replaces the global allocation functions and interposes the blocking
// lock calls, and a test or program that links it turns the guard on. Without it nothing is
// counted and the counts stay zero (`RealTimeReport::guarded` says which).

#include <atomic>
#include <cstdint>

namespace platform::realtime {

/// What the cycles of one IO engine are charged with. Written by its IO thread (and, for the two
/// violation counts, by the hooks on that thread); read from any thread.
struct Counters {
  std::atomic<std::uint64_t> steps{0};          ///< steps the IO thread ran
  std::atomic<std::uint64_t> cycles{0};         ///< client-run cycles within them
  std::atomic<std::uint64_t> allocations{0};    ///< operator new/delete calls inside a step
  std::atomic<std::uint64_t> blockingCalls{0};  ///< blocking lock or wait calls inside a step
};

/// Marks the calling thread as inside a cycle charged to `counters` for the scope's lifetime.
/// The IO thread; neither allocates nor locks.
class CycleScope {
 public:
  explicit CycleScope(Counters& counters) noexcept;
  ~CycleScope();
  CycleScope(const CycleScope&) = delete;
  CycleScope& operator=(const CycleScope&) = delete;

 private:
  Counters* outer_;
};

/// The hooks' side. Each counts one violation when the calling thread is inside a cycle and does
/// nothing otherwise. Any thread; neither allocates nor locks.
void countAllocation() noexcept;
void countBlockingCall() noexcept;

/// The hooks announce themselves once loaded; `hooksInstalled` tells whether they were. Any thread.
void installHooks() noexcept;
[[nodiscard]] bool hooksInstalled() noexcept;

}  // namespace platform::realtime
