#include "RoutingEngine.hpp"

#include <CoreAudio/AudioHardware.h>
#include <Foundation/NSProcessInfo.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "engine/DeviceEngine.hpp"
#include "hal/HALListener.hpp"

namespace velmo {

namespace {

/// Callbacks into the routing engine arrive on the main queue; anything else is a programming
/// error, caught in debug builds.
void checkMainThread([[maybe_unused]] const char* callback) {
#ifndef NDEBUG
  if (!platform::isMainThread()) {
    std::fprintf(stderr, "RoutingEngine: %s must run on the main thread (main dispatch queue)\n", callback);
    std::abort();
  }
#endif
}

std::shared_ptr<HALListener> systemListener(AudioObjectPropertySelector selector, std::function<void()> callback) {
  return std::make_shared<HALListener>(
      kAudioObjectSystemObject,
      AudioObjectPropertyAddress{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
      platform::DispatchQueue::main(),
      [callback = std::move(callback)](UInt32 /*count*/, const AudioObjectPropertyAddress* /*addresses*/) {
        callback();
      });
}

}  // namespace

// ---- EngineHost

EngineHost EngineHost::defaultHost() {
  return EngineHost{
      [] { return MicrophoneAccess::current(); },
      [](MicrophoneAccess access) { return HALSnapshot::capture(access); },
      &EngineHost::defaultStart,
      &EngineHost::defaultWatch,
      0.25,
      [] { return platform::NSProcessInfo::processInfo().systemUptime(); },
  };
}

EngineHost::StartResult EngineHost::defaultStart(const VirtualDevice& device, const EngineResolution& resolution,
                                                 const DeviceRuntime& runtime) {
  StartResult result{nullptr, runtime};
  result.engine = DeviceEngine::start(device, resolution, result.runtime);
  return result;
}

std::vector<EngineHost::Token> EngineHost::defaultWatch(const std::function<void()>& onHardwareChange,
                                                        const std::function<void()>& onServiceRestart) {
  return {
      systemListener(kAudioHardwarePropertyDevices, onHardwareChange),
      systemListener(kAudioHardwarePropertyProcessObjectList, onHardwareChange),
      systemListener(kAudioHardwarePropertyPlugInList, onHardwareChange),
      systemListener(kAudioHardwarePropertyServiceRestarted, onServiceRestart),
  };
}

// ---- Lease and Graph

void RoutingEngine::Lease::invalidate() {
  const std::lock_guard guard(lock_);
  valid_ = false;
}

bool RoutingEngine::Lease::isValid() const {
  const std::lock_guard guard(lock_);
  return valid_;
}

RoutingEngine::Graph::State RoutingEngine::Graph::state() const {
  if (engine) return State::running;
  return outcome ? State::idle : State::starting;
}

// ---- RoutingEngine

std::shared_ptr<RoutingEngine> RoutingEngine::create(EngineHost host) {
  return std::make_shared<RoutingEngine>(Token{}, std::move(host));
}

std::shared_ptr<RoutingEngine> RoutingEngine::create() { return create(EngineHost::defaultHost()); }

RoutingEngine::RoutingEngine(Token /*unused*/, EngineHost host)
    : host_(std::move(host)),
      startQueue_(std::make_shared<platform::DispatchQueue>(startQueueLabel, platform::DispatchQoS::userInitiated)),
      stopQueue_(std::make_shared<platform::DispatchQueue>(stopQueueLabel, platform::DispatchQoS::userInitiated)) {}

// Releasing the graphs releases their engines, and a released DeviceEngine stops itself; the
// listeners end the hardware watch. A pending reconcile or start completion finds the engine gone.
RoutingEngine::~RoutingEngine() = default;

void RoutingEngine::start() {
  if (isRunning_) return;
  isRunning_ = true;
  startWatching();
}

void RoutingEngine::apply(LoopConfiguration configuration) {
  configuration_ = std::move(configuration);
  reconcile();
}

void RoutingEngine::stop() {
  isRunning_ = false;
  lease_->invalidate();
  lease_ = std::make_shared<Lease>();
  listeners_.clear();
  if (pendingReconcile_) {
    pendingReconcile_->cancel();
    pendingReconcile_.reset();
  }
  reconcileAgain_ = false;
  for (auto& [id, graph] : graphs_) {
    if (graph.engine) graph.engine->stop();
  }
  graphs_.clear();
  runtime_.clear();
  dropouts_.clear();
}

void RoutingEngine::stopAndWait() {
  stop();
  // No start is launched once stopped, so this waits for every start there will be. Each made no
  // engine, stopped the one it made (its lease was invalid by then), or left it in its order for
  // a completion still on the main queue.
  startQueue_->sync([] {});
  // Those results are stale: their completions would hand the engines to the stop queue. That is
  // done here instead, since the main queue cannot run while this waits on it; the completions
  // then find no engine.
  std::vector<std::shared_ptr<RunningEngine>> engines;
  for (const auto& start : inFlight_) {
    if (start->engine) engines.push_back(std::move(start->engine));
  }
  inFlight_.clear();
  stopEngines(std::move(engines));
  stopQueue_->sync([] {});
}

void RoutingEngine::retry() {
  if (!isRunning_) return;
  for (auto it = graphs_.begin(); it != graphs_.end();) {
    if (it->second.state() == Graph::State::idle) {
      it = graphs_.erase(it);
    } else {
      it->second.rebuiltAt.reset();
      ++it;
    }
  }
  scheduleReconcile();
}

std::vector<float> RoutingEngine::takeMeters(const UUID& deviceID) {
  const auto graph = graphs_.find(deviceID);
  if (graph == graphs_.end() || !graph->second.engine) return {};
  return graph->second.engine->takeMeters();
}

std::optional<UInt32> RoutingEngine::period(const UUID& deviceID) const {
  const auto graph = graphs_.find(deviceID);
  if (graph == graphs_.end() || !graph->second.engine) return std::nullopt;
  return graph->second.engine->period();
}

std::vector<RouteLatency> RoutingEngine::latency(const UUID& deviceID) const {
  const auto graph = graphs_.find(deviceID);
  if (graph == graphs_.end() || !graph->second.engine) return {};
  return graph->second.engine->latency();
}

UInt64 RoutingEngine::dropouts(const UUID& deviceID) const {
  const auto found = dropouts_.find(deviceID);
  return found == dropouts_.end() ? 0 : found->second;
}

void RoutingEngine::notifyChange() const {
  // A copy, so that a callback that replaces itself does not destroy what is running.
  if (auto callback = onChange_) callback();
}

void RoutingEngine::reconcile() {
  // 1. A debounced reconcile that is already scheduled still runs.
  pendingReconcile_.reset();
  // 2.
  if (!isRunning_) return;
  // 3.
  reconcileAgain_ = false;
  // 4.
  const MicrophoneAccess access = host_.microphone();
  const HALSnapshot snapshot = host_.snapshot(access);
  // 5.
  std::map<UUID, DeviceRuntime> next;
  std::vector<std::shared_ptr<RunningEngine>> toStop;
  std::vector<Start> starts;

  // 6. Devices that are gone; a starting graph stays until its start has finished.
  std::set<UUID> configured;
  for (const auto& device : configuration_.devices) configured.insert(device.id);
  for (auto it = graphs_.begin(); it != graphs_.end();) {
    if (configured.contains(it->first)) {
      ++it;
      continue;
    }
    switch (it->second.state()) {
      case Graph::State::running:
        toStop.push_back(std::move(it->second.engine));
        it = graphs_.erase(it);
        break;
      case Graph::State::idle:
        it = graphs_.erase(it);
        break;
      case Graph::State::starting:
        reconcileAgain_ = true;
        ++it;
        break;
    }
  }

  // 7. Configured devices, in configuration order.
  for (const auto& device : configuration_.devices) {
    auto [resolution, rt] = EngineResolution::resolve(device, snapshot);
    const auto found = graphs_.find(device.id);
    Graph* g = found == graphs_.end() ? nullptr : &found->second;

    // 7.3 Start in flight: the graph is left exactly as it is.
    if (g && g->state() == Graph::State::starting) {
      reconcileAgain_ = true;
      if (resolution) {
        rt.status = DeviceStatus::starting();
        rt.replaceActive(std::nullopt);
      }
      next[device.id] = std::move(rt);
      continue;
    }

    // 7.4 Changed resolution: the graph counts as absent from here on (7.5 removes it, 7.8
    // replaces it).
    const bool same = g ? (resolution && g->resolution == *resolution) : !resolution;
    if (!same) {
      if (g && g->engine) toStop.push_back(g->engine);
      g = nullptr;
    }

    // 7.5 Nothing to run.
    if (!resolution) {
      if (found != graphs_.end()) graphs_.erase(found);
      next[device.id] = std::move(rt);
      continue;
    }

    // 7.6 Problems: rebuild at once, but at most once per rebuild interval.
    if (g && g->engine) {
      if (const auto problem = g->engine->problem()) {
        toStop.push_back(std::move(g->engine));
        const double now = host_.uptime();
        if (g->rebuiltAt && now - *g->rebuiltAt < rebuildInterval) {
          DeviceRuntime outcome = rt;
          outcome.status = DeviceStatus::failed("Routing stopped: " + *problem + ".");
          outcome.replaceActive(MemberStatus::unavailable("Not routing"));
          g->outcome = std::move(outcome);
        } else {
          g->outcome.reset();
          g->rebuiltAt = now;
        }
      }
    }

    // 7.7 Keep a running or idle graph; gains and mutes reach a running mixer here.
    if (g && g->state() != Graph::State::starting) {
      if (g->engine) g->engine->setGains(gainVector(device));
      next[device.id] = DeviceRuntime::merging(*g->outcome, rt.sources, rt.monitors);
      continue;
    }

    // 7.8 Start: the graph the rebuild made, or a new starting graph.
    if (!g) graphs_.insert_or_assign(device.id, Graph{*resolution, nullptr, std::nullopt, std::nullopt});
    starts.push_back(Start{device, *resolution, rt, nullptr});
    rt.status = DeviceStatus::starting();
    rt.replaceActive(std::nullopt);
    next[device.id] = std::move(rt);
  }

  // 8.-11.
  if (next != runtime_) runtime_ = std::move(next);
  notifyChange();
  stopEngines(std::move(toStop));
  for (auto& start : starts) launchStart(std::move(start));
}

void RoutingEngine::stopEngines(std::vector<std::shared_ptr<RunningEngine>> engines) {
  if (engines.empty()) return;
  stopQueue_->async([engines = std::move(engines)] {
    for (const auto& engine : engines) engine->stop();
  });
}

void RoutingEngine::launchStart(Start start) {
  // The job holds the routing engine weakly, and touches it only back on the main queue. The order
  // is shared with `inFlight_` until its completion has run, for `stopAndWait`.
  auto order = std::make_shared<Start>(std::move(start));
  inFlight_.push_back(order);
  startQueue_->async([order, stopQueue = stopQueue_, lease = lease_, host = host_, weak = weak_from_this()]() mutable {
    runStart(*order, host, *stopQueue, *lease);
    platform::DispatchQueue::main().async([order = std::move(order), lease = std::move(lease), weak]() {
      checkMainThread("a start's completion");
      // Without the routing engine the start and its engine are released here; a released
      // DeviceEngine stops itself.
      if (const auto self = weak.lock()) {
        std::erase(self->inFlight_, order);
        self->finishStart(std::move(*order), lease);
      }
    });
  });
}

void RoutingEngine::runStart(Start& start, const EngineHost& host, platform::DispatchQueue& stopQueue,
                             const Lease& lease) {
  // 1. Engines stopped before this start are torn down before a new one is built.
  stopQueue.sync([] {});
  // 2.
  if (!lease.isValid()) return;
  // 3.
  auto [engine, runtime] = host.start(start.device, start.resolution, start.runtime);
  start.engine = std::move(engine);
  start.runtime = std::move(runtime);
  // 4. The result is no longer wanted: stop the engine right here.
  if (!lease.isValid() && start.engine) {
    start.engine->stop();
    start.engine.reset();
  }
}

void RoutingEngine::finishStart(Start start, const std::shared_ptr<Lease>& lease) {
  // 1. A stale result.
  const auto graph = graphs_.find(start.device.id);
  if (!isRunning_ || lease != lease_ || graph == graphs_.end() || graph->second.resolution != start.resolution) {
    if (start.engine) stopEngines({std::move(start.engine)});
    return;
  }
  // 2.-4.
  graph->second.engine = start.engine;
  graph->second.outcome = start.runtime;
  runtime_[start.device.id] = start.runtime;
  if (start.engine) {
    start.engine->watch([weak = weak_from_this()](UInt32 /*count*/, const AudioObjectPropertyAddress* /*addresses*/) {
      checkMainThread("an engine's watch");
      if (const auto self = weak.lock()) self->scheduleReconcile();
    });
    start.engine->watchDropouts([weak = weak_from_this(), device = start.device.id, engine = start.engine.get()] {
      checkMainThread("an engine's dropout watch");
      const auto self = weak.lock();
      if (!self) return;
      // Only the device's current engine counts; a replaced one may still have a call queued.
      const auto graph = self->graphs_.find(device);
      if (graph == self->graphs_.end() || graph->second.engine.get() != engine) return;
      ++self->dropouts_[device];
      self->notifyChange();
    });
  }
  // 5. Reconcile calls onChange itself.
  if (reconcileAgain_) {
    reconcile();
    return;
  }
  // 6.
  notifyChange();
  if (start.engine && start.engine->problem()) scheduleReconcile();
}

void RoutingEngine::startWatching() {
  const std::weak_ptr<RoutingEngine> weak = weak_from_this();
  listeners_ = host_.watch(
      [weak] {
        checkMainThread("the hardware watch");
        if (const auto self = weak.lock()) self->scheduleReconcile();
      },
      [weak] {
        checkMainThread("the service-restart watch");
        if (const auto self = weak.lock()) self->handleServiceRestart();
      });
}

void RoutingEngine::scheduleReconcile() {
  if (!isRunning_) return;
  if (pendingReconcile_) pendingReconcile_->cancel();
  pendingReconcile_ = std::make_shared<platform::DispatchWorkItem>([weak = weak_from_this()] {
    checkMainThread("the debounced reconcile");
    if (const auto self = weak.lock()) self->reconcile();
  });
  platform::DispatchQueue::main().asyncAfter(
      platform::DispatchTime::now() + std::chrono::duration<double>(host_.debounce), pendingReconcile_);
}

void RoutingEngine::handleServiceRestart() {
  if (!isRunning_) return;
  lease_->invalidate();
  lease_ = std::make_shared<Lease>();
  std::vector<std::shared_ptr<RunningEngine>> engines;
  for (auto& [id, graph] : graphs_) {
    if (graph.engine) engines.push_back(std::move(graph.engine));
  }
  stopEngines(std::move(engines));
  graphs_.clear();
  startWatching();
  scheduleReconcile();
}

}  // namespace velmo
