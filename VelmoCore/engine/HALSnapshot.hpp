#pragma once

// The audio hardware at one moment: the one input of resolution that is read from the HAL.

#include <CoreAudio/AudioHardware.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/Permissions.hpp"
#include "hal/Inventory.hpp"

namespace velmo {

/// The audio hardware at one moment, as resolution sees it.
struct HALSnapshot {
  std::map<std::string, AudioDevice> devices;  ///< by UID
  std::vector<AudioProcess> processes;         ///< in HAL order
  std::optional<AudioObjectID> ownProcess;     ///< this program's HAL process object
  MicrophoneAccess microphone = MicrophoneAccess::undetermined;

  /// Reads the hardware now: every device but this system's own aggregate devices (the first
  /// device wins a duplicate UID), the processes with their owners, this program's process
  /// object, and the given microphone access. Any thread.
  static HALSnapshot capture(MicrophoneAccess microphone);

  friend bool operator==(const HALSnapshot&, const HALSnapshot&) = default;
};

/// The UID prefix of the aggregate devices that engines create.
inline constexpr const char* aggregateUIDPrefix = "com.zentari.audio.aggregate.";

}  // namespace velmo
