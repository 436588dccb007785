// The router in-process, on an audio service of the test's own with the built driver and a
// manual dispatch clock: it reloads the configuration after the file settles, keeps the last good
// configuration running when an edit breaks the file, and on SIGTERM stops with every tap,
// aggregate device and IO proc destroyed.

#include "Router.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <AudioService/AudioService.hpp>
#include <Dispatch/Dispatch.hpp>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "TestMachine.hpp"

namespace velmo::router {
namespace {

namespace fs = std::filesystem;
using test_support::TestMachine;
using namespace std::chrono_literals;

const UUID deskMix = *UUID::fromString("7A564C4D-4F00-4000-8000-000000000001");
const UUID speakers = *UUID::fromString("33333333-2222-4333-8444-555555555555");

std::string configuration(const std::string& monitorUID) {
  return R"({"version": 1, "devices": [{
    "id": "7A564C4D-4F00-4000-8000-000000000001", "name": "Desk Mix",
    "uid": "com.zentari.audio.device.default", "channels": 2, "enabled": true,
    "sources": [
      {"id": "11111111-2222-4333-8444-555555555555", "enabled": true, "gain": 1.0, "muted": false,
       "muteOriginal": false, "kind": {"application": {"bundleID": "com.example.player", "name": "Player"}},
       "routes": [{"source": 0, "destination": 0}, {"source": 1, "destination": 1}]}],
    "monitors": [
      {"id": "33333333-2222-4333-8444-555555555555", "deviceUID": ")" +
         monitorUID + R"(", "deviceName": "Desk Speakers",
       "enabled": true, "muted": false, "gain": 0.5,
       "routes": [{"source": 0, "destination": 0}, {"source": 1, "destination": 1}]}]}]})";
}

