// Time in the emulated machine, through the client API with the built driver bundle, on the
// manual IO clock: every device cycles on its own clock (its rate, its error in ppm, its
// jitter), the time stamps carry the safety offsets, the latency and safety-offset properties
// say what the IO engine does, and a route's delay measured in a recording is what the
// properties and the IO periods predict (platform/AudioService/README.md, "Time").

#include <mach/mach_time.h>

#include <gtest/gtest.h>
#include <CoreAudio/CATapDescription.hpp>

#include <AudioService/AudioService.hpp>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "ClientCalls.hpp"
#include "Spectrum_test.hpp"
#include "TestMachine.hpp"

namespace platform {
namespace {

using velmo::test_support::TestMachine;

constexpr pid_t appPID = 5000601;

double ticksPerSecond() {
  mach_timebase_info_data_t timebase{};
  mach_timebase_info(&timebase);
  return 1e9 * timebase.denom / timebase.numer;
}

SimulatedDevice outputDevice(const std::string& uid, Float64 rate, SimulatedClock clock = {}) {
  SimulatedDevice device{uid, uid, "model." + uid, kAudioDeviceTransportTypeBuiltIn, {}, {2}, rate};
  device.clock = clock;
  return device;
}

UInt32 readScoped(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  const auto where = address(selector, scope);
  UInt32 value = 0;
  UInt32 size = sizeof value;
  EXPECT_EQ(AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value), 0);
  return value;
}

/// The source frame a counting sample carries (frames below 65536).
SInt64 countedFrame(float sample) { return std::llround(static_cast<double>(sample) * (1U << 22U)) / 64; }

/// An IO proc that keeps each cycle's time stamps.
struct Stamps {
  struct Cycle {
    AudioTimeStamp now, input, output;
  };
  std::vector<Cycle> cycles;
  std::vector<std::pair<UInt64, int>>* order = nullptr;  // every proc's host times, in call order
  int name = 0;

