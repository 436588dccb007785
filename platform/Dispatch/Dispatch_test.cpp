/*
 * Exercises the dispatch queues, work items and clock, on real time and on a manually stepped
 * clock. Tests with pool work use a sync, a future or a global drain as the barrier before they
 * read what the work wrote. Main-queue work runs inside draining calls made by the test's own
 * thread, so those tests can collect results in plain variables. A fixture switches the
 * process-wide clock and restores it; the last test does this by hand, because it sets its own
 * timebase first.
 */
#include "Dispatch/Dispatch.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "System/EmulatedSystem.h"
#include "dispatch/dispatch.h"
#include "mach/mach_time.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Dispatch, SerialQueueRunsOneItemAtATimeInOrder) {
  DispatchQueue queue("com.example.serial");
  EXPECT_EQ(queue.label(), "com.example.serial");
  EXPECT_FALSE(queue.isCurrent());

  std::vector<int> order;  // touched only by the queue's work
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 200; ++i) {
    queue.async([&, i] {
      // fetch_add gives the count before the increment, so anything but 0 means another item was
      // still between its own add and subtract.
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  bool current = false;
  // The serial queue reaches this item only after the 200 before it, so once sync returns, the
  // plain vector can be read here without a lock.
  queue.sync([&] { current = queue.isCurrent(); });
  EXPECT_TRUE(current);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 200U);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(Dispatch, GlobalQueueRunsItemsConcurrently) {
  // Two items that each wait for the other can only finish side by side.
  std::latch both(2);
  std::promise<void> first;
  std::promise<void> second;
  DispatchQueue::global().async([&] {
    both.arrive_and_wait();
    first.set_value();
  });
  DispatchQueue::global().async([&] {
    both.arrive_and_wait();
    second.set_value();
  });
  // If the pool ran one item at a time, the first would block on the latch and this wait would
  // time out.
  EXPECT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Dispatch, MainQueueWorkRunsOnlyOnTheMainThreadWhenDrained) {
  ASSERT_TRUE(isMainThread());
  std::atomic<bool> ran{false};
  bool onMain = false;
  bool current = false;
  std::thread other([&] {
    EXPECT_FALSE(isMainThread());
    EXPECT_FALSE(DispatchQueue::main().isCurrent());
    DispatchQueue::main().async([&] {
      onMain = isMainThread();
      current = DispatchQueue::main().isCurrent();
      ran = true;
    });
  });
  // Joining first means the item is already queued, so the next check shows that it waits for a
  // drain and not merely that it is late.
  other.join();
  EXPECT_FALSE(ran);  // nothing runs main-queue work until the main thread drains it
  EXPECT_TRUE(runMainQueueUntil([&] { return ran.load(); }));
  EXPECT_TRUE(onMain);
  EXPECT_TRUE(current);
  // The main thread belongs to the main queue between drains too: a sync onto it from there
  // could never run, and is refused instead of hanging.
  EXPECT_TRUE(DispatchQueue::main().isCurrent());
  EXPECT_THROW(DispatchQueue::main().sync([] {}), std::logic_error);
  EXPECT_FALSE(runMainQueueUntil([] { return false; }, 1ms));
}

TEST(Dispatch, SyncReturnsResultsAndErrors) {
  DispatchQueue queue("com.example.sync");
  int value = 0;
  queue.sync([&] { value = 42; });
  EXPECT_EQ(value, 42);
  // The work throws while sync is waiting for it, and sync rethrows the error to its caller.
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  std::string error;
  queue.sync([&] {
    try {
      // This sync comes from the queue's own running item, which would wait for work that cannot
      // start until it ends. The logic_error is caught inside the outer work, so the outer sync
      // returns normally.
      queue.sync([] {});
    } catch (const std::logic_error& e) {
      error = e.what();
    }
  });
  EXPECT_NE(error.find("deadlock"), std::string::npos);
}

TEST(Dispatch, CancelledWorkItemsDoNotRun) {
  DispatchQueue queue("com.example.cancel");
  std::atomic<int> runs{0};
  auto kept = std::make_shared<DispatchWorkItem>([&] { ++runs; });
  // Adds 100, not 1, so the total tells which items ran: 1 for the kept one alone, 101 for both.
  auto cancelled = std::make_shared<DispatchWorkItem>([&] { runs += 100; });
  cancelled->cancel();
  queue.async(kept);
  queue.async(cancelled);
  queue.sync([] {});
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(cancelled->isCancelled());
}

TEST(Dispatch, DelayedWorkOnTheRealClock) {
  DispatchQueue queue("com.example.delay");
  std::promise<DispatchTime> ranAt;
  const auto deadline = DispatchTime::now() + 5ms;
  // Records the clock as the work starts. Only running early fails the test; a busy machine may
  // run it late, within the 10 s wait.
  queue.asyncAfter(deadline, [&] { ranAt.set_value(DispatchTime::now()); });
  auto future = ranAt.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_GE(future.get(), deadline);
}

/// Puts the dispatch clock in manual mode for one test.
class ManualClockTest : public ::testing::Test {
 protected:
  void SetUp() override { dispatch_testing::useManualClock(); }
  void TearDown() override {
    // Going back to the real clock hands pending delayed work to its queues, so the drain has to
    // come second to run what lands on the main queue.
    dispatch_testing::useRealClock();
    drainMainQueue();
  }
};

TEST_F(ManualClockTest, DelayedWorkWaitsForTheClock) {
  const auto start = DispatchTime::now();
  std::vector<std::pair<std::string, std::uint64_t>> runs;  // main queue only
  auto record = [&](std::string name) {
    // The name is copied because the parameter is gone when the work runs; the vector is shared by
    // reference.
    return [&runs, name] { runs.emplace_back(name, DispatchTime::now().uptimeNanoseconds); };
  };
  DispatchQueue::main().asyncAfter(start + 250ms, record("debounce"));
  DispatchQueue::main().asyncAfter(start + 100ms, record("early"));
  DispatchQueue::main().asyncAfter(start + 1s, record("late"));
  EXPECT_EQ(dispatch_testing::pendingDelayedItems(), 3U);

  // Stops past the 100 ms deadline and 1 ms short of 250 ms, so one item runs although another was
  // submitted before it.
  dispatch_testing::advanceClock(249ms);
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].first, "early");
  EXPECT_EQ(runs[0].second, (start + 100ms).uptimeNanoseconds);  // runs at its deadline
  EXPECT_EQ(DispatchTime::now(), start + 249ms);

  dispatch_testing::advanceClock(1ms);
  ASSERT_EQ(runs.size(), 2U);
  EXPECT_EQ(runs[1].first, "debounce");
  EXPECT_EQ(dispatch_testing::pendingDelayedItems(), 1U);

  dispatch_testing::advanceClock(1s);
  ASSERT_EQ(runs.size(), 3U);
  EXPECT_EQ(runs[2].second, (start + 1s).uptimeNanoseconds);
  EXPECT_EQ(DispatchTime::now(), start + 1250ms);
}

