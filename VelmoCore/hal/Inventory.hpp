#pragma once

// The audio devices and the HAL's client processes at one moment. Every query reads the HAL
// afresh and never fails as a whole: a property that cannot be read gets a default or drops the
// one object it belongs to. Synchronous; any thread.

#include <CoreAudio/AudioHardware.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmo {

/// An audio device as the HAL describes it.
struct AudioDevice {
  AudioObjectID id = kAudioObjectUnknown;
  std::string uid;
  std::string name;
  std::string modelUID;
  std::vector<std::int64_t> inputStreamChannels;   ///< one channel count per input stream
  std::vector<std::int64_t> outputStreamChannels;  ///< one channel count per output stream
  std::uint32_t transportType = 0;

  /// The sum of the input streams' channel counts.
  [[nodiscard]] std::int64_t inputChannels() const;
  /// The sum of the output streams' channel counts.
  [[nodiscard]] std::int64_t outputChannels() const;
  [[nodiscard]] bool isAggregate() const { return transportType == kAudioDeviceTransportTypeAggregate; }
  /// A virtual device of this system's driver: its model UID is the driver's loopback model.
  [[nodiscard]] bool isLoopback() const;

  friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

/// A client process of the HAL and the application it works for.
struct AudioProcess {
  AudioObjectID id = kAudioObjectUnknown;
  std::int32_t pid = 0;
  std::string bundleID;                      ///< empty when the process has none
  std::optional<std::string> ownerBundleID;  ///< the application it plays for, if found
  bool isRunningOutput = false;

  friend bool operator==(const AudioProcess&, const AudioProcess&) = default;
};

/// How process attribution learns about processes. Tests may pass their own.
struct ProcessLookups {
  /// The process responsible for `pid`, if the platform can tell.
  std::function<std::optional<std::int32_t>(std::int32_t pid)> responsiblePID;
  /// The parent of `pid`, from the kernel's process information.
  std::function<std::optional<std::int32_t>(std::int32_t pid)> parentPID;
  /// The bundle identifier of the running application `pid`, if it is one and has one.
  std::function<std::optional<std::string>(std::int32_t pid)> runningApplicationBundleID;

  /// The platform's lookups: the responsibility function (looked up once by name among the
  /// loaded images; none when it does not exist), the kernel's BSD process information, and the
  /// running-application registry. Any thread.
  static ProcessLookups platform();
};

namespace HAL {

/// The devices in the order of the system object's 'dev#'; empty when that list cannot be read.
std::vector<AudioDevice> listDevices();

/// One device; none when its UID cannot be read (also for object 0).
std::optional<AudioDevice> deviceForID(AudioObjectID id);

/// The default output device (`output`) or default input device; none when it cannot be read,
/// is 0, or has no readable UID.
std::optional<AudioDevice> defaultDevice(bool output);

/// The HAL's processes in the order of 'prs#', each with its owner bundle ID; empty when that
/// list cannot be read. The registry of running applications is asked at most once per pid per
/// call.
std::vector<AudioProcess> listProcesses(const ProcessLookups& lookups);
/// `listProcesses` with the platform's lookups.
std::vector<AudioProcess> listProcesses();

/// This program's own HAL process object, if the HAL knows it.
std::optional<AudioObjectID> ownProcessObject();

}  // namespace HAL
}  // namespace velmo

template <>
struct std::hash<velmo::AudioDevice> {
  std::size_t operator()(const velmo::AudioDevice& device) const noexcept;
};

template <>
struct std::hash<velmo::AudioProcess> {
  std::size_t operator()(const velmo::AudioProcess& process) const noexcept;
};
