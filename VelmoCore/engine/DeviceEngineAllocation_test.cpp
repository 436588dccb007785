// Proves that a running engine's IO block allocates nothing on the IO thread: this program links
// the real-time guard's hooks, so the audio service counts every allocation made on its IO thread
// inside a step (a cycle with every IO proc it calls, the engine's block among them), whatever
// other threads do meanwhile. The audio service's own cycles allocate nothing (its own allocation
// test), so any count is the engine's.

#include <gtest/gtest.h>

#include <AudioService/AudioService.hpp>
#include <memory>

#include "TestMachine.hpp"
#include "engine/DeviceEngine.hpp"
#include "engine/HALSnapshot.hpp"

namespace velmo {
namespace {

using test_support::TestMachine;

TEST(DeviceEngineAllocation, TheIOBlockAllocatesNothingOnTheIOThread) {
  platform::MachineDescription description;
  platform::SimulatedDevice microphone{"mic", "Microphone", "model.mic", kAudioDeviceTransportTypeBuiltIn,
                                       {1},   {},           48000};
  microphone.signal = {platform::Signal::Kind::sine, 440, 0.5};
  description.devices = {microphone,
                         {"spk", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000}};
  description.defaultOutputDevice = "spk";
  platform::SimulatedProcess player{5000401, "com.example.player", 1, true, false};
  player.signal = {platform::Signal::Kind::sine, 330, 0.25};
  description.processes = {player};
  const TestMachine machine({.machine = description, .driver = true, .ioClock = TestMachine::IOClock::manual});
  const auto& service = machine.sharedService();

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

  constexpr UInt64 cycles = 16;
  AudioBufferList none{};
  engine->mixer()->render(&none, &none);  // no cycle runs meanwhile on the manual clock
  ASSERT_TRUE(engine->mixer()->hasMismatch());
  const auto before = service->inspection().realTimeReport();
  service->inspection().runIOCycles(cycles);
  const auto after = service->inspection().realTimeReport();
  EXPECT_TRUE(after.guarded);
  EXPECT_EQ(after.steps - before.steps, cycles);
  EXPECT_EQ(after.allocations - before.allocations, 0U) << "allocations on the IO thread during cycles";
  EXPECT_FALSE(engine->mixer()->hasMismatch());  // the block rendered: it cleared the flag raised by hand

  engine.reset();
}

}  // namespace
}  // namespace velmo
