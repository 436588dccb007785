/*
 * Turns raw HAL properties into lists of audio devices and processes, and finds the application
 * that owns each process. Failed reads do not leave these functions as HALError: an entry whose
 * identifying property cannot be read is left out, and other fields fall back to a default.
 * Process owners come from a set of replaceable lookups, with a cache that lives for one listing.
 * The hashes at the end combine the fields of both types.
 */
#include "hal/Inventory.hpp"

#include <ZentariAudioEngine/DriverContract.h>
#include <dlfcn.h>
#include <libproc.h>
#include <unistd.h>
#include <AppKit/NSRunningApplication.hpp>

#include <numeric>
#include <unordered_map>

#include "hal/HAL.hpp"
#include "support/Hashing.hpp"

namespace velmo {

namespace {

std::int64_t sum(const std::vector<std::int64_t>& values) {
  // The 64-bit start value sets the type of the running total; no streams give 0.
  return std::accumulate(values.begin(), values.end(), std::int64_t{0});
}

/// Runs `read`; gives `fallback` when it raises HALError.
template <typename Read, typename T>
T orDefault(Read&& read, T fallback) {
  try {
    // The result type is that of `fallback`, which is why callers pass `std::string()` or `0U` and
    // not a bare literal of another type. Exceptions other than HALError pass through.
    return read();
  } catch (const HALError&) {
    return fallback;
  }
}

using ResponsibilityFunction = pid_t (*)(pid_t);

/// The platform's responsibility function, if the loaded images have one. Looked up once.
ResponsibilityFunction responsibilityFunction() {
  // Initialised once, even with several threads calling. A null result, when the symbol is not
  // found, is kept as well, so callers must check for it.
  static const auto function =
      reinterpret_cast<ResponsibilityFunction>(::dlsym(RTLD_DEFAULT, "responsibility_get_pid_responsible_for_pid"));
  return function;
}

/// The owner bundle ID of the process `pid`: its responsible process's application, or else the
/// first application up its parent chain (at most 16 steps, never pid 0 or 1). A process that is
/// responsible for itself has no owner.
class Attribution {
 public:
  // Keeps a reference, so the lookups must outlive this object.
  explicit Attribution(const ProcessLookups& lookups) : lookups_(lookups) {}

  std::optional<std::string> ownerBundleID(std::int32_t pid) {
    const auto owner = ownerPID(pid);
    // A process that answers for itself counts as having no owner, even when it is an application
    // with a bundle ID.
    if (!owner || *owner == pid) return std::nullopt;
    return bundleID(*owner);
  }

 private:
  static constexpr int maximumChainDepth = 16;

  /// The responsible process, or else the first application up the parent chain.
  std::optional<std::int32_t> ownerPID(std::int32_t pid) {
    if (lookups_.responsiblePID) {
      // Any answer ends the search. If that process has no bundle ID, the owner is none; the
      // parent chain is not tried as a second choice.
      if (const auto responsible = lookups_.responsiblePID(pid)) return responsible;
    }
    auto ancestor = parent(pid);
    // Starts at the parent, never at `pid` itself. With parents 500 -> 300 -> 200, where only 200
    // is an application, it returns 200; if 300 leads to 1 instead, it ends with none. The step
    // limit also ends the walk if the parent answers form a circle.
    for (int step = 0; step < maximumChainDepth && ancestor && *ancestor >= 2; ++step) {
      if (bundleID(*ancestor)) return ancestor;
      ancestor = parent(*ancestor);
    }
    return std::nullopt;
  }

  std::optional<std::int32_t> parent(std::int32_t pid) const {
    return lookups_.parentPID ? lookups_.parentPID(pid) : std::nullopt;
  }

  /// The registry's answer for `pid`, asked once per call of listProcesses (absent answers too).
  const std::optional<std::string>& bundleID(std::int32_t pid) {
    const auto found = cache_.find(pid);
    if (found != cache_.end()) return found->second;
    auto answer = lookups_.runningApplicationBundleID ? lookups_.runningApplicationBundleID(pid) : std::nullopt;
    // An absent answer is stored like any other, so a shared ancestor is not looked up again. The
    // returned reference stays valid while the map grows, because rehashing does not move its
    // elements.
    return cache_.emplace(pid, std::move(answer)).first->second;
  }

  const ProcessLookups& lookups_;
  std::unordered_map<std::int32_t, std::optional<std::string>> cache_;
};

}  // namespace

std::int64_t AudioDevice::inputChannels() const { return sum(inputStreamChannels); }
std::int64_t AudioDevice::outputChannels() const { return sum(outputStreamChannels); }
bool AudioDevice::isLoopback() const { return modelUID == zentari::modelUID; }

ProcessLookups ProcessLookups::platform() {
  ProcessLookups lookups;
  lookups.responsiblePID = [](std::int32_t pid) -> std::optional<std::int32_t> {
    const auto function = responsibilityFunction();
    if (function == nullptr) return std::nullopt;
    const pid_t responsible = function(pid);
    // Values below 1 are no process to attribute to; giving none lets the caller go on to the
    // parent chain.
    if (responsible < 1) return std::nullopt;
    return responsible;
  };
  lookups.parentPID = [](std::int32_t pid) -> std::optional<std::int32_t> {
    proc_bsdinfo info{};
    const int size = static_cast<int>(sizeof info);
    // The call returns the number of bytes it filled in. Anything but the full size means that
    // `info` cannot be relied on, so the parent is unknown.
    if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, size) != size) return std::nullopt;
    return static_cast<std::int32_t>(info.pbi_ppid);
  };
  lookups.runningApplicationBundleID = [](std::int32_t pid) -> std::optional<std::string> {
    const auto application = platform::NSRunningApplication::runningApplicationWithProcessIdentifier(pid);
    if (!application) return std::nullopt;
    return application->bundleIdentifier();
  };
  return lookups;
}

