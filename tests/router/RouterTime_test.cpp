// Time through velmo-router, in-process, on an audio service of the test's own with the built
// driver, the manual IO clock and the manual dispatch clock: the latency the router reports for
// each route equals the delay a recording measures, an hour of audio through every conversion
// keeps its fill, its sine and its dropouts, a file at another rate plays at its pitch, and a
// member whose buffer its bridge cannot keep in bounds shows as dropouts.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <AudioService/AudioService.hpp>
#include <Dispatch/Dispatch.hpp>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Router.hpp"
#include "Signals.hpp"
#include "Spectrum_test.hpp"
#include "TestMachine.hpp"
#include "engine/DeviceEngine.hpp"
#include "testing/RoutingEngineTesting.hpp"

namespace velmo::router {
namespace {

namespace fs = std::filesystem;
using platform::AudioService;
using platform::MachineDescription;
using platform::Signal;
using platform::SimulatedDevice;
using platform::SimulatedProcess;
using test_support::TestMachine;

constexpr const char* deviceID = "7A564C4D-4F00-4000-8000-000000000001";
constexpr const char* playerID = "11111111-2222-4333-8444-000000000001";
constexpr const char* microphoneID = "11111111-2222-4333-8444-000000000002";
constexpr const char* deskID = "33333333-2222-4333-8444-000000000001";
constexpr const char* hallID = "33333333-2222-4333-8444-000000000002";
constexpr pid_t playerPID = 5000701;

SimulatedDevice output(const std::string& uid, double rate, std::vector<UInt32> streams = {2}) {
  SimulatedDevice device{uid, uid, "model." + uid, kAudioDeviceTransportTypeBuiltIn, {}, std::move(streams), rate};
  return device;
}

/// The player: an app playing `signal` to the headphones, so that the monitors hear it only
/// through the routing.
SimulatedProcess player(Signal signal) {
  SimulatedProcess process{playerPID, "com.example.player", 1, true, false};
  process.signal = std::move(signal);
  process.outputDevice = "phones";
  return process;
}

/// A machine with the headphones as its default output and the player as its application.
MachineDescription machineWith(std::vector<SimulatedDevice> devices, std::vector<SimulatedProcess> processes) {
  MachineDescription machine;
  machine.devices = std::move(devices);
  machine.devices.push_back(output("phones", 48000));
  machine.defaultOutputDevice = "phones";
  machine.processes = std::move(processes);
  for (const auto& process : machine.processes) machine.applications.push_back({process.pid, process.bundleID});
  return machine;
}

std::string routes(const std::vector<std::pair<int, int>>& pairs) {
  std::string text = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::string(R"({"source": )") + std::to_string(pairs[i].first) +
            R"(, "destination": )" + std::to_string(pairs[i].second) + "}";
  }
  return text + "]";
}

std::string playerSource(const std::vector<std::pair<int, int>>& pairs) {
  return std::string(R"({"id": ")") + playerID +
         R"(", "enabled": true, "gain": 1.0, "muted": false, "muteOriginal": false,
            "kind": {"application": {"bundleID": "com.example.player", "name": "Player"}}, "routes": )" +
         routes(pairs) + "}";
}

std::string inputSource(const char* id, const std::string& uid, const std::string& name,
                        const std::vector<std::pair<int, int>>& pairs) {
  return std::string(R"({"id": ")") + id + R"(", "enabled": true, "gain": 1.0, "muted": false, "muteOriginal": false,
            "kind": {"inputDevice": {"uid": ")" +
         uid + R"(", "name": ")" + name + R"("}}, "routes": )" + routes(pairs) + "}";
}

std::string monitor(const char* id, const std::string& uid, const std::vector<std::pair<int, int>>& pairs) {
  return std::string(R"({"id": ")") + id + R"(", "deviceUID": ")" + uid + R"(", "deviceName": ")" + uid +
         R"(", "enabled": true, "muted": false, "gain": 1.0, "routes": )" + routes(pairs) + "}";
}

/// A configuration of one device on the driver's default device UID.
std::string configuration(int channels, const std::vector<std::string>& sources,
                          const std::vector<std::string>& monitors, const std::string& extra = "") {
  const auto join = [](const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : ", ") + parts[i];
    return text;
  };
  return std::string(R"({"version": 1, "devices": [{"id": ")") + deviceID +
         R"(", "name": "Desk Mix", "uid": "com.zentari.audio.device.default", "channels": )" +
         std::to_string(channels) + R"(, "enabled": true)" + extra + R"(, "sources": [)" + join(sources) +
         R"(], "monitors": [)" + join(monitors) + "]}]}";
}

