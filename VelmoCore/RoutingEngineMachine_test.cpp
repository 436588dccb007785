// The routing engine with the default host on the emulated machine: an audio service of its own
// with the built driver bundle, the manual IO clock and the main queue on the manual dispatch
// clock. Starts run on the real start queue; the tests wait for their completions on the main
// queue. Also the default host's hooks on their own.

#include <gtest/gtest.h>

#include <AudioService/AudioService.hpp>
#include <Dispatch/Dispatch.hpp>
#include <Foundation/NSProcessInfo.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RoutingEngine.hpp"
#include "TestMachine.hpp"
#include "driver_control/DriverClient.hpp"
#include "engine/DeviceEngine.hpp"
#include "hal/HAL.hpp"
#include "hal/HALListener.hpp"
#include "testing/RoutingEngineTesting.hpp"

namespace velmo {
namespace {

using namespace std::chrono_literals;
namespace dispatch_testing = platform::dispatch_testing;
using platform::AudioService;
using Access = testing::RoutingEngineAccess;
using test_support::TestMachine;

constexpr pid_t playerPID = 5000401;
constexpr UInt32 period = 512;

UUID id(int n) {
  UUID::Bytes bytes{};
  bytes[15] = static_cast<std::uint8_t>(n);
  return UUID(bytes);
}
const UUID deskMix = id(1);
const UUID playerSource = id(11);
const UUID speakersMonitor = id(21);

/// The player plays the counting pattern to the headphones, so the speakers hear it only
/// through the routing.
platform::MachineDescription machine() {
  platform::MachineDescription machine;
  platform::SimulatedDevice speakers{"spk", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000};
  speakers.record.seconds = 1;
  const platform::SimulatedDevice phones{"phones", "Headphones", "model.phones", kAudioDeviceTransportTypeBuiltIn,
                                         {},       {2},          48000};
  machine.devices = {speakers, phones};
  machine.defaultOutputDevice = "phones";
  platform::SimulatedProcess player{playerPID, "com.example.player", 1, true, false};
  player.signal.kind = platform::Signal::Kind::counting;
  player.outputDevice = "phones";
  machine.processes = {player};
  machine.applications.clear();
  return machine;
}

VirtualDevice deskMixDevice() {
  const Source player{
      playerSource,    SourceKind::application("com.example.player", "Player"), true, false, 1.0F, false,
      {{0, 0}, {1, 1}}};
  const Monitor speakers{speakersMonitor, "spk", "Speakers", true, false, 1.0F, {{0, 0}, {1, 1}}};
  return {deskMix, "Desk Mix", std::string(defaultDeviceUID), 2, true, {player}, {speakers}};
}

class RoutingEngineMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::drainMainQueue();
    dispatch_testing::useManualClock();
  }
  void TearDown() override {
    if (routing_) routing_->stop();
    routing_.reset();
    service_->inspection().drain();
    platform::drainMainQueue();
    dispatch_testing::useRealClock();
    platform::drainMainQueue();
    service_.reset();
    machine_.stopService();
  }

  AudioService& service() { return *service_; }

  /// Hands the service's announcements to their listeners and runs them.
  void deliverNotifications() {
    service().inspection().drain();
    platform::drainMainQueue();
  }

  const DeviceRuntime& deskMixRuntime() { return routing_->runtime().at(deskMix); }
  std::shared_ptr<DeviceEngine> deskMixEngine() {
    const auto graph = Access::graphs(*routing_).find(deskMix);
    return graph == Access::graphs(*routing_).end() ? nullptr
                                                    : std::dynamic_pointer_cast<DeviceEngine>(graph->second.engine);
  }
  /// Runs main-queue work until the device's engine runs (start completions arrive there).
  bool waitUntilRunning() {
    return platform::runMainQueueUntil([this] {
      return routing_->runtime().contains(deskMix) && deskMixRuntime().status == DeviceStatus::running() &&
             deskMixEngine() != nullptr;
    });
  }

