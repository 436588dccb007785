// A router runs on an emulated machine of its own (the built driver, a speaker, a microphone and
// a player; manual clocks) and each input is saved as its configuration file. After the router
// has seen the change and reloaded:
//   - a document that does not read or validate keeps the previous configuration running, and
//     the router says so (once per distinct message);
//   - a good document becomes the running configuration (the same devices, sources and
//     monitors; ids that the file leaves out are made afresh on every read);
//   - the routing engine holds exactly the router's configuration, one runtime per device, and
//     once its queues are idle no more aggregate devices than enabled devices are alive.
// At exit the router stops and leaves no tap, aggregate device or IO proc behind.

#include <stdlib.h>
#include <unistd.h>

#include <AudioService/AudioService.hpp>
#include <Dispatch/Dispatch.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "Router.hpp"
#include "configuration/ConfigurationDocument.hpp"
#include "configuration/Validation.hpp"
#include "testing/RoutingEngineTesting.hpp"

#include "FuzzCheck.hpp"

using namespace velmo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using velmo::fuzz::check;
using velmo::fuzz::violated;
using Access = velmo::testing::RoutingEngineAccess;

const char* const initialConfiguration = R"({"version": 1, "devices": [{
  "id": "7A564C4D-4F00-4000-8000-000000000001", "name": "Desk Mix",
  "uid": "com.zentari.audio.device.default", "channels": 2, "enabled": true,
  "sources": [
    {"id": "11111111-2222-4333-8444-555555555555", "enabled": true, "gain": 1.0, "muted": false,
     "muteOriginal": false, "kind": {"application": {"bundleID": "com.example.player", "name": "Player"}},
     "routes": [{"source": 0, "destination": 0}, {"source": 1, "destination": 1}]}],
  "monitors": [
    {"id": "33333333-2222-4333-8444-555555555555", "deviceUID": "spk", "deviceName": "Desk Speakers",
     "enabled": true, "muted": false, "gain": 0.5,
     "routes": [{"source": 0, "destination": 0}, {"source": 1, "destination": 1}]}]}]})";

