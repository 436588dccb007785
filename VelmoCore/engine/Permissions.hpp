#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <string>

#include "configuration/Configuration.hpp"

namespace velmo {

/// Whether the user lets this program use the microphone. Routing any audio needs it.
class MicrophoneAccess {
 public:
  enum Value { authorized, undetermined, denied };

  constexpr MicrophoneAccess(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor): an enum

  /// The platform's authorization for audio capture, now. Any thread.
  static MicrophoneAccess current();
  /// Authorized (3) and not determined (0) map to themselves; restricted (1), denied (2) and
  /// any other status to `denied`.
  static MicrophoneAccess fromAuthorizationStatus(long long status);

  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)

 private:
  Value value_;
};

/// A grant the routing engine needs, with what to tell the user about it.
class EnginePermission {
 public:
  enum Value { microphone, systemAudio };

  constexpr EnginePermission(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor): an enum
  constexpr operator Value() const { return value_; }         // NOLINT(google-explicit-constructor)

  /// "Microphone access required" / "System Audio Recording access required"
  [[nodiscard]] std::string title() const;
  [[nodiscard]] std::string explanation() const;
  /// The System Settings link to the permission's Privacy & Security pane.
  [[nodiscard]] std::string settingsURL() const;

 private:
  Value value_;
};

namespace Permissions {

/// Asks for microphone access if the user has not decided yet. The future holds whether access
/// is granted; it is ready at once when the decision was made before (no prompt then). Any thread.
std::future<bool> requestMicrophoneAccess();

/// True only when access is undetermined and the configuration has something to route.
bool shouldRequestMicrophoneAccess(const LoopConfiguration& configuration, MicrophoneAccess access);

}  // namespace Permissions

}  // namespace velmo

template <>
struct std::hash<velmo::MicrophoneAccess> {
  std::size_t operator()(velmo::MicrophoneAccess access) const noexcept {
    return std::hash<int>{}(static_cast<velmo::MicrophoneAccess::Value>(access));
  }
};
template <>
struct std::hash<velmo::EnginePermission> {
  std::size_t operator()(velmo::EnginePermission permission) const noexcept {
    return std::hash<int>{}(static_cast<velmo::EnginePermission::Value>(permission));
  }
};