/// Noise, the same for the same seed: a recording's delay shows as one sharp peak of its
/// cross-correlation with it.
std::vector<float> noise(std::size_t frames, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(-0.5F, 0.5F);
  std::vector<float> samples(frames);
  for (auto& sample : samples) sample = value(generator);
  return samples;
}

/// Channel `channel` of interleaved frames.
std::vector<float> channelOf(const std::vector<float>& frames, std::size_t channels, std::size_t channel) {
  std::vector<float> samples;
  for (std::size_t i = channel; i < frames.size(); i += channels) samples.push_back(frames[i]);
  return samples;
}

/// Where the cross-correlation of `recording` with `source` (both from the same moment on) peaks:
/// the lag d, from 0 to half the recording, that best matches recording[n + d] with source[n]; and
/// how far that peak stands above the next best lag (a ratio).
std::pair<std::int64_t, double> delayOf(const std::vector<float>& recording, const std::vector<float>& source) {
  std::size_t size = 1;
  while (size < recording.size() + source.size()) size <<= 1U;
  std::vector<std::complex<double>> a(size);
  std::vector<std::complex<double>> b(size);
  for (std::size_t i = 0; i < recording.size(); ++i) a[i] = recording[i];
  for (std::size_t i = 0; i < source.size(); ++i) b[i] = source[i];
  platform::test::fft(a);
  platform::test::fft(b);
  // The inverse transform through the forward one: conj(fft(conj(x))) / size.
  for (std::size_t k = 0; k < size; ++k) a[k] = std::conj(a[k] * std::conj(b[k]));
  platform::test::fft(a);
  std::int64_t best = 0;
  double peak = 0;
  double next = 0;
  for (std::size_t d = 0; d < recording.size() / 2; ++d) {
    const double value = std::abs(a[d].real());
    if (value > peak) {
      next = peak;
      peak = value;
      best = static_cast<std::int64_t>(d);
    } else {
      next = std::max(next, value);
    }
  }
  return {best, next > 0 ? peak / next : peak};
}

/// THD+N (dB) of the last 32768 frames of a mono recording at `rate`.
double thdN(const std::vector<float>& recording, double rate, double fundamental) {
  constexpr std::size_t length = 32768;
  if (recording.size() < length) return 0;
  const auto power = platform::test::powerSpectrum(recording, 1, 0, recording.size() - length, length);
  return platform::test::thdPlusNoise(power, rate, fundamental, 2);
}

class RouterTimeTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::dispatch_testing::useManualClock(); }
  void TearDown() override {
    if (router_) router_->stop();
    router_.reset();
    if (service_) service_->inspection().drain();
    platform::drainMainQueue();
    platform::dispatch_testing::useRealClock();
    service_.reset();
    machine_.stopService();
  }

  AudioService& service() { return *service_; }

  /// Starts the machine's service on the manual IO clock; WAV files its description names are
  /// written beforehand.
  void startMachine(const MachineDescription& machine) {
    service_ = machine_.startService(machine, AudioService::IOClock::manual);
  }

  /// Routes `document` with --json until the device runs.
  void route(const std::string& document) {
    const fs::path path = machine_.root() / "configuration.json";
    std::ofstream(path) << document;
    Options options;
    options.config = path;
    options.json = true;
    router_ = std::make_unique<Router>(
        options, out_, [this](std::string_view message) { errors_ += message; }, false);
    ASSERT_TRUE(router_->start()) << errors_;
    ASSERT_TRUE(platform::runMainQueueUntil([this] { return engine() != nullptr; })) << out_.str() << errors_;
    ASSERT_TRUE(platform::runMainQueueUntil([this] { return lastLine().value("status", "") == "Running"; }))
        << out_.str() << errors_;
  }

  /// The device's running engine, if any.
  [[nodiscard]] std::shared_ptr<DeviceEngine> engine() const {
    const auto& graphs = testing::RoutingEngineAccess::graphs(router_->engine());
    const auto graph = graphs.find(*UUID::fromString(deviceID));
    return graph == graphs.end() ? nullptr : std::dynamic_pointer_cast<DeviceEngine>(graph->second.engine);
  }

  /// The last JSON object printed for the device (null before there is one).
  [[nodiscard]] nlohmann::json lastLine() const {
    std::istringstream lines(out_.str());
    nlohmann::json last;
    for (std::string line; std::getline(lines, line);) {
      auto object = nlohmann::json::parse(line);
      if (object.value("id", "") == deviceID) last = std::move(object);
    }
    return last;
  }

  /// What the last line says of the latency from `source` to `monitor`: (frames, milliseconds),
  /// or (-1, 0) when it says nothing.
  [[nodiscard]] std::pair<std::int64_t, double> reported(const std::string& source, const std::string& monitor) const {
    const auto line = lastLine();
    for (const auto& entry : line["monitors"]) {
      if (entry["id"] != monitor) continue;
      for (const auto& route : entry["latency"]) {
        if (route["source"] == source)
          return {route["frames"].get<std::int64_t>(), route["milliseconds"].get<double>()};
      }
    }
    return {-1, 0};
  }

  // The root is this process's emulated root too: the router publishes its devices there, and
  // the WAV files are written there.
  TestMachine machine_{
      {.driver = true, .ioClock = AudioService::IOClock::manual, .startService = false, .setMachineRoot = true}};
  std::shared_ptr<AudioService> service_;
  std::ostringstream out_;
  std::string errors_;
  std::unique_ptr<Router> router_;
};

