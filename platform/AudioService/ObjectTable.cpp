// The object table (ObjectTable.hpp): service-level IDs, what each stands for, the simulated
// devices and the process objects.

#include "ObjectTable.hpp"

#include <algorithm>

namespace platform {

// `nextID_` only grows while the service runs, so a forgotten ID is never given again; a restart
// sets it back, and the IDs still in use then (the simulated objects) are skipped.
AudioObjectID ObjectTable::allocateLocked(ObjectEntry entry) {
  while (objects_.contains(nextID_)) ++nextID_;
  // The loop above has stopped at a free number, so this takes it and moves the counter past it.
  // After a restart sets `nextID_` back to 2, with 2 and 3 still held by a simulated device and
  // its stream, the loop stops at 4, the new object gets 4 and `nextID_` becomes 5.
  const AudioObjectID id = nextID_++;
  vanished_.erase(id);  // an object that vanished before a restart does not haunt its ID's new owner
  objects_.emplace(id, std::move(entry));
  return id;
}

AudioObjectID ObjectTable::allocate(ObjectEntry entry) {
  const std::lock_guard lock(mutex_);
  return allocateLocked(std::move(entry));
}

void ObjectTable::forget(AudioObjectID id) {
  const std::lock_guard lock(mutex_);
  // Only the entry goes; a mark in `vanished_` stays until `allocateLocked` hands the number out
  // again.
  objects_.erase(id);
}

void ObjectTable::forget(const std::vector<AudioObjectID>& ids) {
  const std::lock_guard lock(mutex_);
  // One lock covers the whole list, so no other thread sees a device gone while its streams are
  // still known.
  for (const AudioObjectID id : ids) objects_.erase(id);
}

std::optional<ObjectEntry> ObjectTable::find(AudioObjectID id) const {
  const std::lock_guard lock(mutex_);
  const auto found = objects_.find(id);
  if (found == objects_.end()) return std::nullopt;
  // The entry is copied out, so the caller may use it after the lock is released and the object
  // forgotten.
  return found->second;
}

std::optional<ObjectEntry> ObjectTable::live(AudioObjectID id) const {
  const std::lock_guard lock(mutex_);
  const auto found = objects_.find(id);
  if (found == objects_.end() || vanished_.contains(id)) return std::nullopt;
  return found->second;
}

bool ObjectTable::isVanished(AudioObjectID id) const {
  const std::lock_guard lock(mutex_);
  return vanished_.contains(id);
}

void ObjectTable::vanish(const std::vector<AudioObjectID>& ids) {
  const std::lock_guard lock(mutex_);
  // The entries stay in `objects_`, so `find` still answers for these IDs and `allocateLocked`
  // does not reuse their numbers.
  vanished_.insert(ids.begin(), ids.end());
}

void ObjectTable::numberAfresh() {
  const std::lock_guard lock(mutex_);
  // Entries are left alone here, so whatever should lose its ID must be forgotten before new
  // objects are allocated. `ServiceCore::restart` retires the plug-ins first for that reason.
  nextID_ = kAudioObjectSystemObject + 1;
}

// The lock is held over the device and its streams, so they appear together and their IDs follow
// each other. `allocateLocked` is needed because `allocate` would lock the same non-recursive
// mutex again. With 10 and up free, a device with one input and two output streams becomes 10, its
// input 11 and its outputs 12 and 13.
HardwareDevice ObjectTable::addHardware(const SimulatedDevice& device) {
  const std::lock_guard lock(mutex_);
  HardwareDevice entry{device.uid, 0, {}, {}};
  ObjectEntry object;
  object.kind = Kind::device;
  object.deviceUID = device.uid;
  entry.id = allocateLocked(object);
  for (const bool input : {true, false}) {
    const auto& streams = input ? device.inputStreams : device.outputStreams;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      ObjectEntry stream;
      stream.kind = Kind::stream;
      stream.deviceUID = device.uid;
      stream.input = input;
      // The index restarts at 0 for each direction, so it identifies a stream only together with
      // `input`.
      stream.streamIndex = i;
      // The device had to be allocated first, since its streams record its ID as their owner.
      stream.owner = entry.id;
      (input ? entry.inputStreams : entry.outputStreams).push_back(allocateLocked(stream));
    }
  }
  // A UID that is already listed is not refused; lookups would stop at the first match.
  // `ServiceCore::plugDevice` unplugs the same UID beforehand.
  hardware_.push_back(entry);
  return entry;
}

