// Sound end to end through a device engine, on the emulated machine with the built driver bundle
// and the manual IO clock: an application's counting pattern is tapped (its own output muted
// while tapped), a microphone is a source, both are routed into the virtual loopback device with
// their gains, the driver loops the mix back, and the monitor route plays it on the speakers with
// the monitor's gain. Every sample the speakers played is checked, as is what an ordinary app
// recording from the virtual device hears. Then the engine's health when its devices change.

#include <gtest/gtest.h>

#include <ZentariAudioEngine/DriverContract.h>
#include <AudioService/AudioService.hpp>
#include <Dispatch/Dispatch.hpp>

#include <memory>
#include <string>
#include <vector>

#include "TestMachine.hpp"
#include "engine/DeviceEngine.hpp"
#include "engine/HALSnapshot.hpp"
#include "hal/HAL.hpp"

namespace velmo {
namespace {

using platform::AudioService;
using platform::countingSample;
using test_support::TestMachine;

constexpr pid_t playerPID = 5000401;   // plays the counting pattern to the speakers
constexpr pid_t callPID = 5000402;     // plays a sine to the headphones
constexpr UInt32 defaultPeriod = 512;  // the platform's, when a device asks for none
constexpr float playerGain = 0.5F;
constexpr float monitorGain = 0.25F;

UUID id(int n) {
  UUID::Bytes bytes{};
  bytes[15] = static_cast<std::uint8_t>(n);
  return UUID(bytes);
}

const UUID playerSource = id(11);
const UUID micSource = id(12);
const UUID callSource = id(13);
const UUID speakers = id(21);

/// The player into channel 0 (its left channel, at half gain, its own output muted while
/// tapped), the microphone into channel 1, a muted call into both; the virtual device played on
/// the speakers at a quarter.
VirtualDevice deskMix() {
  const Source player{
      playerSource, SourceKind::application("com.example.player", "Player"), true, false, playerGain, true, {{0, 0}}};
  const Source microphone{micSource, SourceKind::inputDevice("mic", "Microphone"), true, false, 1.0F, false, {{0, 1}}};
  const Source call{callSource,      SourceKind::application("com.example.call", "Call"), true, true, 1.0F, false,
                    {{0, 0}, {1, 1}}};
  const Monitor monitor{speakers, "spk", "Speakers", true, false, monitorGain, {{0, 0}, {1, 1}}};
  return {id(1), "Desk Mix", std::string(zentari::defaultDeviceUID), 2, true, {player, microphone, call}, {monitor}};
}

platform::MachineDescription machine() {
  platform::MachineDescription machine;
  platform::SimulatedDevice microphone{"mic", "Microphone", "model.mic", kAudioDeviceTransportTypeBuiltIn,
                                       {1},   {},           48000};
  microphone.signal.kind = platform::Signal::Kind::counting;
  platform::SimulatedDevice speakers{"spk", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000};
  speakers.record.seconds = 1;
  const platform::SimulatedDevice headphones{"hp", "Headphones", "model.hp", kAudioDeviceTransportTypeBuiltIn,
                                             {},   {2},          48000};
  machine.devices = {microphone, speakers, headphones};
  machine.defaultInputDevice = "mic";
  machine.defaultOutputDevice = "spk";
  platform::SimulatedProcess player{playerPID, "com.example.player", 1, true, false};
  player.signal.kind = platform::Signal::Kind::counting;
  platform::SimulatedProcess call{callPID, "com.example.call", 1, true, false};
  call.signal = {platform::Signal::Kind::sine, 1000, 0.5};
  call.outputDevice = "hp";  // so that the speakers play only what the engine sends them
  machine.processes = {player, call};
  machine.applications = {{playerPID, "com.example.player"}, {callPID, "com.example.call"}};
  return machine;
}

class DeviceEngineSoundTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every IO cycle the test ran, the engine's mixer and the driver's IO included, allocated
    // nothing and took no blocking lock on the IO thread (counted where the guard is linked).
    const auto guard = service_->inspection().realTimeReport();
#ifdef VELMO_REAL_TIME_GUARD
    EXPECT_TRUE(guard.guarded);
#endif
    EXPECT_GT(guard.steps, 0U);
    EXPECT_EQ(guard.allocations, 0U) << "allocations on the IO thread inside cycles";
    EXPECT_EQ(guard.blockingCalls, 0U) << "blocking calls on the IO thread inside cycles";
    service_->inspection().drain();
    platform::drainMainQueue();
    service_.reset();
    machine_.stopService();
  }