// The player (through its tap) and a microphone, each playing noise of its own, go into the
// virtual device on channels of their own and come back on two speakers with latencies and safety
// offsets of their own, everything on the loopback device's clock: each speaker's recording,
// cross-correlated with each source, is late by exactly the frames `--json` reports for that
// route (and as many milliseconds at 48 kHz).
TEST_F(RouterTimeTest, TheLatencyReportedIsTheDelayARecordingMeasures) {
  constexpr std::size_t noiseFrames = 32768;
  ASSERT_EQ(platform::writeWAV("/Sounds/player.wav", noise(noiseFrames, 1), 1, 48000), "");
  ASSERT_EQ(platform::writeWAV("/Sounds/microphone.wav", noise(noiseFrames, 2), 1, 48000), "");
  SimulatedDevice microphone{"mic", "mic", "model.mic", kAudioDeviceTransportTypeBuiltIn, {1}, {}, 48000};
  microphone.signal = {Signal::Kind::file, 0, 0.5, "/Sounds/microphone.wav"};
  microphone.latency.input = 37;
  microphone.safetyOffset.input = 19;
  SimulatedDevice desk = output("desk", 48000);
  desk.latency.output = 64;
  desk.safetyOffset.output = 11;
  desk.record.seconds = 1;
  SimulatedDevice hall = output("hall", 48000);
  hall.latency.output = 301;
  hall.safetyOffset.output = 48;
  hall.record.seconds = 1;
  startMachine(machineWith({microphone, desk, hall}, {player({Signal::Kind::file, 0, 0.5, "/Sounds/player.wav"})}));
  route(configuration(2, {playerSource({{0, 0}}), inputSource(microphoneID, "mic", "Microphone", {{0, 1}})},
                      {monitor(deskID, "desk", {{0, 0}, {1, 1}}), monitor(hallID, "hall", {{0, 0}, {1, 1}})},
                      R"(, "bufferFrameSize": 256)"));
  EXPECT_EQ(lastLine()["period"], 256);

  constexpr UInt64 cycles = 48;  // 12288 frames, within the second each speaker keeps
  service().inspection().runIOCycles(cycles);
  const auto playerNoise = noise(noiseFrames, 1);
  const auto microphoneNoise = noise(noiseFrames, 2);
  const struct {
    const char* source;
    const char* monitor;
    const char* uid;
    std::size_t channel;
    const std::vector<float>* signal;
  } cases[] = {
      {playerID, deskID, "desk", 0, &playerNoise},
      {microphoneID, deskID, "desk", 1, &microphoneNoise},
      {playerID, hallID, "hall", 0, &playerNoise},
      {microphoneID, hallID, "hall", 1, &microphoneNoise},
  };
  std::vector<std::int64_t> delays;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " to " + c.uid);
    const auto [frames, milliseconds] = reported(c.source, c.monitor);
    const auto recording = channelOf(service().inspection().recording(c.uid), 2, c.channel);
    ASSERT_GE(recording.size(), cycles * 256);
    const std::vector<float> source(c.signal->begin(),
                                    c.signal->begin() + static_cast<std::ptrdiff_t>(recording.size()));
    const auto [delay, prominence] = delayOf(recording, source);
    EXPECT_GT(prominence, 10) << "the correlation has no clear peak";
    EXPECT_EQ(frames, delay);
    EXPECT_DOUBLE_EQ(milliseconds, std::round(static_cast<double>(delay) / 48 * 1000) / 1000);
    delays.push_back(delay);
  }
  // The timing model's figures (platform/AudioService/README.md, "Time"): the app's tap adds
  // nothing and the microphone a period, its safety offset and latency; the loopback device a
  // period; each speaker its safety offset and latency.
  EXPECT_EQ(delays, (std::vector<std::int64_t>{256 + 75, 256 + 56 + 256 + 75, 256 + 349, 256 + 56 + 256 + 349}));
  EXPECT_EQ(router_->facts(*UUID::fromString(deviceID)).dropouts, 0U);
}