std::optional<HardwareDevice> ObjectTable::removeHardware(const std::string& uid) {
  const std::lock_guard lock(mutex_);
  const auto found =
      std::find_if(hardware_.begin(), hardware_.end(), [&](const HardwareDevice& device) { return device.uid == uid; });
  if (found == hardware_.end()) return std::nullopt;
  // Moved out before the erase, which invalidates `found`; the IDs are still needed to forget the
  // objects and for the caller's notification.
  HardwareDevice removed = std::move(*found);
  hardware_.erase(found);
  objects_.erase(removed.id);
  for (const AudioObjectID stream : removed.inputStreams) objects_.erase(stream);
  for (const AudioObjectID stream : removed.outputStreams) objects_.erase(stream);
  return removed;
}

std::optional<HardwareDevice> ObjectTable::hardware(const std::string& uid) const {
  const std::lock_guard lock(mutex_);
  for (const auto& device : hardware_) {
    if (device.uid == uid) return device;
  }
  return std::nullopt;
}

std::optional<AudioObjectID> ObjectTable::hardwareWithUID(const std::string& uid) const {
  const std::lock_guard lock(mutex_);
  for (const auto& device : hardware_) {
    // A vanished device is passed over and the search goes on, so a later live one with the same
    // UID can still be found.
    if (device.uid == uid && !vanished_.contains(device.id)) return device.id;
  }
  return std::nullopt;
}

std::vector<AudioObjectID> ObjectTable::hardwareIDs() const {
  const std::lock_guard lock(mutex_);
  std::vector<AudioObjectID> ids;
  for (const auto& device : hardware_) {
    if (!vanished_.contains(device.id)) ids.push_back(device.id);
  }
  return ids;
}

AudioObjectID ObjectTable::addProcess(pid_t pid) {
  const std::lock_guard lock(mutex_);
  ObjectEntry object;
  object.kind = Kind::process;
  object.pid = pid;
  const AudioObjectID id = allocateLocked(object);
  processes_.push_back({pid, id});
  return id;
}

std::optional<AudioObjectID> ObjectTable::removeProcess(pid_t pid) {
  const std::lock_guard lock(mutex_);
  const auto found =
      std::find_if(processes_.begin(), processes_.end(), [&](const ProcessEntry& entry) { return entry.pid == pid; });
  if (found == processes_.end()) return std::nullopt;
  const AudioObjectID id = found->id;
  objects_.erase(id);
  processes_.erase(found);
  return id;
}

std::optional<AudioObjectID> ObjectTable::processID(pid_t pid) const {
  const std::lock_guard lock(mutex_);
  // The last match wins here, while `removeProcess` and `processWithPID` take the first. They
  // agree as long as a pid is listed once, which `ServiceCore::addProcess` ensures by removing the
  // pid before adding it.
  std::optional<AudioObjectID> id;
  for (const auto& entry : processes_) {
    if (entry.pid == pid) id = entry.id;
  }
  return id;
}

std::optional<AudioObjectID> ObjectTable::processWithPID(pid_t pid) const {
  const std::lock_guard lock(mutex_);
  for (const auto& process : processes_) {
    if (process.pid == pid && !vanished_.contains(process.id)) return process.id;
  }
  return std::nullopt;
}

std::vector<AudioObjectID> ObjectTable::processIDs() const {
  const std::lock_guard lock(mutex_);
  std::vector<AudioObjectID> ids;
  for (const auto& process : processes_) {
    if (!vanished_.contains(process.id)) ids.push_back(process.id);
  }
  return ids;
}

std::map<AudioObjectID, pid_t> ObjectTable::processPIDs() const {
  const std::lock_guard lock(mutex_);
  std::map<AudioObjectID, pid_t> pids;
  for (const auto& process : processes_) pids.emplace(process.id, process.pid);
  return pids;
}

}  // namespace platform
