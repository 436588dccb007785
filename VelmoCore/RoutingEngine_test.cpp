// The routing engine with a host of test doubles: engines that record gain updates, stops and
// meter reads and can report a problem, a snapshot and a clock the test sets, and a watch whose
// callbacks the test calls. The main queue runs on the manual dispatch clock; start and stop
// queues are drained by waiting on them (settle), and a start can be held inside the start hook.

#include "RoutingEngine.hpp"

#include <gtest/gtest.h>

#include <Dispatch/Dispatch.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/DeviceEngine.hpp"
#include "testing/RoutingEngineTesting.hpp"

namespace velmo {
namespace {

using namespace std::chrono_literals;
namespace dispatch_testing = platform::dispatch_testing;
using Access = testing::RoutingEngineAccess;
using Graph = Access::Graph;

// Packs the low 16 bits of n, high byte first, into the last two bytes. id(300) ends in the bytes
// 1 and 44. Equal numbers give equal UUIDs, so a test can name a device or member again without
// keeping the UUID, and numbers 65536 apart would collide.
UUID id(int n) {
  UUID::Bytes bytes{};
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return UUID(bytes);
}

// An object ID apart from those of the snapshot's devices, which are 2 for the speakers and 101 to
// 103 for the loopback devices.
constexpr AudioObjectID appProcess = 300;

/// Where an engine was stopped.
enum class Where { nowhere, main, startQueue, stopQueue, elsewhere };

// The engine double that the start hook returns. It is built on the start queue, then used on the
// main thread once accepted, while stop() may come from any of three places. That is why only the
// stop records are atomic and the other mutable members are left to the main thread.
class FakeEngine final : public RunningEngine {
 public:
  FakeEngine(int number, const platform::DispatchQueue* startQueue, const platform::DispatchQueue* stopQueue)
      : number(number), startQueue_(startQueue), stopQueue_(stopQueue) {}

  void watch(HALListener::Block block) override { listener = std::move(block); }
  std::optional<std::string> problem() override { return problemText; }
  // Works out the calling context by asking each known queue in turn. A second call would
  // overwrite the place but also raise the count, so tests check stops as well as stoppedOn.
  void stop() override {
    Where where = Where::elsewhere;
    if (platform::isMainThread()) {
      where = Where::main;
    } else if (startQueue_->isCurrent()) {
      where = Where::startQueue;
    } else if (stopQueue_->isCurrent()) {
      where = Where::stopQueue;
    }
    // Stored before the count goes up, so a thread that sees stops above zero also finds the place
    // filled in.
    stoppedOn.store(where);
    stops.fetch_add(1);
  }
  // Keeps a copy of each update, because a span owns nothing and the caller's values may be gone
  // when the test compares them. The number of entries is the number of pushes.
  void setGains(std::span<const float> values) override { gains.emplace_back(values.begin(), values.end()); }
  std::vector<float> takeMeters() override {
    ++meterReads;
    return {0.5F, 0.25F};
  }

  const int number;                  ///< the how-manieth engine the host started
  // Set by the start hook before the engine is handed out, and not changed afterwards.
  bool olderEnginesStopped = false;  ///< every engine started before had stopped when this one started
  // Main thread only, once the engine has reached it.
  HALListener::Block listener;
  std::optional<std::string> problemText;
  std::vector<std::vector<float>> gains;
  int meterReads = 0;
  // Any thread.
  std::atomic<int> stops{0};
  std::atomic<Where> stoppedOn{Where::nowhere};

 private:
  // Borrowed pointers, read only in stop() to tell the queues apart.
  const platform::DispatchQueue* startQueue_;
  const platform::DispatchQueue* stopQueue_;
};

class RoutingEngineTest : public ::testing::Test {
 protected:
  // Work left on the main queue is drained before the manual clock takes over, so a test begins
  // with an empty queue. The fixture then describes a machine where every device that device() can
  // name for 1 to 3 has its loopback device, its speakers and its application process.
  void SetUp() override {
    platform::drainMainQueue();
    dispatch_testing::useManualClock();
    snapshot_.microphone = MicrophoneAccess::authorized;
    snapshot_.devices["spk"] = {2, "spk", "Speakers", "model.spk", {}, {2}, kAudioDeviceTransportTypeBuiltIn};
    snapshot_.processes = {{appProcess, 5000, "com.example.app", std::nullopt, true}};
    for (int n = 1; n <= 3; ++n) publish(n);
    // A quarter of a second, which is why the tests advance the clock by 250ms to let a debounced
    // reconcile run.
    makeEngine(0.25);
  }

  // The gate opens first, since stopAndWait() waits for a start held in the hook and would
  // otherwise never return. A test may have released the engine already, hence the null check. The
  // main queue is drained so that late completions don't reach the next test.
  void TearDown() override {
    openGate();
    if (routing_) {
      routing_->stopAndWait();
      routing_.reset();
    }
    platform::drainMainQueue();
    dispatch_testing::useRealClock();
    platform::drainMainQueue();
  }

