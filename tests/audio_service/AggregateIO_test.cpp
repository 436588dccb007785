// The sound of process taps and aggregate devices, through the client API with the built driver
// bundle, on the manual IO clock: what a tap hears, what a tap's mute behaviour does to the
// tapped process on its own device, an aggregate's IO over its subdevices and taps (shared with
// the devices' own clients), and an aggregate whose composition changes or that goes away while
// it runs.

#include <gtest/gtest.h>
#include <CoreAudio/CATapDescription.hpp>

#include <AudioService/AudioService.hpp>
#include <cmath>
#include <cstring>
#include <numbers>

#include "ClientCalls.hpp"
#include "TestMachine.hpp"

namespace platform {
namespace {

using velmo::test_support::TestMachine;

constexpr pid_t counterPID = 901;  // plays the counting pattern to the speakers
constexpr pid_t sinePID = 902;     // plays a sine to the speakers
constexpr UInt32 period = 512;
constexpr double sineFrequency = 1000;
constexpr double sineAmplitude = 0.25;

float sineSample(UInt64 frame) {
  const double step = 2.0 * std::numbers::pi * sineFrequency / 48000.0;
  return static_cast<float>(sineAmplitude *
                            std::sin(std::fmod(static_cast<double>(frame) * step, 2.0 * std::numbers::pi)));
}

MachineDescription soundMachine() {
  MachineDescription machine;
  SimulatedDevice microphone{"mic", "Microphone", "model.mic", kAudioDeviceTransportTypeBuiltIn, {2}, {}, 48000};
  microphone.signal.kind = Signal::Kind::counting;
  microphone.minimumBufferFrameSize = 16;
  microphone.maximumBufferFrameSize = 2048;
  SimulatedDevice speaker{"spk", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000};
  speaker.record.seconds = 1;
  speaker.minimumBufferFrameSize = 32;
  speaker.maximumBufferFrameSize = 1024;
  // Takes no period the speakers take.
  SimulatedDevice headphones{"hp", "Headphones", "model.hp", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000};
  headphones.minimumBufferFrameSize = headphones.bufferFrameSize = 2048;
  headphones.maximumBufferFrameSize = 4096;
  machine.devices = {microphone, speaker, headphones};
  machine.defaultInputDevice = "mic";
  machine.defaultOutputDevice = "spk";
  SimulatedProcess counter{counterPID, "com.example.counter", 1, true, false};
  counter.signal.kind = Signal::Kind::counting;
  SimulatedProcess sine{sinePID, "com.example.sine", 1, true, false};
  sine.signal = {Signal::Kind::sine, sineFrequency, sineAmplitude};
  machine.processes = {counter, sine};
  return machine;
}

/// Every input buffer an IO proc saw, per cycle, and what it writes: each output buffer gets the
/// input buffer named for it (or stays silent).
struct Probe {
  std::vector<std::vector<std::vector<float>>> inputs;  // cycle, buffer, samples
  std::vector<UInt32> outputCounts;
  std::map<UInt32, UInt32> copies;  // output buffer -> input buffer

