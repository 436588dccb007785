#pragma once

// Changes to the emulated machine while its audio service runs, as the world makes them: devices
// unplugged and plugged in, processes coming, going and starting to play, the microphone's
// authorization, and a restart of the audio service. Each change is announced to the listeners
// as the platform announces it. Reached through `AudioService::machineControl()`.
//
// Threads: any thread, except `restart`, which waits for the process's dispatch pool: never from
// a dispatch worker (a queue's work, a listener block or a plug-in callback).

#include <sys/types.h>

#include <AudioService/SimulatedMachine.hpp>
#include <string>

namespace platform {

class MachineControl {
 public:
  /// Unplugs a simulated device: it leaves the device list ('dev#' changes) and its 'livn'
  /// listeners hear of it. Gives whether there was such a device.
  virtual bool unplugDevice(const std::string& uid) = 0;
  /// Plugs a simulated device (in again): it gets a new object ID.
  virtual void plugDevice(const SimulatedDevice& device) = 0;
  virtual void addProcess(const SimulatedProcess& process) = 0;
  virtual bool removeProcess(pid_t pid) = 0;
  virtual void setProcessPlaying(pid_t pid, bool playing) = 0;
  virtual void setMicrophoneAuthorization(MicrophoneAuthorization authorization) = 0;
  /// Restarts the audio service: every IO proc is forgotten and every tap and aggregate
  /// destroyed, every plug-in is loaded afresh from a new mapping of its executable (restoring
  /// its stored state), its objects are numbered afresh from the first free ID (the simulated
  /// objects keep theirs), and 'srst' is announced on the system object, with 'dev#' and 'plg#'.
  virtual void restart() = 0;

 protected:
  MachineControl() = default;
  ~MachineControl() = default;
  MachineControl(const MachineControl&) = default;
  MachineControl& operator=(const MachineControl&) = default;
};

}  // namespace platform