  std::shared_ptr<DeviceEngine> start(const VirtualDevice& device, DeviceRuntime& runtime) {
    const auto snapshot = HALSnapshot::capture(MicrophoneAccess::authorized);
    auto [resolution, resolved] = EngineResolution::resolve(device, snapshot);
    runtime = resolved;
    if (!resolution) {
      ADD_FAILURE() << "the device did not resolve";
      return nullptr;
    }
    DeviceEngine::StartOptions options;
    options.sleep = [](std::chrono::duration<double>) {};
    return DeviceEngine::start(device, *resolution, runtime, options);
  }

  /// The last `frames` frames the speakers played, interleaved.
  [[nodiscard]] std::vector<float> speakersPlayed(std::size_t frames) const {
    const auto all = service_->inspection().recording("spk");
    const std::size_t count = std::min(all.size(), frames * 2);
    return {all.end() - static_cast<std::ptrdiff_t>(count), all.end()};
  }

  TestMachine machine_{{.machine = machine(), .driver = true, .ioClock = AudioService::IOClock::manual}};
  std::shared_ptr<AudioService> service_ = machine_.sharedService();
};

/// What an app recording from the virtual device hears, cycle by cycle, into storage made
/// beforehand: its IO proc neither allocates nor locks, as the real-time guard requires. Read once
/// the cycles have run (`runIOCycles` returned).
struct Recorder {
  explicit Recorder(std::size_t capacity) : cycles(capacity) {}
  std::vector<std::vector<float>> cycles;
  std::size_t heard = 0;

  AudioDeviceIOBlock block() {
    for (auto& cycle : cycles) cycle.reserve(2 * static_cast<std::size_t>(platform::maximumBufferFrameSize));
    return [this](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*, AudioBufferList*,
                  const AudioTimeStamp*) {
      if (heard == cycles.size()) return;
      const auto* samples = static_cast<const float*>(input->mBuffers[0].mData);
      cycles[heard++].assign(samples, samples + (input->mBuffers[0].mDataByteSize / sizeof(float)));
    };
  }
};

/// The device at the platform's default period (none asked: 512 frames), and at 64 frames.
class DeviceEngineSoundPeriodTest : public DeviceEngineSoundTest,
                                    public ::testing::WithParamInterface<std::optional<std::int64_t>> {};

INSTANTIATE_TEST_SUITE_P(Periods, DeviceEngineSoundPeriodTest,
                         ::testing::Values(std::nullopt, std::optional<std::int64_t>(64)),
                         [](const auto& info) { return info.param ? std::to_string(*info.param) : "Default"; });

TEST_P(DeviceEngineSoundPeriodTest, TappedAppAndMicrophoneReachTheVirtualDeviceAndTheMonitorSampleExact) {
  auto device = deskMix();
  device.bufferFrameSize = GetParam();
  const auto period = static_cast<UInt32>(GetParam().value_or(defaultPeriod));
  DeviceRuntime runtime;
  const auto engine = start(device, runtime);
  ASSERT_TRUE(engine);
  ASSERT_EQ(runtime.status, DeviceStatus::running());
  EXPECT_TRUE(runtime.warnings.empty());
  ASSERT_EQ(engine->period(), period);
  ASSERT_EQ(engine->taps().size(), 2U);  // the muted call is tapped too: its gain is what silences it

  // An ordinary app records from the virtual device while the engine runs, at the engine's period:
  // it shares the virtual device's cycles.
  const AudioObjectID loopback = engine->resolution().virtualDevice.id;
  HAL::writeValue(loopback, kAudioDevicePropertyBufferFrameSize, period);
  constexpr UInt64 cycles = 6;
  Recorder app(cycles);
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, loopback, nullptr, app.block()), 0);
  ASSERT_EQ(AudioDeviceStart(loopback, proc), 0);

  service_->inspection().runIOCycles(cycles);
  ASSERT_EQ(AudioDeviceStop(loopback, proc), 0);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(loopback, proc), 0);

  // What the engine wrote into the virtual device in cycle k, frame f: the player's left channel
  // (the tap hears it from the engine's first cycle) at its gain, and the microphone (which hears
  // its frame n at its sample time n, at the cycle's input time).
  const auto written = [period](UInt64 k, UInt32 f, UInt32 channel) -> float {
    if (channel == 0) return playerGain * countingSample((k * period) + f, 0);
    return k == 0 ? 0.0F : countingSample(((k - 1) * period) + f, 0);
  };
  // The driver returns cycle k's mix on the virtual device's input in cycle k + 1; the monitor
  // plays that on the speakers at its gain. The player's own output on the speakers is muted
  // while its tap is read, and the muted call adds nothing anywhere.
  const auto played = speakersPlayed(cycles * period);
  ASSERT_EQ(played.size(), cycles * period * 2);
  ASSERT_EQ(app.heard, cycles);
  for (UInt64 k = 0; k < cycles; ++k) {
    for (UInt32 f = 0; f < period; ++f) {
      for (UInt32 c = 0; c < 2; ++c) {
        const float looped = k == 0 ? 0.0F : written(k - 1, f, c);
        ASSERT_EQ(app.cycles[k][(f * 2) + c], looped) << "app, cycle " << k << " frame " << f << " channel " << c;
        ASSERT_EQ(played[(((k * period) + f) * 2) + c], monitorGain * looped)
            << "speakers, cycle " << k << " frame " << f << " channel " << c;
      }
    }
  }
  // Meters watch the virtual device's input channels.
  const auto meters = engine->mixer()->takeMeters();
  ASSERT_EQ(meters.size(), 2U);
  EXPECT_EQ(meters[0], written(cycles - 2, period - 1, 0));
  EXPECT_EQ(meters[1], written(cycles - 2, period - 1, 1));

  for (const auto& heard : app.cycles) ASSERT_EQ(heard.size(), 2 * period);
  // Stopping the engine leaves nothing behind and gives the player back its own output on the
  // speakers (at their own period, 512 frames).
  engine->stop();
  EXPECT_EQ(service_->inspection().liveTapCount(), 0U);
  EXPECT_EQ(service_->inspection().liveAggregateCount(), 0U);
  EXPECT_EQ(service_->inspection().ioProcCount(), 0U);
  const AudioObjectID speakersID = engine->resolution().subdevices.back().id;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, speakersID, nullptr,
                                               [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                                  AudioBufferList*, const AudioTimeStamp*) {}),
            0);
  ASSERT_EQ(AudioDeviceStart(speakersID, proc), 0);
  service_->inspection().runIOCycles(1);
  ASSERT_EQ(AudioDeviceStop(speakersID, proc), 0);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(speakersID, proc), 0);
  const auto own = speakersPlayed(defaultPeriod);
  for (UInt32 f = 0; f < defaultPeriod; ++f) {
    for (UInt32 c = 0; c < 2; ++c) ASSERT_EQ(own[(f * 2) + c], countingSample(f, c)) << "frame " << f;
  }
}

