/*
 * Exercises the emulated host clock, the unfair lock and the global dispatch queue through their C
 * interfaces. The clock is process-wide, so its test ends by going back to real mode rather than
 * leaving time frozen for whatever runs next. The queue test starts chains of work that resubmit
 * themselves and reads the results only after a drain.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "System/EmulatedSystem.h"
#include "dispatch/dispatch.h"
#include "mach/mach_time.h"
#include "os/lock.h"

namespace {

TEST(HostClock, ManualModeMovesOnlyWhenToldAndReportsItsTimebase) {
  VelmoHostClockSetManual(1000, 125, 3);
  mach_timebase_info_data_t timebase{};
  ASSERT_EQ(mach_timebase_info(&timebase), KERN_SUCCESS);
  EXPECT_EQ(timebase.numer, 125U);
  EXPECT_EQ(timebase.denom, 3U);
  EXPECT_EQ(mach_absolute_time(), 1000U);
  EXPECT_EQ(mach_absolute_time(), 1000U);
  // The step is in ticks and is not scaled by the 125/3 timebase: 1000 + 24 = 1024.
  VelmoHostClockAdvance(24);
  EXPECT_EQ(mach_absolute_time(), 1024U);
  VelmoHostClockSet(5);
  EXPECT_EQ(mach_absolute_time(), 5U);

  VelmoHostClockSetReal();
  EXPECT_FALSE(VelmoHostClockIsManual());
  ASSERT_EQ(mach_timebase_info(&timebase), KERN_SUCCESS);
  EXPECT_EQ(timebase.numer, 1U);
  uint64_t first = mach_absolute_time();
  EXPECT_GE(mach_absolute_time(), first);
}

TEST(UnfairLock, SerialisesItsCriticalSections) {
  os_unfair_lock lock = OS_UNFAIR_LOCK_INIT;
  uint64_t counter = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        os_unfair_lock_lock(&lock);
        ++counter;
        os_unfair_lock_unlock(&lock);
      }
    });
  }
  // Joining first makes the unlocked read of counter free of a race; 4 threads times 20000
  // increments give 80000.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 80000U);
  EXPECT_TRUE(os_unfair_lock_trylock(&lock));
  EXPECT_FALSE(os_unfair_lock_trylock(&lock));
  os_unfair_lock_unlock(&lock);
}

struct Chain {
  std::atomic<int> done{0};
  // A plain int is enough: a chain has one step in flight, and a step leaves the chain alone once
  // it has submitted the next.
  int remaining = 0;
};

void step(void* context) {
  auto* chain = static_cast<Chain*>(context);
  chain->done.fetch_add(1);
  // Work that submits more work: the drain must wait for it too.
  if (--chain->remaining > 0)
    dispatch_async_f(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), chain, step);
}

TEST(GlobalQueue, DrainWaitsForSubmittedWorkAndTheWorkItSubmits) {
  dispatch_queue_t queue = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  EXPECT_EQ(queue, dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0));
  std::vector<Chain> chains(8);
  // The count runs from process start, so only the difference is compared: 8 chains of 50 steps
  // give 400.
  uint64_t before = VelmoDispatchGlobalQueueSubmittedCount();
  for (auto& chain : chains) {
    chain.remaining = 50;
    dispatch_async_f(queue, &chain, step);
  }
  VelmoDispatchGlobalQueueDrain();
  for (auto& chain : chains) EXPECT_EQ(chain.done.load(), 50);
  EXPECT_EQ(VelmoDispatchGlobalQueueSubmittedCount() - before, 400U);
}

}  // namespace
