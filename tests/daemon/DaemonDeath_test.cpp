// velmo-audiod killed (SIGKILL) under its clients, and started again or not: a client process of
// the HAL (this test, through its own connection) hears the restart at once, its calls answer
// kAudioHardwareNotRunningError meanwhile, and when a daemon answers on the socket again it is
// reconnected with every listener registered again, while what the old daemon held for it (an IO
// proc) is answered as gone; velmo-router run as a process says the audio service was lost, then
// that it is back, and routes again; and when no daemon comes back it says plainly that the audio
// service is not running, and exits with status 1.

#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <CoreAudio/AudioHardware.h>
#include <AudioService/RemoteService.hpp>
#include <CoreFoundation/CFRef.hpp>
#include <Dispatch/Dispatch.hpp>
#include <algorithm>
#include <array>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "BackgroundProcess.hpp"
#include "ChangeCounter.hpp"
#include "ChildProcess.hpp"
#include "TestMachine.hpp"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using platform::RemoteService;
using test_support::Process;
using test_support::TestMachine;

const std::string machine = R"({
  "devices": [
    {"uid": "spk", "name": "Desk Speakers", "modelUID": "model.spk", "transportType": "bltn", "outputStreams": [2]}
  ],
  "defaultOutputDevice": "spk"
})";

/// The driver's default device played on the speakers, with no sources of its own.
const std::string deskMix = R"({"version": 1, "devices": [{
    "id": "7A564C4D-4F00-4000-8000-000000000001", "name": "Desk Mix", "uid": "com.zentari.audio.device.default",
    "channels": 2, "enabled": true, "sources": [],
    "monitors": [
      {"id": "33333333-2222-4333-8444-555555555555", "deviceUID": "spk", "deviceName": "Desk Speakers",
       "enabled": true, "muted": false, "gain": 1.0,
       "routes": [{"source": 0, "destination": 0}, {"source": 1, "destination": 1}]}]}]})";

/// Another device list, which velmoctl publishes to make the daemon announce a 'dev#' change.
const std::string calls = R"({"version": 1, "devices": [{
    "id": "7A564C4D-4F00-4000-8000-000000000002", "name": "Calls", "uid": "com.example.calls",
    "channels": 2, "enabled": true, "sources": [], "monitors": []}]})";

AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

using test_support::ChangeCounter;

class DaemonDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.describe(machine);
    fs::create_directories(root() / "home/tester");
    startDaemon();
  }

  void TearDown() override {
    client_.reset();
    if (daemon_) {
      daemon_->signal(SIGTERM);
      EXPECT_EQ(daemon_->wait(), 0);
      daemon_.reset();
    }
  }

  [[nodiscard]] const fs::path& root() const { return machine_.root(); }
  [[nodiscard]] fs::path socketPath() const { return root() / "var/run/velmo-audiod/socket"; }
  [[nodiscard]] std::vector<std::string> environment() const {
    return {machine_.rootVariable(), "HOME=/home/tester",
            "XDG_DATA_HOME=" + (root() / "home/tester/.local/share").string()};
  }

  /// Starts velmo-audiod on the manual IO clock and waits until it serves.
  void startDaemon() {
    daemon_ =
        std::make_unique<Process>(VELMO_AUDIOD_PATH, std::vector<std::string>{"--io-clock", "manual"}, environment());
    const auto line = daemon_->readErrorLine();
    ASSERT_NE(line.find("serving"), std::string::npos) << line;
  }

  /// Kills the daemon as a crash would: it cleans nothing up, and its socket file stays.
  void killDaemon() {
    daemon_->signal(SIGKILL);
    EXPECT_EQ(daemon_->wait(), -SIGKILL);
    daemon_.reset();
  }

  fs::path writeConfiguration(const std::string& name, const std::string& contents) const {
    const auto path = root() / name;
    std::ofstream(path) << contents;
    return path;
  }

  test_support::ChildResult velmoctl(const std::vector<std::string>& arguments) const {
    test_support::ChildOptions options;
    options.workingDirectory = root();
    options.environment = environment();
    return test_support::runChild(VELMOCTL_PATH, arguments, options);
  }

  /// The router's lines up to the first that starts with `prefix` (included), or all it wrote
  /// before its output ended.
  static std::vector<std::string> linesUntil(Process& router, const std::string& prefix) {
    std::vector<std::string> lines;
    for (;;) {
      lines.push_back(router.readLine());
      if (lines.back().empty() || lines.back().starts_with(prefix)) return lines;
    }
  }

  /// Whether any of `lines` says that a device waits for the driver.
  static bool saysWaitingForTheDriver(const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(),
                       [](const auto& line) { return line.find("Waiting for the driver") != std::string::npos; });
  }

  // The root of the daemon and its clients, with the driver installed; the daemon runs the
  // service. A short name: the socket path under it must fit.
  TestMachine machine_{{.driver = true, .startService = false, .name = "vk"}};
  std::unique_ptr<Process> daemon_;
  std::shared_ptr<RemoteService> client_;
};

