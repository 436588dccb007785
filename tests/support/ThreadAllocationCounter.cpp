// The counting global allocation functions of ThreadAllocationCounter.hpp.

#include "ThreadAllocationCounter.hpp"

#include <cstdlib>
#include <new>

namespace {

// Replaces global operator new and delete so that requests through them raise a counter private to
// the calling thread. The new forms share one helper, and the delete forms free the memory without
// lowering the count. Direct malloc calls go uncounted.
thread_local std::size_t allocations = 0;

// Counts before trying, so a failed request counts too.
void* allocate(std::size_t size, std::size_t alignment = 0) {
  ++allocations;
  // malloc(0) may return null, which would pass for exhausted memory below.
  if (size == 0) size = 1;
  void* memory = nullptr;
  // Where max_align_t aligns to 16, a request for 64 takes posix_memalign, while the default 0
  // takes malloc.
  if (alignment > alignof(std::max_align_t)) {
    if (posix_memalign(&memory, alignment, size) != 0) memory = nullptr;
  } else {
    memory = std::malloc(size);
  }
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
// An exception leaving a noexcept function would terminate the program, so bad_alloc becomes null
// here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
// free accepts memory from both malloc and posix_memalign, so the overloads can ignore size and
// alignment.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

std::size_t allocation_counter::onThisThread() { return allocations; }
