// Proves that an IO cycle allocates nothing on the IO thread: this program links the real-time
// guard's hooks, so the audio service counts every allocation made on its IO thread inside a step,
// whatever other threads do meanwhile. The cycles run on a machine with a plug-in device, a
// simulated microphone and a recording speaker, with processes playing to them, IO procs on the
// three (one counting the cycles), and an aggregate of the three with a tap.

#include <CoreAudio/AudioHardware.h>
#include <gtest/gtest.h>
#include <CoreAudio/CATapDescription.hpp>
#include <CoreFoundation/CFRef.hpp>

#include <AudioService/AudioService.hpp>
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

}  // namespace
}  // namespace platform
