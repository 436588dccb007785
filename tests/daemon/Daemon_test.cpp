// One emulated machine for every process: velmo-audiod serves a temporary emulated root with the
// freshly built driver installed, and real client processes (velmoctl, velmo-router, the small
// velmo-daemon-client, and this test through its own connection) share it. What one process
// writes, another hears and reads back; sound played by one client process reaches the
// speakers through a router in another, sample-exact on the manual IO clock; a client killed
// with SIGKILL leaves nothing behind; malformed messages close only their own connection; a
// private aggregate is its creator's alone; and with the daemon stopped, the embedded service
// serves again with what the daemon stored.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CoreAudio/AudioHardware.h>
#include <ZentariAudioEngine/DriverContract.h>
#include <AudioService/RemoteService.hpp>
#include <AudioService/SimulatedMachine.hpp>
#include <AudioWire/Wire.hpp>
#include <CoreAudio/CATapDescription.hpp>
#include <CoreFoundation/CFRef.hpp>
#include <Dispatch/Dispatch.hpp>
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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

constexpr pid_t playerPID = 4500003;
constexpr UInt32 defaultPeriod = 512;  // the platform's, for a device that asks for none
const std::string loopbackUID = "com.zentari.audio.device.default";

// The speakers hear only what is routed to them: the simulated player plays to the headphones.
const std::string machine = R"({
  "devices": [
    {"uid": "spk", "name": "Desk Speakers", "modelUID": "model.spk", "transportType": "bltn",
     "outputStreams": [2], "record": {"seconds": 1}},
    {"uid": "hp", "name": "Headphones", "modelUID": "model.hp", "transportType": "bltn", "outputStreams": [2]}
  ],
  "defaultOutputDevice": "spk",
  "processes": [
    {"pid": 4500003, "bundleID": "com.example.player", "parentPID": 1, "playing": true, "outputDevice": "hp",
     "signal": {"kind": "sine", "frequency": 440, "amplitude": 0.5}}
  ],
  "applications": [{"pid": 4500003, "bundleID": "com.example.player"}]
})";

/// The virtual device `uid` played on the speakers at unity gain, with no sources of its own, at
/// the IO period `frames` when given.
std::string monitoredDevice(const std::string& name, const std::string& uid,
                            std::optional<UInt32> frames = std::nullopt) {
  const std::string period = frames ? R"("bufferFrameSize": )" + std::to_string(*frames) + ", " : "";
  return R"({"version": 1, "devices": [{
    "id": "7A564C4D-4F00-4000-8000-000000000001", "name": ")" +
         name + R"(", "uid": ")" + uid + R"(", "channels": 2, "enabled": true, )" + period + R"("sources": [],
    "monitors": [
      {"id": "33333333-2222-4333-8444-555555555555", "deviceUID": "spk", "deviceName": "Desk Speakers",
       "enabled": true, "muted": false, "gain": 1.0,
       "routes": [{"source": 0, "destination": 0}, {"source": 1, "destination": 1}]}]}]})";
}

AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other users reach the socket through the root, as on a machine with one daemon for all.
    fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    machine_.describe(machine);
    fs::create_directories(root() / "home/tester");
    startDaemon();
  }

  void TearDown() override {
    client_.reset();
    if (daemon_) {
      daemon_->signal(SIGTERM);
      EXPECT_EQ(daemon_->wait(), 0);
      EXPECT_FALSE(fs::exists(socketPath())) << "the daemon left its socket";
      daemon_.reset();
    }
  }

  [[nodiscard]] const fs::path& root() const { return machine_.root(); }
  [[nodiscard]] fs::path socketPath() const { return root() / "var/run/velmo-audiod/socket"; }
  [[nodiscard]] std::vector<std::string> environment() const {
    return {machine_.rootVariable(), "HOME=/home/tester",
            "XDG_DATA_HOME=" + (root() / "home/tester/.local/share").string()};
  }

  /// Starts velmo-audiod on the manual IO clock and connects this test to it as a client.
  void startDaemon(const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments{"--io-clock", "manual"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    daemon_ = std::make_unique<Process>(VELMO_AUDIOD_PATH, arguments, environment());
    const auto line = daemon_->readErrorLine();
    ASSERT_NE(line.find("serving"), std::string::npos) << line;
    client_ = RemoteService::connect(socketPath(), "com.example.tests");
    ASSERT_TRUE(client_);
  }

  /// Stops the daemon with SIGTERM, as its stop script does.
  void stopDaemon() {
    client_.reset();
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait(), 0);
    daemon_.reset();
  }

  /// The router's runtime line once its device runs (or has failed).
  static std::string untilRunning(Process& router) {
    for (;;) {
      const auto line = router.readLineStartingWith("Desk Mix: ");
      if (line.empty() || !line.starts_with("Desk Mix: Starting")) return line;
    }
  }

  test_support::ChildResult velmoctl(const std::vector<std::string>& arguments) const {
    test_support::ChildOptions options;
    options.workingDirectory = root();
    options.environment = environment();
    return test_support::runChild(VELMOCTL_PATH, arguments, options);
  }

  std::unique_ptr<Process> clientProcess(const std::vector<std::string>& arguments) const {
    return std::make_unique<Process>(VELMO_DAEMON_CLIENT_PATH, arguments, environment());
  }

  fs::path writeConfiguration(const std::string& name, const std::string& contents) const {
    const auto path = root() / name;
    std::ofstream(path) << contents;
    return path;
  }

  [[nodiscard]] std::vector<std::string> deviceUIDs() const {
    const auto address = global(kAudioHardwarePropertyDevices);
    std::array<AudioObjectID, 64> ids{};
    UInt32 size = sizeof ids;
    EXPECT_EQ(client_->getPropertyData(kAudioObjectSystemObject, address, 0, nullptr, &size, ids.data()), 0);
    std::vector<std::string> uids;
    for (UInt32 i = 0; i < size / sizeof(AudioObjectID); ++i) {
      CFStringRef uid = nullptr;
      UInt32 uidSize = sizeof uid;
      const auto uidAddress = global(kAudioDevicePropertyDeviceUID);
      if (client_->getPropertyData(ids[i], uidAddress, 0, nullptr, &uidSize, &uid) == 0) {
        uids.push_back(cf::text(cf::Ref<CFStringRef>(uid).get()));
      }
    }
    return uids;
  }

  // The root of the daemon and its clients, with the driver installed; the daemon runs the
  // service. A short name: the socket path under it must fit.
  TestMachine machine_{{.driver = true, .startService = false, .name = "vd"}};
  std::unique_ptr<Process> daemon_;
  std::shared_ptr<RemoteService> client_;
};

