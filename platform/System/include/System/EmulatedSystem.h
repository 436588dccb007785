#pragma once

// Controls of the emulated system services for tests: the manual host clock and the global
// dispatch queue's drain. They are process-wide, shared by the host and every loaded plug-in.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The host clock is also the dispatch clock (Dispatch/Dispatch.hpp): DispatchTime is host time in
// nanoseconds, and moving the manual clock hands delayed dispatch work that falls due to its
// queue, in deadline order.

// Switches the host clock to manual mode at the given tick value, with the given timebase
// (numer/denom ticks to nanoseconds; 0/0 keeps 1/1). In manual mode mach_absolute_time returns
// the set value until it is moved. Any thread.
void VelmoHostClockSetManual(uint64_t ticks, uint32_t numer, uint32_t denom);
// Steps the manual clock: as dispatch_testing::advanceClock, in ticks. Any thread; on the main
// thread it also runs the main-queue work that falls due within the step.
void VelmoHostClockAdvance(uint64_t ticks);
// Sets the manual clock to a tick value (forward or back). Delayed work that is due is handed to
// its queue; main-queue work is not run. Any thread.
void VelmoHostClockSet(uint64_t ticks);
// Back to the monotonic clock, timebase 1/1 (ticks are nanoseconds); delayed work still waiting
// for the manual clock is handed to its queue. Any thread.
void VelmoHostClockSetReal(void);
// Any thread.
bool VelmoHostClockIsManual(void);

// Blocks until there is no pending or running global work (the global queue's and that of serial
// queues that target it), including work that running work submitted. Work delayed on a clock
// counts once it is due. Not from a dispatch worker thread; any other thread.
void VelmoDispatchGlobalQueueDrain(void);
// The number of global work items submitted since the process started. Any thread.
uint64_t VelmoDispatchGlobalQueueSubmittedCount(void);

#ifdef __cplusplus
}
#endif