  /// Whether the speakers' last 512 frames are the player's counting pattern, frame after frame,
  /// the engine running cycles of `frames`.
  void expectSpeakersPlayThePlayer(UInt32 frames = period) {
    service().inspection().runIOCycles(8 * period / frames);
    const auto all = service().inspection().recording("spk");
    ASSERT_GE(all.size(), 2U * period);
    const std::vector<float> played(all.end() - (2 * static_cast<std::ptrdiff_t>(period)), all.end());
    const auto frame0 = static_cast<std::uint64_t>(played[0] * static_cast<float>(1U << 22U)) / 64U;
    ASSERT_NE(played[0], 0.0F) << "the speakers are silent";
    for (UInt32 f = 0; f < period; ++f) {
      for (UInt32 c = 0; c < 2; ++c) {
        ASSERT_EQ(played[(2 * f) + c], platform::countingSample(frame0 + f, c)) << "frame " << f << ", channel " << c;
      }
    }
  }

  // A cycle whose IO procs take longer than 500 ms is an overload.
  TestMachine machine_{{.machine = machine(),
                        .driver = true,
                        .ioClock = AudioService::IOClock::manual,
                        .manualDeadline = std::chrono::milliseconds(500)}};
  std::shared_ptr<AudioService> service_ = machine_.sharedService();
  std::shared_ptr<RoutingEngine> routing_;
};

TEST_F(RoutingEngineMachineTest, RoutesFollowsUnplugsAndRestartsAndStopsCleanly) {
  const std::size_t listenersBefore = service().inspection().listenerCount();
  routing_ = RoutingEngine::create();
  int changes = 0;
  routing_->setOnChange([&] { ++changes; });
  routing_->start();
  EXPECT_EQ(Access::listeners(*routing_).size(), 4U);
  routing_->apply(LoopConfiguration{1, {deskMixDevice()}});
  EXPECT_EQ(deskMixRuntime().status, DeviceStatus::starting());

  // Running: one tap, one aggregate device, one IO proc, and the player on the speakers.
  ASSERT_TRUE(waitUntilRunning());
  EXPECT_EQ(deskMixRuntime().sources.at(playerSource), MemberStatus::active());
  EXPECT_EQ(deskMixRuntime().monitors.at(speakersMonitor), MemberStatus::active());
  EXPECT_EQ(service().inspection().liveTapCount(), 1U);
  EXPECT_EQ(service().inspection().liveAggregateCount(), 1U);
  EXPECT_EQ(service().inspection().ioProcCount(), 1U);
  expectSpeakersPlayThePlayer();
  const auto meters = routing_->takeMeters(deskMix);
  ASSERT_EQ(meters.size(), 2U);
  EXPECT_GT(meters[0], 0.0F);

  // The speakers go away: the debounced reconcile publishes the new statuses and replaces the
  // engine by one without the monitor.
  const auto first = deskMixEngine();
  const AudioObjectID firstAggregate = first->aggregateID();
  ASSERT_TRUE(service().machineControl().unplugDevice("spk"));
  deliverNotifications();
  ASSERT_NE(Access::pendingReconcile(*routing_), nullptr);
  const int changesBefore = changes;
  dispatch_testing::advanceClock(250ms);
  EXPECT_GT(changes, changesBefore);
  EXPECT_EQ(deskMixRuntime().monitors.at(speakersMonitor), MemberStatus::unavailable("Device not connected"));
  ASSERT_TRUE(waitUntilRunning());
  const auto second = deskMixEngine();
  EXPECT_NE(second, first);
  EXPECT_FALSE(service().inspection().aggregate(firstAggregate).has_value());
  EXPECT_EQ(service().inspection().liveAggregateCount(), 1U);
  EXPECT_EQ(service().inspection().liveTapCount(), 1U);
  EXPECT_EQ(deskMixRuntime().monitors.at(speakersMonitor), MemberStatus::unavailable("Device not connected"));

  // The speakers come back, then the audio service restarts: the engine is rebuilt each time.
  service().machineControl().plugDevice(machine().devices[0]);
  deliverNotifications();
  dispatch_testing::advanceClock(250ms);
  ASSERT_TRUE(waitUntilRunning());
  const auto third = deskMixEngine();
  EXPECT_NE(third, second);
  service().machineControl().restart();
  deliverNotifications();
  EXPECT_TRUE(Access::graphs(*routing_).empty());
  EXPECT_EQ(Access::listeners(*routing_).size(), 4U);
  dispatch_testing::advanceClock(250ms);
  ASSERT_TRUE(waitUntilRunning());
  EXPECT_NE(deskMixEngine(), third);
  EXPECT_EQ(service().inspection().liveAggregateCount(), 1U);
  EXPECT_EQ(service().inspection().liveTapCount(), 1U);
  EXPECT_EQ(service().inspection().ioProcCount(), 1U);
  expectSpeakersPlayThePlayer();

  // Stop leaves nothing behind, not even a listener.
  routing_->stop();
  EXPECT_EQ(service().inspection().liveTapCount(), 0U);
  EXPECT_EQ(service().inspection().liveAggregateCount(), 0U);
  EXPECT_EQ(service().inspection().ioProcCount(), 0U);
  EXPECT_TRUE(routing_->runtime().empty());
  EXPECT_EQ(service().inspection().listenerCount(), listenersBefore);
}