TEST_F(DaemonTest, AListWrittenByOneProcessIsHeardAndReadBackByAnother) {
  auto listener = clientProcess({"listen"});
  ASSERT_EQ(listener->readLine(), "listening");
  const auto configuration = writeConfiguration("two.json", R"({"version": 1, "devices": [
    {"id": "7A564C4D-4F00-4000-8000-000000000001", "name": "Calls", "uid": "com.example.calls", "channels": 2,
     "enabled": true, "sources": [], "monitors": []},
    {"id": "7A564C4D-4F00-4000-8000-000000000002", "name": "Stream", "uid": "com.example.stream", "channels": 4,
     "enabled": true, "sources": [], "monitors": []}]})");
  const auto sync = velmoctl({"--config", configuration.string(), "sync"});
  ASSERT_EQ(sync.exitStatus, 0) << sync.standardError;

  // The listener heard 'dev#' in its own process and read the new list back from the daemon.
  const auto heard = listener->readLine();
  EXPECT_NE(heard.find(" com.example.calls"), std::string::npos) << heard;
  EXPECT_NE(heard.find(" com.example.stream"), std::string::npos) << heard;
  EXPECT_EQ(heard.find(" " + loopbackUID), std::string::npos) << heard;
  EXPECT_EQ(listener->wait(), 0);
  // This test is a process object of the daemon's machine, with the bundle ID it greeted with.
  const auto translate = global(kAudioHardwarePropertyTranslatePIDToProcessObject);
  const pid_t self = getpid();
  AudioObjectID process = 0;
  UInt32 size = sizeof process;
  ASSERT_EQ(client_->getPropertyData(kAudioObjectSystemObject, translate, sizeof self, &self, &size, &process), 0);
  CFStringRef bundleID = nullptr;
  size = sizeof bundleID;
  ASSERT_EQ(client_->getPropertyData(process, global(kAudioProcessPropertyBundleID), 0, nullptr, &size, &bundleID), 0);
  EXPECT_EQ(cf::text(cf::Ref<CFStringRef>(bundleID).get()), "com.example.tests");
  // And a third process (this test) sees the same list; velmoctl reports it as loaded.
  const auto uids = deviceUIDs();
  EXPECT_NE(std::find(uids.begin(), uids.end(), "com.example.stream"), uids.end());
  const auto devices = velmoctl({"devices"});
  EXPECT_NE(devices.standardOutput.find("com.example.stream"), std::string::npos) << devices.standardOutput;
}

/// The router's device at the platform's default period (it asks for none: 512 frames), and at 64
/// frames, which its engine sets on its aggregate device through the daemon.
class DaemonPeriodTest : public DaemonTest, public ::testing::WithParamInterface<std::optional<UInt32>> {};

INSTANTIATE_TEST_SUITE_P(Periods, DaemonPeriodTest, ::testing::Values(std::nullopt, std::optional<UInt32>(64)),
                         [](const auto& info) { return info.param ? std::to_string(*info.param) : "Default"; });

