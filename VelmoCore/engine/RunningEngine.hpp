#pragma once

// What the routing engine needs of a running device engine. It holds engines through this
// interface (always by shared pointer: an engine is a reference type whose release stops it), so
// that a host may hand it engines of its own making.
//
// Threads: the routing engine calls everything but `stop()` on the main thread. `stop()` runs on
// its serial stop queue as a rule; a start whose result is no longer wanted stops the engine it
// just made on the start queue, and `RoutingEngine::stop()` stops the running engines on the main
// thread. Those calls never overlap for one engine: each engine is stopped from one place. The
// release of the last reference may happen on any of the three.

#include <CoreAudio/AudioHardware.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/RouteLatency.hpp"
#include "hal/HALListener.hpp"

namespace velmo {

class RunningEngine {
 public:
  virtual ~RunningEngine() = default;

  /// Calls `listener` on the main queue whenever the engine's device changes in a way that may
  /// make it unhealthy. A new watch replaces the previous one. Main thread.
  virtual void watch(HALListener::Block listener) = 0;
  /// None while the engine still fits the hardware; otherwise the text to show the user. Main
  /// thread.
  [[nodiscard]] virtual std::optional<std::string> problem() = 0;
  /// Stops the audio and destroys what the engine created. Never fails; any number of times.
  /// The stop queue ("com.zentari.velmo.engine.stop"); the start queue for an engine whose start
  /// was discarded; the main thread from `RoutingEngine::stop()`. Never two at once.
  virtual void stop() = 0;
  /// Writes gains into the running mixer, slot by slot, for at most as many slots as it has.
  /// Main thread, while the IO thread renders.
  virtual void setGains(std::span<const float> gains) = 0;
  /// The peak of each metered channel since the previous call. Main thread.
  [[nodiscard]] virtual std::vector<float> takeMeters() = 0;
  /// The IO period the engine's device runs at, in frames; none when unknown. Main thread.
  [[nodiscard]] virtual std::optional<UInt32> period() const { return std::nullopt; }
  /// The latency of each route of the engine's device (monitors in configuration order, for each
  /// the sources that reach it); empty when unknown. Main thread.
  [[nodiscard]] virtual std::vector<RouteLatency> latency() const { return {}; }
  /// Calls `onDropout` on the main queue for every IO cycle of the engine's device that missed
  /// its deadline (an overload: a block of silence). A new call replaces the previous one. Main
  /// thread. Engines that cannot tell never call it.
  virtual void watchDropouts(std::function<void()> onDropout) { (void)onDropout; }

 protected:
  RunningEngine() = default;
  RunningEngine(const RunningEngine&) = default;
  RunningEngine& operator=(const RunningEngine&) = default;
};

}  // namespace velmo
