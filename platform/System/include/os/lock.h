#pragma once

// An unfair lock for very short critical sections that the real-time IO thread may take. Here
// it spins (yielding the processor after a few rounds) instead of waiting in the kernel; it never
// allocates. Statically initialised with OS_UNFAIR_LOCK_INIT; not recursive.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct os_unfair_lock_s {
  uint32_t _os_unfair_lock_opaque;
} os_unfair_lock, *os_unfair_lock_t;

#define OS_UNFAIR_LOCK_INIT \
  { 0 }

void os_unfair_lock_lock(os_unfair_lock_t lock);
bool os_unfair_lock_trylock(os_unfair_lock_t lock);
void os_unfair_lock_unlock(os_unfair_lock_t lock);

#ifdef __cplusplus
}
#endif