TEST_P(DaemonPeriodTest, SoundPlayedByOneClientReachesTheSpeakersThroughARouterInAnotherSampleExact) {
  const UInt32 period = GetParam().value_or(defaultPeriod);
  const auto configuration = writeConfiguration("desk.json", monitoredDevice("Desk Mix", loopbackUID, GetParam()));
  Process router(VELMO_ROUTER_PATH, {"--config", configuration.string()}, environment(), root() / "router.err");
  ASSERT_EQ(router.readLine().rfind("routing 1 device(s)", 0), 0U);
  const auto running = untilRunning(router);
  ASSERT_EQ(running.rfind("Desk Mix: Running (period: " + std::to_string(period) + " frames)", 0), 0U) << running;

  // The player shares the loopback device's cycles with the router's aggregate: the same period.
  auto player = clientProcess({"play", loopbackUID, std::to_string(period)});
  ASSERT_EQ(player->readLine(), "playing");
  // The test steps the daemon's machine: each cycle the player (its own process) writes into
  // the loopback device and the router (another process) plays the device on the speakers.
  constexpr std::size_t cycles = 24;
  ASSERT_EQ(client_->runIOCycles(cycles), 0);
  const auto played = client_->recording("spk", 8 * period * 2);
  ASSERT_EQ(played.size(), 8 * period * 2);

  // The counting pattern arrives whole: find the frame the window starts at, then every sample.
  std::optional<std::uint64_t> first;
  for (std::uint64_t frame = 0; frame < cycles * period && !first; ++frame) {
    if (played[0] == platform::countingSample(frame, 0) && played[1] == platform::countingSample(frame, 1)) {
      first = frame;
    }
  }
  ASSERT_TRUE(first) << "the speakers did not play the player's pattern; first sample " << played[0];
  for (std::size_t frame = 0; frame < played.size() / 2; ++frame) {
    for (UInt32 channel = 0; channel < 2; ++channel) {
      ASSERT_EQ(played[frame * 2 + channel], platform::countingSample(*first + frame, channel))
          << "frame " << frame << " channel " << channel;
    }
  }
  const auto counts = client_->counts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->droppedCycles, 0U);
  EXPECT_EQ(counts->clients, 3U);  // this test, the router, the player

  player->closeInput();
  EXPECT_EQ(player->wait(), 0);
  router.signal(SIGTERM);
  EXPECT_EQ(router.wait(), 0);
}

// The router in another process works out each route's latency from the properties it reads
// through the daemon (the speakers' latency and safety offset among them), and the speakers'
// recording is that late, to the frame: the player's counting pattern, tapped, a period round the
// loopback device and the speakers' 75 frames later.
TEST_F(DaemonTest, TheLatencyARouterReportsThroughTheDaemonIsWhatTheSpeakersRecord) {
  stopDaemon();
  machine_.describe(R"({
    "devices": [
      {"uid": "spk", "name": "Desk Speakers", "modelUID": "model.spk", "transportType": "bltn",
       "outputStreams": [2], "record": {"seconds": 1}, "latency": {"output": 64}, "safetyOffset": {"output": 11}},
      {"uid": "hp", "name": "Headphones", "modelUID": "model.hp", "transportType": "bltn", "outputStreams": [2]}
    ],
    "defaultOutputDevice": "hp",
    "processes": [{"pid": 4500003, "bundleID": "com.example.player", "parentPID": 1, "playing": true,
                   "outputDevice": "hp", "signal": {"kind": "counting"}}],
    "applications": [{"pid": 4500003, "bundleID": "com.example.player"}]
  })");
  startDaemon();
  const auto configuration = writeConfiguration("player.json", R"({"version": 1, "devices": [{
    "id": "7A564C4D-4F00-4000-8000-000000000001", "name": "Desk Mix", "uid": ")" +
                                                                   loopbackUID + R"(", "channels": 2, "enabled": true,
    "sources": [
      {"id": "11111111-2222-4333-8444-555555555555", "enabled": true, "gain": 1.0, "muted": false,
       "muteOriginal": false, "kind": {"application": {"bundleID": "com.example.player", "name": "Player"}},
       "routes": [{"source": 0, "destination": 0}, {"source": 1, "destination": 1}]}],
    "monitors": [
      {"id": "33333333-2222-4333-8444-555555555555", "deviceUID": "spk", "deviceName": "Desk Speakers",
       "enabled": true, "muted": false, "gain": 1.0,
       "routes": [{"source": 0, "destination": 0}, {"source": 1, "destination": 1}]}]}]})");
  Process router(VELMO_ROUTER_PATH, {"--config", configuration.string()}, environment(), root() / "router.err");
  ASSERT_EQ(router.readLine().rfind("routing 1 device(s)", 0), 0U);
  const auto running = untilRunning(router);
  constexpr std::uint64_t latency = defaultPeriod + 64 + 11;
  EXPECT_EQ(running,
            "Desk Mix: Running (period: 512 frames); Player: Active, Desk Speakers (monitor): Active (latency: Player "
            "587 frames 12.2 ms)");

  // Less than the second the speakers keep: their whole recording, from the first frame their
  // run played at the jack, the aggregate's first cycle.
  constexpr std::uint64_t cycles = 24;
  ASSERT_EQ(client_->runIOCycles(cycles), 0);
  const auto played = client_->recording("spk", std::size_t{2} * 48000);
  ASSERT_GT(played.size(), 2 * (cycles - 2) * defaultPeriod);
  for (std::size_t frame = 0; frame < played.size() / 2; ++frame) {
    for (UInt32 channel = 0; channel < 2; ++channel) {
      const float expected = frame < latency ? 0.0F : platform::countingSample(frame - latency, channel);
      ASSERT_EQ(played[(frame * 2) + channel], expected) << "frame " << frame << " channel " << channel;
    }
  }
  router.signal(SIGTERM);
  EXPECT_EQ(router.wait(), 0);
}

