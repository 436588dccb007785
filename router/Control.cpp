/*
 * Turns the control page's change requests into edited configurations, and the router's state into
 * JSON. Small readers each check one value of a change and throw ChangeError with a message for
 * the page, so the branches of applyChange can edit without checking kinds themselves. Hardware, a
 * snapshot taken by capture, supplies the names and channel counts that new sources and monitors
 * need, and the same snapshot goes into stateJSON beside the device reports and the configuration.
 * No state is kept between calls: a result depends on the arguments, the HAL for capture, and
 * random ids for what is added.
 */
#include "Control.hpp"

#include <algorithm>
#include <cmath>

#include "Reports.hpp"
#include "configuration/ConfigurationDocument.hpp"

namespace velmo::router {

namespace {

// Has to match the start of the UIDs the engines give their private aggregates; otherwise those
// would show up in the page's device list.
constexpr const char* aggregateUIDPrefix = "com.zentari.audio.aggregate.";

// Cuts after the last dot: in "org.example.player" that dot is at index 11, so the name is
// "player". An ID without a dot, or with nothing after its last one, is returned whole, so a
// non-empty ID never yields an empty name.
std::string applicationName(const std::string& bundleID) {
  const auto dot = bundleID.rfind('.');
  return dot == std::string::npos || dot + 1 == bundleID.size() ? bundleID : bundleID.substr(dot + 1);
}

// Members of a change object, each checked for its kind.

const nlohmann::json& member(const nlohmann::json& change, const char* name) {
  // On a value that is not an object, find gives end(), so a malformed payload also ends in a
  // ChangeError. Null counts as missing. The returned reference points into `change` and lives no
  // longer than it.
  const auto found = change.find(name);
  if (found == change.end() || found->is_null()) {
    throw ChangeError(std::string("The change has no \"") + name + "\".");
  }
  return *found;
}

std::string text(const nlohmann::json& change, const char* name) {
  const auto& value = member(change, name);
  if (!value.is_string()) throw ChangeError(std::string("\"") + name + "\" must be a text.");
  return value.get<std::string>();
}

// Left out and null both mean "not given", but a value of another kind still throws. The contains
// test has to come first, because operator[] on a const object requires that the key exists.
std::optional<std::string> optionalText(const nlohmann::json& change, const char* name) {
  if (!change.contains(name) || change[name].is_null()) return std::nullopt;
  return text(change, name);
}

bool flag(const nlohmann::json& change, const char* name) {
  const auto& value = member(change, name);
  if (!value.is_boolean()) throw ChangeError(std::string("\"") + name + "\" must be true or false.");
  return value.get<bool>();
}

// Goes by the JSON number's type, not its value: 2 is taken, while 2.0 is stored as a
// floating-point number and refused. Ranges are not checked here.
std::int64_t integer(const nlohmann::json& change, const char* name) {
  const auto& value = member(change, name);
  if (!value.is_number_integer()) throw ChangeError(std::string("\"") + name + "\" must be a whole number.");
  return value.get<std::int64_t>();
}

// Fails in two ways with different messages: text() refuses a missing or non-text value, and the
// check below refuses a text that does not parse as an id.
UUID identifier(const nlohmann::json& change, const char* name) {
  const auto value = UUID::fromString(text(change, name));
  if (!value) throw ChangeError(std::string("\"") + name + "\" must be an id (8-4-4-4-12 hexadecimal digits).");
  return *value;
}

// The result refers to an element of `configuration.devices`, so callers can edit it in place, but
// it is valid only until that vector grows or shrinks.
VirtualDevice& device(LoopConfiguration& configuration, const nlohmann::json& change) {
  const UUID id = identifier(change, "device");
  const auto found = std::find_if(configuration.devices.begin(), configuration.devices.end(),
                                  [&](const VirtualDevice& device) { return device.id == id; });
  if (found == configuration.devices.end()) throw ChangeError("There is no device " + id.uuidString() + ".");
  return *found;
}

/// The source or monitor `id` of `device`: calls `onSource` or `onMonitor` with it.
template <typename OnSource, typename OnMonitor>
void withMember(VirtualDevice& device, const UUID& id, OnSource onSource, OnMonitor onMonitor) {
  // Sources and monitors are searched under one id, which is why "setGain", "setMuted" and
  // "setEnabled" take a plain "member" without saying which of the two it is. Sources come first,
  // and the first match ends the search.
  for (auto& source : device.sources) {
    if (source.id == id) return onSource(source);
  }
  for (auto& monitor : device.monitors) {
    if (monitor.id == id) return onMonitor(monitor);
  }
  throw ChangeError(device.name + " has no source or monitor " + id.uuidString() + ".");
}

// Returns null instead of throwing, so that callers can say whether an input or an output device
// was missing. The pointer refers into `hardware.devices`.
const AudioDevice* hardwareDevice(const Hardware& hardware, const std::string& uid) {
  const auto found = std::find_if(hardware.devices.begin(), hardware.devices.end(),
                                  [&](const AudioDevice& device) { return device.uid == uid; });
  return found == hardware.devices.end() ? nullptr : &*found;
}

// Besides the kind, hands back through `channels` how many channels the source delivers, which the
// caller needs for the default routes. The object must have exactly one key: that key is the
// kind's name and its value the payload, as in {"inputDevice": {"uid": "..."}}.
SourceKind sourceKind(const nlohmann::json& kind, std::int64_t& channels, const Hardware& hardware) {
  if (!kind.is_object() || kind.size() != 1) {
    throw ChangeError(R"("kind" must be an object with one of "application", "systemAudio" or "inputDevice".)");
  }
  const std::string name = kind.begin().key();
  const nlohmann::json& payload = kind.begin().value();
  if (name == "systemAudio") {
    channels = 2;  // a global tap hears the stereo mixdown
    return SourceKind::systemAudio();
  }
  if (name == "application") {
    channels = 2;  // so does a process tap
    const std::string bundleID = text(payload, "bundleID");
    const auto display = optionalText(payload, "name");
    return SourceKind::application(bundleID, display.value_or(applicationName(bundleID)));
  }
  if (name == "inputDevice") {
    const std::string uid = text(payload, "uid");
    const AudioDevice* found = hardwareDevice(hardware, uid);
    // A device that exists but has no input channels is refused like an unknown one, so `channels`
    // is at least 1 from here on.
    if (found == nullptr || found->inputChannels() < 1) throw ChangeError("There is no input device " + uid + ".");
    channels = found->inputChannels();
    // A name sent by the page wins over the one the HAL reports; without it the device's current
    // name is stored.
    return SourceKind::inputDevice(uid, optionalText(payload, "name").value_or(found->name));
  }
  throw ChangeError(R"("kind" must be an object with one of "application", "systemAudio" or "inputDevice".)");
}

// The kind is tested first because reading a non-number as a double would throw the JSON library's
// own error instead of a ChangeError.
float gainValue(const nlohmann::json& change) {
  const auto& value = member(change, "gain");
  if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0) {
    throw ChangeError("\"gain\" must be a linear gain, a number from 0 (silence) to 1 (full level).");
  }
  return value.get<float>();
}

}  // namespace

