// Proves that an IO cycle allocates nothing on the IO thread: this program links the real-time
// guard's hooks, so the audio service counts every allocation made on its IO thread inside a step,
// whatever other threads do meanwhile. The cycles run on a machine with a plug-in device, a
// simulated microphone and a recording speaker, with processes playing to them, IO procs on the
// three (one counting the cycles), and an aggregate of the three with a tap; and on one whose
// aggregate holds members on other clocks, drift compensated and slipping, and a tap on another
// clock, each through a bridge.

#include <CoreAudio/AudioHardware.h>
#include <gtest/gtest.h>
#include <CoreAudio/CATapDescription.hpp>
#include <CoreFoundation/CFRef.hpp>

#include <AudioService/AudioService.hpp>
#include <algorithm>
#include <cstdlib>

#include "ClientCalls.hpp"
#include "TestMachine.hpp"

namespace platform {
namespace {

using velmo::test_support::TestMachine;

TEST(IOEngineAllocation, CyclesAllocateNothingOnTheIOThread) {
  constexpr const char* loopbackUID = virtualUID;

  MachineDescription hardware;
  SimulatedDevice microphone{"mic", "Microphone", "model.mic", kAudioDeviceTransportTypeBuiltIn, {2}, {}, 48000};
  microphone.signal = {Signal::Kind::sine, 440, 0.5};
  SimulatedDevice speaker{"spk", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000};
  speaker.record.seconds = 1;
  hardware.devices = {microphone, speaker};
  hardware.defaultOutputDevice = "spk";
  SimulatedProcess toLoopback{801, "com.example.a", 1, true, false, {Signal::Kind::counting}, loopbackUID};
  SimulatedProcess toSpeaker{802, "com.example.b", 1, true, false, {Signal::Kind::sine, 330, 0.25}};
  hardware.processes = {toLoopback, toSpeaker};
  const TestMachine machine({.machine = hardware, .driver = true, .ioClock = AudioService::IOClock::manual});
  const auto& service = machine.sharedService();

  constexpr UInt64 cycles = 16;
  UInt64 cycle = 0;
  const auto counting = [&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                            const AudioTimeStamp*) {
    if (cycle < cycles) ++cycle;
  };
  const auto copying = [](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                          AudioBufferList* output, const AudioTimeStamp*) {
    if (input->mNumberBuffers > 0 && output->mNumberBuffers > 0) {
      std::copy_n(static_cast<const std::byte*>(input->mBuffers[0].mData),
                  std::min(input->mBuffers[0].mDataByteSize, output->mBuffers[0].mDataByteSize),
                  static_cast<std::byte*>(output->mBuffers[0].mData));
    }
  };
  std::vector<std::pair<AudioObjectID, AudioDeviceIOProcID>> procs;
  for (const auto* uid : {loopbackUID, "mic", "spk"}) {
    const AudioObjectID device = deviceWithUID(uid);
    for (const bool count : {false, true}) {
      AudioDeviceIOProcID proc = nullptr;
      ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, device, nullptr,
                                                   count ? AudioDeviceIOBlock(counting) : AudioDeviceIOBlock(copying)),
                0);
      if (count && uid != loopbackUID) continue;  // one counting proc, on the plug-in device
      ASSERT_EQ(AudioDeviceStart(device, proc), 0);
      procs.emplace_back(device, proc);
    }
  }
  // A running aggregate of all three and a tap that mutes the process it hears.
  auto description = CATapDescription::stereoMixdownOfProcesses({processObject(802)});
  description.setMuteBehavior(CATapMutedWhenTapped);
  AudioObjectID tap = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(&description, &tap), 0);
  AudioObjectID aggregate = 0;
  ASSERT_EQ(createAggregate(aggregateDescription("com.example.aggregate",
                                                 {member(loopbackUID, false), member("mic", true), member("spk", true)},
                                                 {member(description.UUID(), true)}),
                            &aggregate),
            0);
  AudioDeviceIOProcID aggregateProc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&aggregateProc, aggregate, nullptr, copying), 0);
  ASSERT_EQ(AudioDeviceStart(aggregate, aggregateProc), 0);
  procs.emplace_back(aggregate, aggregateProc);

  const auto before = service->inspection().realTimeReport();
  service->inspection().runIOCycles(cycles);
  const auto after = service->inspection().realTimeReport();
  for (const auto& [device, proc] : procs) ASSERT_EQ(AudioDeviceStop(device, proc), 0);
  ASSERT_EQ(cycle, cycles);
  EXPECT_TRUE(after.guarded);
  EXPECT_EQ(after.allocations - before.allocations, 0U) << "allocations on the IO thread during cycles";
}

