// The routing engine, the IO engine on its real-time clock thread and the driver together, with
// the dispatch clock real: the configuration is applied, gains change while audio runs, the
// monitor's device is unplugged, the audio service restarts, the routing stops. Nothing waits on
// time: an app's IO proc on the virtual device counts the IO engine's cycles and the test waits
// on that count; routing changes are waited for on the main queue (the host's debounce is 0, so
// a hardware change reconciles on the next turn of the main queue). Run under the thread
// sanitizer (label concurrency); elsewhere the real-time guard's hooks are linked and every cycle
// is checked for allocations and blocking locks.

#include <gtest/gtest.h>

#include <AudioService/AudioService.hpp>
#include <Dispatch/Dispatch.hpp>
#include <atomic>
#include <memory>

#include "RoutingEngine.hpp"
#include "SoakMachine.hpp"
#include "TestMachine.hpp"
#include "testing/RoutingEngineTesting.hpp"

namespace velmo {
namespace {

using platform::AudioService;
using test_support::TestMachine;
using namespace soak;
using Access = testing::RoutingEngineAccess;

/// An app recording from the virtual device: its IO proc counts the cycles, and the test waits
/// for more of them. The proc only increments an atomic and wakes waiters (a futex wake, no
/// lock, no allocation).
class CycleCounter {
 public:
  explicit CycleCounter(AudioObjectID device) : device_(device) {
    EXPECT_EQ(
        AudioDeviceCreateIOProcIDWithBlock(&proc_, device_, nullptr,
                                           [this](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                                  AudioBufferList*, const AudioTimeStamp*) {
                                             cycles_.fetch_add(1, std::memory_order_release);
                                             cycles_.notify_all();
                                           }),
        0);
    EXPECT_EQ(AudioDeviceStart(device_, proc_), 0);
  }
  ~CycleCounter() {
    if (proc_ == nullptr) return;
    EXPECT_EQ(AudioDeviceStop(device_, proc_), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(device_, proc_), 0);
  }
  CycleCounter(const CycleCounter&) = delete;
  CycleCounter& operator=(const CycleCounter&) = delete;

  /// Waits until the IO engine has run `more` cycles from now.
  void waitFor(int more) {
    int now = cycles_.load(std::memory_order_acquire);
    const int target = now + more;
    while (now < target) {
      cycles_.wait(now, std::memory_order_acquire);
      now = cycles_.load(std::memory_order_acquire);
    }
  }
  /// The service restarted: it forgot the IO proc.
  void forget() { proc_ = nullptr; }

 private:
  AudioObjectID device_;
  AudioDeviceIOProcID proc_ = nullptr;
  std::atomic<int> cycles_{0};
};

TEST(RealTimeChurn, RoutingIOThreadAndDriverTogether) {
  const TestMachine testMachine({.machine = machine(), .driver = true, .ioClock = AudioService::IOClock::realTime});
  const auto& service = testMachine.sharedService();
  platform::drainMainQueue();

  auto host = EngineHost::defaultHost();
  host.debounce = 0;
  auto routing = RoutingEngine::create(host);
  const auto engine = [&] {
    const auto graph = Access::graphs(*routing).find(deskMix);
    return graph == Access::graphs(*routing).end() ? nullptr : graph->second.engine;
  };
  const auto runningOtherThan = [&](const std::shared_ptr<RunningEngine>& old) {
    return platform::runMainQueueUntil([&] {
      return routing->runtime().contains(deskMix) && routing->runtime().at(deskMix).status == DeviceStatus::running() &&
             engine() != nullptr && engine() != old;
    });
  };
  const auto loopback = [&] { return service->inspection().deviceWithUID(defaultDeviceUID).value_or(0); };

  // Applied: the engine runs on the IO thread beside an app recording from the virtual device.
  routing->start();
  routing->apply(configuration(0, 1.0F));
  ASSERT_TRUE(runningOtherThan(nullptr));
  auto app = std::make_unique<CycleCounter>(loopback());
  app->waitFor(4);

  // Gains change while audio runs: the mixer takes them without a rebuild.
  const auto first = engine();
  for (int step = 0; step < 16; ++step) {
    routing->apply(configuration(0, static_cast<float>(step) / 16.0F));
    app->waitFor(1);
  }
  EXPECT_EQ(engine(), first);
  EXPECT_FALSE(routing->takeMeters(deskMix).empty());

  // The speakers go: the hardware change rebuilds the engine without the monitor.
  ASSERT_TRUE(service->machineControl().unplugDevice("spk"));
  ASSERT_TRUE(platform::runMainQueueUntil([&] {
    return routing->runtime().at(deskMix).monitors.at(speakersMonitor) ==
           MemberStatus::unavailable("Device not connected");
  }));
  ASSERT_TRUE(runningOtherThan(first));
  app->waitFor(4);

  // The audio service restarts: it forgets every IO proc; the routing builds a new engine.
  const auto beforeRestart = engine();
  service->machineControl().restart();
  app->forget();
  ASSERT_TRUE(runningOtherThan(beforeRestart));
  app = std::make_unique<CycleCounter>(loopback());
  app->waitFor(4);

  // Stop: nothing of the routing is left, and with the app gone no IO thread runs.
  routing->stop();
  EXPECT_EQ(service->inspection().liveTapCount(), 0U);
  EXPECT_EQ(service->inspection().liveAggregateCount(), 0U);
  EXPECT_EQ(service->inspection().ioProcCount(), 1U);
  app->waitFor(2);
  app.reset();
  EXPECT_EQ(service->inspection().ioProcCount(), 0U);
  EXPECT_EQ(service->inspection().runningIOThreadCount(), 0U);

  const auto guard = service->inspection().realTimeReport();
#ifdef VELMO_REAL_TIME_GUARD
  EXPECT_TRUE(guard.guarded);
#endif
  EXPECT_GT(guard.steps, 0U);
  EXPECT_EQ(guard.allocations, 0U);
  EXPECT_EQ(guard.blockingCalls, 0U);

  routing.reset();
  service->inspection().drain();
  platform::drainMainQueue();
}

}  // namespace
}  // namespace velmo
