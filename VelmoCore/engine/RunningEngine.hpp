#pragma once

// What the routing engine needs of a running device engine. It holds engines through this
// interface (always by shared pointer: an engine is a reference type whose release stops it), so
// that a host may hand it engines of its own making.

#include <CoreAudio/AudioHardware.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hal/HALListener.hpp"

namespace velmo {

class RunningEngine {
 public:
  virtual ~RunningEngine() = default;

  /// Calls `listener` on the main queue whenever the engine's device changes in a way that may
  /// make it unhealthy. A new watch replaces the previous one.
  virtual void watch(HALListener::Block listener) = 0;
  /// None while the engine still fits the hardware; otherwise the text to show the user.
  [[nodiscard]] virtual std::optional<std::string> problem() = 0;
  /// Stops the audio and destroys what the engine created. Never fails; any number of times.
  virtual void stop() = 0;
  /// Writes gains into the running mixer, slot by slot, for at most as many slots as it has.
  virtual void setGains(std::span<const float> gains) = 0;
  /// The peak of each metered channel since the previous call.
  [[nodiscard]] virtual std::vector<float> takeMeters() = 0;

 protected:
  RunningEngine() = default;
  RunningEngine(const RunningEngine&) = default;
  RunningEngine& operator=(const RunningEngine&) = default;
};

}  // namespace velmo