namespace HAL {

std::optional<AudioDevice> deviceForID(AudioObjectID id) {
  AudioDevice device;
  device.id = id;
  try {
    // The UID is the one required property: without it there is no device. The reads below each
    // fall back on their own, so one failure does not lose the others.
    device.uid = readString(id, kAudioDevicePropertyDeviceUID);
  } catch (const HALError&) {
    return std::nullopt;
  }
  // The UID stands in only when the read fails; a name that reads as empty stays empty.
  device.name = orDefault([&] { return readString(id, kAudioObjectPropertyName); }, device.uid);
  device.modelUID = orDefault([&] { return readString(id, kAudioDevicePropertyModelUID); }, std::string());
  device.inputStreamChannels =
      orDefault([&] { return streamChannels(id, kAudioObjectPropertyScopeInput); }, std::vector<std::int64_t>());
  device.outputStreamChannels =
      orDefault([&] { return streamChannels(id, kAudioObjectPropertyScopeOutput); }, std::vector<std::int64_t>());
  device.transportType = orDefault([&] { return readUInt32(id, kAudioDevicePropertyTransportType); }, 0U);
  return device;
}

std::vector<AudioDevice> listDevices() {
  // A failed list query gives the same empty result as a machine without devices.
  const auto ids = orDefault([] { return readObjectIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices); },
                             std::vector<AudioObjectID>());
  std::vector<AudioDevice> devices;
  devices.reserve(ids.size());
  for (const AudioObjectID id : ids) {
    // A device can disappear between the list query and this read; it is then skipped, and the
    // others keep their order.
    if (auto device = deviceForID(id)) devices.push_back(std::move(*device));
  }
  return devices;
}

std::optional<AudioDevice> defaultDevice(bool output) {
  const AudioObjectPropertySelector selector =
      output ? kAudioHardwarePropertyDefaultOutputDevice : kAudioHardwarePropertyDefaultInputDevice;
  std::uint32_t id = 0;
  try {
    id = readUInt32(kAudioObjectSystemObject, selector);
  } catch (const HALError&) {
    return std::nullopt;
  }
  // An ID whose UID cannot be read gives none, just like a failed query.
  return deviceForID(id);
}

std::vector<AudioProcess> listProcesses(const ProcessLookups& lookups) {
  const auto ids =
      orDefault([] { return readObjectIDs(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList); },
                std::vector<AudioObjectID>());
  // Shared by the processes of this listing and dropped with it, so a process ID that the system
  // reuses later does not get an old answer.
  Attribution attribution(lookups);
  std::vector<AudioProcess> processes;
  processes.reserve(ids.size());
  for (const AudioObjectID id : ids) {
    AudioProcess process;
    process.id = id;
    try {
      process.pid = readValue<std::int32_t>(id, kAudioProcessPropertyPID);
    } catch (const HALError&) {
      // The owner search starts from the process ID, so an entry without one is left out.
      continue;
    }
    process.bundleID = orDefault([&] { return readString(id, kAudioProcessPropertyBundleID); }, std::string());
    process.isRunningOutput =
        orDefault([&] { return readUInt32(id, kAudioProcessPropertyIsRunningOutput) != 0; }, false);
    process.ownerBundleID = attribution.ownerBundleID(process.pid);
    processes.push_back(std::move(process));
  }
  return processes;
}

// The temporary lookups live until the call has returned, which covers the reference that
// Attribution keeps.
std::vector<AudioProcess> listProcesses() { return listProcesses(ProcessLookups::platform()); }

std::optional<AudioObjectID> ownProcessObject() { return processObjectForPID(static_cast<std::int32_t>(::getpid())); }

}  // namespace HAL
}  // namespace velmo

// Devices that compare equal must hash alike, so a field that equality ignores must not be added
// here. The stream counts are followed by their number to mark where each list ends: input {2}
// with no output mixes in 2, 1, 0, while output {2} with no input mixes in 0, 2, 1.
std::size_t std::hash<velmo::AudioDevice>::operator()(const velmo::AudioDevice& device) const noexcept {
  std::size_t seed = 0;
  velmo::hashing::combine(seed, std::hash<AudioObjectID>{}(device.id));
  velmo::hashing::combine(seed, std::hash<std::string>{}(device.uid));
  velmo::hashing::combine(seed, std::hash<std::string>{}(device.name));
  velmo::hashing::combine(seed, std::hash<std::string>{}(device.modelUID));
  for (const auto count : device.inputStreamChannels) velmo::hashing::combine(seed, std::hash<std::int64_t>{}(count));
  velmo::hashing::combine(seed, device.inputStreamChannels.size());
  for (const auto count : device.outputStreamChannels) velmo::hashing::combine(seed, std::hash<std::int64_t>{}(count));
  velmo::hashing::combine(seed, device.outputStreamChannels.size());
  velmo::hashing::combine(seed, std::hash<std::uint32_t>{}(device.transportType));
  return seed;
}

// The running state is part of the hash, so a process that starts or stops output generally hashes
// differently. One kept in a hashed container must not be changed in place.
std::size_t std::hash<velmo::AudioProcess>::operator()(const velmo::AudioProcess& process) const noexcept {
  std::size_t seed = 0;
  velmo::hashing::combine(seed, std::hash<AudioObjectID>{}(process.id));
  velmo::hashing::combine(seed, std::hash<std::int32_t>{}(process.pid));
  velmo::hashing::combine(seed, std::hash<std::string>{}(process.bundleID));
  velmo::hashing::combine(seed, std::hash<std::optional<std::string>>{}(process.ownerBundleID));
  velmo::hashing::combine(seed, std::hash<bool>{}(process.isRunningOutput));
  return seed;
}
