#pragma once

// The object table: what each service-level object ID stands for, the simulated devices with
// their streams and the process objects. IDs only grow while the service runs, so a forgotten ID
// is never given again; a restart numbers the plug-ins' objects afresh from the first free ID.
// Private to this folder.
//
// Threads: any thread. The table's own mutex guards it; it is taken inside the plug-in objects'
// and the composites' locks, never around them, and nothing is called while it is held.

#include <CoreAudio/AudioHardwareBase.h>
#include <sys/types.h>

#include <AudioService/SimulatedMachine.hpp>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {

enum class Kind {
  system,
  plugIn,
  plugInDevice,
  plugInStream,
  device,
  stream,
  process,
  tap,
  aggregate,
  tapStream,     // an aggregate's stream for one of its taps
  bridgedStream  // an aggregate's stream for a stream of a subdevice on another clock
};

/// What a service-level object ID stands for.
struct ObjectEntry {
  Kind kind = Kind::system;
  std::size_t plugIn = 0;       // plug-in backed objects: index into the plug-in table
  AudioObjectID localID = 0;    // plug-in backed objects: the plug-in's own ID
  std::string deviceUID;        // simulated devices and streams
  bool input = false;           // simulated streams, tap streams
  std::size_t streamIndex = 0;  // simulated streams: index among their direction; tap streams: the tap's
  AudioObjectID owner = kAudioObjectSystemObject;
  pid_t pid = 0;             // processes
  AudioObjectID member = 0;  // bridged streams: the subdevice's stream it carries
};

/// A simulated device of the machine and the IDs of its streams.
struct HardwareDevice {
  std::string uid;
  AudioObjectID id = 0;
  std::vector<AudioObjectID> inputStreams;
  std::vector<AudioObjectID> outputStreams;
};

class ObjectTable {
 public:
  /// A new ID for `entry`.
  AudioObjectID allocate(ObjectEntry entry);
  void forget(AudioObjectID id);
  void forget(const std::vector<AudioObjectID>& ids);
  /// What `id` stands for, vanished or not; none when it is unknown.
  [[nodiscard]] std::optional<ObjectEntry> find(AudioObjectID id) const;
  /// What `id` stands for; none when it is unknown or has vanished.
  [[nodiscard]] std::optional<ObjectEntry> live(AudioObjectID id) const;
  [[nodiscard]] bool isVanished(AudioObjectID id) const;
  /// The objects disappear without notification (an injected fault): every lookup but `find`
  /// misses them from now on.
  void vanish(const std::vector<AudioObjectID>& ids);
  /// Restart: new objects take the first free IDs again.
  void numberAfresh();

  // ---- simulated devices, in the order they were added
  /// Adds a simulated device and its streams with new IDs.
  HardwareDevice addHardware(const SimulatedDevice& device);
  /// Removes the device with this UID and forgets it and its streams.
  std::optional<HardwareDevice> removeHardware(const std::string& uid);
  /// The device with this UID, vanished or not.
  [[nodiscard]] std::optional<HardwareDevice> hardware(const std::string& uid) const;
  [[nodiscard]] std::optional<AudioObjectID> hardwareWithUID(const std::string& uid) const;  ///< live only
  [[nodiscard]] std::vector<AudioObjectID> hardwareIDs() const;                              ///< live only

  // ---- process objects, in the order they were added
  AudioObjectID addProcess(pid_t pid);
  std::optional<AudioObjectID> removeProcess(pid_t pid);
  /// The process object of `pid`, vanished or not.
  [[nodiscard]] std::optional<AudioObjectID> processID(pid_t pid) const;
  [[nodiscard]] std::optional<AudioObjectID> processWithPID(pid_t pid) const;  ///< live only
  [[nodiscard]] std::vector<AudioObjectID> processIDs() const;                 ///< live only
  /// Every process object's pid, vanished or not.
  [[nodiscard]] std::map<AudioObjectID, pid_t> processPIDs() const;

 private:
  AudioObjectID allocateLocked(ObjectEntry entry);

  mutable std::mutex mutex_;  // guards everything below
  AudioObjectID nextID_ = kAudioObjectSystemObject + 1;
  std::unordered_map<AudioObjectID, ObjectEntry> objects_;
  std::set<AudioObjectID> vanished_;
  std::vector<HardwareDevice> hardware_;
  struct ProcessEntry {
    pid_t pid = 0;
    AudioObjectID id = 0;
  };
  std::vector<ProcessEntry> processes_;
};

}  // namespace platform
