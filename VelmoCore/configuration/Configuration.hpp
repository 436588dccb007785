#pragma once

#include <ZentariAudioEngine/DriverContract.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/Error.hpp"
#include "support/UUID.hpp"

namespace velmo {

// The user's routing configuration: plain values with value equality. Texts compare as
// canonically equivalent Unicode, gains by floating-point equality, lists element by element.

inline constexpr std::int64_t currentFormatVersion = 1;
inline constexpr const char* deviceUIDPrefix = "com.zentari.audio.device.";
inline constexpr const char* defaultDeviceUID = ZENTARI_DEFAULT_DEVICE_UID;
inline constexpr const char* defaultDeviceName = ZENTARI_DEFAULT_DEVICE_NAME;
inline constexpr UUID defaultDeviceID{
    UUID::Bytes{0x7A, 0x56, 0x4C, 0x4D, 0x4F, 0x00, 0x40, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr const char* systemAudioDisplayName = "System Audio";

/// One channel-to-channel connection; indexes count from 0.
struct ChannelRoute {
  std::int64_t source = 0;       ///< channel read
  std::int64_t destination = 0;  ///< channel written

  friend bool operator==(const ChannelRoute&, const ChannelRoute&) = default;
};

/// What a source captures: an application, all system audio, or an input device.
struct SourceKind {
  struct Application {
    std::string bundleID;
    std::string name;  ///< for display
    friend bool operator==(const Application& a, const Application& b);
  };
  struct SystemAudio {
    friend bool operator==(const SystemAudio&, const SystemAudio&) = default;
  };
  struct InputDevice {
    std::string uid;
    std::string name;  ///< for display
    friend bool operator==(const InputDevice& a, const InputDevice& b);
  };

  std::variant<Application, SystemAudio, InputDevice> value;

  static SourceKind application(std::string bundleID, std::string name) {
    return {Application{std::move(bundleID), std::move(name)}};
  }
  static SourceKind systemAudio() { return {SystemAudio{}}; }
  static SourceKind inputDevice(std::string uid, std::string name) {
    return {InputDevice{std::move(uid), std::move(name)}};
  }

  /// The payload's name for an application or input device; "System Audio" otherwise.
  [[nodiscard]] std::string displayName() const;

  friend bool operator==(const SourceKind&, const SourceKind&) = default;
};

/// An input mixed into a virtual device.
struct Source {
  UUID id;
  SourceKind kind;
  bool enabled = true;
  bool muted = false;
  float gain = 1.0F;
  bool muteOriginal = false;         ///< silence a captured application's own output
  std::vector<ChannelRoute> routes;  ///< captured channel -> virtual device channel

  /// `gain` clamped to 0...1 (NaN gives 0) when enabled and not muted; 0 otherwise.
  [[nodiscard]] float effectiveGain() const;

  friend bool operator==(const Source&, const Source&) = default;
};

/// An output device that plays a virtual device.
struct Monitor {
  UUID id;
  std::string deviceUID;
  std::string deviceName;
  bool enabled = true;
  bool muted = false;
  float gain = 1.0F;
  std::vector<ChannelRoute> routes;  ///< virtual device channel -> output device channel

  /// `gain` clamped to 0...1 (NaN gives 0) when enabled and not muted; 0 otherwise.
  [[nodiscard]] float effectiveGain() const;

  friend bool operator==(const Monitor& a, const Monitor& b);
};

/// A virtual loopback device published to the driver, with its sources and monitors.
struct VirtualDevice {
  UUID id;
  std::string name;
  std::string uid;  ///< unique within a configuration
  std::int64_t channels = 2;
  bool enabled = true;
  std::vector<Source> sources;
  std::vector<Monitor> monitors;
  /// The IO period the device's engine asks its aggregate device for, in frames; none leaves the
  /// platform's default. 15 to 4096 when valid (validation).
  std::optional<std::int64_t> bufferFrameSize;

  VirtualDevice() = default;
  /// All seven fields and no IO buffer size; a missing UID becomes `deviceUIDPrefix` + the id's
  /// text.
  VirtualDevice(UUID id, std::string name, std::optional<std::string> uid, std::int64_t channels, bool enabled,
                std::vector<Source> sources, std::vector<Monitor> monitors);

  /// `deviceUIDPrefix` followed by the upper-case text of `id`.
  static std::string defaultUID(const UUID& id);

  /// The parts of a source whose change needs a new engine (not its gain or mute).
  struct SourceStructure {
    UUID id;
    SourceKind kind;
    bool enabled = true;
    bool muteOriginal = false;
    std::vector<ChannelRoute> routes;
    friend bool operator==(const SourceStructure&, const SourceStructure&) = default;
  };
  /// The parts of a monitor whose change needs a new engine (not its name, gain or mute).
  struct MonitorStructure {
    UUID id;
    std::string deviceUID;
    bool enabled = true;
    std::vector<ChannelRoute> routes;
    friend bool operator==(const MonitorStructure& a, const MonitorStructure& b);
  };
  /// The parts of a device whose change needs a new engine: not its name, nor any gain or mute.
  /// The IO buffer size is one: the aggregate device takes it before its IO starts.
  struct Structure {
    std::string uid;
    std::int64_t channels = 0;
    std::vector<SourceStructure> sources;
    std::vector<MonitorStructure> monitors;
    std::optional<std::int64_t> bufferFrameSize;
    friend bool operator==(const Structure& a, const Structure& b);
  };
  [[nodiscard]] Structure structure() const;

  friend bool operator==(const VirtualDevice& a, const VirtualDevice& b);
};

/// The root of the configuration.
struct LoopConfiguration {
  std::int64_t version = currentFormatVersion;
  std::vector<VirtualDevice> devices;

  /// True when some enabled device has an enabled source or an enabled monitor.
  [[nodiscard]] bool hasActiveMembers() const;

  friend bool operator==(const LoopConfiguration&, const LoopConfiguration&) = default;
};

/// Version 1 with the one default device "Velmo Audio" (fixed id and UID, 2 channels, enabled).
LoopConfiguration defaultConfiguration();

/// Routes for connecting `sourceChannels` channels to `destinationChannels` channels: a mono
/// source feeds the first two destination channels, otherwise channel i feeds channel i.
std::vector<ChannelRoute> defaultRoutes(std::int64_t sourceChannels, std::int64_t destinationChannels);

/// Counts what a lenient read dropped. Shared by reference for the length of one read.
class DecodingNotes {
 public:
  std::int64_t skippedSources = 0;
};

/// The configuration subsystem's error: an invalid configuration or a file of a newer format.
class ConfigurationError : public Error {
 public:
  struct Invalid {
    std::string message;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  struct NewerVersion {
    std::int64_t format = 0;
    friend bool operator==(const NewerVersion&, const NewerVersion&) = default;
  };
  using Case = std::variant<Invalid, NewerVersion>;

  static ConfigurationError invalid(std::string message) { return ConfigurationError(Invalid{std::move(message)}); }
  static ConfigurationError newerVersion(std::int64_t format) { return ConfigurationError(NewerVersion{format}); }

  [[nodiscard]] const Case& value() const { return case_; }

  friend bool operator==(const ConfigurationError& a, const ConfigurationError& b) { return a.case_ == b.case_; }

 private:
  explicit ConfigurationError(Case value);
  static std::string describe(const Case& value);
  Case case_;
};

}  // namespace velmo

template <>
struct std::hash<velmo::ChannelRoute> {
  std::size_t operator()(const velmo::ChannelRoute& route) const noexcept;
};
template <>
struct std::hash<velmo::SourceKind> {
  std::size_t operator()(const velmo::SourceKind& kind) const noexcept;
};
template <>
struct std::hash<velmo::Source> {
  std::size_t operator()(const velmo::Source& source) const noexcept;
};
template <>
struct std::hash<velmo::Monitor> {
  std::size_t operator()(const velmo::Monitor& monitor) const noexcept;
};
template <>
struct std::hash<velmo::VirtualDevice> {
  std::size_t operator()(const velmo::VirtualDevice& device) const noexcept;
};
template <>
struct std::hash<velmo::VirtualDevice::SourceStructure> {
  std::size_t operator()(const velmo::VirtualDevice::SourceStructure& source) const noexcept;
};
template <>
struct std::hash<velmo::VirtualDevice::MonitorStructure> {
  std::size_t operator()(const velmo::VirtualDevice::MonitorStructure& monitor) const noexcept;
};
template <>
struct std::hash<velmo::VirtualDevice::Structure> {
  std::size_t operator()(const velmo::VirtualDevice::Structure& structure) const noexcept;
};