  // Builds the host from lambdas that capture the fixture, and makes a new routing engine from it.
  // A test may call it again for another debounce or a fresh engine. The old engine is released
  // then, but the counters carry on, so tests compare with a value read earlier where that
  // matters.
  void makeEngine(double debounce) {
    EngineHost host{
        [this] { return microphone_; },
        [this](MicrophoneAccess access) {
          ++snapshots_;
          auto snapshot = snapshot_;
          // Overwrites the template's value with the access the routing engine passed in, so a
          // test sees whether that access really made its way into the snapshot.
          snapshot.microphone = access;
          return snapshot;
        },
        [this](const VirtualDevice& device, const EngineResolution& resolution, const DeviceRuntime& runtime) {
          return startHook(device, resolution, runtime);
        },
        [this](std::function<void()> onHardwareChange, std::function<void()> onServiceRestart) {
          ++watches_;
          hardwareChanged_ = std::move(onHardwareChange);
          serviceRestarted_ = std::move(onServiceRestart);
          // The deleter runs when the last copy of the token is dropped, which is how the fixture
          // learns that a watch has ended. It counts under the mutex and wakes
          // openGateAfterWatchRelease(), which may be waiting on another thread.
          auto token = std::shared_ptr<int>(new int(watches_), [this](const int* number) {
            delete number;
            const std::lock_guard lock(mutex_);
            ++watchReleases_;
            changed_.notify_all();
          });
          // Kept as a weak pointer, so that the fixture can observe the token without prolonging
          // the watch.
          token_ = token;
          return std::vector<EngineHost::Token>{token};
        },
        debounce,
        [this] { return uptime_; },
    };
    routing_ = RoutingEngine::create(std::move(host));
    startQueue_ = &Access::startQueue(*routing_);
    stopQueue_ = &Access::stopQueue(*routing_);
    routing_->setOnChange([this] { ++changes_; });
  }

  /// The loopback device of virtual device `n` appears in the snapshot.
  void publish(int n) {
    const std::string uid = "vd-" + std::to_string(n);
    snapshot_.devices[uid] = {static_cast<AudioObjectID>(100 + n), uid, uid,
                              "com.zentari.audio.model.loopback",  {2}, {2},
                              kAudioDeviceTransportTypeVirtual};
  }

  /// Virtual device `n`: an application source and the speakers as monitor.
  static VirtualDevice device(int n) {
    // Member IDs come from the device number: device 1 has source 11 and monitor 12, device 2 has
    // 21 and 22. They stay clear of the device IDs 1 to 3, and tests look members up by these
    // numbers.
    const Source app{id((n * 10) + 1), SourceKind::application("com.example.app", "App"), true, false, 0.8F, false,
                     {{0, 0}, {1, 1}}};
    const Monitor speakers{id((n * 10) + 2), "spk", "Speakers", true, false, 1.0F, {{0, 0}, {1, 1}}};
    return {id(n), "Device " + std::to_string(n), "vd-" + std::to_string(n), 2, true, {app}, {speakers}};
  }
  static LoopConfiguration configuration(std::vector<VirtualDevice> devices) { return {1, std::move(devices)}; }

  // Runs on the start queue. It announces itself, waits at the gate, and only then records the
  // start and builds an engine or reports a failure. A start that is still held is therefore
  // missing from startCount().
  EngineHost::StartResult startHook(const VirtualDevice& device, const EngineResolution& /*resolution*/,
                                    const DeviceRuntime& runtime) {
    std::unique_lock lock(mutex_);
    ++inHook_;
    changed_.notify_all();
    // The wait gives up the mutex, so the test can inspect the shared state and open the gate
    // while the start is held here.
    changed_.wait(lock, [this] { return gateOpen_; });
    --inHook_;
    startedDevices_.push_back(device.id);
    EngineHost::StartResult result{nullptr, runtime};
    // A failed start is counted but adds no engine. After one failure and one success startCount()
    // is 2, while the only engine has number 1.
    if (failStarts_) {
      result.runtime.status = DeviceStatus::failed("no engine");
      return result;
    }
    auto engine = std::make_shared<FakeEngine>(static_cast<int>(engines_.size()) + 1, startQueue_, stopQueue_);
    // Checked before the new engine joins the list, so it covers the older ones only. For the
    // first engine the list is empty and the result is true.
    engine->olderEnginesStopped =
        std::all_of(engines_.begin(), engines_.end(), [](const auto& older) { return older->stops > 0; });
    engines_.push_back(engine);
    result.engine = engine;
    result.runtime.status = DeviceStatus::running();
    return result;
  }