// One hour of simulated audio through the router: a USB interface at 96 kHz, 80 ppm slow, hears a
// 1 kHz sine that goes into the 48 kHz virtual device and plays on the speakers at 44.1 kHz, 100
// ppm fast, and on a desk speaker on the virtual device's clock. Every minute: neither bridge
// slipped, ran dry or overflowed (no gap, no repeat), the route's latency (what the router
// reports, moved by how far each bridge's fill is from its target) stays within a few frames,
// the sine keeps its THD+N below -90 dB after one conversion (the desk) and two (the speakers),
// and the router counts no dropout.
TEST_F(RouterTimeTest, AnHourThroughEveryConversionKeepsTheLatencyTheSineAndNoDropout) {
  using ::testing::Test;
  SimulatedDevice usb{"usb", "USB Interface", "model.usb", 'usb ', {1}, {}, 96000};
  usb.clock.ppm = -80;
  usb.signal = {Signal::Kind::sine, 1000, 0.5};
  SimulatedDevice speakers = output("spk", 44100, {1});
  speakers.clock.ppm = 100;
  speakers.record.seconds = 1;
  SimulatedDevice desk = output("desk", 48000, {1});
  desk.record.seconds = 1;
  startMachine(machineWith({usb, speakers, desk}, {}));
  // Two channels, as the driver's device has them already: publishing the device changes nothing,
  // so it never goes away for a moment (another channel count makes the driver create it anew,
  // announced as a hardware change whose debounced reconcile would wait for the dispatch clock).
  route(configuration(2, {inputSource(microphoneID, "usb", "USB Interface", {{0, 0}})},
                      {monitor(hallID, "spk", {{0, 0}}), monitor(deskID, "desk", {{0, 0}})}));
  const auto [toSpeakers, speakerMilliseconds] = reported(microphoneID, hallID);
  const auto [toDesk, deskMilliseconds] = reported(microphoneID, deskID);
  ASSERT_GT(toSpeakers, toDesk);  // the speakers' bridge adds its delay
  ASSERT_GT(toDesk, 2 * 512);     // the interface's bridge adds its own to two periods
  const auto firstEngine = engine();
  const AudioObjectID aggregate = firstEngine->aggregateID();

  constexpr UInt64 minute = 60 * 48000 / 512;
  const int minutes = 60;
  double lowest = 1e9;
  double highest = -1e9;
  double worstOnce = -200;
  double worstTwice = -200;
  for (int m = 1; m <= minutes; ++m) {
    SCOPED_TRACE(std::to_string(m) + " minutes");
    service().inspection().runIOCycles(minute);
    const auto bridges = service().inspection().bridges(aggregate);
    ASSERT_EQ(bridges.size(), 2U);  // the interface in, the speakers out
    double moved = 0;               // how far the route's delay is from the bridges' targets, in 48 kHz frames
    for (const auto& bridge : bridges) {
      SCOPED_TRACE(bridge.member);
      EXPECT_TRUE(bridge.drift);
      ASSERT_EQ(bridge.slips + bridge.underruns + bridge.overruns, 0U);
      ASSERT_EQ(bridge.framesDropped + bridge.framesRepeated, 0U);
      EXPECT_LT(std::abs(bridge.fill - bridge.target), bridge.halfWindow);
      moved += (bridge.fill - bridge.target) * (bridge.input ? 48000.0 / 96000 : 1.0);
    }
    if (m > 1) {  // settled
      lowest = std::min(lowest, static_cast<double>(toSpeakers) + moved);
      highest = std::max(highest, static_cast<double>(toSpeakers) + moved);
    }
    const double once = thdN(service().inspection().recording("desk"), 48000, 1000);
    const double twice = thdN(service().inspection().recording("spk"), 44100, 1000);
    EXPECT_LT(once, -90) << "the sine converted once, on the desk";
    EXPECT_LT(twice, -90) << "and twice, on the speakers";
    worstOnce = std::max(worstOnce, once);
    worstTwice = std::max(worstTwice, twice);
  }
  service().inspection().drain();
  platform::drainMainQueue();
  EXPECT_EQ(engine(), firstEngine);  // never rebuilt
  EXPECT_EQ(router_->facts(*UUID::fromString(deviceID)).dropouts, 0U);
  EXPECT_EQ(service().inspection().overloadCount(aggregate), 0U);
  EXPECT_EQ(lastLine()["dropouts"], 0);
  EXPECT_EQ(reported(microphoneID, hallID).first, toSpeakers);
  EXPECT_LT(highest - lowest, 8) << "the route's latency strays from " << lowest << " to " << highest << " frames";
  Test::RecordProperty("latency to the speakers (frames)", std::to_string(toSpeakers));
  Test::RecordProperty("latency to the speakers (ms)", std::to_string(speakerMilliseconds));
  Test::RecordProperty("latency to the desk (frames)", std::to_string(toDesk));
  Test::RecordProperty("latency to the desk (ms)", std::to_string(deskMilliseconds));
  Test::RecordProperty("latency to the speakers, settled (frames)",
                       std::to_string(lowest) + " to " + std::to_string(highest));
  Test::RecordProperty("worst THD+N, converted once (dB)", std::to_string(worstOnce));
  Test::RecordProperty("worst THD+N, converted twice (dB)", std::to_string(worstTwice));
}

