#pragma once

// Counts the allocations made on the calling thread. A test program that links
// ThreadAllocationCounter.cpp replaces the global allocation functions with counting ones, so
// it proves that a real-time path allocates nothing on the thread that runs it, whatever other
// threads do meanwhile. Such a program cannot run under the thread sanitizer, whose runtime
// defines the same functions.

#include <cstddef>

namespace allocation_counter {

/// Allocations made on the calling thread since it started. Any thread; no allocation.
std::size_t onThisThread();

}  // namespace allocation_counter
