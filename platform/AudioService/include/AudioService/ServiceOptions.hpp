#pragma once

// How an audio service is made: its folders, the machine it publishes, how it loads plug-ins and
// the clock its IO runs on.

#include <AudioService/IOTypes.hpp>
#include <AudioService/SimulatedMachine.hpp>
#include <chrono>
#include <filesystem>

namespace platform {

struct ServiceOptions {
  std::filesystem::path plugInFolder;
  std::filesystem::path storageFolder;
  MachineDescription machine;
  /// Load a private copy of each plug-in executable, so that a restart in the same process
  /// starts the plug-in with clean static state.
  bool loadPrivateCopy = true;
  /// The IO engine's clock: real time (a thread paced by the host clock) or manual (cycles run
  /// only when `ServiceInspection::runIOCycles` asks).
  using IOClock = platform::IOClock;
  IOClock ioClock = IOClock::realTime;
  /// On the manual clock, how long a cycle's IO procs may take before the cycle counts as an
  /// overload (on real time the budget is one IO period).
  std::chrono::nanoseconds manualDeadline = std::chrono::seconds(2);
};

}  // namespace platform
