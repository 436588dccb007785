// The plug-in objects: each loaded plug-in, the devices it publishes and their streams. Calls on
// them are forwarded to the plug-in with its own IDs; object IDs in its answers and in its
// change notifications are turned back into service IDs.

#include <algorithm>
#include <array>

#include "ServiceState.hpp"

namespace platform {

namespace {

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

bool carriesObjectIDs(AudioObjectPropertySelector selector) {
  return std::find(objectIDSelectors.begin(), objectIDSelectors.end(), selector) != objectIDSelectors.end();
}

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

/// Turns the object IDs in a plug-in's answer into service IDs. Called without `mutex`.
void AudioService::State::translateAnswer(std::size_t index, const AudioObjectPropertyAddress& address, UInt32 size,
                                          void* data) {
  if (!carriesObjectIDs(address.mSelector)) return;
  const std::lock_guard lock(mutex);
  auto* ids = static_cast<AudioObjectID*>(data);
  for (std::size_t i = 0; i < size / sizeof(AudioObjectID); ++i) {
    if (ids[i] == kAudioObjectUnknown) continue;
    ids[i] = address.mSelector == kAudioObjectPropertyOwner && ids[i] == plugInLocalObject
                 ? plugIns[index].id
                 : serviceIDLocked(index, ids[i]);
  }
}

/// Refreshes `plugInUIDs` from the plug-ins. Called without `mutex`.
void AudioService::State::refreshPlugInUIDs() {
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

}  // namespace platform