TEST_F(DaemonTest, AClientThatMissesItsDeadlineIsDroppedAndCountedAndStallsNobody) {
  stopDaemon();
  startDaemon({"--deadline", "250"});
  auto stalled = clientProcess({"stall", "spk"});
  ASSERT_EQ(stalled->readLine(), "stalling");
  auto player = clientProcess({"play", "spk"});
  ASSERT_EQ(player->readLine(), "playing");

  // The stalled client misses its first cycle and is still busy with it for the next ones: its
  // output (full scale) is dropped each time, and the player's goes on sample-exact.
  constexpr std::size_t cycles = 6;
  ASSERT_EQ(client_->runIOCycles(cycles), 0);
  const auto counts = client_->counts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->droppedCycles, cycles);
  const auto played = client_->recording("spk", cycles * defaultPeriod * 2);
  ASSERT_EQ(played.size(), cycles * defaultPeriod * 2);
  for (std::size_t frame = 0; frame < cycles * defaultPeriod; ++frame) {
    for (UInt32 channel = 0; channel < 2; ++channel) {
      ASSERT_EQ(played[frame * 2 + channel], platform::countingSample(frame, channel))
          << "frame " << frame << " channel " << channel;
    }
  }
  stalled->closeInput();
  player->closeInput();
  EXPECT_EQ(stalled->wait(), 0);
  EXPECT_EQ(player->wait(), 0);
}

TEST_F(DaemonTest, TheRouterHearsAListChangeMadeByVelmoctlInAnotherProcess) {
  const auto configuration = writeConfiguration("desk.json", monitoredDevice("Desk Mix", loopbackUID));
  Process router(VELMO_ROUTER_PATH, {"--config", configuration.string()}, environment(), root() / "router.err");
  ASSERT_EQ(router.readLine().rfind("routing 1 device(s)", 0), 0U);
  const auto running = untilRunning(router);
  ASSERT_EQ(running.rfind("Desk Mix: Running", 0), 0U) << running;

  // Another process publishes a list without the router's device: the router's engine hears it
  // through the daemon and stops routing a device that is gone.
  const auto other = writeConfiguration("other.json", monitoredDevice("Stream", "com.example.stream"));
  const auto sync = velmoctl({"--config", other.string(), "sync"});
  ASSERT_EQ(sync.exitStatus, 0) << sync.standardError;
  const auto changed = router.readLineStartingWith("Desk Mix: ");
  EXPECT_NE(changed, running);
  EXPECT_EQ(changed.rfind("Desk Mix: Running", 0), std::string::npos) << changed;

  // velmoctl beside the router sees the same machine: the list it wrote, loaded.
  const auto status = velmoctl({"--config", other.string(), "status"});
  EXPECT_NE(status.standardOutput.find("driver loaded:    yes"), std::string::npos) << status.standardOutput;
  EXPECT_NE(status.standardOutput.find("[com.example.stream]"), std::string::npos) << status.standardOutput;
  router.signal(SIGTERM);
  EXPECT_EQ(router.wait(), 0);
}

using test_support::ChangeCounter;

/// The device with this UID, as the daemon translates it; 0 when there is none.
AudioObjectID deviceWithUID(RemoteService& client, const std::string& uid) {
  const auto string = cf::string(uid);
  const CFStringRef qualifier = string.get();
  AudioObjectID device = 0;
  UInt32 size = sizeof device;
  const auto translate = global(kAudioHardwarePropertyTranslateUIDToDevice);
  if (client.getPropertyData(kAudioObjectSystemObject, translate, sizeof(CFTypeRef), &qualifier, &size, &device) != 0) {
    return 0;
  }
  return device;
}

