#pragma once

// The real-time guard's marking and counting. A thread marked as inside a cycle (`CycleScope`)
// has every heap allocation and blocking lock it makes counted against that cycle's `Counters`.
// The audio service's IO engine marks its IO thread for every step it runs (its cycles, every IO
// proc they call and the plug-ins' IO operations); a test marks a section of its own thread the
// same way to prove that the section neither allocates nor blocks (a mixer's render).
//
// The marking is always on and costs a thread-local pointer store per scope. The counting needs
// hooks that see the allocations and locks: the `VelmoRealTimeGuard` library
// (platform/RealTimeGuard/Hooks.cpp) replaces the global allocation functions and interposes the
// blocking lock calls, and a test or program that links it turns the guard on. Without it nothing is
// counted and the counts stay zero (`hooksInstalled` says which).

#include <atomic>
#include <cstdint>

namespace platform::realtime {

/// What the cycles of one IO engine (or one marked section of a test) are charged with. Written by
/// the one thread that runs those cycles (and, for the two violation counts, by the hooks on that
/// thread); read from any thread.
struct Counters {
  std::atomic<std::uint64_t> steps{0};          ///< steps the IO thread ran
  std::atomic<std::uint64_t> cycles{0};         ///< client-run cycles within them
  std::atomic<std::uint64_t> allocations{0};    ///< operator new/delete calls inside a step
  std::atomic<std::uint64_t> blockingCalls{0};  ///< blocking lock or wait calls inside a step
};

/// Marks the calling thread as inside a cycle charged to `counters` for the scope's lifetime; the
/// scope it replaces comes back after it. The thread that runs the cycle (the IO thread); neither
/// allocates nor locks.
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