  AudioDeviceIOBlock block() {
    return [this](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*, AudioBufferList* output,
                  const AudioTimeStamp*) {
      auto& cycle = inputs.emplace_back();
      for (UInt32 i = 0; i < input->mNumberBuffers; ++i) {
        const auto* samples = static_cast<const float*>(input->mBuffers[i].mData);
        cycle.emplace_back(samples, samples + (input->mBuffers[i].mDataByteSize / sizeof(float)));
      }
      outputCounts.push_back(output->mNumberBuffers);
      for (const auto& [to, from] : copies) {
        if (to < output->mNumberBuffers && from < input->mNumberBuffers) {
          std::memcpy(output->mBuffers[to].mData, input->mBuffers[from].mData, output->mBuffers[to].mDataByteSize);
        }
      }
    };
  }
};

/// A started IO proc that stops and goes away with the scope.
class Running {
 public:
  Running(AudioObjectID device, AudioDeviceIOBlock block) : device_(device) {
    EXPECT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc_, device, nullptr, std::move(block)), 0);
    EXPECT_EQ(AudioDeviceStart(device, proc_), 0);
  }
  ~Running() {
    AudioDeviceStop(device_, proc_);
    AudioDeviceDestroyIOProcID(device_, proc_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  AudioObjectID device_;
  AudioDeviceIOProcID proc_ = nullptr;
};

class AggregateIOTest : public ::testing::Test {
 protected:
  void TearDown() override {
    service_->inspection().drain();
    drainMainQueue();
    service_.reset();
    machine_.stopService();
  }

  /// Creates a tap and gives its ID and UID.
  static std::pair<AudioObjectID, std::string> makeTap(CATapDescription description) {
    AudioObjectID tap = 0;
    EXPECT_EQ(AudioHardwareCreateProcessTap(&description, &tap), 0);
    return {tap, description.UUID()};
  }

  static AudioObjectID makeAggregate(const std::string& uid, const std::vector<std::string>& subdevices,
                                     const std::vector<std::string>& taps) {
    std::vector<cf::Ref<>> devices;
    for (const auto& device : subdevices) devices.push_back(member(device, device != virtualUID));
    std::vector<cf::Ref<>> tapped;
    for (const auto& tap : taps) tapped.push_back(member(tap, true));
    AudioObjectID aggregate = 0;
    EXPECT_EQ(createAggregate(aggregateDescription(uid, devices, tapped), &aggregate), 0);
    return aggregate;
  }

  /// The last `frames` frames the speakers played, interleaved.
  [[nodiscard]] std::vector<float> speakersPlayed(std::size_t frames = period) const {
    const auto all = service_->inspection().recording("spk");
    const std::size_t count = std::min(all.size(), frames * 2);
    return {all.end() - static_cast<std::ptrdiff_t>(count), all.end()};
  }

  TestMachine machine_{{.machine = soundMachine(), .driver = true, .ioClock = AudioService::IOClock::manual}};
  std::shared_ptr<AudioService> service_ = machine_.sharedService();
};

bool silent(const std::vector<float>& samples) {
  return std::all_of(samples.begin(), samples.end(), [](float sample) { return sample == 0.0F; });
}

TEST_F(AggregateIOTest, TapsHearTheProcessesTheyNameAndNoOthers) {
  const AudioObjectID counter = processObject(counterPID);
  const AudioObjectID sine = processObject(sinePID);
  const auto onlyCounter = makeTap(CATapDescription::stereoMixdownOfProcesses({counter}));
  const auto allButCounter = makeTap(CATapDescription::stereoGlobalTapButExcludeProcesses({counter}));
  const auto allButSine = makeTap(CATapDescription::stereoGlobalTapButExcludeProcesses({sine}));
  const AudioObjectID aggregate =
      makeAggregate("com.example.taps", {virtualUID}, {onlyCounter.second, allButCounter.second, allButSine.second});
  ASSERT_EQ(streamLayout(aggregate, kAudioObjectPropertyScopeInput), (std::vector<UInt32>{2, 2, 2, 2}));

  Probe probe;
  {
    const Running running(aggregate, probe.block());
    service_->inspection().runIOCycles(3);
  }
  ASSERT_EQ(probe.inputs.size(), 3U);
  for (UInt64 k = 0; k < 3; ++k) {
    const auto& cycle = probe.inputs[k];
    ASSERT_EQ(cycle.size(), 4U);
    for (UInt32 f = 0; f < period; ++f) {
      const UInt64 frame = (k * period) + f;
      for (UInt32 c = 0; c < 2; ++c) {
        const std::size_t i = (f * 2) + c;
        ASSERT_EQ(cycle[1][i], countingSample(frame, c)) << "tap of the counter, frame " << frame;
        ASSERT_NEAR(cycle[2][i], sineSample(frame), 1e-6) << "tap of all but the counter, frame " << frame;
        ASSERT_EQ(cycle[3][i], countingSample(frame, c)) << "tap of all but the sine, frame " << frame;
      }
    }
  }
}

TEST_F(AggregateIOTest, MuteBehaviourDecidesWhetherTheTappedProcessIsStillHeard) {
  service_->machineControl().setProcessPlaying(sinePID, false);
  struct Case {
    CATapMuteBehavior behaviour;
    bool heardWhileTapExists;
    bool heardWhileTapIsRead;
  };
  const Case cases[] = {
      {CATapUnmuted, true, true},
      {CATapMuted, false, false},
      {CATapMutedWhenTapped, true, false},
  };
  Probe speakers;
  const Running speakersRun(deviceWithUID("spk"), speakers.block());
  for (const auto& test : cases) {
    SCOPED_TRACE(static_cast<int>(test.behaviour));
    service_->inspection().runIOCycles(1);
    EXPECT_FALSE(silent(speakersPlayed())) << "before the tap";

    auto description = CATapDescription::stereoMixdownOfProcesses({processObject(counterPID)});
    description.setMuteBehavior(test.behaviour);
    const auto [tap, uid] = makeTap(description);
    service_->inspection().runIOCycles(1);
    EXPECT_EQ(!silent(speakersPlayed()), test.heardWhileTapExists) << "tap exists";

    const AudioObjectID aggregate = makeAggregate("com.example.mute", {virtualUID}, {uid});
    Probe reader;
    {
      const Running running(aggregate, reader.block());
      service_->inspection().runIOCycles(1);
      EXPECT_EQ(!silent(speakersPlayed()), test.heardWhileTapIsRead) << "tap is read";
      ASSERT_EQ(reader.inputs.size(), 1U);
      EXPECT_FALSE(silent(reader.inputs[0][1])) << "the tap hears the process whatever it does to its device";
    }
    service_->inspection().runIOCycles(1);
    EXPECT_EQ(!silent(speakersPlayed()), test.heardWhileTapExists) << "tap no longer read";
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), 0);
    EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
    service_->inspection().runIOCycles(1);
    EXPECT_FALSE(silent(speakersPlayed())) << "tap gone";
  }
}