// A property write is one request whatever its bytes. Pointer-sized plain bytes (a Float64 whose
// bits are no address) are written as bytes and never followed as a reference; pointer-sized
// bytes that hold the address of a live property-list object cross with its value, which the
// daemon writes for a property whose data is a CF value (a NULL reference crosses as bytes alone
// and is refused, as the service refuses it in its own process).
TEST_F(DaemonTest, PointerSizedBytesAreWrittenAsBytesOrAsTheValueTheyReferAccordingToTheProperty) {
  const AudioObjectID loopback = deviceWithUID(*client_, loopbackUID);
  ASSERT_NE(loopback, 0U);
  const auto rate = global(kAudioDevicePropertyNominalSampleRate);
  const auto rateChanges = std::make_shared<ChangeCounter>();
  const auto queue = std::make_shared<platform::DispatchQueue>("daemon-test.rate");
  const auto block = ChangeCounter::listenTo(rateChanges);
  ASSERT_EQ(client_->addListener(loopback, rate, queue.get(), block), 0);

  const struct {
    Float64 rate;
    OSStatus status;
  } writes[] = {{12345.0, kAudioDeviceUnsupportedFormatError}, {44100.0, kAudioHardwareNoError}};
  for (const auto& write : writes) {
    SCOPED_TRACE(write.rate);
    static_assert(sizeof write.rate == sizeof(CFTypeRef));
    EXPECT_EQ(client_->setPropertyData(loopback, rate, 0, nullptr, sizeof write.rate, &write.rate), write.status);
  }
  // The driver changes its rate as a configuration change, and says so.
  ASSERT_TRUE(rateChanges->waitForMoreThan(0));
  Float64 now = 0;
  UInt32 size = sizeof now;
  ASSERT_EQ(client_->getPropertyData(loopback, rate, 0, nullptr, &size, &now), 0);
  EXPECT_EQ(now, 44100.0);
  EXPECT_EQ(client_->removeListener(loopback, rate, queue.get(), block), 0);

  // The driver's device list is a CF value: the reference's value crosses.
  const auto bundleID = cf::string(std::string(zentari::bundleID));
  const CFStringRef bundle = bundleID.get();
  AudioObjectID plugIn = 0;
  size = sizeof plugIn;
  ASSERT_EQ(client_->getPropertyData(kAudioObjectSystemObject, global(kAudioHardwarePropertyTranslateBundleIDToPlugIn),
                                     sizeof(CFTypeRef), &bundle, &size, &plugIn),
            0);
  const cf::Ref<CFMutableDictionaryRef> entry(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  const SInt32 channels = 2;
  CFDictionarySetValue(entry.get(), cf::string("uid").get(), cf::string("com.example.calls").get());
  CFDictionarySetValue(entry.get(), cf::string("name").get(), cf::string("Calls").get());
  CFDictionarySetValue(entry.get(), cf::string("channels").get(),
                       cf::Ref<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberSInt32Type, &channels)).get());
  const void* entries[] = {entry.get()};
  const cf::Ref<CFArrayRef> list(CFArrayCreate(nullptr, entries, 1, &kCFTypeArrayCallBacks));
  const auto deviceList = global(zentari::deviceListSelector);
  const CFArrayRef written = list.get();
  ASSERT_EQ(client_->setPropertyData(plugIn, deviceList, 0, nullptr, sizeof(CFTypeRef), &written), 0);
  CFArrayRef read = nullptr;
  size = sizeof(CFTypeRef);
  ASSERT_EQ(client_->getPropertyData(plugIn, deviceList, 0, nullptr, &size, &read), 0);
  const cf::Ref<CFArrayRef> readBack(read);
  ASSERT_TRUE(readBack);
  ASSERT_EQ(CFArrayGetCount(readBack.get()), 1);
  const auto uid = CFDictionaryGetValue(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(readBack.get(), 0)),
                                        cf::string("uid").get());
  EXPECT_EQ(cf::text(uid), "com.example.calls");
  const CFArrayRef none = nullptr;
  EXPECT_EQ(client_->setPropertyData(plugIn, deviceList, 0, nullptr, sizeof(CFTypeRef), &none),
            kAudioHardwareIllegalOperationError);
}