  // Must come before the call that launches the start, or the start may already have passed the
  // hook. Nobody is notified, because closing the gate can't satisfy a waiter.
  void closeGate() {
    const std::lock_guard lock(mutex_);
    gateOpen_ = false;
  }
  void openGate() {
    const std::lock_guard lock(mutex_);
    gateOpen_ = true;
    changed_.notify_all();
  }
  /// Waits until a start is held inside the start hook.
  void waitForHeldStart() {
    std::unique_lock lock(mutex_);
    // The count also rises for a start that merely passes through, so it means a held start only
    // if the gate was closed beforehand.
    changed_.wait(lock, [this] { return inHook_ > 0; });
  }
  /// Waits until the gate is open. Any thread.
  void waitForOpenGate() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return gateOpen_; });
  }
  /// How many watches have ended (their last token released).
  int watchReleases() {
    const std::lock_guard lock(mutex_);
    return watchReleases_;
  }
  /// Opens the gate once more than `releases` watches have ended. Another thread.
  void openGateAfterWatchRelease(int releases) {
    std::unique_lock lock(mutex_);
    // The caller reads the baseline before the watch ends. With a baseline of 3, the gate opens
    // when the fourth release is counted.
    changed_.wait(lock, [this, releases] { return watchReleases_ > releases; });
    gateOpen_ = true;
    changed_.notify_all();
  }

  /// Lets every start and stop finish and runs what they hand back to the main queue, until
  /// nothing is left (a completion may launch more starts). The start hook must not be held.
  void settle() {
    // Each pass waits for the queues first and then runs the main queue, whose completions can put
    // new work on either queue. Only a pass that finds nothing on the main queue ends the loop.
    // Delayed work isn't touched: a debounced reconcile runs only when the test advances the
    // clock.
    for (;;) {
      startQueue_->sync([] {});
      stopQueue_->sync([] {});
      if (platform::drainMainQueue() == 0) return;
    }
  }
  /// The watch's service-restart callback (a copy: the callback replaces the watch it came from).
  void restartService() {
    const auto restarted = serviceRestarted_;
    restarted();
  }

  /// Runs only the jobs already on the start queue, without their completions.
  void finishStartJobs() {
    // An empty block runs after the jobs queued before it, so returning from sync means they are
    // done. Their completions stay on the main queue, which lets a test step in between the two.
    // The gate must be open, or this waits forever.
    startQueue_->sync([] {});
  }

  std::size_t startCount() {
    const std::lock_guard lock(mutex_);
    return startedDevices_.size();
  }
  // Numbers start at 1, like FakeEngine::number. With two engines, 0 and 3 both give null, so a
  // test can assert that an engine exists before using it.
  std::shared_ptr<FakeEngine> engine(std::size_t number) {
    const std::lock_guard lock(mutex_);
    return number >= 1 && number <= engines_.size() ? engines_[number - 1] : nullptr;
  }
  // at() throws for a device without an entry, so tests that expect none use contains() or empty()
  // instead.
  const DeviceRuntime& runtimeOf(int n) { return routing_->runtime().at(id(n)); }
  Graph::State stateOf(int n) { return Access::graphs(*routing_).at(id(n)).state(); }

  /// Starts the routing engine and applies `devices`, and lets their starts complete.
  void runDevices(const std::vector<int>& numbers) {
    routing_->start();
    std::vector<VirtualDevice> devices;
    devices.reserve(numbers.size());
    for (const int n : numbers) devices.push_back(device(n));
    routing_->apply(configuration(devices));
    settle();
    // A failed ASSERT leaves only this helper, not the test that called it. The check comes after
    // settle(), when the starts have reported back.
    for (const int n : numbers) ASSERT_EQ(runtimeOf(n).status, DeviceStatus::running()) << "device " << n;
  }

  std::shared_ptr<RoutingEngine> routing_;
  // Both queue pointers belong to the current routing engine and are refreshed by makeEngine()
  // together with routing_.
  platform::DispatchQueue* startQueue_ = nullptr;
  platform::DispatchQueue* stopQueue_ = nullptr;
  HALSnapshot snapshot_;
  MicrophoneAccess microphone_ = MicrophoneAccess::authorized;
  double uptime_ = 1000;
  int snapshots_ = 0;  ///< one per reconcile that got past the running check
  int changes_ = 0;
  int watches_ = 0;
  std::function<void()> hardwareChanged_;
  std::function<void()> serviceRestarted_;
  std::weak_ptr<int> token_;

  std::mutex mutex_;  // guards what the start hook shares with the test
  std::condition_variable changed_;
  bool gateOpen_ = true;
  int inHook_ = 0;
  int watchReleases_ = 0;
  // Tests change this only while no start is under way.
  bool failStarts_ = false;
  std::vector<UUID> startedDevices_;
  // Engine n is at index n - 1. The list shares ownership, so a test can still examine an engine
  // after the routing engine has dropped it.
  std::vector<std::shared_ptr<FakeEngine>> engines_;
};

TEST_F(RoutingEngineTest, QueuesAndInitialState) {
  EXPECT_EQ(Access::startQueue(*routing_).label(), "com.zentari.velmo.engine.start");
  EXPECT_EQ(Access::stopQueue(*routing_).label(), "com.zentari.velmo.engine.stop");
  EXPECT_EQ(Access::startQueue(*routing_).qos(), platform::DispatchQoS::userInitiated);
  EXPECT_EQ(Access::stopQueue(*routing_).qos(), platform::DispatchQoS::userInitiated);
  EXPECT_EQ(routing_->configuration(), (LoopConfiguration{1, {}}));
  EXPECT_FALSE(routing_->isRunning());
  EXPECT_TRUE(Access::lease(*routing_)->isValid());
  EXPECT_TRUE(routing_->takeMeters(id(1)).empty());
}