TEST_F(DaemonDeathTest, AClientHearsTheDaemonDieAndReconnectsToTheNextWithItsListeners) {
  client_ = RemoteService::connect(socketPath(), "com.example.tests");
  ASSERT_TRUE(client_);
  const auto queue = std::make_shared<platform::DispatchQueue>("daemon-death.listeners");
  const auto restarts = std::make_shared<ChangeCounter>();
  const auto restartBlock = ChangeCounter::listenTo(restarts);
  ASSERT_EQ(client_->addListener(kAudioObjectSystemObject, global(kAudioHardwarePropertyServiceRestarted), queue.get(),
                                 restartBlock),
            0);
  const auto devices = std::make_shared<ChangeCounter>();
  const auto devicesBlock = ChangeCounter::listenTo(devices);
  ASSERT_EQ(
      client_->addListener(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices), queue.get(), devicesBlock),
      0);
  // An IO proc on the speakers: the daemon's side of it dies with the daemon.
  const auto uid = cf::string("spk");
  const CFStringRef qualifier = uid.get();
  AudioObjectID speakers = 0;
  UInt32 size = sizeof speakers;
  ASSERT_EQ(client_->getPropertyData(kAudioObjectSystemObject, global(kAudioHardwarePropertyTranslateUIDToDevice),
                                     sizeof qualifier, &qualifier, &size, &speakers),
            0);
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(client_->createIOProc(&proc, speakers, nullptr, {}), 0);
  ASSERT_EQ(client_->startIO(speakers, proc), 0);

  // Killed: the restart is announced at once, and calls answer that the service does not run.
  const int restartsBefore = restarts->seen();
  killDaemon();
  ASSERT_TRUE(restarts->waitForMoreThan(restartsBefore));
  EXPECT_FALSE(client_->connected());
  AudioObjectID none = 0;
  size = sizeof none;
  EXPECT_EQ(client_->getPropertyData(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices), 0, nullptr, &size,
                                     &none),
            kAudioHardwareNotRunningError);
  EXPECT_EQ(client_->startIO(speakers, proc), kAudioHardwareNotRunningError);
  // A listener added meanwhile is kept, and registered with the next daemon.
  const auto plugIns = std::make_shared<ChangeCounter>();
  const auto plugInsBlock = ChangeCounter::listenTo(plugIns);
  EXPECT_EQ(client_->addListener(kAudioObjectSystemObject, global(kAudioHardwarePropertyPlugInList), queue.get(),
                                 plugInsBlock),
            0);

  // Started again: the client reconnects by itself and announces the restart once more.
  const int restartsWhileLost = restarts->seen();
  startDaemon();
  ASSERT_TRUE(restarts->waitForMoreThan(restartsWhileLost));
  EXPECT_TRUE(client_->connected());
  size = sizeof none;
  EXPECT_EQ(client_->getPropertyData(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices), 0, nullptr, &size,
                                     &none),
            0);
  const auto counts = client_->counts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->listeners, 3U) << "every listener of the client is registered with the new daemon";
  EXPECT_EQ(counts->ioProcs, 0U);
  EXPECT_EQ(counts->clients, 1U);

  // The listeners registered before the death fire for changes made by another process.
  const int devicesBefore = devices->seen();
  const auto sync = velmoctl({"--config", writeConfiguration("calls.json", calls).string(), "sync"});
  ASSERT_EQ(sync.exitStatus, 0) << sync.standardError;
  EXPECT_TRUE(devices->waitForMoreThan(devicesBefore));

  // The IO proc went with the old daemon: it cannot be started, and destroying it ends this side.
  EXPECT_EQ(client_->startIO(speakers, proc), kAudioHardwareBadObjectError);
  EXPECT_EQ(client_->destroyIOProc(speakers, proc), 0);
  EXPECT_EQ(client_->destroyIOProc(speakers, proc), kAudioHardwareBadObjectError);

  for (const auto& [selector, block] : {std::pair{kAudioHardwarePropertyServiceRestarted, restartBlock},
                                        std::pair{kAudioHardwarePropertyDevices, devicesBlock},
                                        std::pair{kAudioHardwarePropertyPlugInList, plugInsBlock}}) {
    EXPECT_EQ(client_->removeListener(kAudioObjectSystemObject, global(selector), queue.get(), block), 0);
  }
  const auto after = client_->counts();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->listeners, 0U);
}

