#include "hal/HALListener.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "TestMachine.hpp"
#include "driver_control/DriverClient.hpp"
#include "hal/HAL.hpp"

namespace velmo {
namespace {

using platform::DispatchQueue;
using test_support::TestMachine;

constexpr auto devicesAddress = HAL::propertyAddress(kAudioHardwarePropertyDevices);

platform::MachineDescription twoSpeakers() {
  auto machine = TestMachine::emptyMachine();
  machine.devices = {
      {"spk-1", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000.0},
      {"spk-2", "Desk Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000.0},
  };
  return machine;
}

bool contains(const std::vector<AudioObjectPropertyAddress>& addresses, AudioObjectPropertySelector selector) {
  for (const auto& address : addresses) {
    if (address.mSelector == selector) return true;
  }
  return false;
}

TEST(HALListener, DeliversTheChangedAddressesOnTheGivenQueue) {
  TestMachine machine({.machine = twoSpeakers()});
  DispatchQueue queue("com.zentari.velmo.test.listener");
  std::promise<std::pair<bool, std::vector<AudioObjectPropertyAddress>>> delivered;
  std::atomic<bool> once{false};
  {
    const auto listener = std::make_shared<HALListener>(
        kAudioObjectSystemObject, devicesAddress, queue,
        [&](UInt32 count, const AudioObjectPropertyAddress* addresses) {
          if (once.exchange(true)) return;
          delivered.set_value({queue.isCurrent(), std::vector(addresses, addresses + count)});
        });
    EXPECT_EQ(listener->object(), kAudioObjectSystemObject);
    EXPECT_EQ(listener->address().mSelector, kAudioHardwarePropertyDevices);
    EXPECT_EQ(&listener->queue(), &queue);

    ASSERT_TRUE(machine.service().machineControl().unplugDevice("spk-1"));
    auto future = delivered.get_future();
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
  platform::drainMainQueue();
  const int firstBefore = first;
  const int secondBefore = second;

  firstListener.reset();
  EXPECT_EQ(machine.service().inspection().listenerCount(), before + 1);
  ASSERT_TRUE(machine.service().machineControl().unplugDevice("spk-2"));
  machine.service().inspection().drain();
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
  std::promise<void> gate;
  queue.async([&held, opened = gate.get_future().share()] {
    held.set_value();
    opened.wait();
  });
  held.get_future().wait();

  std::atomic<int> released{0};
  std::atomic<int> kept{0};
  auto releasedListener = std::make_unique<HALListener>(kAudioObjectSystemObject, devicesAddress, queue,
                                                        [&](UInt32, const AudioObjectPropertyAddress*) { ++released; });
  const HALListener keptListener(kAudioObjectSystemObject, devicesAddress, queue,
                                 [&](UInt32, const AudioObjectPropertyAddress*) { ++kept; });
  ASSERT_TRUE(machine.service().machineControl().unplugDevice("spk-1"));
  machine.service().inspection().drain();

  releasedListener.reset();
  gate.set_value();
  queue.sync([] {});
  EXPECT_GE(kept.load(), 1) << "the change was on the queue";
  EXPECT_EQ(released.load(), 0);
}

TEST(HALListener, CanBeReleasedFromItsOwnCallback) {
  TestMachine machine({.machine = twoSpeakers()});
  int calls = 0;
  int otherCalls = 0;
  std::unique_ptr<HALListener> listener;
  listener = std::make_unique<HALListener>(kAudioObjectSystemObject, devicesAddress, DispatchQueue::main(),
                                           [&](UInt32, const AudioObjectPropertyAddress*) {
                                             ++calls;
                                             listener.reset();
                                           });
  const HALListener other(kAudioObjectSystemObject, devicesAddress, DispatchQueue::main(),
                          [&](UInt32, const AudioObjectPropertyAddress*) { ++otherCalls; });
  ASSERT_TRUE(machine.service().machineControl().unplugDevice("spk-1"));
  ASSERT_TRUE(machine.service().machineControl().unplugDevice("spk-2"));
  machine.service().inspection().drain();
  ASSERT_TRUE(platform::runMainQueueUntil([&] { return otherCalls >= 2; }));
  platform::drainMainQueue();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(listener, nullptr);
}

TEST(HALListener, ListenerForAnObjectThatDoesNotExistIsCreatedAndReleased) {
  TestMachine machine({.machine = twoSpeakers()});
  const std::size_t before = machine.service().inspection().listenerCount();
  {
    const HALListener listener(424242, HAL::propertyAddress(kAudioDevicePropertyDeviceIsAlive), DispatchQueue::main(),
                               [](UInt32, const AudioObjectPropertyAddress*) {});
  }
  EXPECT_EQ(machine.service().inspection().listenerCount(), before);
}

TEST(HALListener, ADriverListWriteReachesADeviceListListener) {
  TestMachine machine({.driver = true});
  std::vector<AudioObjectPropertyAddress> heard;
  const HALListener listener(kAudioObjectSystemObject, devicesAddress, DispatchQueue::main(),
                             [&](UInt32 count, const AudioObjectPropertyAddress* addresses) {
                               heard.insert(heard.end(), addresses, addresses + count);
                             });

  DriverClient::setDeviceList({{"com.zentari.audio.device.podcast", "Podcast", 4, std::nullopt}});
  machine.service().inspection().drain();
  ASSERT_TRUE(platform::runMainQueueUntil([&] { return contains(heard, kAudioHardwarePropertyDevices); }));
  EXPECT_TRUE(HAL::deviceForUID("com.zentari.audio.device.podcast"));
}

}  // namespace
}  // namespace velmo