// A cycle of the engine's aggregate device that misses its deadline (here another IO proc on the
// aggregate sleeps past it) is a dropout of the device: the engine hears 'over' and the routing
// engine counts it per device and tells its front end; the routed sound goes on exact.
TEST_F(RoutingEngineMachineTest, ACycleThatMissesItsDeadlineIsADropoutCountedForTheDevice) {
  routing_ = RoutingEngine::create();
  int changes = 0;
  routing_->setOnChange([&] { ++changes; });
  routing_->start();
  routing_->apply(LoopConfiguration{1, {deskMixDevice()}});
  ASSERT_TRUE(waitUntilRunning());
  EXPECT_EQ(routing_->dropouts(deskMix), 0U);
  const AudioObjectID aggregate = deskMixEngine()->aggregateID();

  std::atomic<int> slowCycles{0};
  AudioDeviceIOProcID slow = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&slow, aggregate, nullptr,
                                               [&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                                   AudioBufferList*, const AudioTimeStamp*) {
                                                 if (slowCycles > 0) {
                                                   --slowCycles;
                                                   std::this_thread::sleep_for(1200ms);
                                                 }
                                               }),
            0);
  ASSERT_EQ(AudioDeviceStart(aggregate, slow), 0);
  service().inspection().runIOCycles(4);
  deliverNotifications();
  EXPECT_EQ(routing_->dropouts(deskMix), 0U);

  slowCycles = 2;
  const int changesBefore = changes;
  service().inspection().runIOCycles(4);
  deliverNotifications();
  EXPECT_EQ(service().inspection().overloadCount(aggregate), 2U);
  EXPECT_EQ(routing_->dropouts(deskMix), 2U);
  EXPECT_GE(changes, changesBefore + 1);
  EXPECT_EQ(deskMixRuntime().status, DeviceStatus::running());  // a dropout is no reason to rebuild
  expectSpeakersPlayThePlayer();
  deliverNotifications();
  EXPECT_EQ(routing_->dropouts(deskMix), 2U);

  ASSERT_EQ(AudioDeviceStop(aggregate, slow), 0);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(aggregate, slow), 0);
  routing_->stop();
  EXPECT_EQ(routing_->dropouts(deskMix), 0U);  // stop forgets every device
}