platform::MachineDescription machine() {
  platform::MachineDescription machine;
  machine.devices = {{"spk", "Desk Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000},
                     {"mic", "Desk Mic", "model.mic", kAudioDeviceTransportTypeBuiltIn, {1}, {}, 48000}};
  machine.defaultOutputDevice = "spk";
  machine.defaultInputDevice = "mic";
  platform::SimulatedProcess player{4500003, "com.example.player", 1, true, false};
  player.signal = {platform::Signal::Kind::sine, 440, 0.5};
  machine.processes = {player};
  machine.applications = {{4500003, "com.example.player"}};
  return machine;
}

/// A folder for the target's files: memory-backed where the system has one, since the writes
/// under test sync to disk and would otherwise dominate each input.
fs::path scratchFolder() {
  std::error_code error;
  if (fs::is_directory("/dev/shm", error) && access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

/// The configuration with the ids of sources and monitors cleared: a file may leave them out.
LoopConfiguration withoutMemberIDs(LoopConfiguration configuration) {
  for (auto& device : configuration.devices) {
    for (auto& source : device.sources) source.id = UUID{};
    for (auto& monitor : device.monitors) monitor.id = UUID{};
  }
  return configuration;
}

struct Fixture {
  fs::path root;
  fs::path configPath;
  std::shared_ptr<platform::AudioService> service;
  std::ostringstream out;
  std::string errors;
  std::unique_ptr<router::Router> router;
};
Fixture* fixture = nullptr;

/// Replaces the file as an editor's save does: a new file renamed over it.
void save(std::string_view text) {
  const auto next = fixture->root / "configuration.json.new";
  std::ofstream(next, std::ios::binary) << text;
  fs::rename(next, fixture->configPath);
}

/// Lets the router's routing engine finish what it started.
void settle() {
  auto& engine = fixture->router->engine();
  for (int round = 0; round < 3; ++round) {
    Access::startQueue(engine).sync([] {});
    Access::stopQueue(engine).sync([] {});
    platform::drainMainQueue();
  }
}

void stopRouter() {
  if (fixture == nullptr || !fixture->router) return;
  fixture->router->stop();
  fixture->router.reset();
  fixture->service->inspection().drain();
  platform::drainMainQueue();
  check(fixture->service->inspection().liveTapCount() == 0 &&
            fixture->service->inspection().liveAggregateCount() == 0 &&
            fixture->service->inspection().ioProcCount() == 0,
        "a stopped router leaves nothing behind");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // A machine of its own rather than a TestMachine: its root lies in memory (scratchFolder).
  std::string pattern = (scratchFolder() / "velmo-router-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) violated("mkdtemp");
  fixture = new Fixture();
  fixture->root = pattern;
  fixture->configPath = fixture->root / "configuration.json";
  if (setenv("EMULATED_MACHINE_ROOT", pattern.c_str(), 1) != 0) violated("setenv");
  const auto plugIns = fixture->root / "Library/Audio/Plug-Ins/HAL";
  fs::create_directories(plugIns);
  fs::create_directory_symlink(ZENTARI_DRIVER_BUNDLE, plugIns / "ZentariAudioEngine.driver");
  platform::AudioService::Options options{plugIns, fixture->root / "storage", machine(), false};
  options.ioClock = platform::AudioService::IOClock::manual;
  fixture->service = std::make_shared<platform::AudioService>(std::move(options));
  platform::AudioService::install(fixture->service);
  platform::dispatch_testing::useManualClock();

  save(initialConfiguration);
  router::Options routerOptions;
  routerOptions.config = fixture->configPath;
  fixture->router = std::make_unique<router::Router>(
      routerOptions, fixture->out, [](std::string_view message) { fixture->errors += message; }, false);
  if (!fixture->router->start()) violated("the router starts");
  settle();
  std::atexit([] {
    stopRouter();
    std::error_code ignored;
    fs::remove_all(fixture->root, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  auto& router = *fixture->router;
  const std::string_view document(reinterpret_cast<const char*>(bytes), size);
  const LoopConfiguration before = router.configuration();
  std::optional<LoopConfiguration> expected;
  try {
    expected = readConfiguration(document);
    validate(*expected);
  } catch (const std::exception&) {
    expected.reset();
  }

  fixture->errors.clear();
  save(document);
  check(platform::runMainQueueUntil([&] { return router.reloadPending(); }), "the router sees the file change");
  platform::dispatch_testing::advanceClock(1s);  // the reload runs
  // The folder's and the file's watches may both report the save, one of them late on a busy
  // machine: a reload it sets off reads the same document again.
  for (int round = 0; round < 3 && router.reloadPending(); ++round) platform::dispatch_testing::advanceClock(1s);
  settle();

  const LoopConfiguration& now = router.configuration();
  if (!expected) {
    check(now == before, "a bad document keeps the previous configuration");
    check(fixture->errors.empty() || fixture->errors.find("keeps running") != std::string::npos,
          "the router says the previous configuration keeps running");
  } else if (fixture->errors.empty()) {
    check(withoutMemberIDs(now) == withoutMemberIDs(*expected), "a good document is the running configuration");
  } else {
    // Publishing the devices failed: the previous configuration keeps running.
    check(now == before, "a document that cannot be published keeps the previous configuration");
  }

  const auto& engine = router.engine();
  check(engine.configuration() == now, "the routing engine holds the router's configuration");
  std::set<UUID> ids;
  std::size_t enabled = 0;
  for (const auto& device : now.devices) {
    ids.insert(device.id);
    if (device.enabled) ++enabled;
  }
  std::set<UUID> runtimeIDs;
  for (const auto& [id, runtime] : engine.runtime()) runtimeIDs.insert(id);
  check(runtimeIDs == ids, "one runtime per configured device");
  for (const auto& [id, graph] : Access::graphs(engine))
    check(ids.contains(id), "a graph only for a configured device");
  check(fixture->service->inspection().liveAggregateCount() <= enabled,
        "at most one aggregate device per enabled device");
  return 0;
}