  AudioDeviceIOBlock block() {
    return [this](const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp* input, AudioBufferList*,
                  const AudioTimeStamp* output) {
      cycles.push_back({*now, *input, *output});
      if (order != nullptr) order->emplace_back(now->mHostTime, name);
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

// Ten minutes of simulated audio on four clocks: each device delivers frames at its nominal rate
// times (1 + ppm 10^-6) per host second, jitter moves its time stamps but not its average rate,
// and the IO thread runs the cycles of all clocks in host-time order.
TEST(Clocks, EachDeviceCyclesOnItsOwnClock) {
  MachineDescription machine;
  machine.devices = {outputDevice("exact", 48000), outputDevice("fast", 48000, {100, 0}),
                     outputDevice("slow", 44100, {-80, 0}), outputDevice("jittery", 48000, {0, 50})};
  const TestMachine testMachine({.machine = machine, .driver = true, .ioClock = AudioService::IOClock::manual});
  auto& service = testMachine.service();

  std::vector<std::pair<UInt64, int>> order;
  std::map<std::string, Stamps> stamps;
  std::vector<std::unique_ptr<Running>> running;
  int name = 0;
  for (const auto* uid : {"exact", "fast", "slow", "jittery", virtualUID}) {
    auto& kept = stamps[uid];
    kept.order = &order;
    kept.name = name++;
    running.push_back(std::make_unique<Running>(deviceWithUID(uid), kept.block()));
  }
  constexpr UInt64 cycles = 10 * 60 * 48000 / 512;
  service.inspection().runIOCycles(cycles);
  running.clear();

  // Frames per host second, from the first and the last cycle's time stamps.
  const auto rate = [&](const std::string& uid) {
    const auto& all = stamps[uid].cycles;
    EXPECT_EQ(all.size(), cycles) << uid;
    const double frames = all.back().now.mSampleTime - all.front().now.mSampleTime;
    const double seconds = static_cast<double>(all.back().now.mHostTime - all.front().now.mHostTime) / ticksPerSecond();
    return frames / seconds;
  };
  EXPECT_NEAR(rate("exact"), 48000, 1e-6);
  EXPECT_NEAR(rate(virtualUID), 48000, 1e-6);  // the driver's devices keep host time
  EXPECT_NEAR(rate("fast") / rate("exact"), 1.0001, 1e-9);
  EXPECT_NEAR(rate("slow"), 44100 * (1 - 80e-6), 1e-6);
  // Jitter of 50 microseconds at most, on each end of ten minutes.
  EXPECT_NEAR(rate("jittery"), 48000, 48000 * 1e-4 / 600);

  // The jittery clock's time stamps stray from its perfect grid, by no more than its jitter; the
  // others sit on theirs.
  const auto stray = [&](const std::string& uid, double frameRate) {
    const auto& all = stamps[uid].cycles;
    double most = 0;
    for (std::size_t k = 0; k < all.size(); ++k) {
      const double grid = static_cast<double>(all.front().now.mHostTime) +
                          (static_cast<double>(k) * 512 / frameRate * ticksPerSecond());
      most = std::max(most, std::abs(static_cast<double>(all[k].now.mHostTime) - grid));
    }
    return most / ticksPerSecond();
  };
  EXPECT_LT(stray("exact", 48000), 2e-9);
  EXPECT_LT(stray("fast", 48000 * 1.0001), 2e-9);
  EXPECT_GT(stray("jittery", 48000), 20e-6);
  EXPECT_LT(stray("jittery", 48000), 100e-6);  // 50 on cycle 0's own time, 50 on the cycle's

  // One IO thread ran them all in host-time order.
  for (std::size_t i = 1; i < order.size(); ++i) {
    ASSERT_LE(order[i - 1].first, order[i].first) << "call " << i << " of proc " << order[i].second;
  }
}

// The time stamps of a simulated device's cycle carry its safety offsets: the input time is a
// period and the input safety offset before the cycle's time, the output time the output safety
// offset after, in sample time and in host time.
TEST(Clocks, TimeStampsCarryTheSafetyOffsets) {
  MachineDescription machine;
  SimulatedDevice device{"duplex", "Duplex", "model.duplex", kAudioDeviceTransportTypeBuiltIn, {2}, {2}, 48000};
  device.safetyOffset = {24, 40};
  device.latency = {100, 200};
  device.bufferFrameSize = 256;
  machine.devices = {device};
  const TestMachine testMachine({.machine = machine, .ioClock = AudioService::IOClock::manual});
  Stamps stamps;
  {
    const Running running(deviceWithUID("duplex"), stamps.block());
    testMachine.service().inspection().runIOCycles(4);
  }
  ASSERT_EQ(stamps.cycles.size(), 4U);
  const double tick = ticksPerSecond() / 48000;
  for (std::size_t k = 0; k < 4; ++k) {
    const auto& cycle = stamps.cycles[k];
    EXPECT_EQ(cycle.now.mSampleTime, 256.0 * k);
    EXPECT_EQ(cycle.input.mSampleTime, (256.0 * k) - 256 - 24);
    EXPECT_EQ(cycle.output.mSampleTime, (256.0 * k) + 40);
    EXPECT_NEAR(static_cast<double>(cycle.now.mHostTime - cycle.input.mHostTime), (256 + 24) * tick, 1);
    EXPECT_NEAR(static_cast<double>(cycle.output.mHostTime - cycle.now.mHostTime), 40 * tick, 1);
    EXPECT_TRUE((cycle.now.mFlags & kAudioTimeStampHostTimeValid) != 0);
  }
}

// What the latency and safety-offset properties answer: a simulated device its description per
// scope, its streams nothing more, the driver's devices what the driver publishes (0), and an
// aggregate its main subdevice's, with 0 on the streams of members on its clock.
TEST(Clocks, LatencyAndSafetyOffsetAreAnsweredPerScope) {
  MachineDescription machine;
  SimulatedDevice device{"duplex", "Duplex", "model.duplex", kAudioDeviceTransportTypeBuiltIn, {2}, {2}, 48000};
  device.safetyOffset = {24, 40};
  device.latency = {100, 200};
  machine.devices = {device};
  const TestMachine testMachine({.machine = machine, .driver = true, .ioClock = AudioService::IOClock::manual});
  const AudioObjectID duplex = deviceWithUID("duplex");
  const AudioObjectID loopback = deviceWithUID(virtualUID);
  AudioObjectID aggregate = 0;
  ASSERT_EQ(createAggregate(
                aggregateDescription("com.example.latency", {member(virtualUID, false), member("duplex", true)}, {}),
                &aggregate),
            0);
  const struct {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    UInt32 expected;
  } cases[] = {
      {duplex, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput, 100},
      {duplex, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput, 200},
      {duplex, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput, 24},
      {duplex, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput, 40},
      {readIDs(duplex, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput).at(0), kAudioStreamPropertyLatency,
       kAudioObjectPropertyScopeGlobal, 0},
      {loopback, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput, 0},
      {loopback, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput, 0},
      {aggregate, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput, 0},
      {aggregate, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readScoped(c.object, c.selector, c.scope), c.expected)
        << c.object << " '"
        << std::string{static_cast<char>(c.selector >> 24U), static_cast<char>(c.selector >> 16U),
                       static_cast<char>(c.selector >> 8U), static_cast<char>(c.selector)}
        << "' scope " << c.scope;
  }
  // The duplex device runs on the aggregate's clock: its streams are its own, with its latency.
  for (const AudioObjectID stream : readIDs(aggregate, kAudioDevicePropertyStreams)) {
    EXPECT_EQ(readScoped(stream, kAudioStreamPropertyLatency, kAudioObjectPropertyScopeGlobal), 0U) << stream;
  }
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), 0);
}

/// A machine as the routing engine meets it: a microphone and two speakers with latencies and
/// safety offsets of their own, an app playing the counting pattern to headphones outside the
/// aggregate (so that only the engine's routes reach the speakers), all on the host clock.
MachineDescription latencyMachine() {
  MachineDescription machine;
  SimulatedDevice microphone{"mic", "Microphone", "model.mic", kAudioDeviceTransportTypeBuiltIn, {2}, {}, 48000};
  microphone.signal.kind = Signal::Kind::counting;
  microphone.latency.input = 37;
  microphone.safetyOffset.input = 19;
  SimulatedDevice desk = outputDevice("desk", 48000);
  desk.latency.output = 64;
  desk.safetyOffset.output = 11;
  desk.record.seconds = 1;
  SimulatedDevice hall = outputDevice("hall", 48000);
  hall.latency.output = 301;
  hall.safetyOffset.output = 48;
  hall.record.seconds = 1;
  machine.devices = {microphone, desk, hall, outputDevice("phones", 48000)};
  machine.defaultInputDevice = "mic";
  machine.defaultOutputDevice = "phones";
  SimulatedProcess app{appPID, "com.example.counter", 1, true, false};
  app.signal.kind = Signal::Kind::counting;
  machine.processes = {app};
  return machine;
}

// A counting pattern played by an app (through a tap) and heard by a microphone goes into the
// driver's loopback device, comes back and plays on two speakers, all in one aggregate with the
// loopback device as its clock, as the routing engine builds it. Every frame each speaker
// recorded is its source's frame as many frames later as the properties and the period say:
//   app -> speaker:        P + saft(out) + ltnc(out)
//   microphone -> speaker: P + saft(in) + ltnc(in) + P + saft(out) + ltnc(out)
// (the aggregate's streams add 0 on one clock).
TEST(Latency, ARecordingIsAsLateAsThePropertiesAndPeriodsSay) {
  const TestMachine testMachine(
      {.machine = latencyMachine(), .driver = true, .ioClock = AudioService::IOClock::manual});
  auto& service = testMachine.service();
  auto description = CATapDescription::stereoMixdownOfProcesses({processObject(appPID)});
  AudioObjectID tap = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(&description, &tap), 0);
  AudioObjectID aggregate = 0;
  ASSERT_EQ(createAggregate(aggregateDescription("com.example.routes",
                                                 {member(virtualUID, false), member("mic", true), member("desk", true),
                                                  member("hall", true)},
                                                 {member(description.UUID(), true)}),
                            &aggregate),
            0);
  ASSERT_EQ(streamLayout(aggregate, kAudioObjectPropertyScopeInput), (std::vector<UInt32>{2, 2, 2}));
  ASSERT_EQ(streamLayout(aggregate, kAudioObjectPropertyScopeOutput), (std::vector<UInt32>{2, 2, 2}));
  const UInt32 period = 256;
  const auto size = address(kAudioDevicePropertyBufferFrameSize);
  ASSERT_EQ(AudioObjectSetPropertyData(aggregate, &size, 0, nullptr, sizeof period, &period), 0);