Hardware Hardware::capture() {
  Hardware hardware;
  for (auto& device : HAL::listDevices()) {
    // Both conditions must hold: an aggregate with another UID prefix stays in the list.
    if (device.isAggregate() && device.uid.rfind(aggregateUIDPrefix, 0) == 0) continue;
    hardware.devices.push_back(std::move(device));
  }
  // Empty when the process has no object of its own; then nothing is left out on its account.
  const auto own = HAL::ownProcessObject();
  std::map<std::string, Application> applications;
  for (const auto& process : HAL::listProcesses()) {
    if (own && process.id == *own) continue;
    // Processes are grouped under their owner's bundle ID where there is one. Two helpers of one
    // application, one of them playing, thus become a single entry with `playing` true. A process
    // with neither ID cannot be named in a change and is skipped.
    const std::string bundleID = process.ownerBundleID.value_or(process.bundleID);
    if (bundleID.empty()) continue;
    auto& application = applications[bundleID];
    application.bundleID = bundleID;
    application.name = applicationName(bundleID);
    // Must be an "or": a plain assignment would let a later silent process of the same application
    // clear the flag.
    application.playing = application.playing || process.isRunningOutput;
  }
  for (auto& [bundleID, application] : applications) hardware.applications.push_back(std::move(application));
  // The map handed the applications over in bundle ID order, and a stable sort keeps that order
  // among equal names, so the list does not shuffle between captures.
  std::stable_sort(hardware.applications.begin(), hardware.applications.end(),
                   [](const Application& a, const Application& b) { return a.name < b.name; });
  return hardware;
}