TEST_F(RoutingEngineTest, ApplyBeforeStartTakesEffectAtTheNextReconcile) {
  routing_->apply(configuration({device(1)}));
  EXPECT_EQ(routing_->configuration(), configuration({device(1)}));
  routing_->start();
  settle();
  // Four times the debounce, so a reconcile scheduled by apply() or start() would have run by now.
  // None did: before the start apply() only stores the configuration, and start() only sets up the
  // watch.
  dispatch_testing::advanceClock(1s);
  EXPECT_TRUE(routing_->runtime().empty());
  EXPECT_EQ(startCount(), 0U);
  EXPECT_EQ(changes_, 0);
  EXPECT_EQ(snapshots_, 0);
  EXPECT_EQ(watches_, 1);

  // The debounced reconcile after a hardware change starts the stored configuration.
  closeGate();
  hardwareChanged_();
  dispatch_testing::advanceClock(250ms);
  EXPECT_EQ(runtimeOf(1).status, DeviceStatus::starting());
  EXPECT_TRUE(runtimeOf(1).sources.empty());  // active members are left out while starting
  EXPECT_EQ(stateOf(1), Graph::State::starting);
  openGate();
  settle();
  EXPECT_EQ(startCount(), 1U);
  EXPECT_EQ(runtimeOf(1).status, DeviceStatus::running());
  EXPECT_EQ(stateOf(1), Graph::State::running);
  EXPECT_EQ(changes_, 2);  // the reconcile, then the completed start
  EXPECT_EQ(routing_->takeMeters(id(1)), (std::vector<float>{0.5F, 0.25F}));
  EXPECT_EQ(engine(1)->meterReads, 1);
  EXPECT_TRUE(routing_->takeMeters(id(2)).empty());
}

TEST_F(RoutingEngineTest, TheSameConfigurationAgainPushesGainsAndNotifiesButStartsAndStopsNothing) {
  runDevices({1, 2});
  const int changes = changes_;
  routing_->apply(configuration({device(1), device(2)}));
  settle();
  EXPECT_EQ(startCount(), 2U);
  EXPECT_EQ(engine(1)->stops, 0);
  EXPECT_EQ(engine(2)->stops, 0);
  // Exactly one entry, from the second apply. The first one launched the engine through the start
  // hook and pushed no gains to it.
  EXPECT_EQ(engine(1)->gains, (std::vector<std::vector<float>>{gainVector(device(1))}));
  EXPECT_EQ(changes_, changes + 1);
}