  // The engine's IO proc: the app (tap, channel 0) and the microphone (channel 0) into the
  // virtual device's two channels; the virtual device's input to both speakers.
  const auto engine = [](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                         AudioBufferList* output, const AudioTimeStamp*) {
    const auto* loopback = static_cast<const float*>(input->mBuffers[0].mData);
    const auto* microphone = static_cast<const float*>(input->mBuffers[1].mData);
    const auto* app = static_cast<const float*>(input->mBuffers[2].mData);
    auto* toLoopback = static_cast<float*>(output->mBuffers[0].mData);
    for (std::size_t f = 0; f < period; ++f) {
      toLoopback[2 * f] = app[2 * f];
      toLoopback[(2 * f) + 1] = microphone[2 * f];
    }
    for (UInt32 speaker = 1; speaker <= 2; ++speaker) {
      std::memcpy(output->mBuffers[speaker].mData, loopback, output->mBuffers[speaker].mDataByteSize);
    }
  };
  constexpr UInt64 cycles = 40;
  {
    const Running running(aggregate, engine);
    service.inspection().runIOCycles(cycles);
  }

  const UInt32 P = read<UInt32>(aggregate, kAudioDevicePropertyBufferFrameSize);
  const AudioObjectID mic = deviceWithUID("mic");
  const auto streamLatency = [&](AudioObjectPropertyScope scope, std::size_t index) {
    return readScoped(readIDs(aggregate, kAudioDevicePropertyStreams, scope).at(index), kAudioStreamPropertyLatency,
                      kAudioObjectPropertyScopeGlobal);
  };
  const UInt32 micIn = P + readScoped(mic, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput) +
                       readScoped(mic, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput) +
                       streamLatency(kAudioObjectPropertyScopeInput, 1);
  const UInt32 appIn = streamLatency(kAudioObjectPropertyScopeInput, 2);
  // Through the loopback device: in at its output (0), out at its input a period later.
  const UInt32 loop =
      P + readScoped(deviceWithUID(virtualUID), kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput);
  for (const auto& [uid, index] : {std::pair<std::string, std::size_t>{"desk", 1}, {"hall", 2}}) {
    SCOPED_TRACE(uid);
    const AudioObjectID speaker = deviceWithUID(uid);
    const UInt32 out = readScoped(speaker, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput) +
                       readScoped(speaker, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput) +
                       streamLatency(kAudioObjectPropertyScopeOutput, index);
    const std::map<UInt32, SInt64> predicted = {{0, appIn + loop + out}, {1, micIn + loop + out}};
    const auto recorded = service.inspection().recording(uid);
    ASSERT_EQ(recorded.size() % 2, 0U);
    // Every frame is its source's frame, that many frames late; before that, silence.
    for (const auto& [channel, delay] : predicted) {
      SCOPED_TRACE(channel == 0 ? "the app" : "the microphone");
      EXPECT_GT(delay, static_cast<SInt64>(P));
      std::size_t heard = 0;
      for (std::size_t r = 0; r < recorded.size() / 2; ++r) {
        const float sample = recorded[(2 * r) + channel];
        const auto source = static_cast<SInt64>(r) - delay;
        if (source < 0) {
          ASSERT_EQ(sample, 0.0F) << "recording frame " << r << " before the source's first frame arrives";
          continue;
        }
        ASSERT_EQ(countedFrame(sample), source) << "recording frame " << r;
        ++heard;
      }
      EXPECT_GT(heard, (cycles - 4) * P);
    }
  }
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), 0);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
}