TEST_F(ManualClockTest, WorkScheduledByWorkWithinTheStepAlsoRuns) {
  int chain = 0;
  // A named std::function lets the callable capture itself by reference and reschedule itself
  // until the fifth run.
  std::function<void()> step = [&] {
    if (++chain < 5) DispatchQueue::main().asyncAfter(DispatchTime::now() + 100ms, step);
  };
  DispatchQueue::main().asyncAfter(DispatchTime::now() + 100ms, step);
  // Each run sees its own deadline as now, so runs fall at 100, 200 and 300 ms and the next is due
  // at 400. The second step ends at 1350 ms and covers the runs at 400 and 500.
  dispatch_testing::advanceClock(350ms);
  EXPECT_EQ(chain, 3);
  dispatch_testing::advanceClock(1s);
  EXPECT_EQ(chain, 5);
}

TEST_F(ManualClockTest, RestartedDebounceRunsOnceAfterTheLastChange) {
  int reconciles = 0;
  std::shared_ptr<DispatchWorkItem> pending;
  auto change = [&] {
    if (pending) pending->cancel();
    pending = std::make_shared<DispatchWorkItem>([&] { ++reconciles; });
    DispatchQueue::main().asyncAfter(DispatchTime::now() + 250ms, pending);
  };
  change();
  dispatch_testing::advanceClock(200ms);
  change();
  dispatch_testing::advanceClock(200ms);
  change();
  // The changes came at 0, 200 and 400 ms, so the last item is due at 650 and the clock now stops
  // at 649. The deadlines at 250 and 450 have passed, but those items were cancelled.
  dispatch_testing::advanceClock(249ms);
  EXPECT_EQ(reconciles, 0);
  dispatch_testing::advanceClock(1ms);
  EXPECT_EQ(reconciles, 1);
}

