// Proves that a running engine's IO block allocates nothing on the IO thread: this program
// replaces the global allocation functions with ones that count the calls made on the calling
// thread, and a second IO proc on the engine's aggregate device reads the IO thread's count in
// every cycle, so consecutive readings enclose one whole cycle of the engine's block. The audio
// service's own cycles allocate nothing (its own allocation test), so any change is the engine's.

#include <gtest/gtest.h>

#include <AudioService/AudioService.hpp>
#include <Foundation/FileSystem.hpp>

#include <array>
#include <filesystem>
#include <memory>

#include "ThreadAllocationCounter.hpp"
#include "engine/DeviceEngine.hpp"
#include "engine/HALSnapshot.hpp"

namespace velmo {
namespace {

TEST(DeviceEngineAllocation, TheIOBlockAllocatesNothingOnTheIOThread) {
  namespace fs = std::filesystem;
  const platform::TemporaryFolder folder("velmo-engine-allocation");
  fs::create_directories(folder.path() / "HAL");
  fs::copy(ZENTARI_DRIVER_BUNDLE, folder.path() / "HAL" / "ZentariAudioEngine.driver", fs::copy_options::recursive);

  platform::MachineDescription machine;
  platform::SimulatedDevice microphone{"mic", "Microphone", "model.mic", kAudioDeviceTransportTypeBuiltIn,
                                       {1},   {},           48000};
  microphone.signal = {platform::Signal::Kind::sine, 440, 0.5};
  machine.devices = {microphone, {"spk", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000}};
  machine.defaultOutputDevice = "spk";
  platform::SimulatedProcess player{5000401, "com.example.player", 1, true, false};
  player.signal = {platform::Signal::Kind::sine, 330, 0.25};
  machine.processes = {player};
  platform::AudioService::Options options{folder.path() / "HAL", folder.path() / "storage", machine, true};
  options.ioClock = platform::AudioService::IOClock::manual;
  const auto service = std::make_shared<platform::AudioService>(options);
  platform::AudioService::install(service);

  const auto id = [](std::uint8_t n) {
    UUID::Bytes bytes{};
    bytes[15] = n;
    return UUID(bytes);
  };
  const VirtualDevice device{
      id(1),
      "Mix",
      std::string(defaultDeviceUID),
      2,
      true,
      {{id(2), SourceKind::application("com.example.player", "Player"), true, false, 1.0F, false, {{0, 0}, {1, 1}}},
       {id(3), SourceKind::inputDevice("mic", "Microphone"), true, false, 0.5F, false, {{0, 0}, {0, 1}}}},
      {{id(4), "spk", "Speakers", true, false, 1.0F, {{0, 0}, {1, 1}}}}};
  auto [resolution, runtime] = EngineResolution::resolve(device, HALSnapshot::capture(MicrophoneAccess::authorized));
  ASSERT_TRUE(resolution);
  auto engine = DeviceEngine::start(device, *resolution, runtime, {[](auto) {}});
  ASSERT_TRUE(engine);
  ASSERT_EQ(runtime.status, DeviceStatus::running());

  constexpr std::size_t cycles = 16;
  std::array<std::size_t, cycles> allocations{};
  std::size_t cycle = 0;
  AudioDeviceIOProcID probe = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&probe, engine->aggregateID(), nullptr,
                                               [&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                                   AudioBufferList*, const AudioTimeStamp*) {
                                                 if (cycle < cycles)
                                                   allocations[cycle++] = allocation_counter::onThisThread();
                                               }),
            0);
  ASSERT_EQ(AudioDeviceStart(engine->aggregateID(), probe), 0);
  AudioBufferList none{};
  engine->mixer()->render(&none, &none);  // no cycle runs meanwhile on the manual clock
  ASSERT_TRUE(engine->mixer()->hasMismatch());
  service->inspection().runIOCycles(cycles);
  ASSERT_EQ(AudioDeviceStop(engine->aggregateID(), probe), 0);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(engine->aggregateID(), probe), 0);
  ASSERT_EQ(cycle, cycles);
  EXPECT_EQ(allocations[cycles - 1], allocations[0]) << "allocations on the IO thread during cycles";
  EXPECT_FALSE(engine->mixer()->hasMismatch());  // the block rendered: it cleared the flag raised by hand

  engine.reset();
  platform::AudioService::install(nullptr);
}

}  // namespace
}  // namespace velmo
