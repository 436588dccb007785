#pragma once

// The routing engine keeps the running audio in step with the configuration and the hardware:
// for every configured virtual device it keeps one graph (what runs, or is being built, for that
// device) and publishes one DeviceRuntime. Each reconcile takes a fresh hardware snapshot,
// resolves every device against it, and keeps, rebuilds, starts or stops engines to match.
//
// It reaches the platform only through its EngineHost: six hooks (microphone access, snapshot,
// engine start, hardware watch, debounce delay, uptime clock). The default host binds them to the
// real operations; a test hands in doubles.
//
// Threads: all state lives on the main thread, where the public operations are called and where
// every callback into the engine arrives (start completions, the debounced reconcile, engine and
// hardware watches; each checks that it runs there). Engine starts run one at a time on the
// serial start queue, each first waiting for the serial stop queue, where engines are stopped. A
// Lease, with its own lock, is the only state shared with the start queue besides the order each
// start fills in: it tells a start in flight whether its result is still wanted. `stopAndWait`
// waits for both queues; tests see the internals through testing/RoutingEngineTesting.hpp.

#include <Dispatch/Dispatch.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "configuration/Configuration.hpp"
#include "engine/HALSnapshot.hpp"
#include "engine/Permissions.hpp"
#include "engine/Resolution.hpp"
#include "engine/RunningEngine.hpp"
#include "support/UUID.hpp"

namespace velmo {

/// The platform hooks of a routing engine. Every hook is called on the main thread, except
/// `start`, which runs on the routing engine's start queue and may block it.
struct EngineHost {
  /// What a start produced: the engine (none when it could not be built, or there was nothing to
  /// route) and the runtime as the attempt updated it.
  struct StartResult {
    std::shared_ptr<RunningEngine> engine;
    DeviceRuntime runtime;
  };
  /// An opaque reference-counted token of a watch: the watch lasts while a token is held.
  using Token = std::shared_ptr<void>;

  using Microphone = std::function<MicrophoneAccess()>;
  using Snapshot = std::function<HALSnapshot(MicrophoneAccess)>;
  using Start = std::function<StartResult(const VirtualDevice&, const EngineResolution&, const DeviceRuntime&)>;
  /// Begins watching the hardware; both callbacks must be called on the main thread.
  using Watch =
      std::function<std::vector<Token>(std::function<void()> onHardwareChange, std::function<void()> onServiceRestart)>;
  using Uptime = std::function<double()>;

  /// The current microphone authorization.
  Microphone microphone;
  /// A hardware snapshot carrying the given authorization.
  Snapshot snapshot;
  /// Builds and starts the engine of one device; leaves the runtime it is given untouched and
  /// returns the updated copy.
  Start start;
  /// Watches the hardware for as long as the returned tokens are held.
  Watch watch;
  /// Seconds between the last change and the reconcile it triggers.
  double debounce = 0.25;
  /// A clock in seconds; only differences of its values are used.
  Uptime uptime;

  /// The hooks bound to the real operations: `MicrophoneAccess::current`, `HALSnapshot::capture`,
  /// `defaultStart`, `defaultWatch`, 0.25 s, the system uptime.
  static EngineHost defaultHost();

  /// Starts a `DeviceEngine` with a copy of `runtime`, and returns it with the updated copy.
  /// Start queue.
  static StartResult defaultStart(const VirtualDevice& device, const EngineResolution& resolution,
                                  const DeviceRuntime& runtime);

  /// Four `HALListener`s on the system object (global scope, main element) delivering on the
  /// main queue, in this order: 'dev#', 'prs#' and 'plg#' call `onHardwareChange`, 'srst' calls
  /// `onServiceRestart`. Each ignores the changed addresses. Any thread.
  static std::vector<Token> defaultWatch(const std::function<void()>& onHardwareChange,
                                         const std::function<void()>& onServiceRestart);
};

namespace testing {
class RoutingEngineAccess;  // testing/RoutingEngineTesting.hpp: what tests inspect
}  // namespace testing

class RoutingEngine : public std::enable_shared_from_this<RoutingEngine> {
  struct Token {};  // keeps construction to `create`: callbacks hold the engine weakly

 public:
  static constexpr const char* startQueueLabel = "com.zentari.velmo.engine.start";
  static constexpr const char* stopQueueLabel = "com.zentari.velmo.engine.stop";
  /// A running engine that reports a problem is rebuilt at most once per this many seconds.
  static constexpr double rebuildInterval = 30.0;

  /// A stopped routing engine with `host`. Main thread.
  static std::shared_ptr<RoutingEngine> create(EngineHost host);
  /// A stopped routing engine with the default host. Main thread.
  static std::shared_ptr<RoutingEngine> create();

  RoutingEngine(Token /*unused*/, EngineHost host);
  RoutingEngine(const RoutingEngine&) = delete;
  RoutingEngine& operator=(const RoutingEngine&) = delete;
  ~RoutingEngine();

  // Everything below: main thread.

  /// The published state: one runtime per configured device.
  [[nodiscard]] const std::map<UUID, DeviceRuntime>& runtime() const { return runtime_; }
  /// Called after the published state may have changed.
  [[nodiscard]] const std::function<void()>& onChange() const { return onChange_; }
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

