/*
 * Gives the configuration values their equality, hashes, defaults and derived values. Comparisons
 * written by hand here send texts through canonicallyEqual, and the hashes at the end send the
 * same texts through hashText, so that equal values hash alike; a field added to a type has to be
 * carried through both. A nested value is compared and hashed through its own operator and hash,
 * from routes up to a whole device. VirtualDevice::structure() copies out a reduced form whose
 * comparison tells whether an edit needs a new engine.
 */
#include "configuration/Configuration.hpp"

#include <algorithm>
#include <cmath>

#include "support/Hashing.hpp"
#include "support/Text.hpp"

namespace velmo {

using text::canonicallyEqual;

// Written by hand since a defaulted comparison would compare the strings byte by byte. The display
// name counts too: the same bundle ID under another name is a different source kind.
bool operator==(const SourceKind::Application& a, const SourceKind::Application& b) {
  return canonicallyEqual(a.bundleID, b.bundleID) && canonicallyEqual(a.name, b.name);
}

bool operator==(const SourceKind::InputDevice& a, const SourceKind::InputDevice& b) {
  return canonicallyEqual(a.uid, b.uid) && canonicallyEqual(a.name, b.name);
}

std::string SourceKind::displayName() const {
  // One overload per alternative, so a kind added to the variant does not compile until it has a
  // name here.
  struct Visitor {
    std::string operator()(const Application& application) const { return application.name; }
    std::string operator()(const SystemAudio&) const { return systemAudioDisplayName; }
    std::string operator()(const InputDevice& device) const { return device.name; }
  };
  return std::visit(Visitor{}, value);
}

namespace {

// NaN is tested first because std::clamp would pass it through: its comparisons with both bounds
// are false. When enabled and unmuted, 1.5 gives 1, -0.2 gives 0 and 0.4 stays.
float clampedGain(bool enabled, bool muted, float gain) {
  if (!enabled || muted || std::isnan(gain)) return 0.0F;
  return std::clamp(gain, 0.0F, 1.0F);
}

}  // namespace

float Source::effectiveGain() const { return clampedGain(enabled, muted, gain); }

float Monitor::effectiveGain() const { return clampedGain(enabled, muted, gain); }

// Gains compare with ==, so a monitor whose gain is NaN is unequal even to itself.
bool operator==(const Monitor& a, const Monitor& b) {
  return a.id == b.id && canonicallyEqual(a.deviceUID, b.deviceUID) && canonicallyEqual(a.deviceName, b.deviceName) &&
         a.enabled == b.enabled && a.muted == b.muted && a.gain == b.gain && a.routes == b.routes;
}

// Only a missing UID is derived from the id; one that is present is kept as given, even when
// empty. `bufferFrameSize` is not a parameter and stays unset.
VirtualDevice::VirtualDevice(UUID id, std::string name, std::optional<std::string> uid, std::int64_t channels,
                             bool enabled, std::vector<Source> sources, std::vector<Monitor> monitors)
    : id(id),
      name(std::move(name)),
      uid(uid ? std::move(*uid) : defaultUID(id)),
      channels(channels),
      enabled(enabled),
      sources(std::move(sources)),
      monitors(std::move(monitors)) {}

std::string VirtualDevice::defaultUID(const UUID& id) { return deviceUIDPrefix + id.uuidString(); }

bool operator==(const VirtualDevice& a, const VirtualDevice& b) {
  return a.id == b.id && canonicallyEqual(a.name, b.name) && canonicallyEqual(a.uid, b.uid) &&
         a.channels == b.channels && a.enabled == b.enabled && a.sources == b.sources && a.monitors == b.monitors &&
         a.bufferFrameSize == b.bufferFrameSize;
}

bool operator==(const VirtualDevice::MonitorStructure& a, const VirtualDevice::MonitorStructure& b) {
  return a.id == b.id && canonicallyEqual(a.deviceUID, b.deviceUID) && a.enabled == b.enabled && a.routes == b.routes;
}

bool operator==(const VirtualDevice::Structure& a, const VirtualDevice::Structure& b) {
  return canonicallyEqual(a.uid, b.uid) && a.channels == b.channels && a.sources == b.sources &&
         a.monitors == b.monitors && a.bufferFrameSize == b.bufferFrameSize;
}

// A source's kind is copied whole, display name included, so a renamed application changes the
// structure, while a monitor's device name is left out. The device's own `enabled` is not carried
// either: switching it leaves the structure equal.
VirtualDevice::Structure VirtualDevice::structure() const {
  Structure result{uid, channels, {}, {}, bufferFrameSize};
  for (const auto& source : sources) {
    // The values are matched to fields by position. `enabled` and `muteOriginal` are neighbouring
    // bools, so swapping them in the type would compile and mix them up.
    result.sources.push_back({source.id, source.kind, source.enabled, source.muteOriginal, source.routes});
  }
  for (const auto& monitor : monitors) {
    result.monitors.push_back({monitor.id, monitor.deviceUID, monitor.enabled, monitor.routes});
  }
  return result;
}

// Looks at the enabled flags alone: a muted source or one with gain 0 still counts, whereas
// members of a disabled device do not. With no devices the result is false.
bool LoopConfiguration::hasActiveMembers() const {
  return std::any_of(devices.begin(), devices.end(), [](const VirtualDevice& device) {
    if (!device.enabled) return false;
    return std::any_of(device.sources.begin(), device.sources.end(), [](const Source& s) { return s.enabled; }) ||
           std::any_of(device.monitors.begin(), device.monitors.end(), [](const Monitor& m) { return m.enabled; });
  });
}

LoopConfiguration defaultConfiguration() {
  LoopConfiguration configuration;
  configuration.version = currentFormatVersion;
  // The UID is passed explicitly; leaving it out would derive one from the id instead.
  configuration.devices.emplace_back(defaultDeviceID, defaultDeviceName, defaultDeviceUID, 2, true,
                                     std::vector<Source>{}, std::vector<Monitor>{});
  return configuration;
}

// Extra channels on either side stay unrouted: 6 to 2 gives 0->0 and 1->1. Mono to 6 gives 0->0
// and 0->1, mono to mono just 0->0. A count of zero or less gives no routes.
std::vector<ChannelRoute> defaultRoutes(std::int64_t sourceChannels, std::int64_t destinationChannels) {
  std::vector<ChannelRoute> routes;
  if (sourceChannels <= 0 || destinationChannels <= 0) return routes;
  if (sourceChannels == 1) {
    for (std::int64_t d = 0; d < std::min<std::int64_t>(destinationChannels, 2); ++d) routes.push_back({0, d});
    return routes;
  }
  for (std::int64_t i = 0; i < std::min(sourceChannels, destinationChannels); ++i) routes.push_back({i, i});
  return routes;
}

// The base class is initialized before `case_`, so the message is built from `value` before it is
// moved away.
ConfigurationError::ConfigurationError(Case value) : Error(describe(value)), case_(std::move(value)) {}

std::string ConfigurationError::describe(const Case& value) {
  // Whatever is not Invalid is taken for NewerVersion; with a third alternative, std::get would
  // throw here.
  if (const auto* invalid = std::get_if<Invalid>(&value)) return invalid->message;
  return "It was saved by a newer version of Velmo (format " + std::to_string(std::get<NewerVersion>(value).format) +
         "). Update Velmo to open it.";
}

}  // namespace velmo