// ---- members on other clocks

constexpr pid_t playerPID = 5000602;

/// The hour's machine: the speakers at 44100 Hz, 100 ppm fast, and a USB interface at 96000 Hz,
/// 80 ppm slow, whose input hears a 1 kHz sine; on the host clock a microphone hearing the counting
/// pattern, a desk speaker, the default output, and an app playing the counting pattern to it.
/// Mono throughout: an hour of conversions in seconds.
MachineDescription hourMachine() {
  MachineDescription machine;
  SimulatedDevice speakers = outputDevice("spk", 44100, {100, 0});
  speakers.outputStreams = {1};
  speakers.record.seconds = 1;
  SimulatedDevice usb{"usb", "USB Interface", "model.usb", 'usb ', {1}, {}, 96000};
  usb.clock.ppm = -80;
  usb.signal = {Signal::Kind::sine, 1000, 0.5};
  SimulatedDevice microphone{"mic", "Microphone", "model.mic", kAudioDeviceTransportTypeBuiltIn, {1}, {}, 48000};
  microphone.signal.kind = Signal::Kind::counting;
  SimulatedDevice desk = outputDevice("desk", 48000);
  desk.record.seconds = 1;
  machine.devices = {speakers, usb, microphone, desk};
  machine.defaultOutputDevice = "desk";
  SimulatedProcess player{playerPID, "com.example.player", 1, true, false};
  player.signal.kind = Signal::Kind::counting;
  machine.processes = {player};
  return machine;
}

/// THD+N (dB) of the last 32768 frames of channel `channel` of interleaved frames at `rate`.
double thdN(const std::vector<float>& frames, std::size_t channels, std::size_t channel, double rate,
            double fundamental) {
  constexpr std::size_t length = 32768;
  if (frames.size() < length * channels) return 0;
  const auto power = test::powerSpectrum(frames, channels, channel, (frames.size() / channels) - length, length);
  return test::thdPlusNoise(power, rate, fundamental, 2);
}

/// The last frames of one channel of an aggregate's input buffer, kept by its IO proc in storage
/// made beforehand.
struct LastFrames {
  std::vector<float> ring = std::vector<float>(32768);
  std::size_t written = 0;
  void add(const float* samples, UInt32 count) {
    for (UInt32 f = 0; f < count; ++f) ring[(written++) % ring.size()] = samples[f];
  }
  [[nodiscard]] std::vector<float> frames() const {
    std::vector<float> ordered(ring.size());
    for (std::size_t i = 0; i < ring.size(); ++i) ordered[i] = ring[(written + i) % ring.size()];
    return ordered;
  }
};

/// Whether the long simulations run for an hour (VELMO_LONG_SIMULATION=1) rather than ten minutes.
bool longSimulation() {
  const char* value = std::getenv("VELMO_LONG_SIMULATION");  // NOLINT(concurrency-mt-unsafe): before any IO
  return value != nullptr && std::string(value) == "1";
}

