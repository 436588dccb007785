// The plug-in objects: each loaded plug-in, the devices it publishes and their streams. Calls on
// them are forwarded to the plug-in with its own IDs; object IDs in its answers and in its
// change notifications are turned back into service IDs.

#include <algorithm>
#include <array>

#include "ServiceState.hpp"

namespace platform {

namespace {

template <std::size_t size>
bool contains(const std::array<AudioObjectPropertySelector, size>& selectors, AudioObjectPropertySelector selector) {
  return std::find(selectors.begin(), selectors.end(), selector) != selectors.end();
}

/// The properties whose data is a list of objects or one object: the plug-in's IDs in their
/// answers are turned into service IDs.
constexpr std::array<AudioObjectPropertySelector, 7> objectIDSelectors{
    kAudioPlugInPropertyDeviceList,
    kAudioObjectPropertyOwnedObjects,
    kAudioDevicePropertyStreams,
    kAudioObjectPropertyOwner,
    kAudioObjectPropertyControlList,
    kAudioDevicePropertyRelatedDevices,
    kAudioPlugInPropertyTranslateUIDToDevice,
};

bool carriesObjectIDs(AudioObjectPropertySelector selector) { return contains(objectIDSelectors, selector); }

/// The platform's own properties that a plug-in's objects may have. Any other selector is a
/// custom property, which reaches the plug-in only when the object declares it in its 'cust' list.
constexpr std::array<AudioObjectPropertySelector, 48> standardSelectors{
    kAudioObjectPropertyBaseClass,
    kAudioObjectPropertyClass,
    kAudioObjectPropertyOwner,
    kAudioObjectPropertyName,
    kAudioObjectPropertyManufacturer,
    kAudioObjectPropertyOwnedObjects,
    kAudioObjectPropertyControlList,
    kAudioObjectPropertyCustomPropertyInfoList,
    kAudioPlugInPropertyBundleID,
    kAudioPlugInPropertyDeviceList,
    kAudioPlugInPropertyTranslateUIDToDevice,
    kAudioPlugInPropertyResourceBundle,
    kAudioDevicePropertyConfigurationApplication,
    kAudioDevicePropertyDeviceUID,
    kAudioDevicePropertyModelUID,
    kAudioDevicePropertyTransportType,
    kAudioDevicePropertyRelatedDevices,
    kAudioDevicePropertyClockDomain,
    kAudioDevicePropertyDeviceIsAlive,
    kAudioDevicePropertyDeviceIsRunning,
    kAudioDevicePropertyDeviceCanBeDefaultDevice,
    kAudioDevicePropertyDeviceCanBeDefaultSystemDevice,
    kAudioDevicePropertyLatency,
    kAudioDevicePropertyStreams,
    kAudioDevicePropertySafetyOffset,
    kAudioDevicePropertyNominalSampleRate,
    kAudioDevicePropertyAvailableNominalSampleRates,
    kAudioDevicePropertyIsHidden,
    kAudioDevicePropertyPreferredChannelsForStereo,
    kAudioDevicePropertyPreferredChannelLayout,
    kAudioDevicePropertyClockIsStable,
    kAudioDevicePropertyZeroTimeStampPeriod,
    kAudioDevicePropertyStreamConfiguration,
    kAudioStreamPropertyIsActive,
    kAudioStreamPropertyDirection,
    kAudioStreamPropertyTerminalType,
    kAudioStreamPropertyStartingChannel,
    kAudioStreamPropertyVirtualFormat,
    kAudioStreamPropertyAvailableVirtualFormats,
    kAudioStreamPropertyPhysicalFormat,
    kAudioStreamPropertyAvailablePhysicalFormats,
    kAudioProcessPropertyPID,
    kAudioProcessPropertyBundleID,
    kAudioProcessPropertyDevices,
    kAudioProcessPropertyIsRunning,
    kAudioProcessPropertyIsRunningInput,
    kAudioProcessPropertyIsRunningOutput,
    kAudioHardwarePropertyServiceRestarted,
};

/// The platform's own properties whose value is a CFString.
constexpr std::array<AudioObjectPropertySelector, 7> stringSelectors{
    kAudioObjectPropertyName,
    kAudioObjectPropertyManufacturer,
    kAudioPlugInPropertyBundleID,
    kAudioPlugInPropertyResourceBundle,
    kAudioDevicePropertyConfigurationApplication,
    kAudioDevicePropertyDeviceUID,
    kAudioDevicePropertyModelUID,
};

/// A list of object IDs as the plug-in answers it, in its own IDs; empty when it fails.
std::vector<AudioObjectID> readIDs(LoadedPlugIn& plugIn, AudioObjectID object,
                                   const AudioObjectPropertyAddress& address) {
  const auto& driver = plugIn.interface();
  UInt32 size = 0;
  if (driver.GetPropertyDataSize(plugIn.driver(), object, getpid(), &address, 0, nullptr, &size) != 0) return {};
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (ids.empty()) return ids;
  UInt32 written = 0;
  if (driver.GetPropertyData(plugIn.driver(), object, getpid(), &address, 0, nullptr, size, &written, ids.data()) !=
      0) {
    return {};
  }
  ids.resize(written / sizeof(AudioObjectID));
  return ids;
}

/// The UID of a plug-in device, asked of its plug-in.
std::string plugInDeviceUID(LoadedPlugIn& plugIn, AudioObjectID local) {
  const auto address = globalAddress(kAudioDevicePropertyDeviceUID);
  CFStringRef uid = nullptr;
  UInt32 written = 0;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): the answer is one CF reference
  if (plugIn.interface().GetPropertyData(plugIn.driver(), local, getpid(), &address, 0, nullptr, sizeof uid, &written,
                                         &uid) != 0) {
    return {};
  }
  return cf::text(cf::Ref<CFStringRef>(uid).get());
}

/// A plug-in device's stream configuration in one scope, from its streams' directions and
/// formats.
StreamLayout plugInStreamLayout(LoadedPlugIn& plugIn, AudioObjectID device, AudioObjectPropertyScope scope) {
  StreamLayout layout;
  const auto& driver = plugIn.interface();
  for (const AudioObjectID stream : readIDs(plugIn, device, globalAddress(kAudioDevicePropertyStreams))) {
    UInt32 direction = 0;
    UInt32 written = 0;
    const auto directionAddress = globalAddress(kAudioStreamPropertyDirection);
    if (driver.GetPropertyData(plugIn.driver(), stream, getpid(), &directionAddress, 0, nullptr, sizeof direction,
                               &written, &direction) != 0) {
      continue;
    }
    if ((direction == 1) != (scope == kAudioObjectPropertyScopeInput)) continue;
    AudioStreamBasicDescription format{};
    const auto formatAddress = globalAddress(kAudioStreamPropertyVirtualFormat);
    if (driver.GetPropertyData(plugIn.driver(), stream, getpid(), &formatAddress, 0, nullptr, sizeof format, &written,
                               &format) != 0) {
      continue;
    }
    layout.channels.push_back(format.mChannelsPerFrame);
  }
  return layout;
}

}  // namespace

