// The simulated objects: the devices, streams and processes of the machine, answered from the
// SimulatedMachine, and the calls that change the machine (plugging devices, processes coming
// and going) and announce it.

#include <algorithm>

#include "IOEngine.hpp"
#include "ServiceState.hpp"

namespace platform {

namespace {

const SimulatedDevice* describedDevice(const MachineDescription& machine, const std::string& uid) {
  const auto found = std::find_if(machine.devices.begin(), machine.devices.end(),
                                  [&](const SimulatedDevice& device) { return device.uid == uid; });
  return found == machine.devices.end() ? nullptr : &*found;
}

}  // namespace

void AudioService::State::addHardware(const SimulatedDevice& device) {
  HardwareDevice entry{device.uid, 0, {}, {}};
  ObjectEntry object;
  object.kind = Kind::device;
  object.deviceUID = device.uid;
  entry.id = allocate(object);
  for (const bool input : {true, false}) {
    const auto& streams = input ? device.inputStreams : device.outputStreams;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      ObjectEntry stream;
      stream.kind = Kind::stream;
      stream.deviceUID = device.uid;
      stream.input = input;
      stream.streamIndex = i;
      stream.owner = entry.id;
      (input ? entry.inputStreams : entry.outputStreams).push_back(allocate(stream));
    }
  }
  hardware.push_back(std::move(entry));
}

void AudioService::State::addProcessEntry(pid_t pid) {
  ObjectEntry object;
  object.kind = Kind::process;
  object.pid = pid;
  processes.push_back({pid, allocate(object)});
}

AudioObjectID AudioService::State::defaultDeviceLocked(bool input) const {
  const auto uid = machine->read([input](const MachineDescription& description) {
    return input ? description.defaultInputDevice : description.defaultOutputDevice;
  });
  const auto found =
      std::find_if(hardware.begin(), hardware.end(), [&](const HardwareDevice& device) { return device.uid == uid; });
  return found == hardware.end() || vanished.contains(found->id) ? 0 : found->id;
}

std::optional<Value> AudioService::State::hardwareDeviceValue(const ObjectEntry& entry,
                                                              const AudioObjectPropertyAddress& address) {
  const auto device =
      std::find_if(hardware.begin(), hardware.end(), [&](const HardwareDevice& d) { return d.uid == entry.deviceUID; });
  if (device == hardware.end()) return std::nullopt;
  const auto scope = address.mScope;
  return machine->read([&](const MachineDescription& description) -> std::optional<Value> {
    const auto* d = describedDevice(description, entry.deviceUID);
    if (d == nullptr) return std::nullopt;
    switch (address.mSelector) {
      case kAudioObjectPropertyName:
        return Text{d->name};
      case kAudioObjectPropertyManufacturer:
        return Text{"Emulated Hardware"};
      case kAudioDevicePropertyDeviceUID:
        return Text{d->uid};
      case kAudioDevicePropertyModelUID:
        return Text{d->modelUID};
      case kAudioDevicePropertyTransportType:
        return UInt32{d->transportType};
      case kAudioDevicePropertyDeviceIsAlive:
        return UInt32{1};
      case kAudioDevicePropertyDeviceIsRunning:
        return UInt32{0};
      case kAudioDevicePropertyNominalSampleRate:
        return Float64{d->sampleRate};
      case kAudioDevicePropertyAvailableNominalSampleRates:
        return AudioValueRange{d->sampleRate, d->sampleRate};
      case kAudioDevicePropertyStreams:
      case kAudioObjectPropertyOwnedObjects: {
        std::vector<AudioObjectID> ids;
        if (scope != kAudioObjectPropertyScopeOutput) ids = device->inputStreams;
        if (scope != kAudioObjectPropertyScopeInput) {
          ids.insert(ids.end(), device->outputStreams.begin(), device->outputStreams.end());
        }
        return ids;
      }
      case kAudioDevicePropertyStreamConfiguration:
        if (scope == kAudioObjectPropertyScopeInput) return StreamLayout{d->inputStreams};
        if (scope == kAudioObjectPropertyScopeOutput) return StreamLayout{d->outputStreams};
        return StreamLayout{};
      default:
        return objectValue(kAudioDeviceClassID, kAudioObjectSystemObject, address.mSelector);
    }
  });
}

std::optional<Value> AudioService::State::hardwareStreamValue(const ObjectEntry& entry,
                                                              const AudioObjectPropertyAddress& address) {
  return machine->read([&](const MachineDescription& description) -> std::optional<Value> {
    const auto* device = describedDevice(description, entry.deviceUID);
    if (device == nullptr) return std::nullopt;
    const auto& channels = entry.input ? device->inputStreams : device->outputStreams;
    switch (address.mSelector) {
      case kAudioStreamPropertyDirection:
        return UInt32{entry.input ? 1U : 0U};
      case kAudioStreamPropertyIsActive:
        return UInt32{1};
      case kAudioStreamPropertyStartingChannel: {
        UInt32 start = 1;
        for (std::size_t i = 0; i < entry.streamIndex; ++i) start += channels[i];
        return start;
      }
      case kAudioStreamPropertyVirtualFormat:
      case kAudioStreamPropertyPhysicalFormat:
        return floatFormat(device->sampleRate, channels[entry.streamIndex]);
      default:
        return objectValue(kAudioStreamClassID, entry.owner, address.mSelector);
    }
  });
}