TEST_F(RoutingEngineTest, GainsAndMutesReachTheEngineWithoutARestartWhileStructureChangesRestart) {
  const struct {
    // The cases split on whether the running engine can take the change as a new gain vector or a
    // new engine has to be built for it.
    const char* name;
    std::function<void(VirtualDevice&)> change;
    bool restarts;
  } cases[] = {
      {"source gain", [](VirtualDevice& d) { d.sources[0].gain = 0.3F; }, false},
      {"source mute", [](VirtualDevice& d) { d.sources[0].muted = true; }, false},
      {"monitor mute", [](VirtualDevice& d) { d.monitors[0].muted = true; }, false},
      {"device name", [](VirtualDevice& d) { d.name = "Renamed"; }, false},
      {"route",
       [](VirtualDevice& d) {
         d.sources[0].routes = {{0, 1}};
       },
       true},
      {"monitor disabled", [](VirtualDevice& d) { d.monitors[0].enabled = false; }, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Clears what the previous case left running, so that runDevices() starts a new engine instead
    // of finding one in place.
    routing_->stop();
    settle();
    // Starts add up over the cases, so each case counts from here. No start fails in this test,
    // which makes the start count and the engine number agree.
    const std::size_t before = startCount();
    runDevices({1});
    const auto running = engine(before + 1);
    ASSERT_TRUE(running);
    auto changed = device(1);
    test.change(changed);
    routing_->apply(configuration({changed}));
    settle();
    if (test.restarts) {
      EXPECT_EQ(startCount(), before + 2);
      EXPECT_EQ(running->stoppedOn, Where::stopQueue);
      EXPECT_TRUE(engine(before + 2)->olderEnginesStopped);  // the start waited for the stop queue
      // The engine being replaced gets no gain update on its way out.
      EXPECT_TRUE(running->gains.empty());
    } else {
      EXPECT_EQ(startCount(), before + 1);
      EXPECT_EQ(running->stops, 0);
      EXPECT_EQ(running->gains, (std::vector<std::vector<float>>{gainVector(changed)}));
    }
    EXPECT_EQ(runtimeOf(1).status, DeviceStatus::running());
  }
}

TEST_F(RoutingEngineTest, DisablingOrRemovingADeviceStopsItsEngineOnTheStopQueue) {
  runDevices({1, 2});
  auto disabled = device(1);
  disabled.enabled = false;
  routing_->apply(configuration({disabled}));
  // The state is checked before settle() because it changes within apply() itself, while the
  // engines stop later on their queue. A disabled device keeps a runtime entry, a removed one
  // loses it, and neither keeps a graph.
  EXPECT_EQ(runtimeOf(1).status, DeviceStatus::disabled());
  EXPECT_FALSE(routing_->runtime().contains(id(2)));
  EXPECT_TRUE(Access::graphs(*routing_).empty());
  settle();
  EXPECT_EQ(engine(1)->stoppedOn, Where::stopQueue);
  EXPECT_EQ(engine(2)->stoppedOn, Where::stopQueue);
  EXPECT_EQ(engine(1)->stops, 1);
  EXPECT_EQ(startCount(), 2U);
}

TEST_F(RoutingEngineTest, ADeviceRemovedWhileItsStartIsInFlightIsStoppedWhenTheStartArrives) {
  routing_->start();
  closeGate();
  routing_->apply(configuration({device(1)}));
  waitForHeldStart();
  // A second reconcile while the start is in flight leaves the graph and asks for another one.
  routing_->apply(configuration({}));
  EXPECT_TRUE(Access::reconcileAgain(*routing_));
  EXPECT_EQ(stateOf(1), Graph::State::starting);
  // The published state follows the new configuration at once, although the graph stays until its
  // start comes back.
  EXPECT_TRUE(routing_->runtime().empty());
  openGate();
  // Only the job is finished here, so that the next drain runs the completion by itself and the
  // snapshot count can be compared around it.
  finishStartJobs();
  const int snapshots = snapshots_;
  platform::drainMainQueue();  // the completion: accepted, then the immediate second reconcile
  // The clock hasn't moved, so this extra reconcile came straight from the completion and not from
  // the debounce.
  EXPECT_EQ(snapshots_, snapshots + 1);
  EXPECT_FALSE(Access::reconcileAgain(*routing_));
  EXPECT_TRUE(Access::graphs(*routing_).empty());
  EXPECT_TRUE(routing_->runtime().empty());
  settle();
  ASSERT_TRUE(engine(1));
  EXPECT_EQ(engine(1)->stoppedOn, Where::stopQueue);
  EXPECT_TRUE(engine(1)->listener);  // it was accepted (and watched) before it was stopped
}

TEST_F(RoutingEngineTest, AChangeDuringAStartIsResolvedAgainWhenTheStartArrives) {
  routing_->start();
  closeGate();
  routing_->apply(configuration({device(1)}));
  waitForHeldStart();
  auto changed = device(1);
  // A route change is structural, so the engine now being started can't be adjusted to it and has
  // to be replaced.
  changed.sources[0].routes = {{0, 1}};
  routing_->apply(configuration({changed}));
  EXPECT_EQ(runtimeOf(1).status, DeviceStatus::starting());
  EXPECT_EQ(startCount(), 0U);  // no second start while one is in flight
  openGate();
  settle();
  // One start for the old routes, which was already held in the hook, and one for the new routes
  // after it arrived.
  EXPECT_EQ(startCount(), 2U);
  EXPECT_EQ(engine(1)->stoppedOn, Where::stopQueue);
  EXPECT_EQ(engine(2)->stops, 0);
  EXPECT_EQ(Access::graphs(*routing_).at(id(1)).engine, engine(2));
}

TEST_F(RoutingEngineTest, AProblemRebuildsOnceAndWithinThirtySecondsStopsRoutingUntilRetry) {
  const struct {
    // The pairs 29.9 and 30 pin the limit: a second problem less than thirty seconds after the
    // rebuild gives up, one at exactly thirty is rebuilt again.
    double secondsUntilSecondProblem;
    bool givesUp;
  } cases[] = {{10, true}, {29.9, true}, {30, false}, {45, false}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.secondsUntilSecondProblem);
    // Uptime runs on from case to case, so the second case's first problem comes at 1010, the very
    // time of the first case's second problem. It is still rebuilt, because stop() drops the graph
    // and the rebuild time kept in it.
    routing_->stop();
    settle();
    const std::size_t first = startCount() + 1;
    runDevices({1});

    // The first problem: rebuilt at once, whatever happened before.
    engine(first)->problemText = "the engine's audio streams changed";
    closeGate();
    // The listener only schedules a reconcile. The problem is noticed when that reconcile runs,
    // after the debounce.
    engine(first)->listener(0, nullptr);
    dispatch_testing::advanceClock(250ms);
    EXPECT_EQ(runtimeOf(1).status, DeviceStatus::starting());
    EXPECT_EQ(stateOf(1), Graph::State::starting);
    EXPECT_EQ(Access::graphs(*routing_).at(id(1)).rebuiltAt, uptime_);
    openGate();
    settle();
    EXPECT_EQ(engine(first)->stoppedOn, Where::stopQueue);
    ASSERT_TRUE(engine(first + 1));
    EXPECT_EQ(runtimeOf(1).status, DeviceStatus::running());

    // The second one.
    uptime_ += test.secondsUntilSecondProblem;
    engine(first + 1)->problemText = "the engine's audio streams changed";
    engine(first + 1)->listener(0, nullptr);
    dispatch_testing::advanceClock(250ms);
    settle();
    // The faulty engine is stopped whether or not another one follows.
    EXPECT_EQ(engine(first + 1)->stops, 1);
    if (test.givesUp) {
      EXPECT_EQ(startCount(), first + 1);
      EXPECT_EQ(stateOf(1), Graph::State::idle);
      EXPECT_EQ(runtimeOf(1).status, DeviceStatus::failed("Routing stopped: the engine's audio streams changed."));
      EXPECT_EQ(runtimeOf(1).sources.at(id(11)), MemberStatus::unavailable("Not routing"));
      EXPECT_EQ(runtimeOf(1).monitors.at(id(12)), MemberStatus::unavailable("Not routing"));
      EXPECT_TRUE(routing_->takeMeters(id(1)).empty());
      // It stays idle through reconciles, until retry().
      routing_->apply(configuration({device(1)}));
      settle();
      EXPECT_EQ(startCount(), first + 1);
      routing_->retry();
      dispatch_testing::advanceClock(250ms);
      settle();
      EXPECT_EQ(startCount(), first + 2);
      EXPECT_EQ(runtimeOf(1).status, DeviceStatus::running());
      // The new graph starts without a rebuild time, as if no problem had occurred.
      EXPECT_EQ(Access::graphs(*routing_).at(id(1)).rebuiltAt, std::nullopt);
    } else {
      EXPECT_EQ(startCount(), first + 2);
      EXPECT_EQ(runtimeOf(1).status, DeviceStatus::running());
      // The time moves on to the second rebuild instead of staying at the first.
      EXPECT_EQ(Access::graphs(*routing_).at(id(1)).rebuiltAt, uptime_);
    }
  }
}

