/*
 * Runs capture against an emulated machine and checks which devices survive the filter, and that
 * processes, own process and microphone access arrive.
 */
#include "engine/HALSnapshot.hpp"

#include <gtest/gtest.h>

#include <AudioService/AudioService.hpp>
#include <string>
#include <vector>

#include "TestMachine.hpp"

namespace velmo {
namespace {

using test_support::TestMachine;

TEST(HALSnapshot, CaptureLeavesOutOwnAggregatesAndDuplicateUIDs) {
  platform::MachineDescription description;
  // The second entry is dropped for having both type and prefix; the third has only the type and
  // the fourth only the prefix, so both stay.
  description.devices = {
      {"spk", "Speakers", "m", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000},
      {"com.zentari.audio.aggregate.1", "Velmo Engine (Mix)", "m", kAudioDeviceTransportTypeAggregate, {2}, {2}, 48000},
      {"com.example.aggregate", "Someone's aggregate", "m", kAudioDeviceTransportTypeAggregate, {2}, {2}, 48000},
      {"com.zentari.audio.aggregate.2", "Not an aggregate", "m", kAudioDeviceTransportTypeBuiltIn, {2}, {}, 48000},
      {"spk", "Second speakers", "m", kAudioDeviceTransportTypeVirtual, {}, {8}, 48000},  // same UID: first wins
  };
  description.processes = {{801, "com.example.player", 1, true, false}};
  // The machine exists only inside the lambda, so the checks below read the snapshot after it is
  // gone.
  const auto captured = [&] {
    const TestMachine machine({.machine = description});
    return HALSnapshot::capture(MicrophoneAccess::denied);
  }();

  std::vector<std::string> keys;
  for (const auto& [uid, d] : captured.devices) keys.push_back(uid);
  // A std::map iterates by ascending UID, not in the order listed above.
  EXPECT_EQ(keys, (std::vector<std::string>{"com.example.aggregate", "com.zentari.audio.aggregate.2", "spk"}));
  EXPECT_EQ(captured.devices.at("spk").name, "Speakers");
  // Stops the test if empty, before processes[0] is read.
  ASSERT_FALSE(captured.processes.empty());
  EXPECT_EQ(captured.processes[0].bundleID, "com.example.player");
  EXPECT_TRUE(captured.ownProcess.has_value());
  EXPECT_EQ(captured.microphone, MicrophoneAccess::denied);
}

}  // namespace
}  // namespace velmo
