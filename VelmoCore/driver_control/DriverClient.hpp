#pragma once

// The client of the driver's device list. The driver (ZentariAudioEngine, loaded by the audio
// daemon) is found through the HAL by its bundle identifier; its plug-in object's custom
// property 'ztdv' holds the list of devices it publishes, as a property-list array of
// dictionaries. A write replaces the whole list; the driver checks it and answers with a status.
// The identifiers, keys and limits are the driver's contract (ZentariAudioEngine/DriverContract.h).
//
// Everything here is synchronous and keeps no state; any thread.

#include <CoreAudio/AudioHardware.h>
#include <ZentariAudioEngine/DriverContract.h>

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/Configuration.hpp"
#include "hal/HAL.hpp"
#include "support/Error.hpp"

namespace velmo {

/// One device of the driver's list (and of the shared device records).
struct DriverDeviceSpec {
  std::string uid;
  std::string name;
  std::int64_t channels = 2;         ///< channels per stream; the driver accepts 1 to 64
  std::optional<double> sampleRate;  ///< the rate a new device starts at; none lets the driver choose

  friend bool operator==(const DriverDeviceSpec&, const DriverDeviceSpec&) = default;

  /// {"uid", "name", "channels", "sampleRate"}; "sampleRate" only when present.
  [[nodiscard]] nlohmann::json toJSON() const;
  /// Requires "uid" and "name" (strings) and "channels" (an integer); "sampleRate" is optional
  /// (a number). Throws `FormatError` for a missing or mistyped required member.
  static DriverDeviceSpec fromJSON(const nlohmann::json& object);
};

/// The four-character code of the first four bytes of `text` (UTF-8), the first byte most
/// significant; a shorter text gives a smaller value ("A" is 65).
std::uint32_t fourCCFromText(std::string_view text);

/// What the tool publishes for a configured device: uid, name and channels, no sample rate.
DriverDeviceSpec driverSpec(const VirtualDevice& device);
/// The `driverSpec` of every enabled device, in device order.
std::vector<DriverDeviceSpec> driverSpecs(const LoopConfiguration& configuration);

namespace DriverClient {

inline constexpr std::string_view driverBundleID = zentari::bundleID;
inline constexpr std::string_view loopbackModelUID = zentari::modelUID;
inline constexpr std::string_view defaultDeviceUID = zentari::defaultDeviceUID;
inline constexpr std::string_view installedBundlePath = "/Library/Audio/Plug-Ins/HAL/ZentariAudioEngine.driver";
inline constexpr std::int64_t maxDevices = zentari::maxDevices;
inline constexpr std::int64_t maxChannels = zentari::maxChannels;

/// 'ztdv', the driver's device-list property.
constexpr AudioObjectPropertySelector deviceListSelector() { return zentari::deviceListSelector; }

/// Why the driver's list could not be read or written.
class Failure : public Error {
 public:
  enum class Kind { rejected, notLoaded, malformedReply };

  /// The HAL refused the read or write (the driver's own status included).
  static Failure rejected(HALError error);
  /// The driver is not loaded by the audio daemon.
  static Failure notLoaded();
  /// The driver's answer is not an array of device dictionaries.
  static Failure malformedReply();

  [[nodiscard]] Kind kind() const { return kind_; }
  /// The refused call, for `rejected`.
  [[nodiscard]] const std::optional<HALError>& halError() const { return halError_; }

 private:
  Failure(Kind kind, const std::string& description, std::optional<HALError> error);
  Kind kind_;
  std::optional<HALError> halError_;
};

/// The driver's plug-in object, or none when the driver is not loaded.
std::optional<AudioObjectID> pluginObject();

/// Whether something exists at `installedBundlePath` on this machine.
bool isInstalled();

/// The devices the driver publishes, in its order. Throws `Failure` (notLoaded, rejected,
/// malformedReply).
std::vector<DriverDeviceSpec> getDeviceList();

/// Replaces the driver's whole list (other users' devices included). The list is not checked
/// here; the driver's refusal comes back as `rejected`. Throws `Failure` (notLoaded, rejected).
void setDeviceList(const std::vector<DriverDeviceSpec>& specs);

/// The device specs of a property-list reply: an array of dictionaries with text keys, each with
/// a text "uid" and an integral number "channels"; "name" falls back to the uid, "sampleRate" is
/// taken when it is a number. Throws `Failure::malformedReply()` for any other shape.
std::vector<DriverDeviceSpec> deviceListFromPropertyList(CFTypeRef reply);

/// The property-list array written for `specs` (the caller releases it): one dictionary per
/// spec with "uid", "name", "channels" and, only when present, "sampleRate".
CFArrayRef makeDeviceListPropertyList(const std::vector<DriverDeviceSpec>& specs);

}  // namespace DriverClient
}  // namespace velmo