platform::MachineDescription machine() {
  platform::MachineDescription machine;
  machine.devices = {{"spk", "Desk Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000}};
  machine.defaultOutputDevice = "spk";
  platform::SimulatedProcess player{4500003, "com.example.player", 1, true, false};
  player.signal = {platform::Signal::Kind::sine, 440, 0.5};
  machine.processes = {player};
  machine.applications = {{4500003, "com.example.player"}};
  return machine;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::dispatch_testing::useManualClock(); }
  void TearDown() override {
    service_->inspection().drain();
    platform::drainMainQueue();
    platform::dispatch_testing::useRealClock();
    service_.reset();
    machine_.stopService();
  }

  [[nodiscard]] const fs::path& root() const { return machine_.root(); }
  [[nodiscard]] fs::path configPath() const { return root() / "configuration.json"; }

  /// Replaces the file as a save does: a new file renamed over it.
  void save(const std::string& text) const {
    std::ofstream(root() / "configuration.json.new") << text;
    fs::rename(root() / "configuration.json.new", configPath());
  }

  /// Waits until the router has seen the file change, then lets it settle.
  static void settle(const Router& router) {
    ASSERT_TRUE(platform::runMainQueueUntil([&] { return router.reloadPending(); }));
    platform::dispatch_testing::advanceClock(1s);
  }

  static std::string monitorStatus(const Router& router) {
    const auto& runtime = router.engine().runtime();
    const auto device = runtime.find(deskMix);
    if (device == runtime.end()) return "";
    const auto monitor = device->second.monitors.find(speakers);
    return monitor == device->second.monitors.end() ? "" : monitor->second.text();
  }

  // The machine's root is this process's emulated root too, so that the fixed paths (the installed
  // driver, the shared device records) lie on it.
  TestMachine machine_{{.machine = machine(),
                        .driver = true,
                        .ioClock = platform::AudioService::IOClock::manual,
                        .setMachineRoot = true}};
  std::shared_ptr<platform::AudioService> service_ = machine_.sharedService();
};

TEST_F(RouterTest, ReloadsAfterAChangeKeepsTheLastGoodConfigurationAndStopsCleanlyOnSIGTERM) {
  save(configuration("spk"));
  std::ostringstream out;
  std::string errors;
  Options options;
  options.config = configPath();
  Router router(
      options, out, [&](std::string_view message) { errors += message; }, false);
  ASSERT_TRUE(router.start());
  ASSERT_TRUE(platform::runMainQueueUntil([&] { return monitorStatus(router) == "Active"; })) << out.str() << errors;
  EXPECT_EQ(service_->inspection().liveAggregateCount(), 1U);
  service_->inspection().runIOCycles(8);
  EXPECT_EQ(service_->inspection().realTimeReport().steps, 8U);
  EXPECT_NE(out.str().find("Desk Mix: Running (period: 512 frames); Player: Active, Desk Speakers (monitor): Active "
                           "(latency: Player 512 frames 10.7 ms)\n"),
            std::string::npos)
      << out.str();

  // A broken edit is reported once and changes nothing.
  std::ofstream(configPath()) << R"({"version": 1, "devices": [)";
  settle(router);
  EXPECT_EQ(errors.rfind("error: The file is damaged", 0), 0U) << errors;
  EXPECT_NE(errors.find("The previous configuration keeps running."), std::string::npos);
  EXPECT_EQ(router.configuration().devices.at(0).monitors.at(0).deviceUID, "spk");
  EXPECT_EQ(monitorStatus(router), "Active");

  // A good one is applied: the monitor now names a device that is not there.
  errors.clear();
  save(configuration("headphones"));
  settle(router);
  ASSERT_TRUE(platform::runMainQueueUntil([&] { return monitorStatus(router) == "Device not connected"; }));
  EXPECT_EQ(errors, "");
  EXPECT_NE(out.str().find("reloaded " + configPath().string() + ": 1 device(s)\n"), std::string::npos);

  // SIGTERM ends the run; stopping destroys everything the routing made.
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_TRUE(platform::runMainQueueUntil([&] { return router.stopRequested(); }));
  router.stop();
  EXPECT_EQ(service_->inspection().liveTapCount(), 0U);
  EXPECT_EQ(service_->inspection().liveAggregateCount(), 0U);
  EXPECT_EQ(service_->inspection().ioProcCount(), 0U);
  EXPECT_EQ(service_->inspection().runningIOThreadCount(), 0U);

  // No IO cycle of the run allocated or took a blocking lock on the IO thread (counted where the
  // real-time guard is linked).
  const auto guard = service_->inspection().realTimeReport();
#ifdef VELMO_REAL_TIME_GUARD
  EXPECT_TRUE(guard.guarded);
#endif
  EXPECT_EQ(guard.violations(), 0U) << guard.allocations << " allocations, " << guard.blockingCalls
                                    << " blocking calls on the IO thread";
}

/// Two virtual devices on the speakers, one at 64 frames and one at 512: each routes its own
/// player (playing the counting pattern to the headphones, muted there while tapped) to one of the
/// speakers' channels.
std::string twoPeriods() {
  using nlohmann::json;
  const struct {
    const char* id;
    const char* name;
    const char* uid;
    int frames;
    int channel;
    const char* player;
  } each[] = {
      {"7A564C4D-4F00-4000-8000-000000000011", "Fast Mix", "com.zentari.audio.device.fast", 64, 0, "com.example.fast"},
      {"7A564C4D-4F00-4000-8000-000000000012", "Slow Mix", "com.zentari.audio.device.slow", 512, 1,
       "com.example.slow"}};
  json devices = json::array();
  for (const auto& d : each) {
    const std::string id(d.id);
    const json routes = json::array({{{"source", d.channel}, {"destination", d.channel}}});
    const json source{{"id", id.substr(0, 35) + "1"},
                      {"enabled", true},
                      {"gain", 1.0},
                      {"muted", false},
                      {"muteOriginal", true},
                      {"kind", {{"application", {{"bundleID", d.player}, {"name", "Player"}}}}},
                      {"routes", routes}};
    const json monitor{{"id", id.substr(0, 35) + "2"},
                       {"deviceUID", "spk"},
                       {"deviceName", "Desk Speakers"},
                       {"enabled", true},
                       {"muted", false},
                       {"gain", 1.0},
                       {"routes", routes}};
    devices.push_back({{"id", id},
                       {"name", d.name},
                       {"uid", d.uid},
                       {"channels", 2},
                       {"enabled", true},
                       {"bufferFrameSize", d.frames},
                       {"sources", json::array({source})},
                       {"monitors", json::array({monitor})}});
  }
  return json{{"version", 1}, {"devices", devices}}.dump();
}

platform::MachineDescription twoPlayers() {
  platform::MachineDescription machine;
  machine.devices = {{"spk", "Desk Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000},
                     {"hp", "Headphones", "model.hp", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000}};
  machine.devices[0].record.seconds = 1;
  machine.defaultOutputDevice = "spk";
  for (const auto& [pid, bundle] : {std::pair{4500004, "com.example.fast"}, std::pair{4500005, "com.example.slow"}}) {
    platform::SimulatedProcess player{pid, bundle, 1, true, false};
    player.signal.kind = platform::Signal::Kind::counting;
    player.outputDevice = "hp";
    machine.processes.push_back(player);
    machine.applications.push_back({pid, bundle});
  }
  return machine;
}

// Both run, each at its own period, and each is heard whole on its channel of the speakers: every
// frame of its player's counting pattern in order.
TEST(RouterPeriods, TwoVirtualDevicesAtTwoPeriodsOnOneSpeakerBothRunSampleExact) {
  platform::dispatch_testing::useManualClock();
  TestMachine machine{{.machine = twoPlayers(),
                       .driver = true,
                       .ioClock = platform::AudioService::IOClock::manual,
                       .setMachineRoot = true}};
  const auto& service = machine.sharedService();
  const auto path = machine.root() / "configuration.json";
  std::ofstream(path) << twoPeriods();
  std::ostringstream out;
  std::string errors;
  Options options;
  options.config = path;
  {
    Router router(
        options, out, [&](std::string_view message) { errors += message; }, false);
    ASSERT_TRUE(router.start()) << errors;
    const auto fast = *UUID::fromString("7A564C4D-4F00-4000-8000-000000000011");
    const auto slow = *UUID::fromString("7A564C4D-4F00-4000-8000-000000000012");
    const auto runsAt = [&](const UUID& device, UInt32 frames) {
      const auto& runtime = router.engine().runtime();
      return runtime.contains(device) && runtime.at(device).status == DeviceStatus::running() &&
             router.facts(device).period == frames;
    };
    // Devices the driver publishes after the first reconcile are heard as a hardware change,
    // reconciled once the host's debounce is past.
    service->inspection().drain();
    platform::drainMainQueue();
    platform::dispatch_testing::advanceClock(1s);
    ASSERT_TRUE(platform::runMainQueueUntil([&] { return runsAt(fast, 64) && runsAt(slow, 512); }))
        << out.str() << errors;
    service->inspection().runIOCycles(12);
    EXPECT_EQ(router.facts(fast).dropouts, 0U);
    EXPECT_EQ(router.facts(slow).dropouts, 0U);

    // The last four of the slower device's periods.
    const auto all = service->inspection().recording("spk");
    ASSERT_GE(all.size(), 4U * 512 * 2);
    const std::vector<float> played(all.end() - std::ptrdiff_t{4} * 512 * 2, all.end());
    for (UInt32 channel = 0; channel < 2; ++channel) {
      SCOPED_TRACE(channel);
      const auto frame = [&](std::size_t r) {
        return (std::lround(static_cast<double>(played[(r * 2) + channel]) * (1U << 22U)) - channel) / 64;
      };
      ASSERT_NE(played[channel], 0.0F) << "the speakers did not play the player";
      for (std::size_t r = 1; r < played.size() / 2; ++r) ASSERT_EQ((frame(r) - frame(r - 1) + 65536) % 65536, 1) << r;
    }
    router.stop();
  }
  service->inspection().drain();
  platform::drainMainQueue();
  platform::dispatch_testing::useRealClock();
}

}  // namespace
}  // namespace velmo::router
