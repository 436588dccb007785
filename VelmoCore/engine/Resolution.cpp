/*
 * Works out what a configured device can route, and why a member cannot. resolve checks the
 * device, then its sources, then its monitors, and fills two results side by side: the resolution
 * for building an engine and the runtime with the statuses. The resolution is given up when
 * nothing is usable or microphone access is missing, but the runtime is returned on each path.
 * replaceActive and merging change only active entries, so a reason found here is kept.
 */
#include "engine/Resolution.hpp"

#include <algorithm>
#include <numeric>

#include "support/Hashing.hpp"
#include "support/Text.hpp"

namespace velmo {

namespace {

// Adds in 64 bits; a device without streams gives 0, which fails the tests for at least one
// channel.
std::int64_t total(const std::vector<std::int64_t>& channels) {
  return std::accumulate(channels.begin(), channels.end(), std::int64_t{0});
}

// A device that serves as both source and monitor is listed once, at its first place.
void addSubdevice(std::vector<AudioDevice>& subdevices, const AudioDevice& device) {
  const bool present = std::any_of(subdevices.begin(), subdevices.end(),
                                   [&](const AudioDevice& existing) { return existing.uid == device.uid; });
  if (!present) subdevices.push_back(device);
}

}  // namespace

std::string MemberStatus::text() const {
  // std::visit needs an overload for each alternative, so a status added to the variant without
  // one here does not compile.
  struct Visitor {
    std::string operator()(const Unavailable& status) const { return status.message; }
    std::string operator()(const Failed& status) const { return status.message; }
    std::string operator()(const Active&) const { return "Active"; }
    std::string operator()(const Off&) const { return "Off"; }
    std::string operator()(const NotRunning&) const { return "Not running"; }
  };
  return std::visit(Visitor{}, value_);
}

void DeviceRuntime::replaceActive(const std::optional<MemberStatus>& status) {
  for (auto* members : {&sources, &monitors}) {
    for (auto entry = members->begin(); entry != members->end();) {
      // Each branch advances the iterator itself, since erase already returns the next entry.
      if (!entry->second.isActive()) {
        ++entry;
      } else if (status) {
        entry->second = *status;
        ++entry;
      } else {
        entry = members->erase(entry);
      }
    }
  }
}

DeviceRuntime DeviceRuntime::merging(const DeviceRuntime& engineRuntime, const std::map<UUID, MemberStatus>& sources,
                                     const std::map<UUID, MemberStatus>& monitors) {
  // Works on its own copy of the given map. With A active and B off, an engine report of failed
  // for A and active for B changes A alone; entries known only to the engine are not added.
  const auto merge = [](std::map<UUID, MemberStatus> members, const std::map<UUID, MemberStatus>& reported) {
    for (auto& [id, status] : members) {
      if (!status.isActive()) continue;
      if (const auto found = reported.find(id); found != reported.end()) status = found->second;
    }
    return members;
  };
  return {engineRuntime.status, merge(sources, engineRuntime.sources), merge(monitors, engineRuntime.monitors),
          engineRuntime.warnings};
}

std::vector<AudioObjectID> matchingProcesses(const std::string& bundleID, const std::vector<AudioProcess>& processes,
                                             std::optional<AudioObjectID> ownProcess) {
  static constexpr const char* helperSuffixes[] = {".helper",        ".helper.renderer", ".helper.gpu",
                                                   ".helper.plugin", ".helper.eh",       ".helper.np"};
  const std::string wanted = text::lowercased(bundleID);
  std::vector<AudioObjectID> ids;
  for (const auto& process : processes) {
    if (ownProcess && process.id == *ownProcess) continue;
    bool keep = false;
    if (process.bundleID == bundleID) {
      keep = true;
    } else if (process.ownerBundleID) {
      // A known owner settles the matter: if it differs, the helper suffixes are not tried, even
      // when the name would fit.
      keep = *process.ownerBundleID == bundleID;
    } else {
      // The lower-cased bundle ID is the wanted one followed by a helper suffix; compared in
      // place, since reconcile runs this for every application source and every process.
      const std::string candidate = text::lowercased(process.bundleID);
      // For com.example.player, the process com.example.Player.Helper.GPU matches: the first 18
      // characters agree in lower case and the rest is exactly .helper.gpu. Further text, as in
      // .helper.gpu.x, rules it out.
      keep = candidate.size() > wanted.size() && candidate.compare(0, wanted.size(), wanted) == 0 &&
             std::any_of(std::begin(helperSuffixes), std::end(helperSuffixes), [&](const char* suffix) {
               return candidate.compare(wanted.size(), std::string::npos, suffix) == 0;
             });
    }
    if (keep) ids.push_back(process.id);
  }
  // The same processes reported in another order, 802 and 801 instead of 801 and 802, must give an
  // equal tap and so an equal resolution.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::pair<std::optional<EngineResolution>, DeviceRuntime> EngineResolution::resolve(const VirtualDevice& device,
                                                                                    const HALSnapshot& snapshot) {
  DeviceRuntime runtime;
  // Tested before the lookup, so a disabled device never shows as waiting for the driver. Both
  // early returns leave the member maps empty.
  if (!device.enabled) {
    runtime.status = DeviceStatus::disabled();
    return {std::nullopt, runtime};
  }
  const auto published = snapshot.devices.find(device.uid);
  if (published == snapshot.devices.end()) {
    runtime.status = DeviceStatus::waitingForDriver();
    return {std::nullopt, runtime};
  }

  EngineResolution resolution;
  resolution.virtualDevice = published->second;
  resolution.subdevices = {published->second};

  for (const auto& source : device.sources) {
    // A disabled source gets an entry too, which stays off. The reference remains valid because
    // map insertions do not move entries.
    auto& status = runtime.sources.insert_or_assign(source.id, MemberStatus::off()).first->second;
    if (!source.enabled) continue;
    if (const auto* input = std::get_if<SourceKind::InputDevice>(&source.kind.value)) {
      const auto found = snapshot.devices.find(input->uid);
      // Comes before the lookup result is used: the device itself is in the snapshot and could
      // otherwise be taken as a connected input.
      if (input->uid == device.uid) {
        status = MemberStatus::unavailable("A device cannot capture itself");
      } else if (found == snapshot.devices.end()) {
        status = MemberStatus::unavailable("Device not connected");
      } else if (total(found->second.inputStreamChannels) < 1) {
        status = MemberStatus::unavailable("Device has no input channels");
      } else {
        addSubdevice(resolution.subdevices, found->second);
        resolution.inputs.insert_or_assign(source.id, ResolvedInput::device(input->uid));
        status = MemberStatus::active();
      }
    } else if (const auto* application = std::get_if<SourceKind::Application>(&source.kind.value)) {
      auto processes = matchingProcesses(application->bundleID, snapshot.processes, snapshot.ownProcess);
      if (processes.empty()) {
        status = MemberStatus::notRunning();
      } else {
        resolution.inputs.insert_or_assign(source.id,
                                           ResolvedInput::processTap(std::move(processes), source.muteOriginal));
        status = MemberStatus::active();
      }
    } else {
      // The remaining kind taps everything but this program's own process; when that is unknown,
      // the list stays empty.
      std::vector<AudioObjectID> excluding;
      if (snapshot.ownProcess) excluding.push_back(*snapshot.ownProcess);
      resolution.inputs.insert_or_assign(source.id, ResolvedInput::globalTap(std::move(excluding)));
      status = MemberStatus::active();
    }
  }

  for (const auto& monitor : device.monitors) {
    auto& status = runtime.monitors.insert_or_assign(monitor.id, MemberStatus::off()).first->second;
    if (!monitor.enabled) continue;
    const auto found = snapshot.devices.find(monitor.deviceUID);
    if (monitor.deviceUID == device.uid) {
      status = MemberStatus::unavailable("A device cannot monitor itself");
    } else if (found == snapshot.devices.end()) {
      status = MemberStatus::unavailable("Device not connected");
    } else if (total(found->second.outputStreamChannels) < 1) {
      status = MemberStatus::unavailable("Device has no output channels");
    } else {
      addSubdevice(resolution.subdevices, found->second);
      resolution.activeMonitors.insert(monitor.id);
      status = MemberStatus::active();
    }
  }

  // Precedes the permission check, so a device with nothing to route does not report a missing
  // permission.
  if (resolution.inputs.empty() && resolution.activeMonitors.empty()) {
    runtime.status = DeviceStatus::passThrough();
    return {std::nullopt, runtime};
  }
  if (snapshot.microphone != MicrophoneAccess::authorized) {
    runtime.status = DeviceStatus::permissionRequired(EnginePermission::microphone);
    // Members that are off, not running or unavailable keep their own reason; those found active
    // show the permission title.
    runtime.replaceActive(MemberStatus::unavailable(EnginePermission(EnginePermission::microphone).title()));
    return {std::nullopt, runtime};
  }
  resolution.device = device.structure();
  // A resolution alone starts nothing; merging takes the device status from the engine's runtime.
  runtime.status = DeviceStatus::passThrough();
  return {std::move(resolution), runtime};
}

}  // namespace velmo