TEST_F(RoutingEngineTest, RetryStartsFailedDevicesAgainAndDoesNothingWhileStopped) {
  failStarts_ = true;
  routing_->start();
  routing_->apply(configuration({device(1)}));
  settle();
  EXPECT_EQ(runtimeOf(1).status, DeviceStatus::failed("no engine"));
  EXPECT_EQ(stateOf(1), Graph::State::idle);
  failStarts_ = false;
  routing_->apply(configuration({device(1)}));  // an idle graph is not retried on its own
  settle();
  EXPECT_EQ(startCount(), 1U);
  routing_->retry();
  // The idle graph goes at once, which is what allows a new start, but the start itself waits for
  // the debounced reconcile.
  EXPECT_FALSE(Access::graphs(*routing_).contains(id(1)));
  dispatch_testing::advanceClock(250ms);
  settle();
  EXPECT_EQ(startCount(), 2U);
  EXPECT_EQ(runtimeOf(1).status, DeviceStatus::running());

  routing_->stop();
  routing_->retry();
  EXPECT_EQ(Access::pendingReconcile(*routing_), nullptr);
  EXPECT_EQ(dispatch_testing::pendingDelayedItems(), 0U);
}

// Where a stale engine is stopped depends on how far its start had got. If the interruption comes
// while the hook is held, the start job stops the engine itself on the start queue. If the job has
// already finished, the engine is stopped on the stop queue.
TEST_F(RoutingEngineTest, StaleStartResultsAreDiscardedAndTheirEnginesStopped) {
  enum class Interruption { stop, serviceRestart };
  const struct {
    const char* name;
    Interruption interruption;
    bool afterTheStartJob;  ///< the job finished, its completion has not run yet
    Where stoppedOn;
  } cases[] = {
      {"stop during the start", Interruption::stop, false, Where::startQueue},
      {"stop before the completion", Interruption::stop, true, Where::stopQueue},
      {"restart during the start", Interruption::serviceRestart, false, Where::startQueue},
      {"restart before the completion", Interruption::serviceRestart, true, Where::stopQueue},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    routing_->stop();
    settle();
    routing_->start();
    const std::size_t number = startCount() + 1;
    closeGate();
    routing_->apply(configuration({device(1)}));
    waitForHeldStart();
    const int changes = changes_;
    const auto before = routing_->runtime();
    if (test.afterTheStartJob) {
      openGate();
      finishStartJobs();
    }
    if (test.interruption == Interruption::stop) {
      routing_->stop();
    } else {
      restartService();
    }
    openGate();
    finishStartJobs();
    platform::drainMainQueue();
    // Waited for after the main queue has run, since a discarded completion may be what hands the
    // engine over.
    stopQueue_->sync([] {});
    ASSERT_TRUE(engine(number));
    EXPECT_EQ(engine(number)->stoppedOn, test.stoppedOn);
    EXPECT_EQ(engine(number)->stops, 1);
    // A discarded engine is never accepted, so no listener was installed on it.
    EXPECT_FALSE(engine(number)->listener);
    EXPECT_TRUE(Access::graphs(*routing_).empty());
    EXPECT_EQ(changes_, changes);
    if (test.interruption == Interruption::stop) {
      EXPECT_TRUE(routing_->runtime().empty());
    } else {
      EXPECT_EQ(routing_->runtime(), before);  // until the debounced reconcile
      dispatch_testing::advanceClock(250ms);
      settle();
      EXPECT_EQ(startCount(), number + 1);
      EXPECT_EQ(runtimeOf(1).status, DeviceStatus::running());
    }
  }
}

