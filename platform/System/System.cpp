// The emulated system services: the unfair lock. The host clock and the global dispatch queue
// live with dispatch (Dispatch/Dispatch.cpp), built into the same shared library.

#include <sched.h>

#include "os/lock.h"

extern "C" {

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