/// The device's IO period ('fsiz').
UInt32 frameSize(AudioObjectID device) { return read<UInt32>(device, kAudioDevicePropertyBufferFrameSize); }

OSStatus setFrameSize(AudioObjectID device, UInt32 frames) {
  const auto where = address(kAudioDevicePropertyBufferFrameSize);
  return AudioObjectSetPropertyData(device, &where, 0, nullptr, sizeof frames, &frames);
}

/// The IO periods the device can take ('fsz#').
std::pair<Float64, Float64> frameSizeRange(AudioObjectID device) {
  const auto range = read<AudioValueRange>(device, kAudioDevicePropertyBufferFrameSizeRange);
  return {range.mMinimum, range.mMaximum};
}

// A device's range is its description's (the driver, which answers none, gets the platform's 15 to
// 4096); an aggregate's is what all its present subdevices can take, and a setting outside it is
// refused, as the platform does.
TEST_F(AggregateIOTest, AnAggregatesIOPeriodIsSetWithinTheRangeItsSubdevicesShare) {
  using Range = std::pair<Float64, Float64>;
  EXPECT_EQ(frameSizeRange(deviceWithUID("mic")), Range(16, 2048));
  EXPECT_EQ(frameSizeRange(deviceWithUID("spk")), Range(32, 1024));
  EXPECT_EQ(frameSizeRange(deviceWithUID(virtualUID)), Range(15, 4096));
  EXPECT_EQ(frameSize(deviceWithUID("hp")), 2048U);
  // Before a client sets one, its period is the platform's 512 frames as near as its range allows.
  const struct {
    const char* what;
    std::vector<std::string> subdevices;
    Range range;
    UInt32 period;
  } aggregates[] = {
      {"the virtual device alone", {virtualUID}, {15, 4096}, 512},
      {"with the microphone", {virtualUID, "mic"}, {16, 2048}, 512},
      {"with the microphone and the speakers", {virtualUID, "mic", "spk"}, {32, 1024}, 512},
      {"with the headphones", {virtualUID, "hp"}, {2048, 4096}, 2048},
  };
  for (const auto& c : aggregates) {
    SCOPED_TRACE(c.what);
    const AudioObjectID aggregate = makeAggregate(std::string("com.example.") + c.what, c.subdevices, {});
    EXPECT_EQ(frameSizeRange(aggregate), c.range);
    EXPECT_EQ(frameSize(aggregate), c.period);
    const auto range = address(kAudioDevicePropertyBufferFrameSizeRange);
    EXPECT_TRUE(AudioObjectHasProperty(aggregate, &range));
  }
  // Subdevices with no period in common: the aggregate takes its clock device's range.
  AudioObjectID apart = 0;
  ASSERT_EQ(
      createAggregate(
          dictionary({{kAudioAggregateDeviceUIDKey, text("com.example.apart")},
                      {kAudioAggregateDeviceMainSubDeviceKey, text("spk")},
                      {kAudioAggregateDeviceSubDeviceListKey, array({member("hp", true), member("spk", false)})}}),
          &apart),
      0);
  EXPECT_EQ(frameSizeRange(apart), Range(32, 1024));

  const AudioObjectID aggregate = makeAggregate("com.example.all", {virtualUID, "mic", "spk"}, {});
  for (const UInt32 frames : {14U, 31U, 1025U, 4096U}) {
    EXPECT_EQ(setFrameSize(aggregate, frames), kAudioHardwareIllegalOperationError) << frames;
  }
  EXPECT_EQ(frameSize(aggregate), 512U);
  for (const UInt32 frames : {32U, 1024U, 64U}) EXPECT_EQ(setFrameSize(aggregate, frames), 0) << frames;
  EXPECT_EQ(frameSize(aggregate), 64U);
  // A device alone is held to its own range.
  EXPECT_EQ(setFrameSize(deviceWithUID("spk"), 16), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(setFrameSize(deviceWithUID("mic"), 16), 0);
  Boolean settable = 1;
  const auto range = address(kAudioDevicePropertyBufferFrameSizeRange);
  ASSERT_EQ(AudioObjectIsPropertySettable(aggregate, &range, &settable), 0);
  EXPECT_EQ(settable, 0);
}

// An aggregate nobody set a period for runs at the one it answers: with the headphones, whose
// range excludes 512 frames, the nearest they take.
TEST_F(AggregateIOTest, AnAggregateWithoutASettingRunsAtTheNearestPeriodItsSubdevicesTake) {
  const AudioObjectID aggregate = makeAggregate("com.example.long", {virtualUID, "hp"}, {});
  ASSERT_EQ(frameSize(aggregate), 2048U);
  Probe engine;
  {
    const Running run(aggregate, engine.block());
    service_->inspection().runIOCycles(2);
  }
  ASSERT_EQ(engine.inputs.size(), 2U);
  ASSERT_EQ(engine.inputs[0].size(), 1U);
  EXPECT_EQ(engine.inputs[0][0].size(), 2048U * 2);
}

// The aggregate's IO procs, its subdevices and taps and a client of its virtual device all run at
// the aggregate's period, sample-exact, at the usual 512 frames and at a short 64.
class AggregatePeriodTest : public AggregateIOTest, public ::testing::WithParamInterface<UInt32> {};

INSTANTIATE_TEST_SUITE_P(Periods, AggregatePeriodTest, ::testing::Values(512U, 64U));

TEST_P(AggregatePeriodTest, AggregateRunsItsSubdevicesAndTapsSharedWithTheirOwnClients) {
  const UInt32 period = GetParam();
  service_->machineControl().setProcessPlaying(sinePID, false);
  const auto [tap, tapUID] = makeTap(CATapDescription::stereoMixdownOfProcesses({processObject(counterPID)}));
  const AudioObjectID aggregate = makeAggregate("com.example.all", {virtualUID, "mic", "spk"}, {tapUID});
  ASSERT_EQ(streamLayout(aggregate, kAudioObjectPropertyScopeInput), (std::vector<UInt32>{2, 2, 2}));
  ASSERT_EQ(streamLayout(aggregate, kAudioObjectPropertyScopeOutput), (std::vector<UInt32>{2, 2}));
  // The app on the virtual device shares its cycles, so it asks for the same period.
  ASSERT_EQ(setFrameSize(aggregate, period), 0);
  ASSERT_EQ(setFrameSize(deviceWithUID(virtualUID), period), 0);

  // The aggregate's IO proc sends the microphone into the virtual device and the tap to the
  // speakers; an app of its own reads the virtual device as its microphone.
  Probe engine;
  engine.copies = {{0, 1}, {1, 2}};
  Probe app;
  constexpr UInt64 cycles = 4;
  {
    const Running engineRun(aggregate, engine.block());
    const Running appRun(deviceWithUID(virtualUID), app.block());
    service_->inspection().runIOCycles(cycles);
  }
  ASSERT_EQ(engine.inputs.size(), cycles);
  ASSERT_EQ(app.inputs.size(), cycles);
  for (UInt64 k = 0; k < cycles; ++k) {
    SCOPED_TRACE(k);
    const auto& cycle = engine.inputs[k];
    ASSERT_EQ(cycle.size(), 3U);
    for (const auto& buffer : cycle) ASSERT_EQ(buffer.size(), period * 2);
    EXPECT_EQ(engine.outputCounts[k], 2U);
    for (UInt32 f = 0; f < period; ++f) {
      for (UInt32 c = 0; c < 2; ++c) {
        const std::size_t i = (f * 2) + c;
        // The microphone hears frame n at its sample time n; a cycle hears its input time.
        const float microphone = k == 0 ? 0.0F : countingSample(((k - 1) * period) + f, c);
        ASSERT_EQ(cycle[1][i], microphone) << "the microphone";
        ASSERT_EQ(cycle[2][i], countingSample((k * period) + f, c)) << "the tap";
        // The virtual device loops back what the aggregate wrote one cycle before, and its input
        // is read once per cycle for both of its clients.
        const float looped = k == 0 ? 0.0F : engine.inputs[k - 1][1][i];
        ASSERT_EQ(cycle[0][i], looped) << "the aggregate's virtual device input";
        ASSERT_EQ(app.inputs[k][0][i], looped) << "the app's virtual device input";
      }
    }
  }
  // The speakers played the tapped process twice: its own output and the tap the IO proc sent.
  const auto played = speakersPlayed(cycles * period);
  ASSERT_EQ(played.size(), cycles * period * 2);
  for (UInt64 frame = 0; frame < cycles * period; ++frame) {
    for (UInt32 c = 0; c < 2; ++c) ASSERT_EQ(played[(frame * 2) + c], 2 * countingSample(frame, c)) << frame;
  }
}

/// The frame a counting-pattern sample of `channel` stands for (modulo the pattern's length).
std::int64_t countedFrame(float sample, UInt32 channel) {
  return (std::lround(static_cast<double>(sample) * (1U << 22U)) - channel) / 64;
}

/// An IO proc that sends the microphone's channel `channel` to the same channel of the speakers
/// (the other stays silent), and checks every cycle against its time stamps: its buffers are of
/// its period and its input is the microphone's counting pattern at its input time.
struct Relay {
  UInt32 channel = 0;
  UInt32 period = 0;
  UInt64 cycles = 0;
  UInt64 wrong = 0;  // cycles whose buffers or input were not as the time stamps say

  AudioDeviceIOBlock block() {
    return [this](const AudioTimeStamp* now, const AudioBufferList* input, const AudioTimeStamp* inputTime,
                  AudioBufferList* output, const AudioTimeStamp* outputTime) {
      ++cycles;
      const auto* heard = static_cast<const float*>(input->mBuffers[0].mData);
      auto* played = static_cast<float*>(output->mBuffers[0].mData);
      const std::size_t bytes = std::size_t{period} * 2 * sizeof(float);
      bool right = input->mBuffers[0].mDataByteSize == bytes && output->mBuffers[0].mDataByteSize == bytes &&
                   inputTime->mSampleTime == now->mSampleTime - period && outputTime->mSampleTime == now->mSampleTime;
      for (UInt32 f = 0; right && f < period; ++f) {
        const double frame = inputTime->mSampleTime + f;
        for (UInt32 c = 0; c < 2; ++c) {
          right = right && heard[(f * 2) + c] == (frame < 0 ? 0.0F : countingSample(static_cast<UInt64>(frame), c));
        }
        played[(f * 2) + channel] = heard[(f * 2) + channel];
      }
      if (!right) ++wrong;
    };
  }
};

// Two aggregates of the microphone and the speakers, one at 64 frames and one at 512: both run,
// whichever starts first. The devices cycle at the shorter period and the longer aggregate every
// eighth of their cycles, hearing and playing exactly what devices at its period would: each
// hears the microphone at its input time, and the speakers play the microphone 64 frames late on
// one channel and 512 late on the other.
class SharedDevicePeriodsTest : public AggregateIOTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Orders, SharedDevicePeriodsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LongerFirst" : "ShorterFirst"; });

TEST_P(SharedDevicePeriodsTest, AggregatesAtTwoPeriodsShareTheirDevicesSampleExact) {
  service_->machineControl().setProcessPlaying(counterPID, false);
  service_->machineControl().setProcessPlaying(sinePID, false);
  const auto aggregate = [](const std::string& uid, UInt32 frames) {
    AudioObjectID made = 0;
    EXPECT_EQ(
        createAggregate(
            dictionary({{kAudioAggregateDeviceUIDKey, text(uid)},
                        {kAudioAggregateDeviceMainSubDeviceKey, text("mic")},
                        {kAudioAggregateDeviceSubDeviceListKey, array({member("mic", false), member("spk", false)})}}),
            &made),
        0);
    EXPECT_EQ(setFrameSize(made, frames), 0);
    return made;
  };
  const AudioObjectID shorter = aggregate("com.example.shorter", 64);
  const AudioObjectID longer = aggregate("com.example.longer", 512);
  Relay fast{0, 64};
  Relay slow{1, 512};
  const bool longerFirst = GetParam();
  {
    const Running first(longerFirst ? longer : shorter, (longerFirst ? slow : fast).block());
    service_->inspection().runIOCycles(4);
    const Running second(longerFirst ? shorter : longer, (longerFirst ? fast : slow).block());
    service_->inspection().runIOCycles(8);
  }
  EXPECT_GE(slow.cycles, 8U);
  EXPECT_GE(fast.cycles, 64U);
  EXPECT_EQ(slow.wrong, 0U);
  EXPECT_EQ(fast.wrong, 0U);
  EXPECT_EQ(service_->inspection().overloadCount(shorter), 0U);
  EXPECT_EQ(service_->inspection().overloadCount(longer), 0U);

  // The last four periods of the longer one: every frame of both channels in order, the longer
  // route 448 frames behind the shorter.
  const auto played = speakersPlayed(std::size_t{4} * 512);
  ASSERT_EQ(played.size(), 4U * 512 * 2);
  for (std::size_t r = 0; r < played.size() / 2; ++r) {
    const auto heard = countedFrame(played[r * 2], 0);
    ASSERT_EQ((heard - countedFrame(played[(r * 2) + 1], 1) + 65536) % 65536, 512 - 64) << "frame " << r;
    if (r > 0) {
      ASSERT_EQ((heard - countedFrame(played[(r - 1) * 2], 0) + 65536) % 65536, 1) << "frame " << r;
    }
  }
}

TEST_F(AggregateIOTest, UnpluggedSubdeviceChangesTheRunningAggregatesBuffers) {
  const AudioObjectID aggregate = makeAggregate("com.example.unplug", {virtualUID, "mic", "spk"}, {});
  Probe probe;
  const Running running(aggregate, probe.block());
  service_->inspection().runIOCycles(1);
  ASSERT_EQ(service_->machineControl().unplugDevice("mic"), true);
  service_->inspection().runIOCycles(1);
  service_->machineControl().plugDevice(soundMachine().devices[0]);
  service_->inspection().runIOCycles(1);
  ASSERT_EQ(probe.inputs.size(), 3U);
  EXPECT_EQ(probe.inputs[0].size(), 2U);
  EXPECT_EQ(probe.inputs[1].size(), 1U);
  EXPECT_EQ(probe.inputs[2].size(), 2U);
  EXPECT_EQ(service_->inspection().runningIOThreadCount(), 1U);
}

TEST_F(AggregateIOTest, DestroyingOrRestartingStopsTheAggregatesIO) {
  const auto [tap, tapUID] = makeTap(CATapDescription::stereoMixdownOfProcesses({processObject(counterPID)}));
  const AudioObjectID aggregate = makeAggregate("com.example.gone", {virtualUID}, {tapUID});
  Probe probe;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, aggregate, nullptr, probe.block()), 0);
  EXPECT_EQ(read<UInt32>(aggregate, kAudioDevicePropertyDeviceIsRunning), 0U);
  ASSERT_EQ(AudioDeviceStart(aggregate, proc), 0);
  EXPECT_EQ(read<UInt32>(aggregate, kAudioDevicePropertyDeviceIsRunning), 1U);
  service_->inspection().runIOCycles(1);
  ASSERT_TRUE(service_->destroyAggregateDevice(aggregate) == kAudioHardwareNoError);
  EXPECT_EQ(service_->inspection().ioProcCount(), 0U);
  EXPECT_EQ(service_->inspection().runningIOThreadCount(), 0U);
  service_->inspection().runIOCycles(1);  // nothing runs, and nothing waits
  EXPECT_EQ(probe.inputs.size(), 1U);
  // The owner's clean-up of what is gone answers statuses.
  EXPECT_NE(AudioDeviceStop(aggregate, proc), 0);
  EXPECT_NE(AudioDeviceDestroyIOProcID(aggregate, proc), 0);
  EXPECT_NE(AudioHardwareDestroyAggregateDevice(aggregate), 0);

  // A restart while an aggregate runs: nothing is left.
  const AudioObjectID again = makeAggregate("com.example.again", {virtualUID, "spk"}, {tapUID});
  Probe speakersProbe;
  const Running speakers(deviceWithUID("spk"), speakersProbe.block());
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, again, nullptr, probe.block()), 0);
  ASSERT_EQ(AudioDeviceStart(again, proc), 0);
  service_->inspection().runIOCycles(1);
  service_->machineControl().restart();
  EXPECT_EQ(service_->inspection().ioProcCount(), 0U);
  EXPECT_EQ(service_->inspection().runningIOThreadCount(), 0U);
  EXPECT_EQ(service_->inspection().liveAggregateCount(), 0U);
  EXPECT_EQ(service_->inspection().liveTapCount(), 0U);
}

}  // namespace
}  // namespace platform