TEST_F(RoutingEngineTest, AServiceRestartStopsEveryEngineAndRebuildsAfterTheDebounce) {
  runDevices({1, 2});
  const auto firstLease = Access::lease(*routing_);
  const auto published = routing_->runtime();
  restartService();
  EXPECT_TRUE(Access::graphs(*routing_).empty());
  // A restart keeps the old state published until the rebuild replaces it, whereas stop() clears
  // it.
  EXPECT_EQ(routing_->runtime(), published);
  EXPECT_FALSE(firstLease->isValid());
  EXPECT_NE(Access::lease(*routing_), firstLease);
  EXPECT_EQ(watches_, 2);
  EXPECT_EQ(token_.lock(), Access::listeners(*routing_).at(0));  // the new watch's token replaced the old
  settle();
  EXPECT_EQ(engine(1)->stoppedOn, Where::stopQueue);
  EXPECT_EQ(engine(2)->stoppedOn, Where::stopQueue);
  EXPECT_EQ(startCount(), 2U);
  // The settle() above moved no time, so the debounce still counts from the restart: nothing at
  // 249ms, the reconcile at 250ms.
  dispatch_testing::advanceClock(249ms);
  EXPECT_EQ(startCount(), 2U);
  dispatch_testing::advanceClock(1ms);
  settle();
  EXPECT_EQ(startCount(), 4U);
  EXPECT_EQ(runtimeOf(1).status, DeviceStatus::running());
  EXPECT_EQ(runtimeOf(2).status, DeviceStatus::running());
}

TEST_F(RoutingEngineTest, StopStopsEnginesAtOnceAndEndsTheWatch) {
  runDevices({1, 2});
  const int changes = changes_;
  ASSERT_FALSE(token_.expired());
  routing_->stop();
  // Checked without settle(), because stop() stops the running engines itself before it returns
  // instead of using the stop queue.
  EXPECT_EQ(engine(1)->stoppedOn, Where::main);
  EXPECT_EQ(engine(2)->stoppedOn, Where::main);
  EXPECT_TRUE(token_.expired());
  EXPECT_TRUE(routing_->runtime().empty());
  EXPECT_TRUE(Access::graphs(*routing_).empty());
  EXPECT_EQ(changes_, changes);
  // It can be started again.
  routing_->start();
  routing_->apply(configuration({device(1)}));
  settle();
  EXPECT_EQ(startCount(), 3U);
  EXPECT_EQ(runtimeOf(1).status, DeviceStatus::running());
}

TEST_F(RoutingEngineTest, StopAndWaitReturnsOnceEveryEngineHasStoppedWithoutRunningTheMainQueue) {
  enum class InFlight { startInHook, completionOnMainQueue, stopOnHeldQueue };
  const struct {
    const char* name;
    InFlight inFlight;
    Where stoppedOn;  ///< where the engine last started, or handed to the stop queue, stops
  } cases[] = {
      {"a start held in its hook", InFlight::startInHook, Where::startQueue},
      {"a started engine whose completion waits on the main queue", InFlight::completionOnMainQueue, Where::stopQueue},
      {"an engine behind a held stop queue", InFlight::stopOnHeldQueue, Where::stopQueue},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    routing_->stop();
    settle();
    const std::size_t first = startCount() + 1;
    runDevices({1});
    closeGate();
    switch (test.inFlight) {
      case InFlight::startInHook:
        // Device 1 is unchanged and keeps running, so only device 2 is started. The case ends with
        // two engines: the first stopped by stop(), the second caught in mid-start.
        routing_->apply(configuration({device(1), device(2)}));
        waitForHeldStart();
        break;
      case InFlight::completionOnMainQueue:
        routing_->apply(configuration({device(1), device(2)}));
        waitForHeldStart();
        openGate();
        finishStartJobs();
        break;
      case InFlight::stopOnHeldQueue:
        // Occupies the stop queue until the gate opens, so that the engine handed over next has to
        // wait behind it.
        Access::stopQueue(*routing_).async([this] { waitForOpenGate(); });
        routing_->apply(configuration({}));  // device 1's engine goes to the stop queue
        break;
    }
    // What is held goes on only once stop() has ended the watch, while stopAndWait waits.
    std::thread opener([this, releases = watchReleases()] { openGateAfterWatchRelease(releases); });
    const int changes = changes_;
    routing_->stopAndWait();
    opener.join();

    const std::size_t last = startCount();
    ASSERT_GE(last, first);
    for (std::size_t n = first; n <= last; ++n) EXPECT_EQ(engine(n)->stops, 1) << "engine " << n;
    EXPECT_EQ(engine(last)->stoppedOn, test.stoppedOn);
    // False in the held stop queue case, which starts no second engine: there first and last are
    // the same, and the engine was already on its way to the stop queue.
    if (last > first) {
      EXPECT_EQ(engine(first)->stoppedOn, Where::main);  // the running one, stopped by stop()
    }
    EXPECT_EQ(changes_, changes);
    // The discarded completion, once the main queue runs, finds nothing left to stop.
    platform::drainMainQueue();
    for (std::size_t n = first; n <= last; ++n) EXPECT_EQ(engine(n)->stops, 1) << "engine " << n;
    EXPECT_EQ(changes_, changes);
    EXPECT_TRUE(Access::graphs(*routing_).empty());
    EXPECT_TRUE(routing_->runtime().empty());
  }
}

