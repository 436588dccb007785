#pragma once

// What a configured virtual device resolves to against a snapshot of the audio hardware: the
// members that can take part, what each usable source is captured from, the real devices its
// aggregate device is built from, and the statuses shown to the user. A pure computation: the
// snapshot it resolves against is read by HALSnapshot::capture (HALSnapshot.hpp).

#include <CoreAudio/AudioHardware.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "configuration/Configuration.hpp"
#include "engine/HALSnapshot.hpp"
#include "engine/Permissions.hpp"
#include "hal/Inventory.hpp"

namespace velmo {

/// Where a usable source is captured from.
struct ResolvedInput {
  struct ProcessTap {
    std::vector<AudioObjectID> processes;  ///< ascending
    bool muteOriginal = false;
    friend bool operator==(const ProcessTap&, const ProcessTap&) = default;
  };
  struct GlobalTap {
    std::vector<AudioObjectID> excluding;
    friend bool operator==(const GlobalTap&, const GlobalTap&) = default;
  };
  struct Device {
    std::string uid;
    friend bool operator==(const Device&, const Device&) = default;
  };

  std::variant<ProcessTap, GlobalTap, Device> value;

  static ResolvedInput processTap(std::vector<AudioObjectID> processes, bool muteOriginal) {
    return {ProcessTap{std::move(processes), muteOriginal}};
  }
  static ResolvedInput globalTap(std::vector<AudioObjectID> excluding) { return {GlobalTap{std::move(excluding)}}; }
  static ResolvedInput device(std::string uid) { return {Device{std::move(uid)}}; }

  friend bool operator==(const ResolvedInput&, const ResolvedInput&) = default;
};

/// The status of one source or monitor as the user sees it.
class MemberStatus {
 public:
  struct Unavailable {
    std::string message;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Active {
    friend bool operator==(const Active&, const Active&) = default;
  };
  struct Off {
    friend bool operator==(const Off&, const Off&) = default;
  };
  struct NotRunning {
    friend bool operator==(const NotRunning&, const NotRunning&) = default;
  };
  using Value = std::variant<Unavailable, Failed, Active, Off, NotRunning>;

  static MemberStatus unavailable(std::string message) { return MemberStatus(Unavailable{std::move(message)}); }
  static MemberStatus failed(std::string message) { return MemberStatus(Failed{std::move(message)}); }
  static MemberStatus active() { return MemberStatus(Active{}); }
  static MemberStatus off() { return MemberStatus(Off{}); }
  static MemberStatus notRunning() { return MemberStatus(NotRunning{}); }

  [[nodiscard]] const Value& value() const { return value_; }
  [[nodiscard]] bool isActive() const { return std::holds_alternative<Active>(value_); }
  /// The message, or "Active", "Off", "Not running".
  [[nodiscard]] std::string text() const;

  friend bool operator==(const MemberStatus&, const MemberStatus&) = default;

 private:
  explicit MemberStatus(Value value) : value_(std::move(value)) {}
  Value value_;
};

/// The status of a virtual device as a whole.
class DeviceStatus {
 public:
  struct PermissionRequired {
    EnginePermission permission;
    friend bool operator==(const PermissionRequired& a, const PermissionRequired& b) {
      return a.permission == b.permission;
    }
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct PassThrough {
    friend bool operator==(const PassThrough&, const PassThrough&) = default;
  };
  struct Starting {
    friend bool operator==(const Starting&, const Starting&) = default;
  };
  struct Running {
    friend bool operator==(const Running&, const Running&) = default;
  };
  struct Disabled {
    friend bool operator==(const Disabled&, const Disabled&) = default;
  };
  struct WaitingForDriver {
    friend bool operator==(const WaitingForDriver&, const WaitingForDriver&) = default;
  };
  using Value = std::variant<PermissionRequired, Failed, PassThrough, Starting, Running, Disabled, WaitingForDriver>;

  static DeviceStatus permissionRequired(EnginePermission permission) {
    return DeviceStatus(PermissionRequired{permission});
  }
  static DeviceStatus failed(std::string message) { return DeviceStatus(Failed{std::move(message)}); }
  static DeviceStatus passThrough() { return DeviceStatus(PassThrough{}); }
  static DeviceStatus starting() { return DeviceStatus(Starting{}); }
  static DeviceStatus running() { return DeviceStatus(Running{}); }
  static DeviceStatus disabled() { return DeviceStatus(Disabled{}); }
  static DeviceStatus waitingForDriver() { return DeviceStatus(WaitingForDriver{}); }

  [[nodiscard]] const Value& value() const { return value_; }

  friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;

 private:
  explicit DeviceStatus(Value value) : value_(std::move(value)) {}
  Value value_;
};

/// The statuses of a device and its members, and the warnings of its route plan.
struct DeviceRuntime {
  DeviceStatus status = DeviceStatus::passThrough();
  std::map<UUID, MemberStatus> sources;
  std::map<UUID, MemberStatus> monitors;
  std::vector<std::string> warnings;

  /// Sets every `active` member (sources, then monitors) to `status`, or removes those entries
  /// when `status` is none. Other entries, the device status and the warnings stay.
  void replaceActive(const std::optional<MemberStatus>& status);

  /// The engine's status and warnings, with the given member maps in which each `active` entry
  /// takes the engine's status for that member (and stays `active` when the engine has none).
  static DeviceRuntime merging(const DeviceRuntime& engineRuntime, const std::map<UUID, MemberStatus>& sources,
                               const std::map<UUID, MemberStatus>& monitors);

  friend bool operator==(const DeviceRuntime&, const DeviceRuntime&) = default;
};

/// Everything needed to build a device's engine; equal resolutions need no new engine.
struct EngineResolution {
  VirtualDevice::Structure device;
  AudioDevice virtualDevice;             ///< the published loopback device
  std::map<UUID, ResolvedInput> inputs;  ///< one per usable source
  std::vector<AudioDevice> subdevices;   ///< the virtual device, input devices, monitor devices; no UID twice
  std::set<UUID> activeMonitors;

  /// Resolves `device` against `snapshot`: a resolution only when the device is enabled and
  /// published, a member is usable, and microphone access is granted; always the runtime.
  static std::pair<std::optional<EngineResolution>, DeviceRuntime> resolve(const VirtualDevice& device,
                                                                           const HALSnapshot& snapshot);

  friend bool operator==(const EngineResolution&, const EngineResolution&) = default;
};

/// The ascending process object IDs that play for the application `bundleID`: exact bundle
/// ID, else the owner application, else (no owner known) a helper bundle ID ending in one of
/// the helper suffixes, compared without letter case. This program's own process never counts.
std::vector<AudioObjectID> matchingProcesses(const std::string& bundleID, const std::vector<AudioProcess>& processes,
                                             std::optional<AudioObjectID> ownProcess);

}  // namespace velmo

template <>
struct std::hash<velmo::ResolvedInput> {
  std::size_t operator()(const velmo::ResolvedInput& input) const noexcept;
};
template <>
struct std::hash<velmo::EngineResolution> {
  std::size_t operator()(const velmo::EngineResolution& resolution) const noexcept;
};