// Ten minutes of simulated audio (an hour with VELMO_LONG_SIMULATION=1; the router's own test
// runs an hour always) through an aggregate as the routing engine builds it, the driver's
// loopback device its clock: the USB interface's sine (96 kHz, -80 ppm, drift compensated) goes
// into the loopback device, which plays back on the speakers (44.1 kHz, +100 ppm, drift
// compensated); the microphone's counting pattern and an app's, tapped, go on the aggregate's own
// clock to the desk. Every minute: no bridge slipped, ran dry or overflowed, each keeps its
// fill in a narrow window around its target (no creeping), the sine keeps its THD+N below -90 dB
// after each conversion, and the unconverted paths are sample-exact. The speakers, 100 ppm fast,
// took 100 ppm more frames per host second.
TEST(Bridges, MinutesThroughEveryConversionKeepTheFillTheSineAndTheUnconvertedPathsExact) {
  using ::testing::Test;
  const TestMachine testMachine({.machine = hourMachine(), .driver = true, .ioClock = AudioService::IOClock::manual});
  auto& service = testMachine.service();
  auto description = CATapDescription::stereoMixdownOfProcesses({processObject(playerPID)});
  description.setMuteBehavior(CATapMuted);  // the desk plays only what the aggregate sends
  AudioObjectID tap = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(&description, &tap), 0);
  AudioObjectID aggregate = 0;
  ASSERT_EQ(createAggregate(aggregateDescription("com.example.hour",
                                                 {member(virtualUID, false), member("mic", true), member("desk", true),
                                                  member("spk", true), member("usb", true)},
                                                 {member(description.UUID(), true)}),
                            &aggregate),
            0);
  // Inputs: the loopback device, the microphone, the USB interface, the tap; outputs: the
  // loopback device, the desk, the speakers.
  ASSERT_EQ(streamLayout(aggregate, kAudioObjectPropertyScopeInput), (std::vector<UInt32>{2, 1, 1, 2}));
  ASSERT_EQ(streamLayout(aggregate, kAudioObjectPropertyScopeOutput), (std::vector<UInt32>{2, 2, 1}));
  constexpr UInt32 period = 512;
  LastFrames converted;  // the USB interface's sine as the aggregate hears it
  const auto engine = [&converted](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                                   AudioBufferList* output, const AudioTimeStamp*) {
    const auto* loopback = static_cast<const float*>(input->mBuffers[0].mData);
    const auto* microphone = static_cast<const float*>(input->mBuffers[1].mData);
    const auto* usb = static_cast<const float*>(input->mBuffers[2].mData);
    const auto* player = static_cast<const float*>(input->mBuffers[3].mData);
    converted.add(usb, period);
    auto* toLoopback = static_cast<float*>(output->mBuffers[0].mData);
    auto* desk = static_cast<float*>(output->mBuffers[1].mData);
    auto* speakers = static_cast<float*>(output->mBuffers[2].mData);
    for (std::size_t f = 0; f < period; ++f) {
      toLoopback[2 * f] = usb[f];
      toLoopback[(2 * f) + 1] = player[2 * f];
      desk[2 * f] = microphone[f];
      desk[(2 * f) + 1] = loopback[(2 * f) + 1];  // the player, once round the loopback device
      speakers[f] = loopback[2 * f];              // the USB interface's sine, converted twice
    }
  };
  UInt64 speakerFrames = 0;
  UInt64 aggregateCycles = 0;
  std::optional<UInt64> firstHostTime;
  UInt64 lastHostTime = 0;
  constexpr UInt64 chunk = 60 * 48000 / period;
  const int chunks = longSimulation() ? 60 : 10;
  std::map<std::string, std::pair<double, double>> window;  // bridge: the fill's lowest and highest after settling
  double worstOnce = -200;
  double worstTwice = -200;
  constexpr UInt32 speakerPeriod = 470;  // the speakers' own IO proc's, below
  {
    // The speakers' own IO proc counts their frames. They run at the aggregate's period in their
    // frames: 100 ppm fast, a shorter time than the aggregate's, whose cycles set each call's pace.
    const auto size = address(kAudioDevicePropertyBufferFrameSize);
    ASSERT_EQ(AudioObjectSetPropertyData(deviceWithUID("spk"), &size, 0, nullptr, sizeof speakerPeriod, &speakerPeriod),
              0);
    const Running speakers(deviceWithUID("spk"),
                           [&speakerFrames](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                            AudioBufferList* output, const AudioTimeStamp*) {
                             speakerFrames += output->mBuffers[0].mDataByteSize / sizeof(float);
                           });
    const Running running(aggregate, engine);
    const Running counting(aggregate, [&](const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                                          AudioBufferList*, const AudioTimeStamp*) {
      if (!firstHostTime) firstHostTime = now->mHostTime;
      lastHostTime = now->mHostTime;
      ++aggregateCycles;
    });
    for (int c = 1; c <= chunks; ++c) {
      SCOPED_TRACE(std::to_string(c) + " minutes");
      service.inspection().runIOCycles(chunk);
      const auto bridges = service.inspection().bridges(aggregate);
      ASSERT_EQ(bridges.size(), 2U);  // the USB interface in, the speakers out
      for (const auto& bridge : bridges) {
        const auto name = bridge.member + (bridge.input ? " in" : " out");
        SCOPED_TRACE(name);
        EXPECT_TRUE(bridge.drift);
        EXPECT_EQ(bridge.slips + bridge.underruns + bridge.overruns, 0U);
        EXPECT_EQ(bridge.framesDropped + bridge.framesRepeated, 0U);
        EXPECT_LT(std::abs(bridge.fill - bridge.target), bridge.halfWindow);
        if (c == 1) continue;  // settling
        auto& [low, high] = window.try_emplace(name, bridge.fill, bridge.fill).first->second;
        low = std::min(low, bridge.fill);
        high = std::max(high, bridge.fill);
      }
      const double once = thdN(converted.frames(), 1, 0, 48000, 1000);
      const double twice = thdN(service.inspection().recording("spk"), 1, 0, 44100, 1000);
      EXPECT_LT(once, -90) << "the USB interface's sine, converted once";
      EXPECT_LT(twice, -90) << "and twice, on the speakers";
      worstOnce = std::max(worstOnce, once);
      worstTwice = std::max(worstTwice, twice);
      // The microphone and the player to the desk on the aggregate's clock: exact, a period late.
      const auto desk = service.inspection().recording("desk");
      const UInt64 played = static_cast<UInt64>(c) * chunk * period;
      ASSERT_EQ(desk.size(), 2U * 48000);
      for (std::size_t i = 0; i < desk.size() / 2; ++i) {
        const UInt64 source = played - (desk.size() / 2) + i - period;
        ASSERT_EQ(desk[2 * i], countingSample(source, 0)) << "the microphone at desk frame " << i;
        ASSERT_EQ(desk[(2 * i) + 1], countingSample(source, 0)) << "the player at desk frame " << i;
      }
    }
  }
  for (const auto& [name, range] : window) {
    EXPECT_LT(range.second - range.first, 8) << name << " strays from " << range.first << " to " << range.second;
    Test::RecordProperty(name + " fill", std::to_string(range.first) + " to " + std::to_string(range.second));
  }
  Test::RecordProperty("worst THD+N, converted once (dB)", std::to_string(worstOnce));
  Test::RecordProperty("worst THD+N, converted twice (dB)", std::to_string(worstTwice));
  // The aggregate's host time, and the speakers' frames in it, counted a period at a time.
  ASSERT_EQ(aggregateCycles, chunk * chunks);
  ASSERT_TRUE(firstHostTime);
  const double seconds = (static_cast<double>(lastHostTime - *firstHostTime) / ticksPerSecond()) + (512.0 / 48000);
  EXPECT_NEAR(static_cast<double>(speakerFrames) / seconds, 44100 * 1.0001, 2.0 * speakerPeriod / seconds);
  EXPECT_EQ(service.inspection().overloadCount(aggregate), 0U);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), 0);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
}