// Called without `mutex`, from the constructor and restart.
void AudioService::State::loadPlugIns() {
  auto host = std::make_unique<PlugInHost>(options.plugInFolder, options.storageFolder,
                                           PlugInHost::Options{options.loadPrivateCopy});
  std::weak_ptr<State> weak = weak_from_this();
  hostListener = host->addPropertiesChangedListener(
      [weak](LoadedPlugIn& plugIn, AudioObjectID objectID, const std::vector<AudioObjectPropertyAddress>& addresses) {
        if (auto state = weak.lock()) state->onPlugInChange(plugIn, objectID, addresses);
      });
  {
    const std::lock_guard lock(mutex);
    for (const auto& plugIn : host->plugIns()) {
      ObjectEntry object;
      object.kind = Kind::plugIn;
      object.plugIn = plugIns.size();
      object.localID = plugInLocalObject;
      PlugInEntry entry{plugIn.get(), 0, {}, false};
      entry.id = allocate(object);
      plugIns.push_back(std::move(entry));
    }
    hosts.push_back(std::move(host));
  }
  for (std::size_t index = 0; index < plugIns.size(); ++index) {
    if (!plugIns[index].retired) resync(index);
  }
}

/// Caller holds `mutex`: the plug-ins of the current host are retired and their objects forgotten.
void AudioService::State::retirePlugInsLocked() {
  for (auto& plugIn : plugIns) {
    if (plugIn.retired) continue;
    plugIn.retired = true;
    forget(plugIn.id);
    for (const auto& device : plugIn.devices) {
      forget(device.id);
      for (const auto& stream : device.streams) forget(stream.second);
    }
    plugIn.devices.clear();
  }
}

