// The real-time guard's hooks (README.md): counting replacements of the global allocation
// functions, and interposers of the blocking lock and wait calls that forward to the next
// definition (the C library's, or a sanitizer's in front of it). Each asks the guard whether the
// calling thread is inside a cycle (RealTimeGuard/RealTimeGuard.hpp) and counts the call there; on
// every other thread they only forward.

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <RealTimeGuard/RealTimeGuard.hpp>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

using platform::realtime::countAllocation;
using platform::realtime::countBlockingCall;

// ---- allocation

void* allocate(std::size_t size, std::size_t alignment = 0) {
  countAllocation();
  if (size == 0) size = 1;
  void* memory = nullptr;
  if (alignment > alignof(std::max_align_t)) {
    if (posix_memalign(&memory, alignment, size) != 0) memory = nullptr;
  } else {
    memory = std::malloc(size);
  }
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void* allocateOrNull(std::size_t size, std::size_t alignment = 0) noexcept {
  try {
    return allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

void release(void* memory) noexcept {
  if (memory == nullptr) return;
  countAllocation();
  std::free(memory);
}

// ---- the next definitions of the interposed calls

[[noreturn]] void missing(const char* name) {
  // No allocation here: the message goes straight to standard error.
  const char prefix[] = "real-time guard: no next definition of ";
  (void)!write(STDERR_FILENO, prefix, sizeof prefix - 1);
  std::size_t length = 0;
  while (name[length] != '\0') ++length;
  (void)!write(STDERR_FILENO, name, length);
  (void)!write(STDERR_FILENO, "\n", 1);
  std::abort();
}

/// The definition of `name` after this program's, looked up once (at start-up, below) and kept.
/// Kept untyped: the C library's declarations carry attributes that a template argument drops.
void* next(std::atomic<void*>& slot, const char* name) {
  void* function = slot.load(std::memory_order_acquire);
  if (function == nullptr) {
    function = dlsym(RTLD_NEXT, name);
    if (function == nullptr) missing(name);
    slot.store(function, std::memory_order_release);
  }
  return function;
}

#define VELMO_NEXT(name)                   \
  std::atomic<void*> next_##name{nullptr}; \
  decltype(&::name) real_##name() { return reinterpret_cast<decltype(&::name)>(next(next_##name, #name)); }

VELMO_NEXT(pthread_mutex_lock)
VELMO_NEXT(pthread_mutex_timedlock)
VELMO_NEXT(pthread_mutex_clocklock)
VELMO_NEXT(pthread_rwlock_rdlock)
VELMO_NEXT(pthread_rwlock_wrlock)
VELMO_NEXT(pthread_rwlock_timedrdlock)
VELMO_NEXT(pthread_rwlock_timedwrlock)
VELMO_NEXT(pthread_rwlock_clockrdlock)
VELMO_NEXT(pthread_rwlock_clockwrlock)
VELMO_NEXT(pthread_cond_wait)
VELMO_NEXT(pthread_cond_timedwait)
VELMO_NEXT(pthread_cond_clockwait)
VELMO_NEXT(sem_wait)
VELMO_NEXT(sem_timedwait)
VELMO_NEXT(sem_clockwait)

#undef VELMO_NEXT

// Looks every definition up before main, so that no lookup happens inside a cycle, and announces
// the hooks.
[[maybe_unused]] const bool installed = [] {
  real_pthread_mutex_lock();
  real_pthread_mutex_timedlock();
  real_pthread_mutex_clocklock();
  real_pthread_rwlock_rdlock();
  real_pthread_rwlock_wrlock();
  real_pthread_rwlock_timedrdlock();
  real_pthread_rwlock_timedwrlock();
  real_pthread_rwlock_clockrdlock();
  real_pthread_rwlock_clockwrlock();
  real_pthread_cond_wait();
  real_pthread_cond_timedwait();
  real_pthread_cond_clockwait();
  real_sem_wait();
  real_sem_timedwait();
  real_sem_clockwait();
  platform::realtime::installHooks();
  return true;
}();

}  // namespace

// ---- the replaced global allocation functions

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateOrNull(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateOrNull(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* memory) noexcept { release(memory); }
void operator delete[](void* memory) noexcept { release(memory); }
void operator delete(void* memory, std::size_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { release(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { release(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { release(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { release(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { release(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { release(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { release(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { release(memory); }

// ---- the interposed blocking calls (the try-variants do not block and are not interposed). The
// mutex and rwlock calls are declared noexcept by the C library's headers in C++.

extern "C" {

int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
  countBlockingCall();
  return real_pthread_mutex_lock()(mutex);
}
int pthread_mutex_timedlock(pthread_mutex_t* mutex, const timespec* deadline) noexcept {
  countBlockingCall();
  return real_pthread_mutex_timedlock()(mutex, deadline);
}
int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const timespec* deadline) noexcept {
  countBlockingCall();
  return real_pthread_mutex_clocklock()(mutex, clock, deadline);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* lock) noexcept {
  countBlockingCall();
  return real_pthread_rwlock_rdlock()(lock);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* lock) noexcept {
  countBlockingCall();
  return real_pthread_rwlock_wrlock()(lock);
}
int pthread_rwlock_timedrdlock(pthread_rwlock_t* lock, const timespec* deadline) noexcept {
  countBlockingCall();
  return real_pthread_rwlock_timedrdlock()(lock, deadline);
}
int pthread_rwlock_timedwrlock(pthread_rwlock_t* lock, const timespec* deadline) noexcept {
  countBlockingCall();
  return real_pthread_rwlock_timedwrlock()(lock, deadline);
}
int pthread_rwlock_clockrdlock(pthread_rwlock_t* lock, clockid_t clock, const timespec* deadline) noexcept {
  countBlockingCall();
  return real_pthread_rwlock_clockrdlock()(lock, clock, deadline);
}
int pthread_rwlock_clockwrlock(pthread_rwlock_t* lock, clockid_t clock, const timespec* deadline) noexcept {
  countBlockingCall();
  return real_pthread_rwlock_clockwrlock()(lock, clock, deadline);
}
int pthread_cond_wait(pthread_cond_t* condition, pthread_mutex_t* mutex) {
  countBlockingCall();
  return real_pthread_cond_wait()(condition, mutex);
}
int pthread_cond_timedwait(pthread_cond_t* condition, pthread_mutex_t* mutex, const timespec* deadline) {
  countBlockingCall();
  return real_pthread_cond_timedwait()(condition, mutex, deadline);
}
int pthread_cond_clockwait(pthread_cond_t* condition, pthread_mutex_t* mutex, clockid_t clock,
                           const timespec* deadline) {
  countBlockingCall();
  return real_pthread_cond_clockwait()(condition, mutex, clock, deadline);
}
int sem_wait(sem_t* semaphore) {
  countBlockingCall();
  return real_sem_wait()(semaphore);
}
int sem_timedwait(sem_t* semaphore, const timespec* deadline) {
  countBlockingCall();
  return real_sem_timedwait()(semaphore, deadline);
}
int sem_clockwait(sem_t* semaphore, clockid_t clock, const timespec* deadline) {
  countBlockingCall();
  return real_sem_clockwait()(semaphore, clock, deadline);
}

}  // extern "C"