TEST(IOEngineAllocation, BridgedMembersAllocateNothingEitherAndTakeNoBlockingLock) {
  MachineDescription hardware;
  SimulatedDevice speakers{"spk", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 44100};
  speakers.clock.ppm = 100;
  speakers.record.seconds = 1;
  SimulatedDevice usb{"usb", "USB", "model.usb", kAudioDeviceTransportTypeBuiltIn, {2}, {2}, 96000};
  usb.clock = {-80, 20};
  usb.signal = {Signal::Kind::sine, 1000, 0.5};
  SimulatedDevice fast{"fast", "Fast", "model.fast", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000};
  fast.clock.ppm = 500;
  hardware.devices = {speakers, usb, fast};
  hardware.defaultOutputDevice = "spk";  // the tap keeps the speakers' clock
  hardware.processes = {{803, "com.example.c", 1, true, false, {Signal::Kind::sine, 440, 0.25}}};
  const TestMachine machine({.machine = hardware, .driver = true, .ioClock = AudioService::IOClock::manual});
  const auto& service = machine.sharedService();

  auto description = CATapDescription::stereoMixdownOfProcesses({processObject(803)});
  AudioObjectID tap = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(&description, &tap), 0);
  AudioObjectID aggregate = 0;
  ASSERT_EQ(createAggregate(aggregateDescription("com.example.bridged",
                                                 {member(virtualUID, false), member("spk", true), member("usb", true),
                                                  member("fast", false)},
                                                 {member(description.UUID(), true)}),
                            &aggregate),
            0);
  const auto copying = [](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                          AudioBufferList* output, const AudioTimeStamp*) {
    for (UInt32 b = 0; b < output->mNumberBuffers && b < input->mNumberBuffers; ++b) {
      std::copy_n(static_cast<const std::byte*>(input->mBuffers[b].mData),
                  std::min(input->mBuffers[b].mDataByteSize, output->mBuffers[b].mDataByteSize),
                  static_cast<std::byte*>(output->mBuffers[b].mData));
    }
  };
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, aggregate, nullptr, copying), 0);
  ASSERT_EQ(AudioDeviceStart(aggregate, proc), 0);
  // Long enough for the fast member to slip (its window passed at 500 ppm) while every bridge runs.
  const auto before = service->inspection().realTimeReport();
  service->inspection().runIOCycles(30 * 48000 / 512);
  const auto after = service->inspection().realTimeReport();
  const auto bridges = service->inspection().bridges(aggregate);
  ASSERT_EQ(AudioDeviceStop(aggregate, proc), 0);
  ASSERT_EQ(bridges.size(), 5U);  // the USB input and the tap in; the speakers, the USB output and the fast one out
  UInt64 slips = 0;
  for (const auto& bridge : bridges) slips += bridge.slips;
  EXPECT_GT(slips, 0U);
  EXPECT_TRUE(after.guarded);
  EXPECT_GT(after.steps - before.steps, 30U * 48000 / 512);  // the members' own cycles too
  EXPECT_EQ(after.allocations - before.allocations, 0U) << "allocations on the IO thread during cycles";
  EXPECT_EQ(after.blockingCalls - before.blockingCalls, 0U) << "blocking calls on the IO thread during cycles";
  EXPECT_EQ(AudioDeviceDestroyIOProcID(aggregate, proc), 0);
}

}  // namespace
}  // namespace platform
