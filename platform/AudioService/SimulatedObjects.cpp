// The answers of the simulated objects (SimulatedObjects.hpp): the devices, streams and processes
// of the machine, from its description.

#include "SimulatedObjects.hpp"

#include <algorithm>

namespace platform {

namespace {

// Answers property reads on simulated devices, streams and processes by looking the object up
// afresh in the machine description on each call, by UID or pid, so a changed description shows in
// the next answer. Each of the three value functions first finds its described entry and returns
// no value when there is none, then switches on the selector. Selectors without a case of their
// own go to `objectValue` with the object's class and owner. Nothing is kept between calls;
// `describedDevice` hands out a pointer into the caller's description, valid only while its device
// list is not modified.
const SimulatedDevice* describedDevice(const MachineDescription& machine, const std::string& uid) {
  const auto found = std::find_if(machine.devices.begin(), machine.devices.end(),
                                  [&](const SimulatedDevice& device) { return device.uid == uid; });
  return found == machine.devices.end() ? nullptr : &*found;
}

}  // namespace

// `device` supplies the UID to look up and the object IDs of the streams; the other figures come
// from the description. The scope matters only for stream lists, latency, safety offset and stream
// configuration.
std::optional<Value> simulatedDeviceValue(const HardwareDevice& device, const AudioObjectPropertyAddress& address,
                                          const MachineDescription& description) {
  const auto scope = address.mScope;
  const auto* d = describedDevice(description, device.uid);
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
      // Lower and upper bound are equal because a device is described with a single rate: 48000
      // gives the range 48000 to 48000.
      return AudioValueRange{d->sampleRate, d->sampleRate};
    case kAudioDevicePropertyBufferFrameSizeRange:
      return AudioValueRange{static_cast<Float64>(d->minimumBufferFrameSize),
                             static_cast<Float64>(d->maximumBufferFrameSize)};
    case kAudioDevicePropertyStreams:
    case kAudioObjectPropertyOwnedObjects: {
      std::vector<AudioObjectID> ids;
      // Each test excludes only the opposite scope, so the global scope passes both and lists
      // input streams first, then output streams.
      if (scope != kAudioObjectPropertyScopeOutput) ids = device.inputStreams;
      if (scope != kAudioObjectPropertyScopeInput) {
        ids.insert(ids.end(), device.outputStreams.begin(), device.outputStreams.end());
      }
      return ids;
    }
    // Per scope: the input scope's, else the output's.
    case kAudioDevicePropertyLatency:
      return UInt32{scope == kAudioObjectPropertyScopeInput ? d->latency.input : d->latency.output};
    case kAudioDevicePropertySafetyOffset:
      return UInt32{scope == kAudioObjectPropertyScopeInput ? d->safetyOffset.input : d->safetyOffset.output};
    case kAudioDevicePropertyStreamConfiguration:
      if (scope == kAudioObjectPropertyScopeInput) return StreamLayout{d->inputStreams};
      if (scope == kAudioObjectPropertyScopeOutput) return StreamLayout{d->outputStreams};
      // Unlike the stream list, a layout is not merged across directions: a scope that is neither
      // input nor output gets an empty one.
      return StreamLayout{};
    default:
      return objectValue(kAudioDeviceClassID, kAudioObjectSystemObject, address.mSelector);
  }
}

// A stream has no description of its own: it is found through its device's UID, its direction and
// its position among that direction's streams. `entry.streamIndex` must be below the number of
// streams described for that direction, since it indexes the channel counts.
std::optional<Value> simulatedStreamValue(const ObjectEntry& entry, const AudioObjectPropertyAddress& address,
                                          const MachineDescription& description) {
  const auto* device = describedDevice(description, entry.deviceUID);
  if (device == nullptr) return std::nullopt;
  const auto& channels = entry.input ? device->inputStreams : device->outputStreams;
  switch (address.mSelector) {
    case kAudioStreamPropertyDirection:
      return UInt32{entry.input ? 1U : 0U};
    case kAudioStreamPropertyIsActive:
      return UInt32{1};
    case kAudioStreamPropertyStartingChannel: {
      // Channels are numbered from 1 across the device's streams of one direction, so the start is
      // 1 plus the channels of the streams before this one. With counts 2, 4, 2, the stream at
      // index 2 starts at 1 + 2 + 4 = 7.
      UInt32 start = 1;
      for (std::size_t i = 0; i < entry.streamIndex; ++i) start += channels[i];
      return start;
    }
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
      // Virtual and physical format are the same, so a client sees no conversion between them.
      return floatFormat(device->sampleRate, channels[entry.streamIndex]);
    case kAudioStreamPropertyLatency:
      return UInt32{0};  // the device's latency is all of it
    default:
      return objectValue(kAudioStreamClassID, entry.owner, address.mSelector);
  }
}

// Processes are matched by pid, and the first match wins if a pid is described twice.
std::optional<Value> processValue(const ObjectEntry& entry, const AudioObjectPropertyAddress& address,
                                  const MachineDescription& description) {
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
      // Running means either direction is active: a process that plays but does not record answers
      // 1 here, 1 for output and 0 for input.
      return UInt32{process.playing || process.recording ? 1U : 0U};
    case kAudioProcessPropertyIsRunningOutput:
      return UInt32{process.playing ? 1U : 0U};
    case kAudioProcessPropertyIsRunningInput:
      return UInt32{process.recording ? 1U : 0U};
    default:
      return objectValue(kAudioProcessClassID, kAudioObjectSystemObject, address.mSelector);
  }
}

}  // namespace platform