TEST_F(ManualClockTest, DelayedWorkForOtherQueuesIsHandedOverWhenDue) {
  DispatchQueue queue("com.example.manual");
  std::atomic<bool> ran{false};
  queue.asyncAfter(DispatchTime::now() + 1s, [&] { ran = true; });
  queue.sync([] {});
  EXPECT_FALSE(ran);
  dispatch_testing::advanceClock(1s);
  // advanceClock drains the main queue but only hands this item to its own queue, where a pool
  // thread runs it; the sync waits for that.
  queue.sync([] {});
  EXPECT_TRUE(ran);
}

TEST(Dispatch, GlobalDrainCoversTheCGlobalQueueAndSerialQueuesTargetingIt) {
  EXPECT_EQ(reinterpret_cast<DispatchQueue*>(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0)),
            &DispatchQueue::global());
  // Work on each kind of pool queue hands more work to the next; the drain waits for all of it.
  DispatchQueue serial("com.example.pool", DispatchQueue::global());
  EXPECT_THROW(DispatchQueue("com.example.bad-target", serial), std::invalid_argument);
  std::atomic<int> done{0};
  // The count covers the whole process, so the test compares a difference, not an absolute value.
  const auto before = VelmoDispatchGlobalQueueSubmittedCount();
  // Each round is a chain of three: global, serial, then global through the C call. That makes 20
  // * 3 = 60 items, and the serial ones count as global submissions too.
  for (int i = 0; i < 20; ++i) {
    DispatchQueue::global().async([&] {
      ++done;
      serial.async([&] {
        ++done;
        dispatch_async_f(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), &done,
                         [](void* context) { ++*static_cast<std::atomic<int>*>(context); });
      });
    });
  }
  VelmoDispatchGlobalQueueDrain();
  EXPECT_EQ(done, 60);
  EXPECT_EQ(VelmoDispatchGlobalQueueSubmittedCount() - before, 60U);
}

TEST_F(ManualClockTest, OneStepMovesHostTimeAndDelayedWorkTogether) {
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"advanceClock", [] { dispatch_testing::advanceClock(250ms); }},
      {"VelmoHostClockAdvance", [] { VelmoHostClockAdvance(250'000'000); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    // Read afresh on each pass, since the second step starts where the first left the clock.
    const auto start = DispatchTime::now();
    const auto hostStart = mach_absolute_time();
    bool ran = false;
    DispatchQueue::main().asyncAfter(start + 250ms, [&] { ran = true; });
    step();
    EXPECT_TRUE(ran);
    EXPECT_EQ(DispatchTime::now(), start + 250ms);
    EXPECT_EQ(mach_absolute_time() - hostStart, 250'000'000U);  // timebase 1/1: ticks are nanoseconds
  }
}

TEST(Dispatch, ManualClockKeepsAManualHostTimebase) {
  // Must come before useManualClock, which keeps the timebase only when the host clock is already
  // manual.
  VelmoHostClockSetManual(0, 125, 3);  // a tick is 125/3 ns
  dispatch_testing::useManualClock(DispatchTime{1'000'000'000});
  mach_timebase_info_data_t timebase{};
  ASSERT_EQ(mach_timebase_info(&timebase), KERN_SUCCESS);
  EXPECT_EQ(timebase.numer, 125U);
  EXPECT_EQ(timebase.denom, 3U);
  // 1,000,000,000 ns * 3 / 125 = 24,000,000 ticks, with no rounding.
  EXPECT_EQ(mach_absolute_time(), 24'000'000U);
  EXPECT_EQ(DispatchTime::now().uptimeNanoseconds, 1'000'000'000U);

  bool ran = false;
  DispatchQueue::main().asyncAfter(DispatchTime::now() + 1ms, [&] { ran = true; });
  // One tick short of the deadline: 23,999 * 125 / 3 is about 999,958 ns, below 1,000,000.
  VelmoHostClockAdvance(23'999);
  EXPECT_FALSE(ran);
  VelmoHostClockAdvance(1);  // 24000 ticks: 1 ms
  EXPECT_TRUE(ran);

  // This test has no fixture, so it must restore the clock itself or the 125/3 timebase would
  // carry over to later tests.
  dispatch_testing::useRealClock();
  EXPECT_FALSE(VelmoHostClockIsManual());
  ASSERT_EQ(mach_timebase_info(&timebase), KERN_SUCCESS);
  EXPECT_EQ(timebase.numer, 1U);
  EXPECT_EQ(timebase.denom, 1U);
}

}  // namespace
}  // namespace platform
