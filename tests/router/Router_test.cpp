// The router in-process, on an audio service of the test's own with the built driver and a
// manual dispatch clock: it reloads the configuration after the file settles, keeps the last good
// configuration running when an edit breaks the file, and on SIGTERM stops with every tap,
// aggregate device and IO proc destroyed.

#include "Router.hpp"

#include <gtest/gtest.h>

#include <AudioService/AudioService.hpp>
#include <Dispatch/Dispatch.hpp>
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

}  // namespace
}  // namespace velmo::router