namespace {

using velmo::hashing::combine;
using velmo::hashing::hashList;

// Must agree with canonicallyEqual: a hash of the raw bytes could differ for two spellings of one
// accented letter that compare equal.
std::size_t hashText(const std::string& text) { return velmo::text::canonicalHash(text); }

/// Whether there is a size, then the size.
std::size_t hashFrameSize(const std::optional<std::int64_t>& frames) {
  // The flag gives an absent size another starting seed than a present 0, as the two are unequal.
  std::size_t seed = frames.has_value() ? 1 : 0;
  if (frames) combine(seed, std::hash<std::int64_t>{}(*frames));
  return seed;
}

std::size_t hashGain(float gain) {
  // Equal gains must hash alike: 0 and -0 compare equal.
  return std::hash<float>{}(gain == 0.0F ? 0.0F : gain);
}

}  // namespace

std::size_t std::hash<velmo::ChannelRoute>::operator()(const velmo::ChannelRoute& route) const noexcept {
  std::size_t seed = std::hash<std::int64_t>{}(route.source);
  combine(seed, std::hash<std::int64_t>{}(route.destination));
  return seed;
}

// Starts from the alternative's index (0 application, 1 system audio, 2 input device), so an
// application and an input device with the same texts begin from different seeds. System audio has
// nothing to add and hashes to 1. Being noexcept, the operator ends the program if hashing a text
// throws.
std::size_t std::hash<velmo::SourceKind>::operator()(const velmo::SourceKind& kind) const noexcept {
  std::size_t seed = kind.value.index();
  if (const auto* application = std::get_if<velmo::SourceKind::Application>(&kind.value)) {
    combine(seed, hashText(application->bundleID));
    combine(seed, hashText(application->name));
  } else if (const auto* device = std::get_if<velmo::SourceKind::InputDevice>(&kind.value)) {
    combine(seed, hashText(device->uid));
    combine(seed, hashText(device->name));
  }
  return seed;
}