  /// Makes the engine running and begins watching the hardware; does not reconcile by itself.
  /// Does nothing while running.
  void start();
  /// Stops every engine (synchronously, here), ends the watch, cancels the pending reconcile and
  /// forgets every graph and runtime; starts in flight discard their results. Does not call
  /// `onChange`. Returns without waiting for the start and stop queues: engines stopped before
  /// may still be stopping there, and a start in flight may still make an engine, which it stops
  /// itself or its completion hands to the stop queue.
  void stop();
  /// `stop()`, then waits until nothing the routing engine made is left: every start already
  /// queued has finished (an engine one of them made is stopped), and every engine handed to the
  /// stop queue has stopped. What a front end calls before it exits. Main thread, which it
  /// blocks meanwhile (for as long as the queued starts take); it runs no main-queue work, so it
  /// may be called from a main-queue handler. Never from the host's `start` or an engine's
  /// `stop`, which run on the queues it waits for.
  void stopAndWait();
  /// Stores the configuration and reconciles at once (the storing alone while stopped).
  void apply(LoopConfiguration configuration);
  /// Gives devices whose routing failed or was given up another start, and restarts the rebuild
  /// limit for every device, at the next (debounced) reconcile. Nothing while stopped.
  void retry();
  /// The peaks of the device's running engine since the last call; empty without one.
  [[nodiscard]] std::vector<float> takeMeters(const UUID& deviceID);

  /// The IO cycles of the device's engines that missed their deadline (dropouts: blocks of
  /// silence) since `start()`, over every engine the device had; 0 for an unknown device. Each
  /// one heard calls `onChange`.
  [[nodiscard]] UInt64 dropouts(const UUID& deviceID) const;
  /// The IO period, in frames, that the device's running engine read back from its aggregate
  /// device when it started: the virtual device's `bufferFrameSize` as the device took it, or the
  /// platform's default. None while no engine runs for the device (or it could not tell).
  [[nodiscard]] std::optional<UInt32> period(const UUID& deviceID) const;
  /// The latency of every route of the device's running engine, as it computed them when it
  /// started: for each monitor (in configuration order), each source whose audio reaches it
  /// through the virtual device (in configuration order), the time from the moment a frame is at
  /// the source (an application plays it, an input device hears it) until it is at the monitor's
  /// jack, in frames at the virtual device's rate and in milliseconds. It follows the platform's
  /// timing model from the IO period and the latency, safety-offset and stream-latency properties
  /// of the aggregate device and its members (engine/RouteLatency.hpp). A route whose properties
  /// could not be read is left out; empty while no engine runs for the device.
  [[nodiscard]] std::vector<RouteLatency> latency(const UUID& deviceID) const;
  /// The configuration last applied.
  [[nodiscard]] const LoopConfiguration& configuration() const { return configuration_; }
  /// Between `start()` and `stop()`.
  [[nodiscard]] bool isRunning() const { return isRunning_; }

 private:
  friend class testing::RoutingEngineAccess;

  /// Tells a start in flight whether its result is still wanted. Valid from creation until it is
  /// invalidated, never valid again afterwards. Any thread.
  class Lease {
   public:
    void invalidate();
    [[nodiscard]] bool isValid() const;

   private:
    mutable std::mutex lock_;  // guards valid_
    bool valid_ = true;
  };

  /// What runs, or is being built, for one virtual device.
  struct Graph {
    enum class State {
      starting,  ///< a start is queued or running: no engine, no outcome
      running,   ///< a started engine, with the outcome of its start
      idle,      ///< no engine: the start made none, or routing was given up
    };

    EngineResolution resolution;            ///< what the graph was made for
    std::shared_ptr<RunningEngine> engine;  ///< the running engine, if any
    std::optional<DeviceRuntime> outcome;   ///< what the last completed start reported, as updated since
    std::optional<double> rebuiltAt;        ///< uptime of the last rebuild after a problem

    [[nodiscard]] State state() const;
  };

  /// The order handed to the start queue. Its job fills in `runtime` and `engine` there; the main
  /// thread reads them only once the job has finished (in its completion, or after waiting for
  /// the start queue).
  struct Start {
    VirtualDevice device;
    EngineResolution resolution;
    DeviceRuntime runtime;                  ///< from resolution, updated by the start
    std::shared_ptr<RunningEngine> engine;  ///< none until the start produced one
  };

  void reconcile();
  void launchStart(Start start);
  static void runStart(Start& start, const EngineHost& host, platform::DispatchQueue& stopQueue, const Lease& lease);
  void finishStart(Start start, const std::shared_ptr<Lease>& lease);
  void stopEngines(std::vector<std::shared_ptr<RunningEngine>> engines);
  void startWatching();
  void scheduleReconcile();
  void handleServiceRestart();
  void notifyChange() const;

  std::map<UUID, DeviceRuntime> runtime_;
  std::function<void()> onChange_;
  const EngineHost host_;
  // Shared with the jobs on them, which may outlive the routing engine.
  std::shared_ptr<platform::DispatchQueue> startQueue_;
  std::shared_ptr<platform::DispatchQueue> stopQueue_;
  LoopConfiguration configuration_;
  std::map<UUID, Graph> graphs_;
  std::map<UUID, UInt64> dropouts_;
  std::vector<EngineHost::Token> listeners_;
  std::shared_ptr<platform::DispatchWorkItem> pendingReconcile_;
  bool isRunning_ = false;
  std::shared_ptr<Lease> lease_ = std::make_shared<Lease>();
  bool reconcileAgain_ = false;
  // Every start launched whose completion has not run on the main queue yet, shared with its job.
  std::vector<std::shared_ptr<Start>> inFlight_;
};

}  // namespace velmo