// The ordered JSON type keeps the keys in the order written here; the default one would sort them
// by name.
nlohmann::ordered_json hardwareJSON(const Hardware& hardware) {
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& device : hardware.devices) {
    devices.push_back({{"uid", device.uid},
                       {"name", device.name},
                       {"inputChannels", device.inputChannels()},
                       {"outputChannels", device.outputChannels()},
                       {"virtual", device.isLoopback()}});
  }
  nlohmann::ordered_json applications = nlohmann::ordered_json::array();
  for (const auto& application : hardware.applications) {
    applications.push_back(
        {{"bundleID", application.bundleID}, {"name", application.name}, {"playing", application.playing}});
  }
  return {{"devices", devices}, {"applications", applications}};
}

// runtimeJSON and writeConfiguration return finished texts, which are parsed again so that they
// nest as objects rather than as quoted strings.
std::string stateJSON(const LoopConfiguration& configuration, const std::map<UUID, DeviceRuntime>& runtime,
                      const std::map<UUID, DeviceFacts>& facts, const Hardware& hardware,
                      const std::filesystem::path& file, const std::string& fileError) {
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& device : configuration.devices) {
    const auto found = runtime.find(device.id);
    const auto known = facts.find(device.id);
    // A device without an entry in `runtime` or `facts` is reported with default values instead of
    // being left out, so the list has one object per configured device.
    devices.push_back(
        nlohmann::ordered_json::parse(runtimeJSON(device, found == runtime.end() ? DeviceRuntime{} : found->second,
                                                  known == facts.end() ? DeviceFacts{} : known->second)));
  }
  const nlohmann::ordered_json state{
      {"file", file.string()},
      {"fileError", fileError.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(fileError)},
      {"devices", devices},
      {"configuration", nlohmann::ordered_json::parse(writeConfiguration(configuration))},
      {"hardware", hardwareJSON(hardware)}};
  // Written on one line. Device names and paths may hold bytes that are not valid UTF-8; the
  // replace handler substitutes them, where the default one would throw and leave no state to
  // send.
  return state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Takes the configuration by value, so a ChangeError thrown halfway through an edit discards the