TEST_F(RoutingEngineTest, ABurstOfChangesLeadsToOneReconcileAfterTheLast) {
  routing_->start();
  hardwareChanged_();
  dispatch_testing::advanceClock(100ms);
  hardwareChanged_();
  dispatch_testing::advanceClock(100ms);
  hardwareChanged_();
  // The last change came at 200ms, so the reconcile is due at 450ms and this stops at 449ms. Had
  // the first change set the time, it would have run at 250ms.
  dispatch_testing::advanceClock(249ms);
  EXPECT_EQ(snapshots_, 0);
  dispatch_testing::advanceClock(1ms);
  EXPECT_EQ(snapshots_, 1);
  EXPECT_EQ(Access::pendingReconcile(*routing_), nullptr);
  dispatch_testing::advanceClock(1s);
  EXPECT_EQ(snapshots_, 1);
}

TEST_F(RoutingEngineTest, NothingDebouncedRunsWhileStoppedOrOnceReleased) {
  const struct {
    const char* name;
    std::function<void()> afterScheduling;
  } cases[] = {
      {"stopped before the delay", [this] { routing_->stop(); }},
      {"released before the delay", [this] { routing_.reset(); }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case needs its own engine, as the second one releases it. The snapshot count is not
    // reset and must stay at zero through both.
    makeEngine(0.25);
    routing_->start();
    // A copy held by the test, as a late notification would be. It can be called even when its
    // engine no longer exists, so it must not depend on the engine being there.
    const auto hardwareChanged = hardwareChanged_;
    hardwareChanged();
    ASSERT_NE(Access::pendingReconcile(*routing_), nullptr);
    test.afterScheduling();
    dispatch_testing::advanceClock(1s);
    EXPECT_EQ(snapshots_, 0);
    // A notification reaching a stopped or released engine schedules nothing.
    hardwareChanged();
    EXPECT_EQ(dispatch_testing::pendingDelayedItems(), 0U);
  }
}

TEST_F(RoutingEngineTest, ADirectReconcileLeavesTheDebouncedOneScheduled) {
  routing_->start();
  hardwareChanged_();
  routing_->apply(configuration({}));
  EXPECT_EQ(snapshots_, 1);
  // Null here means that no reconcile is tracked as pending, not that the delayed one was
  // cancelled. It still runs at 250ms and takes the second snapshot.
  EXPECT_EQ(Access::pendingReconcile(*routing_), nullptr);
  dispatch_testing::advanceClock(250ms);
  EXPECT_EQ(snapshots_, 2);
}

TEST_F(RoutingEngineTest, WithoutDebounceTheReconcileRunsOnTheNextTurnOfTheMainQueue) {
  makeEngine(0);
  routing_->start();
  hardwareChanged_();
  // Even with no delay the reconcile doesn't run inside the callback. It waits as a single item on
  // the main queue.
  EXPECT_EQ(snapshots_, 0);
  EXPECT_EQ(platform::drainMainQueue(), 1U);
  EXPECT_EQ(snapshots_, 1);
}

TEST_F(RoutingEngineTest, MicrophoneAccessReachesTheSnapshotAndDeniedAccessStartsNothing) {
  // Set before the start, so the first reconcile already sees it. The device then reports the
  // missing permission and gets neither a graph nor a start.
  microphone_ = MicrophoneAccess::denied;
  routing_->start();
  routing_->apply(configuration({device(1)}));
  settle();
  EXPECT_EQ(runtimeOf(1).status, DeviceStatus::permissionRequired(EnginePermission::microphone));
  EXPECT_EQ(startCount(), 0U);
  EXPECT_TRUE(Access::graphs(*routing_).empty());
}

#ifndef NDEBUG
// Built only where NDEBUG is not defined. It does without the fixture and its queues, and makes
// the smallest host that can hand out the hardware callback. The expected text is matched against
// what the dying process writes to standard error.
TEST(RoutingEngineDeathTest, ACallbackOffTheMainThreadIsAProgrammingError) {
  // This style runs the test binary again for the child process instead of only forking, which
  // matters in a program that already has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::function<void()> hardwareChanged;
        const auto routing = RoutingEngine::create(EngineHost{
            [] { return MicrophoneAccess::authorized; },
            [](MicrophoneAccess) { return HALSnapshot{}; },
            [](const VirtualDevice&, const EngineResolution&, const DeviceRuntime& runtime) {
              return EngineHost::StartResult{nullptr, runtime};
            },
            [&](std::function<void()> onHardwareChange, const std::function<void()>& /*onServiceRestart*/) {
              // Moved out of the host so that the callback can be called from another queue after
              // start() has set up the watch.
              hardwareChanged = std::move(onHardwareChange);
              return std::vector<EngineHost::Token>{};
            },
            0.25,
            [] { return 0.0; },
        });
        routing->start();
        platform::DispatchQueue queue("com.example.elsewhere");
        queue.sync([&] { hardwareChanged(); });
      },
      "RoutingEngine: the hardware watch must run on the main thread");
}
#endif

}  // namespace
}  // namespace velmo
