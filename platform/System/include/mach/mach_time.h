#pragma once

// The host clock: monotonic ticks and the timebase that converts them to nanoseconds
// (nanoseconds = ticks * numer / denom). Backed by the monotonic clock; tests can switch it to
// a manual clock that only moves when told (System/EmulatedSystem.h). Dispatch time is this
// clock in nanoseconds. Callable from any thread,
// the real-time IO thread included: it never blocks and never allocates.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int kern_return_t;
#define KERN_SUCCESS 0
#define KERN_INVALID_ARGUMENT 4

typedef struct {
  uint32_t numer;
  uint32_t denom;
} mach_timebase_info_data_t;
typedef mach_timebase_info_data_t* mach_timebase_info_t;

kern_return_t mach_timebase_info(mach_timebase_info_t info);
uint64_t mach_absolute_time(void);

#ifdef __cplusplus
}
#endif
