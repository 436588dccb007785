#pragma once

// What the control page sees and asks for, as plain functions of values: the machine's devices
// and running applications, the state document the API answers with, and the changes the page
// makes to a configuration. The router (Router.cpp) saves a changed configuration through its
// store and reloads it as it reloads a file edited by hand.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Reports.hpp"
#include "configuration/Configuration.hpp"
#include "engine/Resolution.hpp"
#include "hal/Inventory.hpp"
#include "support/Error.hpp"
#include "support/UUID.hpp"

namespace velmo::router {

/// What the machine offers to route: its audio devices (without the private aggregate devices of
/// this system's engines) and the applications that play or record through the HAL.
struct Hardware {
  struct Application {
    std::string bundleID;
    std::string name;  ///< the last part of the bundle ID ("com.apple.Music": "Music")
    bool playing = false;
  };
  std::vector<AudioDevice> devices;
  std::vector<Application> applications;  ///< one per bundle ID, sorted by name

  /// Reads the HAL now. Never fails (an unreadable list is empty). Main thread.
  static Hardware capture();
};

/// {"devices": [{"uid", "name", "inputChannels", "outputChannels", "virtual"}], "applications":
/// [{"bundleID", "name", "playing"}]}
nlohmann::ordered_json hardwareJSON(const Hardware& hardware);

/// The state the API answers with and the live channel carries:
/// {"file", "fileError" (the reason the file's last edit was refused, or null), "devices": the
/// objects of `velmo-router --json` in configuration order, "configuration": the document as the
/// store writes it, "hardware"}.
std::string stateJSON(const LoopConfiguration& configuration, const std::map<UUID, DeviceRuntime>& runtime,
                      const std::map<UUID, DeviceFacts>& facts, const Hardware& hardware,
                      const std::filesystem::path& file, const std::string& fileError);

/// A change the page asked for that does not fit the configuration: it is not a change object,
/// or names a device or member that is not there, or a value of the wrong kind.
class ChangeError : public Error {
 public:
  using Error::Error;
};

/// `configuration` with `change` made. A change is an object whose "op" is one of: "setGain"
/// (device, member, gain: a linear gain from 0), "setMuted" (device, member, muted), "setEnabled"
/// (device, optional member, enabled), "addSource" (device, kind: a kind object as in the file,
/// optional muteOriginal), "removeSource" (device, source), "addMonitor" (device, deviceUID,
/// optional deviceName), "removeMonitor" (device, monitor), "addDevice" (name, channels),
/// "updateDevice" (device, optional name, optional channels), "removeDevice" (device). Devices
/// and members are named by their id. New sources and monitors get the default routes between
/// the channels of what they connect (`hardware` tells an input or output device's channels),
/// new devices and members a random id. Validation is the caller's. Throws ChangeError.
LoopConfiguration applyChange(LoopConfiguration configuration, const nlohmann::json& change, const Hardware& hardware);

}  // namespace velmo::router
