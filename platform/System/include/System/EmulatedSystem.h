#pragma once

// Controls of the emulated system services for tests: the manual host clock and the global
// dispatch queue's drain. They are process-wide, shared by the host and every loaded plug-in.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Switches the host clock to manual mode at the given tick value, with the given timebase
// (numer/denom ticks to nanoseconds; 0/0 keeps 1/1). In manual mode mach_absolute_time returns
// the set value until it is advanced. Any thread.
void VelmoHostClockSetManual(uint64_t ticks, uint32_t numer, uint32_t denom);
void VelmoHostClockAdvance(uint64_t ticks);
void VelmoHostClockSet(uint64_t ticks);
// Back to the monotonic clock, timebase 1/1 (ticks are nanoseconds).
void VelmoHostClockSetReal(void);
bool VelmoHostClockIsManual(void);

// Blocks until the global queue has no pending or running work, including work that running
// work submitted. Not from a worker of the queue.
void VelmoDispatchGlobalQueueDrain(void);
// The number of work items submitted to the global queue since the process started.
uint64_t VelmoDispatchGlobalQueueSubmittedCount(void);

#ifdef __cplusplus
}
#endif