/// Reads a plug-in's device list and its devices' streams, and brings the table up to date:
/// kept devices keep their IDs, new ones get new IDs, gone ones are forgotten. Gives whether
/// the list changed. Any thread but never with `mutex` held.
bool AudioService::State::resync(std::size_t index) {
  const std::lock_guard serial(resyncMutex);
  LoadedPlugIn* plugIn = nullptr;
  {
    const std::lock_guard lock(mutex);
    if (index >= plugIns.size() || plugIns[index].retired) return false;
    plugIn = plugIns[index].plugIn;
  }
  const auto localDevices = readIDs(*plugIn, plugInLocalObject, globalAddress(kAudioPlugInPropertyDeviceList));
  std::vector<std::pair<AudioObjectID, std::vector<AudioObjectID>>> fresh;
  fresh.reserve(localDevices.size());
  for (const AudioObjectID device : localDevices) {
    fresh.emplace_back(device, readIDs(*plugIn, device, globalAddress(kAudioDevicePropertyStreams)));
  }

  const std::lock_guard lock(mutex);
  auto& entry = plugIns[index];
  if (entry.retired) return false;
  std::vector<PlugInDevice> updated;
  bool changed = fresh.size() != entry.devices.size();
  for (const auto& listed : fresh) {
    const AudioObjectID localDevice = listed.first;
    const auto& localStreams = listed.second;
    const auto old = std::find_if(entry.devices.begin(), entry.devices.end(),
                                  [&](const PlugInDevice& d) { return d.localID == localDevice; });
    const bool kept = old != entry.devices.end();
    PlugInDevice device;
    device.localID = localDevice;
    if (kept) {
      device.id = old->id;
    } else {
      ObjectEntry object;
      object.kind = Kind::plugInDevice;
      object.plugIn = index;
      object.localID = localDevice;
      object.owner = entry.id;
      device.id = allocate(object);
      changed = true;
    }
    for (const AudioObjectID localStream : localStreams) {
      AudioObjectID streamID = 0;
      if (kept) {
        for (const auto& [local, id] : old->streams) {
          if (local == localStream) streamID = id;
        }
      }
      if (streamID == 0) {
        ObjectEntry object;
        object.kind = Kind::plugInStream;
        object.plugIn = index;
        object.localID = localStream;
        object.owner = device.id;
        streamID = allocate(object);
      }
      device.streams.emplace_back(localStream, streamID);
    }
    if (kept) {
      for (const auto& stream : old->streams) {
        const AudioObjectID id = stream.second;
        if (std::none_of(device.streams.begin(), device.streams.end(),
                         [id](const auto& still) { return still.second == id; })) {
          forget(id);
        }
      }
    }
    updated.push_back(std::move(device));
  }
  for (const auto& device : entry.devices) {
    if (std::none_of(updated.begin(), updated.end(), [&](const PlugInDevice& d) { return d.id == device.id; })) {
      forget(device.id);
      for (const auto& stream : device.streams) forget(stream.second);
      changed = true;
    }
  }
  entry.devices = std::move(updated);
  return changed;
}

/// The service ID of a plug-in's object, or 0. Caller holds `mutex`.
AudioObjectID AudioService::State::serviceIDLocked(std::size_t index, AudioObjectID local) const {
  const auto& entry = plugIns[index];
  if (local == plugInLocalObject) return entry.id;
  for (const auto& device : entry.devices) {
    if (device.localID == local) return device.id;
    for (const auto& [stream, id] : device.streams) {
      if (stream == local) return id;
    }
  }
  return 0;
}

/// A plug-in announced changes: refresh its device table when its list changed, then tell the
/// listeners of the service's objects. Called on the plug-in host's notification thread.
void AudioService::State::onPlugInChange(LoadedPlugIn& plugIn, AudioObjectID local,
                                         const std::vector<AudioObjectPropertyAddress>& changed) {
  std::optional<std::size_t> index;
  {
    const std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < plugIns.size(); ++i) {
      if (plugIns[i].plugIn == &plugIn && !plugIns[i].retired) index = i;
    }
  }
  if (!index) return;

  const bool listChanged =
      local == plugInLocalObject && std::any_of(changed.begin(), changed.end(), [](const auto& address) {
        return address.mSelector == kAudioPlugInPropertyDeviceList ||
               address.mSelector == kAudioObjectPropertyOwnedObjects;
      });
  const bool streamsChanged = std::any_of(changed.begin(), changed.end(), [](const auto& address) {
    return address.mSelector == kAudioDevicePropertyStreams || address.mSelector == kAudioStreamPropertyVirtualFormat ||
           address.mSelector == kAudioStreamPropertyPhysicalFormat;
  });
  if (listChanged || streamsChanged) resync(*index);

  AudioObjectID object = 0;
  {
    const std::lock_guard lock(mutex);
    object = serviceIDLocked(*index, local);
  }
  if (object == 0) return;
  auto addresses = changed;
  if (streamsChanged) {
    addresses.push_back(globalAddress(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput));
    addresses.push_back(globalAddress(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput));
  }
  notify(object, addresses);
  if (listChanged) {
    notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)});
    aggregateMembersMayHaveChanged();
  }
}