TEST_F(DeviceEngineSoundTest, RenderRaisesTheMismatchWhenASubdeviceIsUnpluggedAndProblemNamesIt) {
  DeviceRuntime runtime;
  const auto engine = start(deskMix(), runtime);
  ASSERT_TRUE(engine);
  service_->inspection().runIOCycles(2);
  EXPECT_EQ(engine->problem(), std::nullopt);

  // The microphone goes: the aggregate's IO proc gets one input buffer fewer from the next
  // cycle on, the mixer's render raises its flag, and the layout no longer matches either.
  ASSERT_TRUE(service_->machineControl().unplugDevice("mic"));
  service_->inspection().runIOCycles(1);
  EXPECT_TRUE(engine->mixer()->hasMismatch());
  EXPECT_EQ(engine->problem(), "the engine's audio streams changed");

  ASSERT_TRUE(service_->destroyAggregateDevice(engine->aggregateID()) == kAudioHardwareNoError);
  EXPECT_EQ(engine->problem(), "the engine's audio device disappeared");
  engine->stop();
  EXPECT_EQ(service_->inspection().liveTapCount(), 0U);
  EXPECT_EQ(service_->inspection().liveAggregateCount(), 0U);
  EXPECT_EQ(service_->inspection().ioProcCount(), 0U);
}

// A faulty IO cycle on demand: the aggregate's IO proc is handed buffer lists of another shape
// than its layout says for three cycles, while the layout itself stays right. The mixer renders
// silence and raises its flag, which the engine's health check (what the routing engine asks)
// turns into its problem; the first cycle of the right shape clears it.
TEST_F(DeviceEngineSoundTest, AMisshapenCycleRaisesTheMismatchUntilTheShapeIsRightAgain) {
  DeviceRuntime runtime;
  const auto engine = start(deskMix(), runtime);
  ASSERT_TRUE(engine);
  service_->inspection().runIOCycles(2);
  EXPECT_EQ(engine->problem(), std::nullopt);

  service_->faults().misshapeIOCycles(engine->aggregateID(), 3);
  for (int cycle = 0; cycle < 3; ++cycle) {
    service_->inspection().runIOCycles(1);
    EXPECT_TRUE(engine->mixer()->hasMismatch()) << cycle;
    EXPECT_EQ(engine->problem(), "the engine's audio streams changed") << cycle;
  }
  service_->inspection().runIOCycles(1);
  EXPECT_FALSE(engine->mixer()->hasMismatch());
  EXPECT_EQ(engine->problem(), std::nullopt);
  // The mixer rendered silence in those cycles, into the speakers and into the virtual device,
  // whose silence the speakers play in the next cycle.
  const auto played = speakersPlayed(std::size_t{4} * defaultPeriod);
  ASSERT_EQ(played.size(), 4U * defaultPeriod * 2);
  for (std::size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], 0.0F) << i;
  engine->stop();
}

}  // namespace
}  // namespace velmo