std::optional<Value> AudioService::State::processValue(const ObjectEntry& entry,
                                                       const AudioObjectPropertyAddress& address) {
  return machine->read([&](const MachineDescription& description) -> std::optional<Value> {
    const auto found = std::find_if(description.processes.begin(), description.processes.end(),
                                    [&](const SimulatedProcess& p) { return p.pid == entry.pid; });
    if (found == description.processes.end()) return std::nullopt;
    const auto& process = *found;
    switch (address.mSelector) {
      case kAudioProcessPropertyPID:
        return SInt32{process.pid};
      case kAudioProcessPropertyBundleID:
        return Text{process.bundleID};
      case kAudioProcessPropertyIsRunning:
        return UInt32{process.playing || process.recording ? 1U : 0U};
      case kAudioProcessPropertyIsRunningOutput:
        return UInt32{process.playing ? 1U : 0U};
      case kAudioProcessPropertyIsRunningInput:
        return UInt32{process.recording ? 1U : 0U};
      default:
        return objectValue(kAudioProcessClassID, kAudioObjectSystemObject, address.mSelector);
    }
  });
}

bool AudioService::unplugDevice(const std::string& uid) {
  AudioObjectID removed = 0;
  bool wasDefault = false;
  {
    const std::lock_guard lock(state_->mutex);
    auto& hardware = state_->hardware;
    const auto found =
        std::find_if(hardware.begin(), hardware.end(), [&](const HardwareDevice& device) { return device.uid == uid; });
    if (found == hardware.end()) return false;
    removed = found->id;
    state_->forget(found->id);
    for (const AudioObjectID stream : found->inputStreams) state_->forget(stream);
    for (const AudioObjectID stream : found->outputStreams) state_->forget(stream);
    hardware.erase(found);
    wasDefault = state_->machine->update([&](MachineDescription& machine) {
      std::erase_if(machine.devices, [&](const SimulatedDevice& device) { return device.uid == uid; });
      return machine.defaultInputDevice == uid || machine.defaultOutputDevice == uid;
    });
  }
  state_->notify(removed, {globalAddress(kAudioDevicePropertyDeviceIsAlive)});
  state_->notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)});
  state_->aggregateMembersMayHaveChanged();
  if (wasDefault) {
    state_->notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDefaultInputDevice),
                                              globalAddress(kAudioHardwarePropertyDefaultOutputDevice)});
  }
  return true;
}

void AudioService::plugDevice(const SimulatedDevice& device) {
  unplugDevice(device.uid);
  {
    const std::lock_guard lock(state_->mutex);
    state_->addHardware(device);
    state_->machine->update([&](MachineDescription& machine) { machine.devices.push_back(device); });
  }
  state_->notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)});
  state_->aggregateMembersMayHaveChanged();
}

void AudioService::addProcess(const SimulatedProcess& process) {
  removeProcess(process.pid);
  {
    const std::lock_guard lock(state_->mutex);
    state_->addProcessEntry(process.pid);
    state_->machine->update([&](MachineDescription& machine) { machine.processes.push_back(process); });
  }
  state_->io->refresh();
  state_->notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyProcessObjectList)});
}

bool AudioService::removeProcess(pid_t pid) {
  {
    const std::lock_guard lock(state_->mutex);
    auto& processes = state_->processes;
    const auto found =
        std::find_if(processes.begin(), processes.end(), [&](const ProcessEntry& entry) { return entry.pid == pid; });
    if (found == processes.end()) return false;
    state_->forget(found->id);
    processes.erase(found);
    state_->machine->update([&](MachineDescription& machine) {
      std::erase_if(machine.processes, [&](const SimulatedProcess& process) { return process.pid == pid; });
    });
  }
  state_->io->refresh();
  state_->notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyProcessObjectList)});
  return true;
}

void AudioService::setProcessPlaying(pid_t pid, bool playing) {
  AudioObjectID object = 0;
  {
    const std::lock_guard lock(state_->mutex);
    for (const auto& entry : state_->processes) {
      if (entry.pid == pid) object = entry.id;
    }
    state_->machine->update([&](MachineDescription& machine) {
      for (auto& process : machine.processes) {
        if (process.pid == pid) process.playing = playing;
      }
    });
  }
  state_->io->refresh();
  if (object != 0) {
    state_->notify(
        object, {globalAddress(kAudioProcessPropertyIsRunningOutput), globalAddress(kAudioProcessPropertyIsRunning)});
  }
}

void AudioService::setMicrophoneAuthorization(MicrophoneAuthorization authorization) {
  state_->machine->update([&](MachineDescription& machine) { machine.microphone = authorization; });
}

}  // namespace platform