TEST_F(RoutingEngineMachineTest, TheDefaultWatchListensToFourSystemPropertiesOnTheMainQueue) {
  const std::size_t before = service().inspection().listenerCount();
  int hardware = 0;
  int restarts = 0;
  auto tokens = EngineHost::defaultWatch([&] { ++hardware; }, [&] { ++restarts; });
  ASSERT_EQ(tokens.size(), 4U);
  const AudioObjectPropertySelector expected[] = {
      kAudioHardwarePropertyDevices, kAudioHardwarePropertyProcessObjectList, kAudioHardwarePropertyPlugInList,
      kAudioHardwarePropertyServiceRestarted};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto listener = std::static_pointer_cast<HALListener>(tokens[i]);
    EXPECT_EQ(listener->object(), kAudioObjectSystemObject);
    EXPECT_EQ(listener->address().mSelector, expected[i]);
    EXPECT_EQ(listener->address().mScope, kAudioObjectPropertyScopeGlobal);
    EXPECT_EQ(listener->address().mElement, kAudioObjectPropertyElementMain);
    EXPECT_EQ(&listener->queue(), &platform::DispatchQueue::main());
  }
  EXPECT_EQ(service().inspection().listenerCount(), before + 4);

  // A new process is a hardware change only; a restart calls the restart callback once.
  service().machineControl().addProcess({5000500, "com.example.other", 1, true, false});
  deliverNotifications();
  EXPECT_GE(hardware, 1);
  EXPECT_EQ(restarts, 0);
  service().machineControl().restart();
  deliverNotifications();
  EXPECT_EQ(restarts, 1);

  tokens.clear();
  EXPECT_EQ(service().inspection().listenerCount(), before);
  hardware = 0;
  service().machineControl().removeProcess(5000500);
  deliverNotifications();
  EXPECT_EQ(hardware, 0);
}

// The IO period is part of a device: a change of it rebuilds that device's engine at the new
// period, while another device's engine runs on untouched (the same aggregate device and IO proc,
// its status never other than running). The period each engine got, and the latency of each
// route at it, are known to the front end.
TEST_F(RoutingEngineMachineTest, AChangeOfTheIOPeriodRebuildsThatDeviceAlone) {
  const std::string callsUID = "com.example.calls";
  DriverClient::setDeviceList(
      {{std::string(defaultDeviceUID), "Velmo Audio", 2, std::nullopt}, {callsUID, "Calls", 2, std::nullopt}});
  deliverNotifications();
  const UUID calls = id(2);
  const Monitor phones{id(22), "phones", "Headphones", true, false, 1.0F, {{0, 0}, {1, 1}}};
  const VirtualDevice callsDevice{calls, "Calls", callsUID, 2, true, {}, {phones}};
  LoopConfiguration configuration{1, {deskMixDevice(), callsDevice}};

  routing_ = RoutingEngine::create();
  std::vector<DeviceStatus> callsStatuses;
  routing_->setOnChange([&] {
    if (const auto found = routing_->runtime().find(calls); found != routing_->runtime().end()) {
      callsStatuses.push_back(found->second.status);
    }
  });
  routing_->start();
  routing_->apply(configuration);
  const auto callsEngine = [&] {
    const auto graph = Access::graphs(*routing_).find(calls);
    return graph == Access::graphs(*routing_).end() ? nullptr
                                                    : std::dynamic_pointer_cast<DeviceEngine>(graph->second.engine);
  };
  ASSERT_TRUE(platform::runMainQueueUntil([&] { return callsEngine() != nullptr; }));
  ASSERT_TRUE(waitUntilRunning());
  EXPECT_EQ(routing_->period(deskMix), 512U);  // none asked: the platform's default
  EXPECT_EQ(routing_->period(calls), 512U);
  EXPECT_EQ(routing_->period(id(99)), std::nullopt);
  const auto playerToSpeakers = [](std::int64_t frames) {
    return std::vector<RouteLatency>{{playerSource, speakersMonitor, frames, static_cast<double>(frames) / 48}};
  };
  EXPECT_EQ(routing_->latency(deskMix), playerToSpeakers(512));  // a period round the loopback device
  EXPECT_TRUE(routing_->latency(calls).empty());                 // no source
  EXPECT_TRUE(routing_->latency(id(99)).empty());
  const auto callsBefore = callsEngine();
  const AudioObjectID callsAggregate = callsBefore->aggregateID();
  const auto callsProc = callsBefore->ioProcID();
  const auto deskBefore = deskMixEngine();
  expectSpeakersPlayThePlayer();

  // Desk Mix asks for 64 frames: its engine alone is made again, and runs at 64.
  configuration.devices[0].bufferFrameSize = 64;
  callsStatuses.clear();
  routing_->apply(configuration);
  EXPECT_EQ(deskMixRuntime().status, DeviceStatus::starting());
  EXPECT_EQ(routing_->period(deskMix), std::nullopt);  // no engine runs meanwhile
  EXPECT_TRUE(routing_->latency(deskMix).empty());
  ASSERT_TRUE(waitUntilRunning());
  EXPECT_NE(deskMixEngine(), deskBefore);
  EXPECT_EQ(routing_->period(deskMix), 64U);
  EXPECT_EQ(routing_->latency(deskMix), playerToSpeakers(64));
  EXPECT_TRUE(deskMixRuntime().warnings.empty());
  EXPECT_EQ(HAL::readUInt32(deskMixEngine()->aggregateID(), kAudioDevicePropertyBufferFrameSize), 64U);
  EXPECT_EQ(callsEngine(), callsBefore);
  EXPECT_EQ(callsEngine()->aggregateID(), callsAggregate);
  EXPECT_EQ(callsEngine()->ioProcID(), callsProc);
  EXPECT_EQ(routing_->period(calls), 512U);
  ASSERT_FALSE(callsStatuses.empty());
  for (const auto& status : callsStatuses) EXPECT_EQ(status, DeviceStatus::running());
  EXPECT_EQ(service().inspection().liveAggregateCount(), 2U);
  EXPECT_EQ(service().inspection().ioProcCount(), 2U);
  expectSpeakersPlayThePlayer(64);

  // Applying the same configuration again rebuilds nothing; a change of Calls' period rebuilds
  // Calls alone.
  const auto deskAt64 = deskMixEngine();
  routing_->apply(configuration);
  platform::drainMainQueue();
  EXPECT_EQ(deskMixEngine(), deskAt64);
  EXPECT_EQ(callsEngine(), callsBefore);
  configuration.devices[1].bufferFrameSize = 128;
  routing_->apply(configuration);
  ASSERT_TRUE(platform::runMainQueueUntil([&] { return callsEngine() != nullptr && callsEngine() != callsBefore; }));
  EXPECT_EQ(routing_->period(calls), 128U);
  EXPECT_EQ(deskMixEngine(), deskAt64);
  EXPECT_EQ(routing_->period(deskMix), 64U);
}

