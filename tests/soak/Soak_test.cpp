// Soak: the routing engine with the default host on the emulated machine (the built driver, the
// manual IO clock, the main queue on the manual dispatch clock) goes through many rounds of
// churn: gains changed, routes changed, the monitor's output device unplugged and plugged in
// again, a tap creation, a device start and an aggregate creation refused, the audio service
// restarted, the routing engine stopped and started; IO cycles run after every round. Afterwards
// nothing is left: no tap, aggregate device, IO proc or IO thread, no CF object beyond the
// baseline, the heap back at its baseline, and the real-time guard counted nothing on the IO
// thread over every cycle.
//
// Settings (environment): VELMO_SOAK_ROUNDS (default 48, six passes over the eight kinds of
// round) and VELMO_SOAK_CYCLES, the least number of IO cycles in all (default 16 per round); the
// offline soak runs 10000 rounds and 1000000 cycles.

#include <CoreFoundation/CFStandIn.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <AudioService/AudioService.hpp>
#include <Dispatch/Dispatch.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <variant>

#include "RoutingEngine.hpp"
#include "SoakMachine.hpp"
#include "TestMachine.hpp"
#include "engine/DeviceEngine.hpp"
#include "testing/RoutingEngineTesting.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define VELMO_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMO_SOAK_ASAN 1
#endif
#endif
#ifdef VELMO_SOAK_ASAN
// The sanitizer runtime's count of the bytes the program has allocated and not freed (declared
// here: g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // NOLINT(bugprone-reserved-identifier)
#endif

namespace velmo {
namespace {

using namespace std::chrono_literals;
namespace dispatch_testing = platform::dispatch_testing;
using platform::AudioService;
using test_support::TestMachine;
using namespace soak;
using Access = testing::RoutingEngineAccess;
using Graph = Access::Graph;

/// Heap bytes in use now: the address sanitizer's count when it runs, else the C library's.
std::size_t heapInUse() {
#ifdef VELMO_SOAK_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

/// Growth of the heap between the baseline (after a warm-up pass over every kind of round) and
/// the end, beyond what the restarts keep by design, that is still taken as no leak: what warmed
/// caches (the dispatch pool, the C library's per-thread arenas, the containers' spare capacity)
/// may keep beyond the warm-up.
constexpr std::size_t heapTolerance = std::size_t{256} * 1024;
/// What a restart keeps varies by a few kilobytes with the capacity of the service's tables (its
/// replaced hosts and plug-in entries, its object table), around the mean measured.
constexpr std::size_t restartVariance = std::size_t{4} * 1024;

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before any thread
  return value == nullptr ? fallback : std::strtoull(value, nullptr, 10);
}

enum class Round {
  gains,           // new gains reach the running mixer; the engine is kept
  routes,          // new routes: the engine is rebuilt
  unplugMonitor,   // the speakers go and come back: rebuilt twice
  tapRefused,      // a rebuild whose tap creation fails runs without the player
  startRefused,    // a rebuild whose device start is refused ('!hog'), then retry
  aggregateFails,  // a rebuild whose aggregate creation fails, then retry
  restartService,  // the audio service restarts: every engine rebuilt
  restartRouting,  // the routing engine stops and starts again
};
constexpr int roundKinds = 8;

class SoakTest : public ::testing::Test {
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

  [[nodiscard]] bool starting() const {
    if (!routing_) return false;
    for (const auto& [device, graph] : Access::graphs(*routing_)) {
      if (graph.state() == Graph::State::starting) return true;
    }
    return false;
  }

  /// Until nothing more happens: announcements delivered, delayed work (the debounced reconcile)
  /// run by stepping the clock, every start completed on the main queue and every stop done.
  void settle() {
    for (int step = 0; step < 100; ++step) {
      service_->inspection().drain();
      platform::drainMainQueue();
      if (dispatch_testing::pendingDelayedItems() > 0) {
        dispatch_testing::advanceClock(250ms);
        continue;
      }
      if (starting()) {
        ASSERT_TRUE(platform::runMainQueueUntil([this] { return !starting(); }));
        continue;
      }
      if (routing_) Access::stopQueue(*routing_).sync([] {});
      service_->inspection().drain();
      if (platform::drainMainQueue() == 0 && dispatch_testing::pendingDelayedItems() == 0 && !starting()) return;
    }
    FAIL() << "the routing never settled";
  }

