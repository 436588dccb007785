// List writes, property reads, sample-rate changes, StartIO/StopIO and IO on several threads at
// once. Run under ThreadSanitizer; afterwards the table, storage and IO state must agree.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "CoreFoundation/CFStandIn.h"
#include "DriverHarness.hpp"

namespace driver_test {
namespace {

constexpr int kWrites = 150;
constexpr int kIOThreads = 2;

// The UID pools: every IO thread owns its devices (the host runs one IO thread per device).
std::string uidOf(int thread, int index) { return "io" + std::to_string(thread) + "-" + std::to_string(index); }

std::vector<Spec> randomList(std::mt19937& random) {
  std::vector<Spec> specs;
  for (int thread = 0; thread < kIOThreads; ++thread) {
    for (int index = 0; index < 3; ++index) {
      if (random() % 4 == 0) continue;  // removed this time
      specs.push_back({uidOf(thread, index), "name " + std::to_string(random() % 3),
                       static_cast<int32_t>(1 + random() % 2), std::nullopt});
    }
  }
  std::shuffle(specs.begin(), specs.end(), random);
  return specs;
}

TEST(DriverConcurrency, ListWritesReadsRateChangesAndIOOnSeveralThreads) {
  DriverHarness harness;
  const auto& api = harness.api();
  auto driver = harness.driver();
  std::atomic<bool> writing{true};
  std::atomic<int> ioCycles{0};
  std::atomic<int> pendingStops{0};

  std::thread writer([&] {
    std::mt19937 random(1);
    for (int i = 0; i < kWrites; ++i) {
      OSStatus status = harness.writeList(randomList(random));
      EXPECT_TRUE(status == 0 || status == kAudioHardwareUnspecifiedError) << status;
    }
    writing = false;
  });

  std::thread reader([&] {
    while (writing) {
      for (AudioObjectID id : harness.deviceIDs()) {
        // The device may be gone between the two calls: only '!obj' is acceptable then.
        CFStringRef name = nullptr;
        OSStatus status = harness.get(id, address('lnam'), name);
        EXPECT_TRUE(status == 0 || status == kAudioHardwareBadObjectError);
        if (status == 0) CFRelease(name);
        Float64 rate = 0;
        status = harness.get(id, address('nsrt'), rate);
        EXPECT_TRUE(status == 0 || status == kAudioHardwareBadObjectError);
        UInt32 streams[2];
        status = harness.get(id, address('stm#'), streams);
        EXPECT_TRUE(status == 0 || status == kAudioHardwareBadObjectError);
      }
      auto devices = harness.devices();
      EXPECT_LE(devices.size(), 6U);
    }
  });

  std::thread rates([&] {
    std::mt19937 random(2);
    while (writing) {
      auto ids = harness.deviceIDs();
      if (ids.empty()) continue;
      Float64 rate = random() % 2 ? 44100.0 : 96000.0;
      OSStatus status = harness.set(ids[random() % ids.size()], address('nsrt'), rate);
      EXPECT_TRUE(status == 0 || status == kAudioHardwareBadObjectError);
    }
  });

  std::vector<std::thread> ioThreads;
  for (int thread = 0; thread < kIOThreads; ++thread) {
    ioThreads.emplace_back([&, thread] {
      std::mt19937 random(10 + thread);
      std::vector<float> buffer(512 * 2);
      while (writing) {
        AudioObjectID device = harness.idOf(uidOf(thread, static_cast<int>(random() % 3)));
        if (device == 0 || api.StartIO(driver, device, 1) != 0) continue;
        AudioServerPlugInIOCycleInfo info{};
        for (int cycle = 0; cycle < 8; ++cycle) {
          Float64 sampleTime = 0;
          UInt64 hostTime = 0;
          EXPECT_EQ(api.GetZeroTimeStamp(driver, device, 1, &sampleTime, &hostTime, nullptr), 0);
          info.mOutputTime.mSampleTime = info.mInputTime.mSampleTime = 512.0 * cycle;
          EXPECT_EQ(api.DoIOOperation(driver, device, 0, 1, 'rite', 512, &info, buffer.data(), nullptr), 0);
          EXPECT_EQ(api.DoIOOperation(driver, device, 0, 1, 'read', 512, &info, buffer.data(), nullptr), 0);
          ++ioCycles;
        }
        // The device may have left the list meanwhile: it stays until this stop.
        EXPECT_EQ(api.StopIO(driver, device, 1), 0);
        ++pendingStops;
      }
    });
  }

  writer.join();
  reader.join();
  rates.join();
  for (auto& thread : ioThreads) thread.join();
  harness.drain();

  EXPECT_GT(ioCycles.load(), 0);
  EXPECT_GT(pendingStops.load(), 0);
  // Storage holds exactly the last state, after every write and rate change.
  EXPECT_EQ(harness.storedDevices(), harness.devices());
  for (AudioObjectID id : harness.deviceIDs()) EXPECT_EQ(harness.u32(id, 'goin'), 0U);
  // With every run stopped, all pending devices were freed: a full list of new devices fits.
  std::vector<Spec> full;
  for (int i = 0; i < 32; ++i) full.push_back({"final" + std::to_string(i)});
  EXPECT_EQ(harness.writeList(full), 0);
  EXPECT_EQ(harness.writeList(std::vector<Spec>{}), 0);
  harness.drain();
  // A restart brings back the last list.
  ASSERT_EQ(harness.writeList({{"after", "After", 3, 88200}}), 0);
  harness.restart();
  EXPECT_EQ(harness.devices(), (std::vector<Device>{{"after", "After", 3, 88200}}));
}

}  // namespace
}  // namespace driver_test