TEST_F(RoutingEngineMachineTest, TheDefaultHooks) {
  const auto host = EngineHost::defaultHost();
  EXPECT_EQ(host.debounce, 0.25);

  const struct {
    platform::MicrophoneAuthorization authorization;
    MicrophoneAccess access;
  } microphone[] = {
      {platform::MicrophoneAuthorization::authorized, MicrophoneAccess::authorized},
      {platform::MicrophoneAuthorization::notDetermined, MicrophoneAccess::undetermined},
      {platform::MicrophoneAuthorization::restricted, MicrophoneAccess::denied},
      {platform::MicrophoneAuthorization::denied, MicrophoneAccess::denied},
  };
  for (const auto& test : microphone) {
    service().machineControl().setMicrophoneAuthorization(test.authorization);
    EXPECT_EQ(host.microphone(), test.access);
    EXPECT_EQ(host.snapshot(test.access).microphone, test.access);
  }

  const double uptime = host.uptime();
  EXPECT_EQ(uptime, platform::NSProcessInfo::processInfo().systemUptime());
  dispatch_testing::advanceClock(2s);
  EXPECT_DOUBLE_EQ(host.uptime() - uptime, 2.0);

  // The start hook works on a copy of the runtime it is given.
  service().machineControl().setMicrophoneAuthorization(platform::MicrophoneAuthorization::authorized);
  const auto [resolution, runtime] =
      EngineResolution::resolve(deskMixDevice(), host.snapshot(MicrophoneAccess::authorized));
  ASSERT_TRUE(resolution);
  const DeviceRuntime given = runtime;
  auto result = host.start(deskMixDevice(), *resolution, given);
  EXPECT_EQ(given, runtime);
  EXPECT_EQ(result.runtime.status, DeviceStatus::running());
  ASSERT_TRUE(std::dynamic_pointer_cast<DeviceEngine>(result.engine));
  EXPECT_EQ(service().inspection().liveAggregateCount(), 1U);
  result.engine.reset();  // a released engine stops
  EXPECT_EQ(service().inspection().liveAggregateCount(), 0U);
}

}  // namespace
}  // namespace velmo
