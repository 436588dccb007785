#pragma once

// What tests and the audio daemon's inspection requests ask of an audio service: its plug-in
// host and machine, lookups by UID and pid, counts of live objects, the IO engine's manual clock,
// recordings and real-time report, and waiting for announced changes to reach their listeners.
// Reached through `AudioService::inspection()`.
//
// Threads: any thread, except where a call says otherwise.

#include <CoreAudio/AudioHardwareBase.h>
#include <sys/types.h>

#include <AudioService/IOTypes.hpp>
#include <AudioService/SimulatedMachine.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class PlugInHost;

class ServiceInspection {
 public:
  /// An aggregate device as it was composed.
  struct AggregateInfo {
    std::string uid;
    std::string name;
    std::string master;
    bool isPrivate = false;
    bool stacked = false;
    bool tapAutoStart = false;
    pid_t creator = 0;  ///< the process that created it, the only one that sees it when private
  };

  [[nodiscard]] virtual PlugInHost& plugInHost() = 0;
  /// The machine's description as it now stands.
  [[nodiscard]] virtual MachineDescription machine() const = 0;
  [[nodiscard]] virtual std::shared_ptr<SimulatedMachine> simulatedMachine() const = 0;
  /// The service-level ID of the device with this UID, if it exists. Asks the plug-ins for their
  /// devices' UIDs.
  [[nodiscard]] virtual std::optional<AudioObjectID> deviceWithUID(const std::string& uid) = 0;
  [[nodiscard]] virtual std::optional<AudioObjectID> processWithPID(pid_t pid) const = 0;
  [[nodiscard]] virtual std::optional<AggregateInfo> aggregate(AudioObjectID device) const = 0;
  [[nodiscard]] virtual std::size_t listenerCount() const = 0;
  [[nodiscard]] virtual std::size_t liveTapCount() const = 0;
  [[nodiscard]] virtual std::size_t liveAggregateCount() const = 0;
  [[nodiscard]] virtual std::size_t ioProcCount() const = 0;
  [[nodiscard]] virtual std::size_t runningIOThreadCount() const = 0;
  /// Waits until every change announced so far has been turned into listener callbacks and
  /// handed to their queues (the callbacks on other queues may still be running). Not from a
  /// dispatch worker (a queue's work, a listener block, a plug-in callback).
  virtual void drain() = 0;

  /// Manual IO clock: runs `cycles` cycles of every running device on the IO thread and returns
  /// when they are done (at once when no device runs). Not from an IO proc.
  virtual void runIOCycles(UInt64 cycles) = 0;
  /// What a simulated output device with a `record` kept: its last frames, all output channels
  /// interleaved, oldest first. Call while the device runs no cycle (stopped, or between manual
  /// cycles).
  [[nodiscard]] virtual std::vector<float> recording(const std::string& uid) const = 0;
  /// What the real-time guard counted; read after `runIOCycles` returns (manual clock) it
  /// includes every cycle run so far.
  [[nodiscard]] virtual RealTimeReport realTimeReport() const = 0;
  /// The overloads of `device`'s IO cycles so far (each also announced as 'over' to its
  /// listeners): cycles whose IO procs missed the deadline. Read after `runIOCycles` returns
  /// (manual clock) it includes every cycle run so far.
  [[nodiscard]] virtual UInt64 overloadCount(AudioObjectID device) const = 0;
  /// The bridges of a running aggregate's members (subdevices and taps) on other clocks than its
  /// own, as they stand: one per stream and direction; none when it does not run. Read after
  /// `runIOCycles` returns (manual clock) it includes every cycle run so far.
  [[nodiscard]] virtual std::vector<BridgeReport> bridges(AudioObjectID aggregate) const = 0;

 protected:
  ServiceInspection() = default;
  ~ServiceInspection() = default;
  ServiceInspection(const ServiceInspection&) = default;
  ServiceInspection& operator=(const ServiceInspection&) = default;
};

}  // namespace platform