// A tap whose processes play on another clock (the default output device's, here the speakers at
// 44.1 kHz, 100 ppm fast) is heard in its aggregate converted, drift compensated, its sine clean.
TEST(Bridges, ATapOnAnotherClockIsHeardConverted) {
  auto machine = hourMachine();
  machine.defaultOutputDevice = "spk";
  machine.processes[0].signal = {Signal::Kind::sine, 440, 0.5};
  const TestMachine testMachine({.machine = machine, .driver = true, .ioClock = AudioService::IOClock::manual});
  auto description = CATapDescription::stereoMixdownOfProcesses({processObject(playerPID)});
  AudioObjectID tap = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(&description, &tap), 0);
  AudioObjectID aggregate = 0;
  ASSERT_EQ(createAggregate(aggregateDescription("com.example.tapped", {member(virtualUID, false)},
                                                 {member(description.UUID(), true)}),
                            &aggregate),
            0);
  LastFrames heard;
  {
    const Running running(aggregate, [&heard](const AudioTimeStamp*, const AudioBufferList* input,
                                              const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {
      const auto* tapped = static_cast<const float*>(input->mBuffers[1].mData);
      for (std::size_t f = 0; f < 512; ++f) heard.add(&tapped[2 * f], 1);
    });
    testMachine.service().inspection().runIOCycles(20 * 48000 / 512);
    const auto bridges = testMachine.service().inspection().bridges(aggregate);
    ASSERT_EQ(bridges.size(), 1U);
    EXPECT_EQ(bridges[0].member, description.UUID());
    EXPECT_TRUE(bridges[0].input);
    EXPECT_EQ(bridges[0].underruns + bridges[0].overruns, 0U);
    EXPECT_GT(readScoped(readIDs(aggregate, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput).at(1),
                         kAudioStreamPropertyLatency, kAudioObjectPropertyScopeGlobal),
              0U);
  }
  EXPECT_LT(thdN(heard.frames(), 1, 0, 48000, 440), -90);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), 0);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
}