using velmo::hashing::combine;
using velmo::hashing::hashList;

std::size_t std::hash<velmo::ResolvedInput>::operator()(const velmo::ResolvedInput& input) const noexcept {
  // Starting from the alternative's index separates a process tap (0) from a global tap (1) that
  // holds the same IDs.
  std::size_t seed = input.value.index();
  if (const auto* tap = std::get_if<velmo::ResolvedInput::ProcessTap>(&input.value)) {
    combine(seed, hashList(tap->processes));
    combine(seed, std::hash<bool>{}(tap->muteOriginal));
  } else if (const auto* global = std::get_if<velmo::ResolvedInput::GlobalTap>(&input.value)) {
    combine(seed, hashList(global->excluding));
  } else {
    combine(seed, std::hash<std::string>{}(std::get<velmo::ResolvedInput::Device>(input.value).uid));
  }
  return seed;
}

std::size_t std::hash<velmo::EngineResolution>::operator()(const velmo::EngineResolution& resolution) const noexcept {
  std::size_t seed = std::hash<velmo::VirtualDevice::Structure>{}(resolution.device);
  combine(seed, std::hash<velmo::AudioDevice>{}(resolution.virtualDevice));
  // Map and set iterate in key order, so the order in which members were added does not affect the
  // hash.
  for (const auto& [id, input] : resolution.inputs) {
    combine(seed, std::hash<velmo::UUID>{}(id));
    combine(seed, std::hash<velmo::ResolvedInput>{}(input));
  }
  combine(seed, hashList(resolution.subdevices));
  for (const auto& id : resolution.activeMonitors) combine(seed, std::hash<velmo::UUID>{}(id));
  return seed;
}
