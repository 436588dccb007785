/*
 * Checks when a HALListener calls its callback and when it stops, using a simulated machine whose
 * devices can be unplugged. The tests register listeners, cause a change, let the queue concerned
 * run, and then compare call counts or the addresses received. Callbacks on the main queue run
 * while the test thread runs that queue, so their counters are plain integers; callbacks on a
 * private queue report through atomics and promises. Two tests build the situations in which a
 * release that waited for a callback would deadlock, and a watchdog ends the program if that
 * happens.
 */
#include "hal/HALListener.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestMachine.hpp"
#include "driver_control/DriverClient.hpp"
#include "hal/HAL.hpp"

namespace velmo {
namespace {

using platform::DispatchQueue;
using test_support::TestMachine;
using namespace std::chrono_literals;

constexpr auto devicesAddress = HAL::propertyAddress(kAudioHardwarePropertyDevices);

// Two devices let a test cause two separate changes of the device list, such as one before a
// release and one after it.
platform::MachineDescription twoSpeakers() {
  auto machine = TestMachine::emptyMachine();
  machine.devices = {
      {"spk-1", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000.0},
      {"spk-2", "Desk Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000.0},
  };
  return machine;
}

/// Ends the test program with a failure unless its scope is left within `limit`: a deadlock would
/// otherwise hang the run until CTest gives up on it. The limit is generous; a passing run never
/// comes near it.
class Watchdog {
 public:
  // The closure owns its copy of the text and captures `this`, so the object must stay where it is
  // until the destructor has joined the thread.
  Watchdog(std::string what, std::chrono::seconds limit)
      : thread_([this, what = std::move(what), limit] {
          std::unique_lock lock(mutex_);
          // The wait gives up the mutex while it sleeps. If the guarded scope ends before this
          // thread gets here, the predicate is already true and the thread leaves at once,
          // although it missed the notification.
          if (!changed_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "deadlock: %s did not finish within %lld seconds\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            // The blocked thread cannot be unwound, so the process ends on the spot, without
            // destructors or exit handlers that might wait for that thread too.
            std::_Exit(EXIT_FAILURE);
          }
        }) {}
  ~Watchdog() {
    {
      const std::lock_guard lock(mutex_);
      // Set under the mutex, so the change cannot fall between the waiting thread's check of the
      // predicate and its going to sleep, where the notification would be lost.
      done_ = true;
    }
    changed_.notify_all();
    // Joined after the lock is given up: the thread needs the mutex to wake from its wait, so
    // joining while holding it would never end.
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;  // guards done_
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;  // last: it uses the members above
};

// A delivery carries a list of addresses, so the tests look for the selector anywhere in it
// instead of expecting it first or alone.
bool contains(const std::vector<AudioObjectPropertyAddress>& addresses, AudioObjectPropertySelector selector) {
  for (const auto& address : addresses) {
    if (address.mSelector == selector) return true;
  }
  return false;
}

// The callback captures the locals by reference, and release does not wait for a callback already
// begun. The promise, the flag and the queue are therefore declared outside the listener's scope,
// and the final `sync` lets a running callback finish before they go.
TEST(HALListener, DeliversTheChangedAddressesOnTheGivenQueue) {
  TestMachine machine({.machine = twoSpeakers()});
  DispatchQueue queue("com.zentari.velmo.test.listener");
  std::promise<std::pair<bool, std::vector<AudioObjectPropertyAddress>>> delivered;
  std::atomic<bool> once{false};
  {
    const auto listener = std::make_shared<HALListener>(
        kAudioObjectSystemObject, devicesAddress, queue,
        [&](UInt32 count, const AudioObjectPropertyAddress* addresses) {
          // A promise takes one value and throws on a second, so deliveries after the first return
          // here.
          if (once.exchange(true)) return;
          // The addresses are copied during the call, so the test thread reads its own vector and
          // not the platform's pointer.
          delivered.set_value({queue.isCurrent(), std::vector(addresses, addresses + count)});
        });
    EXPECT_EQ(listener->object(), kAudioObjectSystemObject);
    EXPECT_EQ(listener->address().mSelector, kAudioHardwarePropertyDevices);
    EXPECT_EQ(&listener->queue(), &queue);

    ASSERT_TRUE(machine.service().machineControl().unplugDevice("spk-1"));
    auto future = delivered.get_future();
    // The bounded wait turns a delivery that never comes into a failed test instead of a hang.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto [onQueue, addresses] = future.get();
    EXPECT_TRUE(onQueue);
    EXPECT_TRUE(contains(addresses, kAudioHardwarePropertyDevices));
  }
  // The listener is gone; a queue drained with `sync` has run everything it was handed.
  queue.sync([] {});
}

TEST(HALListener, RegistrationsAreIndependentAndReleaseStopsDelivery) {
  TestMachine machine({.machine = twoSpeakers()});
  // Counts are compared with this starting value, so listeners the service may already have do not
  // matter.
  const std::size_t before = machine.service().inspection().listenerCount();
  int first = 0;
  int second = 0;
  auto firstListener = std::make_shared<HALListener>(kAudioObjectSystemObject, devicesAddress, DispatchQueue::main(),
                                                     [&](UInt32, const AudioObjectPropertyAddress*) { ++first; });
  auto secondListener = std::make_shared<HALListener>(kAudioObjectSystemObject, devicesAddress, DispatchQueue::main(),
                                                      [&](UInt32, const AudioObjectPropertyAddress*) { ++second; });
  EXPECT_EQ(machine.service().inspection().listenerCount(), before + 2);

  ASSERT_TRUE(machine.service().machineControl().unplugDevice("spk-1"));
  machine.service().inspection().drain();
  ASSERT_TRUE(platform::runMainQueueUntil([&] { return first >= 1 && second >= 1; }));
  // Runs what is still queued from the first change. Otherwise a late delivery could raise `first`
  // after its count is noted below and look like a call after release.
  platform::drainMainQueue();
  // The counts are noted instead of assumed to be 1, as the wait above accepts more than one call
  // for a change.
  const int firstBefore = first;
  const int secondBefore = second;

  firstListener.reset();
  EXPECT_EQ(machine.service().inspection().listenerCount(), before + 1);
  ASSERT_TRUE(machine.service().machineControl().unplugDevice("spk-2"));
  machine.service().inspection().drain();
  // The second listener is the control: once its count has risen, the change did reach the main
  // queue, so an unchanged `first` means the released listener was skipped, not that nothing has
  // arrived yet.
  ASSERT_TRUE(platform::runMainQueueUntil([&] { return second > secondBefore; }));
  platform::drainMainQueue();
  EXPECT_EQ(first, firstBefore) << "a released listener is not called";

  secondListener.reset();
  EXPECT_EQ(machine.service().inspection().listenerCount(), before);
}

TEST(HALListener, ACallbackAlreadyOnTheQueueAtReleaseIsNotDelivered) {
  TestMachine machine({.machine = twoSpeakers()});
  DispatchQueue queue("com.zentari.velmo.test.listener");
  // Hold the queue so that the change is handed to it but cannot run yet.
  std::promise<void> held;
  // `share()` gives a future that can be copied, so the closure holding it can be copied too.
  std::promise<void> gate;
  queue.async([&held, opened = gate.get_future().share()] {
    held.set_value();
    opened.wait();
  });
  // From here on the blocking work occupies the serial queue, and a change handed to the queue has
  // to line up behind it.
  held.get_future().wait();

  std::atomic<int> released{0};
  std::atomic<int> kept{0};
  auto releasedListener = std::make_unique<HALListener>(kAudioObjectSystemObject, devicesAddress, queue,
                                                        [&](UInt32, const AudioObjectPropertyAddress*) { ++released; });
  // Registered like the released listener, on the same queue. Its calls show that the change was
  // really waiting there, without which a count of 0 for the other would prove nothing.
  const HALListener keptListener(kAudioObjectSystemObject, devicesAddress, queue,
                                 [&](UInt32, const AudioObjectPropertyAddress*) { ++kept; });
  ASSERT_TRUE(machine.service().machineControl().unplugDevice("spk-1"));
  machine.service().inspection().drain();

  // The destructor clears the shared `active` flag while the delivery still waits behind the gate;
  // the wrapper reads the flag when its turn comes and leaves the callback out.
  releasedListener.reset();
  gate.set_value();
  // This empty work lines up behind the waiting deliveries, so both counts are final when it
  // returns.
  queue.sync([] {});
  EXPECT_GE(kept.load(), 1) << "the change was on the queue";
  EXPECT_EQ(released.load(), 0);
}

TEST(HALListener, CanBeReleasedFromItsOwnCallback) {
  TestMachine machine({.machine = twoSpeakers()});
  int calls = 0;
  int otherCalls = 0;
  // Declared before it is filled, because the callback refers to this variable to release its own
  // listener.
  std::unique_ptr<HALListener> listener;
  listener = std::make_unique<HALListener>(kAudioObjectSystemObject, devicesAddress, DispatchQueue::main(),
                                           [&](UInt32, const AudioObjectPropertyAddress*) {
                                             ++calls;
                                             // This destroys the HALListener and its stored
                                             // `block_` in the middle of the call. The code
                                             // running is the copy inside the registered wrapper,
                                             // not `block_`, and it does not touch the listener
                                             // afterwards.
                                             listener.reset();
                                           });
  const HALListener other(kAudioObjectSystemObject, devicesAddress, DispatchQueue::main(),
                          [&](UInt32, const AudioObjectPropertyAddress*) { ++otherCalls; });
  ASSERT_TRUE(machine.service().machineControl().unplugDevice("spk-1"));
  ASSERT_TRUE(machine.service().machineControl().unplugDevice("spk-2"));
  machine.service().inspection().drain();
  // Two calls of `other` show that deliveries went on after the first one, so `calls` staying at 1
  // is due to the release.
  ASSERT_TRUE(platform::runMainQueueUntil([&] { return otherCalls >= 2; }));
  platform::drainMainQueue();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(listener, nullptr);
}

// A callback that waits for the thread releasing its listener: the main thread releases the
// listener while the callback, on a serial queue, waits for the main queue. The release returns
// without waiting for it; the callback then finishes once the main queue runs, and no later
// change reaches it.
TEST(HALListener, ReleaseOnTheMainThreadDoesNotWaitForACallbackWaitingForTheMainQueue) {
  TestMachine machine({.machine = twoSpeakers()});
  DispatchQueue queue("com.zentari.velmo.test.listener");
  std::promise<void> entered;
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  bool ranOnMain = false;  // main thread
  auto listener = std::make_unique<HALListener>(kAudioObjectSystemObject, devicesAddress, queue,
                                                [&](UInt32, const AudioObjectPropertyAddress*) {
                                                  // The first call sees 0 and goes on. A later one
                                                  // would set the promise twice, which throws, so it
                                                  // is only counted.
                                                  if (calls.fetch_add(1) > 0) return;
                                                  entered.set_value();
                                                  // Blocks the serial queue until the main thread runs
                                                  // its queue, which this test does not do before the
                                                  // release has returned.
                                                  DispatchQueue::main().sync([&] { ranOnMain = true; });
                                                  finished.store(true);
                                                });
  ASSERT_TRUE(machine.service().machineControl().unplugDevice("spk-1"));
  // Waiting on a future does not run the main queue, so the callback cannot get past its `sync`
  // before the release.
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  {
    // Covers the release alone: if it waited for the callback, the main thread would block here
    // and never run the work that the callback needs.
    const Watchdog watchdog("the release of a listener whose callback waits for the releasing thread", 60s);
    listener.reset();
  }
  ASSERT_TRUE(platform::runMainQueueUntil([&] { return ranOnMain; }));
  queue.sync([] {});  // the callback has returned
  EXPECT_TRUE(finished.load());
  ASSERT_TRUE(machine.service().machineControl().unplugDevice("spk-2"));
  machine.service().inspection().drain();
  // Lets a delivery of the second change run, if there were one, before the calls are counted.
  queue.sync([] {});
  EXPECT_EQ(calls.load(), 1) << "a change after the release reached the callback";
}

// The other way round: a callback on the main queue waits for a serial queue whose work releases
// the listener meanwhile.
TEST(HALListener, ReleaseOnASerialQueueDoesNotWaitForACallbackWaitingForThatQueue) {
  TestMachine machine({.machine = twoSpeakers()});
  DispatchQueue queue("com.zentari.velmo.test.listener");
  std::promise<void> entered;
  bool enteredSet = false;  // main thread
  std::atomic<bool> released{false};
  int calls = 0;          // main thread
  bool finished = false;  // main thread
  bool releasedFirst = false;
  std::unique_ptr<HALListener> listener = std::make_unique<HALListener>(
      kAudioObjectSystemObject, devicesAddress, DispatchQueue::main(), [&](UInt32, const AudioObjectPropertyAddress*) {
        if (calls++ > 0) return;
        enteredSet = true;
        entered.set_value();
        // Lines up behind the work that releases the listener, so it returns after `released` is
        // set. If the release waited for this callback, each side would wait for the other.
        queue.sync([] {});
        releasedFirst = released.load();
        finished = true;
      });
  // The queue releases the listener once the callback has begun.
  queue.async([&listener, &released, enteredFuture = entered.get_future().share()] {
    // Holds the release back until the callback has begun; an earlier release would drop the
    // delivery and test nothing.
    enteredFuture.wait();
    listener.reset();
    released.store(true);
  });
  ASSERT_TRUE(machine.service().machineControl().unplugDevice("spk-1"));
  machine.service().inspection().drain();
  {
    const Watchdog watchdog("the release of a listener whose callback waits for the releasing queue", 60s);
    // The 30 seconds end the wait when the callback never comes. They cannot help once the main
    // thread is stuck inside the callback, which is what the longer watchdog is for.
    EXPECT_TRUE(platform::runMainQueueUntil([&] { return finished; }, 30s));
  }
  if (!enteredSet) entered.set_value();  // lets the queue's work end when the callback never ran
  queue.sync([] {});
  EXPECT_TRUE(releasedFirst);
  ASSERT_TRUE(machine.service().machineControl().unplugDevice("spk-2"));
  machine.service().inspection().drain();
  platform::drainMainQueue();
  EXPECT_EQ(calls, 1) << "a change after the release reached the callback";
}

TEST(HALListener, ListenerForAnObjectThatDoesNotExistIsCreatedAndReleased) {
  TestMachine machine({.machine = twoSpeakers()});
  const std::size_t before = machine.service().inspection().listenerCount();
  {
    // The constructor ignores the registration status and the destructor removes the handle in
    // either case, so both must get through for an unknown object and leave the listener count as
    // it was.
    const HALListener listener(424242, HAL::propertyAddress(kAudioDevicePropertyDeviceIsAlive), DispatchQueue::main(),
                               [](UInt32, const AudioObjectPropertyAddress*) {});
  }
  EXPECT_EQ(machine.service().inspection().listenerCount(), before);
}

TEST(HALListener, ADriverListWriteReachesADeviceListListener) {
  TestMachine machine({.driver = true});
  // Declared before the listener, which is destroyed first, so the callback's reference stays
  // valid as long as the listener lives.
  std::vector<AudioObjectPropertyAddress> heard;
  const HALListener listener(kAudioObjectSystemObject, devicesAddress, DispatchQueue::main(),
                             [&](UInt32 count, const AudioObjectPropertyAddress* addresses) {
                               heard.insert(heard.end(), addresses, addresses + count);
                             });

  DriverClient::setDeviceList({{"com.zentari.audio.device.podcast", "Podcast", 4, std::nullopt}});
  machine.service().inspection().drain();
  // Addresses are collected over several deliveries, so the device list change may come in any of
  // them.
  ASSERT_TRUE(platform::runMainQueueUntil([&] { return contains(heard, kAudioHardwarePropertyDevices); }));
  EXPECT_TRUE(HAL::deviceForUID("com.zentari.audio.device.podcast"));
}

}  // namespace
}  // namespace velmo