// A member on another clock without drift compensation passes its frames as they are, and slips
// when its clock has drifted by the bridge's window: each slip is counted on the bridge, counted
// as an overload of the aggregate and announced as 'over'.
TEST(Bridges, AMemberWithoutDriftCompensationSlipsAndEverySlipIsAnOverload) {
  MachineDescription machine;
  SimulatedDevice fast = outputDevice("fast", 48000, {100, 0});
  machine.devices = {fast};
  const TestMachine testMachine({.machine = machine, .driver = true, .ioClock = AudioService::IOClock::manual});
  auto& service = testMachine.service();
  AudioObjectID aggregate = 0;
  ASSERT_EQ(
      createAggregate(aggregateDescription("com.example.slips", {member(virtualUID, false), member("fast", false)}, {}),
                      &aggregate),
      0);
  Heard over(aggregate, {address(kAudioDeviceProcessorOverload)});
  const auto playing = [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList* output,
                          const AudioTimeStamp*) {
    auto* samples = static_cast<float*>(output->mBuffers[1].mData);
    std::fill(samples, samples + (output->mBuffers[1].mDataByteSize / sizeof(float)), 0.25F);
  };
  {
    const Running running(aggregate, playing);
    service.inspection().runIOCycles(2 * 60 * 48000 / 512);  // two minutes: 12000 frames of drift
  }
  const auto bridges = service.inspection().bridges(aggregate);
  EXPECT_TRUE(bridges.empty());  // it no longer runs
  EXPECT_TRUE(over.waitFor(kAudioDeviceProcessorOverload));
  const UInt64 overloads = service.inspection().overloadCount(aggregate);
  EXPECT_GT(overloads, 0U);
  EXPECT_EQ(service.inspection().realTimeReport().overloads, overloads);

  // Once more, looking at the bridge while it runs.
  {
    const Running running(aggregate, playing);
    service.inspection().runIOCycles(2 * 60 * 48000 / 512);
    const auto bridges = service.inspection().bridges(aggregate);
    ASSERT_EQ(bridges.size(), 1U);
    const auto& bridge = bridges[0];
    EXPECT_EQ(bridge.member, "fast");
    EXPECT_FALSE(bridge.input);
    EXPECT_FALSE(bridge.drift);
    // The member takes 100 ppm more than it is given: 576 frames in two minutes, repeated a slip
    // (at most a window's width) at a time.
    EXPECT_GT(bridge.slips, 0U);
    EXPECT_NEAR(static_cast<double>(bridge.framesRepeated), 48000 * 120 * 1e-4, 2 * bridge.halfWindow);
    // Each event an overload; the member's last read may come after the aggregate's last cycle.
    const UInt64 events = bridge.slips + bridge.underruns + bridge.overruns;
    const UInt64 counted = service.inspection().overloadCount(aggregate) - overloads;
    EXPECT_LE(counted, events);
    EXPECT_GE(counted + 1, events);
  }
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), 0);
}

// A drift compensated bridge whose member's clock is 1000 ppm off cannot keep its fill within its
// window while it learns the drift: it is out of bounds, and that too is an overload of the
// aggregate; once learnt, it stays within its window.
TEST(Bridges, ABridgeThatCannotKeepItsFillInBoundsIsAnOverload) {
  MachineDescription machine;
  machine.devices = {outputDevice("far", 48000, {1000, 0})};
  const TestMachine testMachine({.machine = machine, .driver = true, .ioClock = AudioService::IOClock::manual});
  auto& service = testMachine.service();
  AudioObjectID aggregate = 0;
  ASSERT_EQ(
      createAggregate(aggregateDescription("com.example.far", {member(virtualUID, false), member("far", true)}, {}),
                      &aggregate),
      0);
  const Running running(aggregate, [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                      AudioBufferList*, const AudioTimeStamp*) {});
  service.inspection().runIOCycles(60 * 48000 / 512);
  auto bridges = service.inspection().bridges(aggregate);
  ASSERT_EQ(bridges.size(), 1U);
  const UInt64 events = bridges[0].underruns + bridges[0].overruns;
  EXPECT_GT(events, 0U);
  EXPECT_EQ(bridges[0].slips, 0U);
  const UInt64 overloads = service.inspection().overloadCount(aggregate);
  EXPECT_LE(overloads, events);
  EXPECT_GE(overloads + 1, events);
  service.inspection().runIOCycles(5 * 60 * 48000 / 512);
  bridges = service.inspection().bridges(aggregate);
  EXPECT_EQ(bridges[0].underruns + bridges[0].overruns, events);
  EXPECT_NEAR(bridges[0].correction, -1000e-6, 50e-6);
}

