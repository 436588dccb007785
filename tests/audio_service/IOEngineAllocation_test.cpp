// Proves that an IO cycle allocates nothing on the IO thread: this program replaces the global
// allocation functions with ones that count the calls made on the calling thread, and an IO
// proc reads the IO thread's count in every cycle of a machine with a plug-in device, a
// simulated microphone and a recording speaker, with processes playing to them, and an aggregate
// of the three with a tap.

#include <CoreAudio/AudioHardware.h>
#include <gtest/gtest.h>
#include <CoreAudio/CATapDescription.hpp>
#include <CoreFoundation/CFRef.hpp>
#include <Foundation/FileSystem.hpp>

#include <AudioService/AudioService.hpp>
#include <array>
#include <cstdlib>
#include <filesystem>

#include "ClientCalls.hpp"
#include "ThreadAllocationCounter.hpp"

namespace platform {
namespace {

TEST(IOEngineAllocation, CyclesAllocateNothingOnTheIOThread) {
  namespace fs = std::filesystem;
  const TemporaryFolder folder("velmo-io-allocation");
  fs::create_directories(folder.path() / "HAL");
  fs::copy(ZENTARI_DRIVER_BUNDLE, folder.path() / "HAL" / "ZentariAudioEngine.driver", fs::copy_options::recursive);
  constexpr const char* loopbackUID = virtualUID;

  MachineDescription machine;
  SimulatedDevice microphone{"mic", "Microphone", "model.mic", kAudioDeviceTransportTypeBuiltIn, {2}, {}, 48000};
  microphone.signal = {Signal::Kind::sine, 440, 0.5};
  SimulatedDevice speaker{"spk", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000};
  speaker.record.seconds = 1;
  machine.devices = {microphone, speaker};
  machine.defaultOutputDevice = "spk";
  SimulatedProcess toLoopback{801, "com.example.a", 1, true, false, {Signal::Kind::counting}, loopbackUID};
  SimulatedProcess toSpeaker{802, "com.example.b", 1, true, false, {Signal::Kind::sine, 330, 0.25}};
  machine.processes = {toLoopback, toSpeaker};

  AudioService::Options options{folder.path() / "HAL", folder.path() / "storage", machine, true};
  options.ioClock = AudioService::IOClock::manual;
  const auto service = std::make_shared<AudioService>(options);
  AudioService::install(service);

  constexpr std::size_t cycles = 16;
  std::array<std::size_t, cycles> allocations{};
  std::size_t cycle = 0;
  const auto counting = [&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                            const AudioTimeStamp*) {
    if (cycle < cycles) allocations[cycle++] = allocation_counter::onThisThread();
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

  service->inspection().runIOCycles(cycles);
  for (const auto& [device, proc] : procs) ASSERT_EQ(AudioDeviceStop(device, proc), 0);
  ASSERT_EQ(cycle, cycles);
  EXPECT_EQ(allocations[cycles - 1], allocations[0]) << "allocations on the IO thread during cycles";
  AudioService::install(nullptr);
}

}  // namespace
}  // namespace platform