TEST_F(DaemonTest, AClientKilledWithSigkillLeavesNoTapAggregateOrIOProcBehind) {
  const auto tapList = std::make_shared<ChangeCounter>();
  const auto queue = std::make_shared<platform::DispatchQueue>("daemon-test.listener");
  const auto address = global(kAudioHardwarePropertyTapList);
  const auto block = ChangeCounter::listenTo(tapList);
  ASSERT_EQ(client_->addListener(kAudioObjectSystemObject, address, queue.get(), block), 0);

  auto maker = clientProcess({"make-objects", std::to_string(playerPID), "spk"});
  const auto ready = maker->readLine();
  ASSERT_EQ(ready.rfind("ready ", 0), 0U) << ready;
  auto counts = client_->counts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->taps, 1U);
  EXPECT_EQ(counts->aggregates, 1U);
  EXPECT_EQ(counts->ioProcs, 1U);
  ASSERT_EQ(client_->runIOCycles(4), 0);

  maker->signal(SIGKILL);
  EXPECT_EQ(maker->wait(), -SIGKILL);
  // The daemon destroys the tap last: once the tap list has no tap, all is gone. Each look at
  // the counts is followed by a wait for the tap list's next change.
  for (;;) {
    const int seen = tapList->seen();
    counts = client_->counts();
    ASSERT_TRUE(counts);
    if (counts->taps == 0) break;
    ASSERT_TRUE(tapList->waitForMoreThan(seen));
  }
  EXPECT_EQ(counts->aggregates, 0U);
  EXPECT_EQ(counts->ioProcs, 0U);
  EXPECT_EQ(counts->clients, 1U);  // this test alone
  // The machine runs on for the others.
  EXPECT_EQ(client_->runIOCycles(2), 0);
  EXPECT_EQ(client_->removeListener(kAudioObjectSystemObject, address, queue.get(), block), 0);
}

/// Sends raw bytes on a connection of its own and reads until the daemon closes it.
bool daemonClosesAfter(const fs::path& socket, const std::vector<UInt8>& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);  // nothing more comes: a message cut short stays cut
  std::array<char, 256> reply{};
  ssize_t got = 0;
  while ((got = ::read(fd, reply.data(), reply.size())) > 0) {
  }
  ::close(fd);
  return got == 0;
}