// A bridged member runs at the aggregate's period in its own frames, as near as it can: a device
// that takes no fewer than 1024 frames runs at 1024 under an aggregate of 512 (470 of its frames),
// each cycle a period of 1024 on its clock, and its bridge keeps up with it.
TEST(Bridges, ABridgedMemberRunsAtTheNearestPeriodItTakes) {
  MachineDescription machine;
  SimulatedDevice headset = outputDevice("headset", 44100);
  headset.minimumBufferFrameSize = 1024;
  headset.bufferFrameSize = 1024;
  machine.devices = {headset};
  const TestMachine testMachine({.machine = machine, .driver = true, .ioClock = AudioService::IOClock::manual});
  AudioObjectID aggregate = 0;
  ASSERT_EQ(createAggregate(
                aggregateDescription("com.example.headset", {member(virtualUID, false), member("headset", true)}, {}),
                &aggregate),
            0);
  const Running running(aggregate, [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                      AudioBufferList*, const AudioTimeStamp*) {});
  // Its own client finds it at its period: the same cycles, in lockstep.
  std::vector<UInt32> frames;
  const Running own(
      deviceWithUID("headset"),
      [&frames](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList* output,
                const AudioTimeStamp*) { frames.push_back(output->mBuffers[0].mDataByteSize / (2 * sizeof(float))); });
  testMachine.service().inspection().runIOCycles(8);
  ASSERT_FALSE(frames.empty());
  for (const UInt32 count : frames) EXPECT_EQ(count, 1024U);
  const auto bridges = testMachine.service().inspection().bridges(aggregate);
  ASSERT_EQ(bridges.size(), 1U);
  EXPECT_EQ(bridges[0].underruns + bridges[0].overruns, 0U);
  // Its stream's latency is that of the bridge to it at the period it runs at.
  const auto stream = readIDs(aggregate, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput).at(1);
  EXPECT_EQ(readScoped(stream, kAudioStreamPropertyLatency, kAudioObjectPropertyScopeGlobal),
            static_cast<UInt32>(std::lround(bridges[0].latency * 48000 / 44100)));
}

// What a bridged member's streams are: the aggregate's own, at its rate, answering the bridge's
// latency, which is what the running bridge reports; a member on the aggregate's clock lends its
// own streams.
TEST(Bridges, ABridgedMembersStreamsAreTheAggregatesOwnWithTheBridgesLatency) {
  const TestMachine testMachine({.machine = hourMachine(), .driver = true, .ioClock = AudioService::IOClock::manual});
  AudioObjectID aggregate = 0;
  ASSERT_EQ(createAggregate(
                aggregateDescription(
                    "com.example.streams",
                    {member(virtualUID, false), member("mic", true), member("usb", true), member("spk", false)}, {}),
                &aggregate),
            0);
  const auto inputs = readIDs(aggregate, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
  const auto outputs = readIDs(aggregate, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
  ASSERT_EQ(inputs.size(), 3U);   // the loopback device, the microphone, the USB interface
  ASSERT_EQ(outputs.size(), 2U);  // the loopback device, the speakers
  EXPECT_EQ(read<AudioObjectID>(inputs[1], kAudioObjectPropertyOwner), deviceWithUID("mic"));
  EXPECT_EQ(readScoped(inputs[1], kAudioStreamPropertyLatency, kAudioObjectPropertyScopeGlobal), 0U);
  for (const AudioObjectID stream : {inputs[2], outputs[1]}) {
    SCOPED_TRACE(stream);
    EXPECT_EQ(read<AudioObjectID>(stream, kAudioObjectPropertyOwner), aggregate);
    EXPECT_EQ(read<AudioStreamBasicDescription>(stream, kAudioStreamPropertyVirtualFormat).mSampleRate, 48000);
    EXPECT_GT(readScoped(stream, kAudioStreamPropertyLatency, kAudioObjectPropertyScopeGlobal), 512U);
  }
  EXPECT_EQ(read<AudioStreamBasicDescription>(
                readIDs(deviceWithUID("usb"), kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput).at(0),
                kAudioStreamPropertyVirtualFormat)
                .mSampleRate,
            96000);
  Stamps stamps;
  const Running running(aggregate, stamps.block());
  testMachine.service().inspection().runIOCycles(4);
  const auto bridges = testMachine.service().inspection().bridges(aggregate);
  ASSERT_EQ(bridges.size(), 2U);
  for (const auto& bridge : bridges) {
    SCOPED_TRACE(bridge.member);
    const AudioObjectID stream = bridge.input ? inputs.at(bridge.buffer) : outputs.at(bridge.buffer);
    const double rate = bridge.member == "usb" ? 96000 : 44100;
    const double aggregateFrames = bridge.input ? bridge.latency : bridge.latency * 48000 / rate;
    EXPECT_EQ(readScoped(stream, kAudioStreamPropertyLatency, kAudioObjectPropertyScopeGlobal),
              static_cast<UInt32>(std::lround(aggregateFrames)));
    EXPECT_EQ(bridge.drift, bridge.member == "usb");
  }
}

}  // namespace
}  // namespace platform