/// Turns the object IDs in a plug-in's answer into service IDs. An object the service has not
/// registered yet (the plug-in's change notification is still on its way) is registered on first
/// sight rather than answered as 0. Called without `mutex`.
void AudioService::State::translateAnswer(std::size_t index, const AudioObjectPropertyAddress& address, UInt32 size,
                                          void* data) {
  if (!carriesObjectIDs(address.mSelector)) return;
  auto* ids = static_cast<AudioObjectID*>(data);
  const std::vector<AudioObjectID> local(ids, ids + size / sizeof(AudioObjectID));
  for (const bool registered : {false, true}) {
    {
      const std::lock_guard lock(mutex);
      bool unknown = false;
      for (std::size_t i = 0; i < local.size(); ++i) {
        if (local[i] == kAudioObjectUnknown) continue;
        ids[i] = address.mSelector == kAudioObjectPropertyOwner && local[i] == plugInLocalObject
                     ? plugIns[index].id
                     : serviceIDLocked(index, local[i]);
        unknown = unknown || ids[i] == 0;
      }
      if (!unknown || registered) return;
    }
    resync(index);
  }
}

/// Refreshes `plugInUIDs` from the plug-ins, registering first the devices that a plug-in lists
/// but has not announced yet. Called without `mutex`.
void AudioService::State::refreshPlugInUIDs() {
  std::size_t count = 0;
  {
    const std::lock_guard lock(mutex);
    count = plugIns.size();
  }
  for (std::size_t index = 0; index < count; ++index) resync(index);  // skips retired plug-ins
  std::vector<std::tuple<AudioObjectID, LoadedPlugIn*, AudioObjectID>> devices;
  {
    const std::lock_guard lock(mutex);
    for (const auto& plugIn : plugIns) {
      if (plugIn.retired) continue;
      for (const auto& device : plugIn.devices) devices.emplace_back(device.id, plugIn.plugIn, device.localID);
    }
  }
  std::vector<std::pair<AudioObjectID, std::string>> uids;
  uids.reserve(devices.size());
  for (const auto& [id, plugIn, local] : devices) uids.emplace_back(id, plugInDeviceUID(*plugIn, local));
  const std::lock_guard lock(mutex);
  plugInUIDs = std::move(uids);
}

/// What the service answers itself for a plug-in's object, derived from the plug-in's other
/// properties: a device's stream configuration. None: the call goes to the plug-in. Called
/// without `mutex`.
std::optional<Value> AudioService::State::plugInValue(LoadedPlugIn& plugIn, AudioObjectID local, Kind kind,
                                                      const AudioObjectPropertyAddress& address) {
  if (kind != Kind::plugInDevice || address.mSelector != kAudioDevicePropertyStreamConfiguration) return std::nullopt;
  return plugInStreamLayout(plugIn, local, address.mScope);
}

std::optional<UInt32> AudioService::State::plugInValueType(const Route& route,
                                                           const AudioObjectPropertyAddress& address) {
  if (contains(stringSelectors, address.mSelector)) return UInt32{kAudioServerPlugInCustomPropertyDataTypeCFString};
  if (contains(standardSelectors, address.mSelector)) return UInt32{0};
  const auto declarations = globalAddress(kAudioObjectPropertyCustomPropertyInfoList);
  UInt32 size = 0;
  if (route.forward(&AudioServerPlugInDriverInterface::GetPropertyDataSize, declarations, UInt32{0}, nullptr, &size) !=
      0) {
    return std::nullopt;
  }
  std::vector<AudioServerPlugInCustomPropertyInfo> declared(size / sizeof(AudioServerPlugInCustomPropertyInfo));
  UInt32 written = 0;
  if (declared.empty() || route.forward(&AudioServerPlugInDriverInterface::GetPropertyData, declarations, UInt32{0},
                                        nullptr, size, &written, declared.data()) != 0) {
    return std::nullopt;
  }
  declared.resize(written / sizeof(AudioServerPlugInCustomPropertyInfo));
  for (const auto& info : declared) {
    if (info.mSelector == address.mSelector) return info.mPropertyDataType;
  }
  return std::nullopt;
}

cf::Ref<> AudioService::State::copyValue(CFTypeRef value, UInt32 type) {
  if (value == nullptr) return {};
  if (type == kAudioServerPlugInCustomPropertyDataTypeCFString && CFGetTypeID(value) != CFStringGetTypeID()) return {};
  const cf::Ref<CFDataRef> data(
      CFPropertyListCreateData(kCFAllocatorDefault, value, kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
  if (!data) return {};
  return cf::Ref<>(
      CFPropertyListCreateWithData(kCFAllocatorDefault, data.get(), kCFPropertyListImmutable, nullptr, nullptr));
}

}  // namespace platform