TEST_F(DaemonDeathTest, ARouterSaysTheAudioServiceWasLostAndIsBackThenRoutesAgain) {
  const auto configuration = writeConfiguration("desk.json", deskMix);
  Process router(VELMO_ROUTER_PATH, {"--config", configuration.string()}, environment(), root() / "router.err");
  ASSERT_EQ(router.readLine().rfind("routing 1 device(s)", 0), 0U);
  const auto started = linesUntil(router, "Desk Mix: Running");
  ASSERT_EQ(started.back().rfind("Desk Mix: Running", 0), 0U) << started.back();

  killDaemon();
  const auto lost = linesUntil(router, "audio service");
  EXPECT_EQ(lost.back(), "audio service lost; routing resumes when it answers again");
  EXPECT_FALSE(saysWaitingForTheDriver(lost)) << lost.back();

  startDaemon();
  const auto back = linesUntil(router, "audio service");
  EXPECT_EQ(back.back(), "audio service back; routing again");
  EXPECT_FALSE(saysWaitingForTheDriver(back));
  const auto routing = linesUntil(router, "Desk Mix: Running");
  EXPECT_EQ(routing.back(), "Desk Mix: Running (period: 512 frames); Desk Speakers (monitor): Active");
  EXPECT_FALSE(saysWaitingForTheDriver(routing));

  router.signal(SIGTERM);
  EXPECT_EQ(router.wait(), 0);
}

TEST_F(DaemonDeathTest, ARouterWhoseDaemonDoesNotComeBackSaysTheAudioServiceIsNotRunning) {
  const auto configuration = writeConfiguration("desk.json", deskMix);
  Process router(VELMO_ROUTER_PATH, {"--config", configuration.string(), "--json", "--service-wait", "0.5"},
                 environment());
  const auto first = nlohmann::json::parse(router.readLine());
  EXPECT_EQ(first["status"], "Starting");
  for (;;) {
    const auto line = router.readLine();
    ASSERT_FALSE(line.empty());
    if (nlohmann::json::parse(line)["status"] == "Running") break;
  }

  killDaemon();
  // No line says the devices wait for the driver: the service's state is all there is to say.
  std::vector<nlohmann::json> lines;
  do {
    const auto line = router.readLine();
    ASSERT_FALSE(line.empty());
    lines.push_back(nlohmann::json::parse(line));
  } while (!lines.back().contains("audioService") || lines.back()["audioService"] != "not running");
  ASSERT_EQ(lines.size(), 2U) << lines.front().dump();
  EXPECT_EQ(lines[0], nlohmann::json({{"audioService", "lost"}}));
  EXPECT_EQ(lines[1], nlohmann::json({{"audioService", "not running"}, {"seconds", 0.5}}));

  // Stopped while the service does not run: the router says so, and fails.
  router.signal(SIGTERM);
  std::string error;
  do {
    error = router.readErrorLine();
  } while (!error.empty() && !error.starts_with("error: "));
  EXPECT_EQ(error, "error: the audio service is not running");
  EXPECT_EQ(router.wait(), 1);
}

}  // namespace
}  // namespace velmo