// Covers the fields the defaulted equality compares. Hashing something equality ignores would
// break lookups in unordered containers; omitting a field only costs collisions.
std::size_t std::hash<velmo::Source>::operator()(const velmo::Source& source) const noexcept {
  std::size_t seed = std::hash<velmo::UUID>{}(source.id);
  combine(seed, std::hash<velmo::SourceKind>{}(source.kind));
  combine(seed, std::hash<bool>{}(source.enabled));
  combine(seed, std::hash<bool>{}(source.muted));
  combine(seed, hashGain(source.gain));
  combine(seed, std::hash<bool>{}(source.muteOriginal));
  combine(seed, hashList(source.routes));
  return seed;
}

std::size_t std::hash<velmo::Monitor>::operator()(const velmo::Monitor& monitor) const noexcept {
  std::size_t seed = std::hash<velmo::UUID>{}(monitor.id);
  combine(seed, hashText(monitor.deviceUID));
  combine(seed, hashText(monitor.deviceName));
  combine(seed, std::hash<bool>{}(monitor.enabled));
  combine(seed, std::hash<bool>{}(monitor.muted));
  combine(seed, hashGain(monitor.gain));
  combine(seed, hashList(monitor.routes));
  return seed;
}

std::size_t std::hash<velmo::VirtualDevice>::operator()(const velmo::VirtualDevice& device) const noexcept {
  std::size_t seed = std::hash<velmo::UUID>{}(device.id);
  combine(seed, hashText(device.name));
  combine(seed, hashText(device.uid));
  combine(seed, std::hash<std::int64_t>{}(device.channels));
  combine(seed, std::hash<bool>{}(device.enabled));
  combine(seed, hashList(device.sources));
  combine(seed, hashList(device.monitors));
  combine(seed, hashFrameSize(device.bufferFrameSize));
  return seed;
}

// Gain and mute are absent from the type, so moving a volume slider leaves this hash unchanged.
std::size_t std::hash<velmo::VirtualDevice::SourceStructure>::operator()(
    const velmo::VirtualDevice::SourceStructure& source) const noexcept {
  std::size_t seed = std::hash<velmo::UUID>{}(source.id);
  combine(seed, std::hash<velmo::SourceKind>{}(source.kind));
  combine(seed, std::hash<bool>{}(source.enabled));
  combine(seed, std::hash<bool>{}(source.muteOriginal));
  combine(seed, hashList(source.routes));
  return seed;
}

std::size_t std::hash<velmo::VirtualDevice::MonitorStructure>::operator()(
    const velmo::VirtualDevice::MonitorStructure& monitor) const noexcept {
  std::size_t seed = std::hash<velmo::UUID>{}(monitor.id);
  combine(seed, hashText(monitor.deviceUID));
  combine(seed, std::hash<bool>{}(monitor.enabled));
  combine(seed, hashList(monitor.routes));
  return seed;
}

// The device's id, name and enabled flag play no part, matching the equality of Structure; the UID
// alone identifies the device here.
std::size_t std::hash<velmo::VirtualDevice::Structure>::operator()(
    const velmo::VirtualDevice::Structure& structure) const noexcept {
  std::size_t seed = hashText(structure.uid);
  combine(seed, std::hash<std::int64_t>{}(structure.channels));
  combine(seed, hashList(structure.sources));
  combine(seed, hashList(structure.monitors));
  combine(seed, hashFrameSize(structure.bufferFrameSize));
  return seed;
}