// copy and leaves the caller's configuration as it was.
LoopConfiguration applyChange(LoopConfiguration configuration, const nlohmann::json& change, const Hardware& hardware) {
  if (!change.is_object()) throw ChangeError("A change is a JSON object with an \"op\".");
  const std::string op = text(change, "op");
  if (op == "setGain") {
    auto& target = device(configuration, change);
    const UUID id = identifier(change, "member");
    const float gain = gainValue(change);
    withMember(
        target, id, [&](Source& source) { source.gain = gain; }, [&](Monitor& monitor) { monitor.gain = gain; });
  } else if (op == "setMuted") {
    auto& target = device(configuration, change);
    const UUID id = identifier(change, "member");
    const bool muted = flag(change, "muted");
    withMember(
        target, id, [&](Source& source) { source.muted = muted; }, [&](Monitor& monitor) { monitor.muted = muted; });
  } else if (op == "setEnabled") {
    const bool enabled = flag(change, "enabled");
    auto& target = device(configuration, change);
    // A missing or null "member" means the switch is for the device itself.
    if (change.contains("member") && !change["member"].is_null()) {
      withMember(
          target, identifier(change, "member"), [&](Source& source) { source.enabled = enabled; },
          [&](Monitor& monitor) { monitor.enabled = enabled; });
    } else {
      target.enabled = enabled;
    }
  } else if (op == "addSource") {
    auto& target = device(configuration, change);
    std::int64_t channels = 0;
    Source source;
    source.id = UUID::random();
    // Has to run before the routes are made, because it fills in `channels`.
    source.kind = sourceKind(member(change, "kind"), channels, hardware);
    // Left out means false. Null is refused, since flag() treats it as missing.
    source.muteOriginal = change.contains("muteOriginal") && flag(change, "muteOriginal");
    source.routes = defaultRoutes(channels, target.channels);
    target.sources.push_back(std::move(source));
  } else if (op == "removeSource" || op == "removeMonitor") {
    auto& target = device(configuration, change);
    const bool isSource = op == "removeSource";
    const UUID id = identifier(change, isSource ? "source" : "monitor");
    // Only one of the two lists is touched below, so an unchanged total means that no member had
    // the id.
    const auto before = target.sources.size() + target.monitors.size();
    if (isSource) {
      std::erase_if(target.sources, [&](const Source& source) { return source.id == id; });
    } else {
      std::erase_if(target.monitors, [&](const Monitor& monitor) { return monitor.id == id; });
    }
    if (target.sources.size() + target.monitors.size() == before) {
      throw ChangeError(target.name + " has no " + (isSource ? "source " : "monitor ") + id.uuidString() + ".");
    }
  } else if (op == "addMonitor") {
    auto& target = device(configuration, change);
    const std::string uid = text(change, "deviceUID");
    const AudioDevice* output = hardwareDevice(hardware, uid);
    if (output == nullptr || output->outputChannels() < 1) throw ChangeError("There is no output device " + uid + ".");
    Monitor monitor;
    monitor.id = UUID::random();
    monitor.deviceUID = uid;
    monitor.deviceName = optionalText(change, "deviceName").value_or(output->name);
    // The direction is the reverse of a source's: the virtual device's channels feed the output
    // device's.
    monitor.routes = defaultRoutes(target.channels, output->outputChannels());
    target.monitors.push_back(std::move(monitor));
  } else if (op == "addDevice") {
    const UUID id = UUID::random();
    // The device starts without sources or monitors. Its channel count is taken as sent, even 0 or
    // a negative number, and left to the caller's validation.
    configuration.devices.emplace_back(id, text(change, "name"), std::nullopt, integer(change, "channels"), true,
                                       std::vector<Source>{}, std::vector<Monitor>{});
  } else if (op == "updateDevice") {
    auto& target = device(configuration, change);
    // Members that are left out or null keep the device's present value.
    if (const auto name = optionalText(change, "name")) target.name = *name;
    if (change.contains("channels") && !change["channels"].is_null()) target.channels = integer(change, "channels");
    // The IO period: a number of frames, or null for the platform's default.
    if (change.contains("bufferFrameSize")) {
      // Three cases: a missing key keeps the present value, null clears it, and a number sets it.
      // This is why null cannot count as "not given" here as it does for the name and channels.
      target.bufferFrameSize = change["bufferFrameSize"].is_null()
                                   ? std::nullopt
                                   : std::optional<std::int64_t>(integer(change, "bufferFrameSize"));
    }
  } else if (op == "removeDevice") {
    // The id is copied, not referenced: erasing shifts the devices within the vector, and a
    // reference into it would change its value during the search.
    const UUID id = device(configuration, change).id;
    std::erase_if(configuration.devices, [&](const VirtualDevice& device) { return device.id == id; });
  } else {
    throw ChangeError("There is no change \"" + op + "\".");
  }
  return configuration;
}

}  // namespace velmo::router