  [[nodiscard]] const DeviceRuntime& runtime() const { return routing_->runtime().at(deskMix); }
  [[nodiscard]] std::shared_ptr<RunningEngine> engine() const {
    const auto graph = Access::graphs(*routing_).find(deskMix);
    return graph == Access::graphs(*routing_).end() ? nullptr : graph->second.engine;
  }

  void startRouting() {
    routing_->start();
    routing_->apply(configuration(layout_, gain_));
    settle();
  }

  /// A round of the given kind; ends with the device running again.
  void churn(Round kind, std::uint64_t number) {
    switch (kind) {
      case Round::gains: {
        const auto before = engine();
        gain_ = 0.1F + (static_cast<float>(number % 9) / 10.0F);
        routing_->apply(configuration(layout_, gain_));
        settle();
        ASSERT_EQ(engine(), before) << "a change of gains rebuilt the engine";
        break;
      }
      case Round::routes: {
        const auto before = engine();
        routing_->apply(configuration(++layout_, gain_));
        settle();
        ASSERT_NE(engine(), before) << "a change of routes kept the engine";
        break;
      }
      case Round::unplugMonitor:
        ASSERT_TRUE(service_->machineControl().unplugDevice("spk"));
        settle();
        ASSERT_EQ(runtime().monitors.at(speakersMonitor), MemberStatus::unavailable("Device not connected"));
        service_->inspection().runIOCycles(2);
        service_->machineControl().plugDevice(speakers());
        settle();
        break;
      case Round::tapRefused:
        service_->faults().failNextTapCreation(kAudioHardwareIllegalOperationError);
        routing_->apply(configuration(++layout_, gain_));
        settle();
        ASSERT_TRUE(std::holds_alternative<MemberStatus::Failed>(runtime().sources.at(playerSource).value()))
            << runtime().sources.at(playerSource).text();
        ASSERT_EQ(service_->inspection().liveTapCount(), 0U);
        break;
      case Round::startRefused:
      case Round::aggregateFails:
        if (kind == Round::startRefused) {
          service_->faults().failNextDeviceStart(kAudioDevicePermissionsError);
        } else {
          service_->faults().failNextAggregateCreation(kAudioHardwareIllegalOperationError);
        }
        routing_->apply(configuration(++layout_, gain_));
        settle();
        ASSERT_NE(runtime().status, DeviceStatus::running());
        ASSERT_EQ(service_->inspection().liveAggregateCount(), 0U);
        ASSERT_EQ(service_->inspection().ioProcCount(), 0U);
        routing_->retry();
        settle();
        break;
      case Round::restartService:
        service_->machineControl().restart();
        settle();
        break;
      case Round::restartRouting:
        routing_->stop();
        ASSERT_EQ(service_->inspection().liveAggregateCount(), 0U);
        ASSERT_EQ(service_->inspection().ioProcCount(), 0U);
        startRouting();
        break;
    }
    ASSERT_EQ(runtime().status, DeviceStatus::running()) << "round " << number;
    ASSERT_EQ(service_->inspection().liveAggregateCount(), 1U) << "round " << number;
    ASSERT_EQ(service_->inspection().ioProcCount(), 1U) << "round " << number;
    ASSERT_LE(service_->inspection().liveTapCount(), 1U) << "round " << number;
  }

