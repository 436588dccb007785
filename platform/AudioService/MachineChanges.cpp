// The machine's changes while the service runs (AudioService/MachineControl.hpp): devices
// unplugged and plugged, processes coming, going and playing, the microphone's authorization, and
// the service's restart, each announced as the platform announces it.

#include <algorithm>

#include "IOEngine.hpp"
#include "ServiceCore.hpp"

namespace platform {

bool ServiceCore::unplugDevice(const std::string& uid) {
  const auto removed = objects_.removeHardware(uid);
  if (!removed) return false;
  const bool wasDefault = machine_->update([&](MachineDescription& machine) {
    std::erase_if(machine.devices, [&](const SimulatedDevice& device) { return device.uid == uid; });
    return machine.defaultInputDevice == uid || machine.defaultOutputDevice == uid;
  });
  notify(removed->id, {globalAddress(kAudioDevicePropertyDeviceIsAlive)});
  notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)});
  aggregateMembersMayHaveChanged();
  if (wasDefault) {
    notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDefaultInputDevice),
                                      globalAddress(kAudioHardwarePropertyDefaultOutputDevice)});
  }
  return true;
}

void ServiceCore::plugDevice(const SimulatedDevice& device) {
  unplugDevice(device.uid);
  // The description first, so that the device's answers are there once it is listed.
  machine_->update([&](MachineDescription& machine) { machine.devices.push_back(device); });
  objects_.addHardware(device);
  notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)});
  aggregateMembersMayHaveChanged();
}

void ServiceCore::addProcess(const SimulatedProcess& process) {
  removeProcess(process.pid);
  machine_->update([&](MachineDescription& machine) { machine.processes.push_back(process); });
  objects_.addProcess(process.pid);
  io_->refresh();
  notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyProcessObjectList)});
}

bool ServiceCore::removeProcess(pid_t pid) {
  if (!objects_.removeProcess(pid)) return false;
  machine_->update([&](MachineDescription& machine) {
    std::erase_if(machine.processes, [&](const SimulatedProcess& process) { return process.pid == pid; });
  });
  io_->refresh();
  notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyProcessObjectList)});
  return true;
}

void ServiceCore::setProcessPlaying(pid_t pid, bool playing) {
  const auto object = objects_.processID(pid);
  machine_->update([&](MachineDescription& machine) {
    for (auto& process : machine.processes) {
      if (process.pid == pid) process.playing = playing;
    }
  });
  io_->refresh();
  if (object) {
    notify(*object,
           {globalAddress(kAudioProcessPropertyIsRunningOutput), globalAddress(kAudioProcessPropertyIsRunning)});
  }
}

void ServiceCore::setMicrophoneAuthorization(MicrophoneAuthorization authorization) {
  machine_->update([&](MachineDescription& machine) { machine.microphone = authorization; });
}

void ServiceCore::restart() {
  io_->reset();  // a restarted daemon has no IO procs
  destroyAllComposites();
  plugIns_.retire();
  // The daemon numbers its objects afresh: the plug-ins' objects take the first free IDs, so an
  // ID a client kept may now name another object.
  objects_.numberAfresh();
  loadPlugIns();
  notify(kAudioObjectSystemObject,
         {globalAddress(kAudioHardwarePropertyServiceRestarted), globalAddress(kAudioHardwarePropertyDevices),
          globalAddress(kAudioHardwarePropertyPlugInList)});
}

}  // namespace platform
