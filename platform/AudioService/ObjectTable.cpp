// The object table: service-level IDs, what each stands for, and the system object that lists
// them. Every function here runs with `mutex` held by its caller.

#include <unistd.h>

#include <cstring>

#include "ServiceState.hpp"

namespace platform {

std::optional<Value> objectValue(AudioClassID classID, AudioObjectID owner, AudioObjectPropertySelector selector) {
  switch (selector) {
    case kAudioObjectPropertyClass:
      return UInt32{classID};
    case kAudioObjectPropertyBaseClass:
      return UInt32{kAudioObjectClassID};
    case kAudioObjectPropertyOwner:
      return UInt32{owner};
    default:
      return std::nullopt;
  }
}

// `nextID` only grows while the service runs, so a forgotten ID is never given again; a restart
// sets it back, and the IDs still in use then (the simulated objects) are skipped.
AudioObjectID AudioService::State::allocate(ObjectEntry entry) {
  while (objects.contains(nextID)) ++nextID;
  const AudioObjectID id = nextID++;
  vanished.erase(id);  // an object that vanished before a restart does not haunt its ID's new owner
  objects.emplace(id, std::move(entry));
  return id;
}

void AudioService::State::forget(AudioObjectID id) { objects.erase(id); }

Route AudioService::State::route(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                                 const void* qualifier) {
  Route result;
  if (vanished.contains(object)) {
    result.status = kAudioHardwareBadObjectError;
    return result;
  }
  if (object == kAudioObjectSystemObject) {
    result.value = systemValue(address, qualifierSize, qualifier, result.status);
    if (!result.value && result.status == 0) result.status = kAudioHardwareUnknownPropertyError;
    return result;
  }
  const auto found = objects.find(object);
  if (found == objects.end()) {
    result.status = kAudioHardwareBadObjectError;
    return result;
  }
  const ObjectEntry& entry = found->second;
  result.kind = entry.kind;
  switch (entry.kind) {
    case Kind::plugIn:
    case Kind::plugInDevice:
    case Kind::plugInStream:
      result.plugIn = plugIns[entry.plugIn].plugIn;
      result.plugInIndex = entry.plugIn;
      result.local = entry.localID;
      return result;
    case Kind::device:
      result.value = hardwareDeviceValue(entry, address);
      break;
    case Kind::stream:
      result.value = hardwareStreamValue(entry, address);
      break;
    case Kind::process:
      result.value = processValue(entry, address);
      break;
    case Kind::system:
      break;
    case Kind::tap:
    case Kind::aggregate:
    case Kind::tapStream:
      return result;  // answered by compositeValue, without `mutex`
  }
  if (!result.value) result.status = kAudioHardwareUnknownPropertyError;
  return result;
}

std::optional<Value> AudioService::State::systemValue(const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                                                      const void* qualifier, OSStatus& status) {
  switch (address.mSelector) {
    case kAudioHardwarePropertyDevices:
      return deviceListLocked();
    case kAudioHardwarePropertyProcessObjectList: {
      std::vector<AudioObjectID> ids;
      for (const auto& process : processes) {
        if (!vanished.contains(process.id)) ids.push_back(process.id);
      }
      return ids;
    }
    case kAudioHardwarePropertyPlugInList: {
      std::vector<AudioObjectID> ids;
      for (const auto& plugIn : plugIns) {
        if (!plugIn.retired && !vanished.contains(plugIn.id)) ids.push_back(plugIn.id);
      }
      return ids;
    }
    case kAudioHardwarePropertyDefaultInputDevice:
      return UInt32{defaultDeviceLocked(true)};
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyDefaultSystemOutputDevice:
      return UInt32{defaultDeviceLocked(false)};
    case kAudioHardwarePropertyServiceRestarted:
      return UInt32{0};
    case kAudioHardwarePropertyTapList:
      return tapListLocked();
    case kAudioHardwarePropertyTranslateBundleIDToPlugIn:
    case kAudioHardwarePropertyTranslateUIDToDevice: {
      if (qualifierSize != sizeof(CFStringRef) || qualifier == nullptr) {
        status = kAudioHardwareBadPropertySizeError;
        return std::nullopt;
      }
      CFStringRef key = nullptr;
      std::memcpy(&key, qualifier, sizeof key);  // NOLINT(bugprone-sizeof-expression): a reference
      const std::string text = cf::text(key);
      if (address.mSelector == kAudioHardwarePropertyTranslateBundleIDToPlugIn) {
        for (const auto& plugIn : plugIns) {
          if (!plugIn.retired && !vanished.contains(plugIn.id) && plugIn.plugIn->bundleID() == text) {
            return UInt32{plugIn.id};
          }
        }
        return UInt32{0};
      }
      return UInt32{deviceWithUIDLocked(text).value_or(0)};
    }
    case kAudioHardwarePropertyTranslatePIDToProcessObject: {
      if (qualifierSize != sizeof(pid_t) || qualifier == nullptr) {
        status = kAudioHardwareBadPropertySizeError;
        return std::nullopt;
      }
      pid_t pid = 0;
      std::memcpy(&pid, qualifier, sizeof pid);
      return UInt32{processWithPIDLocked(pid).value_or(0)};
    }
    default:
      return objectValue(kAudioSystemObjectClassID, kAudioObjectUnknown, address.mSelector);
  }
}

std::vector<AudioObjectID> AudioService::State::deviceListLocked() const {
  std::vector<AudioObjectID> ids;
  for (const auto& device : hardware) ids.push_back(device.id);
  for (const auto& plugIn : plugIns) {
    if (plugIn.retired) continue;
    for (const auto& device : plugIn.devices) ids.push_back(device.id);
  }
  for (const auto& aggregate : composites.aggregates) {
    if (!aggregate.isPrivate || aggregate.creator == AudioService::callerPID())
      ids.push_back(aggregate.id);  // private: its creator's
  }
  std::erase_if(ids, [&](AudioObjectID id) { return vanished.contains(id); });
  return ids;
}

// Simulated devices are matched by their own UID, plug-in devices through the UIDs cached by
// refreshPlugInUIDs (asking a plug-in needs `mutex` released).
std::optional<AudioObjectID> AudioService::State::deviceWithUIDLocked(const std::string& uid) const {
  for (const auto& device : hardware) {
    if (device.uid == uid && !vanished.contains(device.id)) return device.id;
  }
  for (const auto& [id, known] : plugInUIDs) {
    if (known == uid && objects.contains(id) && !vanished.contains(id)) return id;
  }
  for (const auto& aggregate : composites.aggregates) {
    if (aggregate.uid == uid) return aggregate.id;
  }
  return std::nullopt;
}

std::optional<AudioObjectID> AudioService::State::processWithPIDLocked(pid_t pid) const {
  for (const auto& process : processes) {
    if (process.pid == pid && !vanished.contains(process.id)) return process.id;
  }
  return std::nullopt;
}

}  // namespace platform