  TestMachine machine_{{.machine = machine(), .driver = true, .ioClock = AudioService::IOClock::manual}};
  std::shared_ptr<AudioService> service_ = machine_.sharedService();
  std::shared_ptr<RoutingEngine> routing_;
  int layout_ = 0;
  float gain_ = 1.0F;
};

TEST_F(SoakTest, ChurnLeavesNothingBehindAndTheIOThreadNeverAllocatesOrLocks) {
  const std::uint64_t rounds = setting("VELMO_SOAK_ROUNDS", std::uint64_t{6} * roundKinds);
  const std::uint64_t cycles = setting("VELMO_SOAK_CYCLES", rounds * 16);
  const std::uint64_t cyclesPerRound = (cycles + rounds - 1) / rounds;
  const auto began = std::chrono::steady_clock::now();

  // Warm-up: one pass over every kind of round with a routing engine of its own, then nothing
  // runs. The baseline is taken after it.
  routing_ = RoutingEngine::create();
  startRouting();
  for (int kind = 0; kind < roundKinds; ++kind) {
    ASSERT_NO_FATAL_FAILURE(churn(static_cast<Round>(kind), kind));
    service_->inspection().runIOCycles(cyclesPerRound);
  }
  // What one more restart of the audio service keeps by design: the restarted service keeps the
  // previous copy of the driver mapped, with its static state (its devices, their ring buffers
  // and names), and its host, as a restarted daemon process would not. Measured in a steady state
  // (running, after the warm-up), and allowed once per restart round below.
  settle();
  const std::size_t heapBeforeRestart = heapInUse();
  const CFIndex cfBeforeRestart = VelmoCFGetLiveObjectCount();
  constexpr int measuredRestarts = 4;  // the mean of a few, since the heap's count varies a little
  for (int restart = 0; restart < measuredRestarts; ++restart) {
    ASSERT_NO_FATAL_FAILURE(churn(Round::restartService, restart));
  }
  const std::size_t heapPerRestart = (heapInUse() - std::min(heapInUse(), heapBeforeRestart)) / measuredRestarts;
  const CFIndex cfPerRestart = (VelmoCFGetLiveObjectCount() - cfBeforeRestart) / measuredRestarts;
  routing_->stop();
  routing_.reset();
  settle();
  const std::size_t heapBefore = heapInUse();
  const CFIndex cfBefore = VelmoCFGetLiveObjectCount();
  const auto guardBefore = service_->inspection().realTimeReport();
  std::uint64_t restarts = 0;

  routing_ = RoutingEngine::create();
  startRouting();
  for (std::uint64_t round = 0; round < rounds; ++round) {
    const auto kind = static_cast<Round>(round % roundKinds);
    if (kind == Round::restartService) ++restarts;
    ASSERT_NO_FATAL_FAILURE(churn(kind, round));
    service_->inspection().runIOCycles(cyclesPerRound);
  }
  routing_->stop();
  routing_.reset();
  settle();

  EXPECT_EQ(service_->inspection().liveTapCount(), 0U);
  EXPECT_EQ(service_->inspection().liveAggregateCount(), 0U);
  EXPECT_EQ(service_->inspection().ioProcCount(), 0U);
  EXPECT_EQ(service_->inspection().runningIOThreadCount(), 0U);
  const CFIndex cfAfter = VelmoCFGetLiveObjectCount();
  const auto restartCF = static_cast<CFIndex>(restarts) * cfPerRestart;
  EXPECT_EQ(cfAfter, cfBefore + restartCF) << "CF objects outlived the churn (" << cfPerRestart << " kept per restart)";
  const std::size_t heapAfter = heapInUse();
  const std::size_t restartHeap = restarts * heapPerRestart;
  EXPECT_LE(heapAfter, heapBefore + restartHeap + heapTolerance + (restarts * restartVariance))
      << "the heap grew over the churn (" << heapPerRestart << " bytes kept per restart)";

  const auto guard = service_->inspection().realTimeReport();
#ifdef VELMO_REAL_TIME_GUARD
  EXPECT_TRUE(guard.guarded);
#endif
  EXPECT_EQ(guard.allocations, 0U) << "allocations on the IO thread inside cycles";
  EXPECT_EQ(guard.blockingCalls, 0U) << "blocking calls on the IO thread inside cycles";
  const std::uint64_t steps = guard.steps - guardBefore.steps;
  EXPECT_GE(steps, rounds * cyclesPerRound);

  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::cout << "soak: " << rounds << " rounds, " << steps << " IO steps (" << guard.cycles - guardBefore.cycles
            << " client cycles; " << guard.steps << " steps guarded in all, guard " << (guard.guarded ? "on" : "off")
            << "), " << guard.violations() << " violations; live taps " << service_->inspection().liveTapCount()
            << ", aggregates " << service_->inspection().liveAggregateCount() << ", IO procs "
            << service_->inspection().ioProcCount() << ", IO threads " << service_->inspection().runningIOThreadCount()
            << "; CF objects " << cfBefore << " -> " << cfAfter << " (" << restarts << " restarts keep " << restartCF
            << "); heap " << heapBefore << " -> " << heapAfter << " bytes (restarts keep " << restartHeap << ", "
            << heapPerRestart << " each); " << seconds << " s\n";
}

}  // namespace
}  // namespace velmo