// A player playing a file sampled at 22050 Hz, a 1 kHz tone, routed to speakers at 44.1 kHz: the
// speakers play it at 1 kHz (played at the devices' rate unconverted it would sound at 2 or 2.2 kHz).
TEST_F(RouterTimeTest, AFileAtAnotherRatePlaysAtItsPitchOnTheSpeakers) {
  std::vector<float> tone(22050);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / 22050));
  }
  ASSERT_EQ(platform::writeWAV("/Sounds/tone.wav", tone, 1, 22050), "");
  SimulatedDevice speakers = output("spk", 44100);
  speakers.record.seconds = 1;
  startMachine(machineWith({speakers}, {player({Signal::Kind::file, 0, 1.0, "/Sounds/tone.wav"})}));
  route(configuration(2, {playerSource({{0, 0}, {1, 1}})}, {monitor(deskID, "spk", {{0, 0}, {1, 1}})}));
  service().inspection().runIOCycles(2 * 48000 / 512);
  const auto recording = service().inspection().recording("spk");
  ASSERT_GE(recording.size(), 2U * 32768);
  for (std::size_t channel = 0; channel < 2; ++channel) {
    const auto power = platform::test::powerSpectrum(recording, 2, channel, (recording.size() / 2) - 32768, 32768);
    EXPECT_NEAR(platform::test::dominantFrequency(power, 44100), 1000, 0.5) << "channel " << channel;
  }
}

// Speakers whose clock is 1000 ppm off: their drift compensated bridge cannot keep its buffer in
// bounds while it learns the drift, and each time is an overload of the aggregate device, which
// the router counts as a dropout and prints with the device's status.
TEST_F(RouterTimeTest, AMemberItsBridgeCannotKeepInBoundsShowsAsDropouts) {
  SimulatedDevice speakers = output("spk", 48000);
  speakers.clock.ppm = 1000;
  startMachine(machineWith({speakers}, {player({Signal::Kind::sine, 440, 0.5})}));
  route(configuration(2, {playerSource({{0, 0}, {1, 1}})}, {monitor(deskID, "spk", {{0, 0}, {1, 1}})}));
  const AudioObjectID aggregate = engine()->aggregateID();
  service().inspection().runIOCycles(60 * 48000 / 512);
  const auto bridges = service().inspection().bridges(aggregate);
  ASSERT_EQ(bridges.size(), 1U);
  const UInt64 events = bridges[0].underruns + bridges[0].overruns;
  ASSERT_GT(events, 0U);
  service().inspection().drain();
  ASSERT_TRUE(platform::runMainQueueUntil([&] {
    return lastLine()["dropouts"].get<UInt64>() == service().inspection().overloadCount(aggregate);
  })) << out_.str();
  const UInt64 dropouts = router_->facts(*UUID::fromString(deviceID)).dropouts;
  EXPECT_EQ(dropouts, service().inspection().overloadCount(aggregate));
  EXPECT_LE(dropouts, events);
  EXPECT_GE(dropouts + 1, events);  // the speakers' last read may come after the aggregate's last cycle
  EXPECT_EQ(lastLine()["status"], "Running");
}

}  // namespace
}  // namespace velmo::router