std::vector<UInt8> frame(const std::vector<UInt8>& body) {
  const auto header = platform::daemon::frameHeader(body.size());
  std::vector<UInt8> bytes(header.size() + body.size());
  std::copy(header.begin(), header.end(), bytes.begin());
  std::copy(body.begin(), body.end(), bytes.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return bytes;
}

/// A property-list value in the binary form the daemon speaks.
std::vector<UInt8> binary(CFTypeRef value) {
  const cf::Ref<CFDataRef> data(CFPropertyListCreateData(nullptr, value, kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
  const UInt8* bytes = CFDataGetBytePtr(data.get());
  return {bytes, bytes + CFDataGetLength(data.get())};
}

/// A request message with these fields, in binary form.
std::vector<UInt8> request(SInt64 version, const std::string& operation, const char* extraKey = nullptr,
                           SInt64 extraValue = 0) {
  platform::daemon::Message message;
  message.set("v", version).set("op", operation).set("id", 1);
  if (extraKey != nullptr) message.set(extraKey, extraValue);
  return message.encode();
}

TEST_F(DaemonTest, AMalformedMessageClosesOnlyItsOwnConnectionWithALoggedReason) {
  struct Case {
    const char* name;
    std::vector<UInt8> bytes;
    const char* reason;
  };
  const cf::Ref<CFArrayRef> array(CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks));
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict/></plist>)";
  const SInt64 version = platform::daemon::protocolVersion;
  const std::vector<Case> cases{
      {"not a property list", frame({'h', 'e', 'l', 'l', 'o'}), "not a property list"},
      {"a property list in XML", frame({xml.begin(), xml.end()}), "not a property list in binary form"},
      {"oversized", {0xF0, 0xFF, 0xFF, 0x7F}, "too large"},
      {"not a dictionary", frame(binary(array.get())), "not a dictionary"},
      {"another version", frame(request(version + 1, "hello")), "protocol version 3"},
      {"unknown operation", frame(request(version, "format")), "unknown operation \"format\""},
      {"a call before hello", frame(request(version, "destroyTap", "obj", 7)), "the first request must be hello"},
      {"cut short", {0x10, 0x00, 0x00, 0x00, 'x'}, "ended inside a message"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_TRUE(daemonClosesAfter(socketPath(), item.bytes));
    const auto logged = daemon_->readErrorLine();
    EXPECT_NE(logged.find(item.reason), std::string::npos) << logged;
    EXPECT_NE(logged.find("its connection is closed"), std::string::npos) << logged;
  }
  // The well-behaved client was not harmed, and the refused connections left nothing.
  EXPECT_FALSE(deviceUIDs().empty());
  const auto counts = client_->counts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->clients, 1U);
}

TEST_F(DaemonTest, APrivateAggregateIsItsCreatorsAloneAndInspectionIsTheDaemonUsersAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const cf::Ref<CFMutableDictionaryRef> description(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  const auto put = [&](const char* key, CFTypeRef value) {
    CFDictionarySetValue(description.get(), cf::string(key).get(), value);
  };
  put(kAudioAggregateDeviceNameKey, cf::string("Mine").get());
  put(kAudioAggregateDeviceUIDKey, cf::string("com.example.mine").get());
  put(kAudioAggregateDeviceIsPrivateKey, kCFBooleanTrue);
  AudioObjectID mine = 0;
  ASSERT_EQ(client_->createAggregateDevice(description.get(), &mine), 0);
  const auto uids = deviceUIDs();
  EXPECT_NE(std::find(uids.begin(), uids.end(), "com.example.mine"), uids.end()) << "the creator sees it";

  const auto id = std::to_string(mine);
  const std::string badObject = std::to_string(kAudioHardwareBadObjectError);
  auto sameUser = clientProcess({"probe", id});
  EXPECT_EQ(sameUser->readLine(), "name " + badObject + " counts allowed unlisted");
  auto otherUser = clientProcess({"probe", id, "65534"});
  EXPECT_EQ(otherUser->readLine(), "name " + badObject + " counts refused unlisted");
  EXPECT_EQ(sameUser->wait(), 0);
  EXPECT_EQ(otherUser->wait(), 0);
  EXPECT_EQ(client_->destroyAggregateDevice(mine), 0);
}

// Another client process does not find this client's private tap and aggregate in any lookup:
// each answers as the same lookup of nothing does. Changes of the tap list that are about the
// private tap reach this client alone.
TEST_F(DaemonTest, AnotherClientFindsAPrivateTapOrAggregateInNoLookup) {
  const auto translatePID = global(kAudioHardwarePropertyTranslatePIDToProcessObject);
  AudioObjectID process = 0;
  UInt32 size = sizeof process;
  ASSERT_EQ(
      client_->getPropertyData(kAudioObjectSystemObject, translatePID, sizeof playerPID, &playerPID, &size, &process),
      0);
  auto description = CATapDescription::stereoMixdownOfProcesses({process});
  description.setPrivate(true);
  AudioObjectID tap = 0;
  ASSERT_EQ(client_->createProcessTap(description, &tap), 0);
  const cf::Ref<CFMutableDictionaryRef> tapEntry(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(tapEntry.get(), cf::string(kAudioSubTapUIDKey).get(), cf::string(description.UUID()).get());
  const void* taps[] = {tapEntry.get()};
  const cf::Ref<CFArrayRef> tapList(CFArrayCreate(nullptr, taps, 1, &kCFTypeArrayCallBacks));
  const auto aggregateWith = [&](const char* uid, bool isPrivate) {
    const cf::Ref<CFMutableDictionaryRef> aggregate(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(aggregate.get(), cf::string(kAudioAggregateDeviceUIDKey).get(), cf::string(uid).get());
    CFDictionarySetValue(aggregate.get(), cf::string(kAudioAggregateDeviceIsPrivateKey).get(),
                         isPrivate ? kCFBooleanTrue : kCFBooleanFalse);
    if (isPrivate)
      CFDictionarySetValue(aggregate.get(), cf::string(kAudioAggregateDeviceTapListKey).get(), tapList.get());
    AudioObjectID device = 0;
    EXPECT_EQ(client_->createAggregateDevice(aggregate.get(), &device), 0);
    return device;
  };
  const AudioObjectID aggregate = aggregateWith("com.example.private", true);

  auto other = clientProcess(
      {"lookups", std::to_string(tap), description.UUID(), std::to_string(aggregate), "com.example.private"});
  std::map<std::string, std::string> answers;  // each lookup: "same", or what differs
  for (auto line = other->readLine(); !line.empty() && line != "listening"; line = other->readLine()) {
    const auto space = line.find(' ');
    answers[line.substr(0, space)] = line.substr(space + 1);
  }
  for (const char* lookup :
       {"device-list", "tap-list", "uid-to-device", "uid-to-tap", "aggregate-name", "aggregate-period", "tap-uid",
        "composition", "io-proc", "listener", "destroy-aggregate", "destroy-tap"}) {
    EXPECT_EQ(answers[lookup], "same") << lookup;
  }
  // A private tap made and destroyed, then a public aggregate: the other client hears only that.
  auto second = CATapDescription::stereoMixdownOfProcesses({process});
  second.setPrivate(true);
  AudioObjectID secondTap = 0;
  ASSERT_EQ(client_->createProcessTap(second, &secondTap), 0);
  ASSERT_EQ(client_->destroyProcessTap(secondTap), 0);
  const AudioObjectID shared = aggregateWith("com.example.shared", false);
  EXPECT_EQ(other->readLine(), "tap list changes 0");
  EXPECT_EQ(other->wait(), 0);

  // Its creator still has both.
  const auto uids = deviceUIDs();
  EXPECT_NE(std::find(uids.begin(), uids.end(), "com.example.private"), uids.end());
  EXPECT_EQ(client_->destroyAggregateDevice(shared), 0);
  EXPECT_EQ(client_->destroyAggregateDevice(aggregate), 0);
  EXPECT_EQ(client_->destroyProcessTap(tap), 0);
}

TEST_F(DaemonTest, AStoppedDaemonLeavesItsStorageToTheEmbeddedService) {
  const auto configuration = writeConfiguration("calls.json", monitoredDevice("Calls", "com.example.calls"));
  ASSERT_EQ(velmoctl({"--config", configuration.string(), "sync"}).exitStatus, 0);
  stopDaemon();
  EXPECT_FALSE(fs::exists(socketPath()));
  EXPECT_FALSE(fs::exists(root() / "var/run/velmo-audiod/velmo-audiod.pid"));

  // No daemon: velmoctl starts its own embedded service, which restores what the daemon stored.
  const auto status = velmoctl({"--config", configuration.string(), "status"});
  EXPECT_EQ(status.exitStatus, 0) << status.standardError;
  EXPECT_NE(status.standardOutput.find("driver loaded:    yes"), std::string::npos) << status.standardOutput;
  EXPECT_NE(status.standardOutput.find("Calls [com.example.calls]"), std::string::npos) << status.standardOutput;
}

// The program's command line: --help is an answer (the usage on standard output, status 0), help
// that cannot be written is a failure, and a bad argument is an error (its reason and the usage on
// standard error, status 2). None of them starts a daemon.
TEST(DaemonProgram, HelpIsAnAnswerAndABadArgumentIsAnError) {
  const std::string usage =
      "usage: velmo-audiod [--detach] [--pid-file PATH] [--io-clock real-time|manual] [--deadline MS]\n"
      "                    [--greeting-timeout MS] [--message-timeout MS] [--max-connections N] [--max-io-procs N]\n";
  const platform::TemporaryFolder root("vdh");
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    const char* output;  // where standard output goes; captured when empty
    int status;
    std::string standardOutput;
    std::string standardError;
  };
  const std::vector<Case> cases{
      {"help", {"--help"}, "", 0, usage, ""},
      {"help after options", {"--io-clock", "manual", "--help"}, "", 0, usage, ""},
      {"help that cannot be written", {"--help"}, "/dev/full", 1, "", "error: the output could not be written\n"},
      {"an unknown argument", {"--bogus"}, "", 2, "", "error: unknown argument \"--bogus\"\n" + usage},
      {"an unknown argument before help", {"-h", "--help"}, "", 2, "", "error: unknown argument \"-h\"\n" + usage},
      {"a bad deadline",
       {"--deadline", "0"},
       "",
       2,
       "",
       "error: the deadline must be 1 to 60000 milliseconds, not \"0\"\n" + usage},
      {"a bad greeting timeout",
       {"--greeting-timeout", "5s"},
       "",
       2,
       "",
       "error: the greeting timeout must be 1 to 600000 milliseconds, not \"5s\"\n" + usage},
      {"a bad connection cap",
       {"--max-connections", "0"},
       "",
       2,
       "",
       "error: the connections per user must be 1 to 100000, not \"0\"\n" + usage},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    if (std::string_view(item.output) == "/dev/full" && !fs::exists("/dev/full")) continue;
    velmo::test_support::ChildOptions options;
    options.environment = {"EMULATED_MACHINE_ROOT=" + root.path().string()};
    options.standardOutputFile = item.output;
    const auto result = test_support::runChild(VELMO_AUDIOD_PATH, item.arguments, options);
    EXPECT_EQ(result.exitStatus, item.status);
    EXPECT_EQ(result.standardOutput, item.standardOutput);
    EXPECT_EQ(result.standardError, item.standardError);
  }
  EXPECT_FALSE(fs::exists(root.path() / "var/run/velmo-audiod")) << "a daemon started";
}

// The daemon's socket and pid file are the machine's: a link that leads them out of the root is
// refused, naming them, and the file behind it is untouched.
TEST(DaemonProgram, ASocketOrPidFileLinkedOutOfTheRootIsRefused) {
  const platform::TemporaryFolder folder("vdp");
  const fs::path root = folder.path() / "root";
  const fs::path outside = folder.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "victim") << "host";
  struct Case {
    const char* what;
    const char* linkAt;
    fs::path target;
    std::string error;
  };
  const std::vector<Case> cases{
      {"the run folder linked out", "var/run", outside,
       "error: /var/run/velmo-audiod/socket: the path leaves the emulated machine's root\n"},
      {"the pid file linked out", "var/run/velmo-audiod/velmo-audiod.pid", outside / "victim",
       "error: the pid file: the path leaves the emulated machine's root\n"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    fs::remove_all(root);
    fs::create_directories((root / item.linkAt).parent_path());
    fs::create_symlink(item.target, root / item.linkAt);
    velmo::test_support::ChildOptions options;
    options.environment = {"EMULATED_MACHINE_ROOT=" + root.string()};
    const auto result = test_support::runChild(VELMO_AUDIOD_PATH, {"--io-clock", "manual"}, options);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, item.error);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << "made outside";
    std::ifstream victim(outside / "victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "host");
  }
}

}  // namespace
}  // namespace velmo
