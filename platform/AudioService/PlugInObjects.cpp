// The plug-ins' objects (PlugInObjects.hpp): each loaded plug-in, the devices it publishes and
// their streams. Calls on them are forwarded to the plug-in with its own IDs; object IDs in its
// answers and in its change notifications are turned back into service IDs.

#include "PlugInObjects.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <tuple>

namespace platform {

namespace {

// Keeps a table from each plug-in's own object IDs to service IDs and asks the plug-ins what it
// needs to stay current. `load` creates a host, gives its plug-ins entries and calls `resync`,
// which reads their devices and streams and allocates or forgets IDs. `translateAnswer` rewrites
// the IDs in an answer from that table, with one `resync` when an ID is missing. `mutex_` guards
// the table and is not held while a plug-in is asked for a property; `resyncMutex_` lets one
// resync run at a time. `retire` marks entries instead of erasing them, so indices stay valid when
// `load` appends new ones.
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
  // The division drops a trailing partial ID: a size of 10 bytes makes room for two 4-byte IDs.
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (ids.empty()) return ids;
  UInt32 written = 0;
  if (driver.GetPropertyData(plugIn.driver(), object, getpid(), &address, 0, nullptr, size, &written, ids.data()) !=
      0) {
    return {};
  }
  // The list may shrink between the two calls. With 12 bytes announced and 8 written, the third
  // slot would otherwise stay behind as an object ID of 0.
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
  // The plug-in hands over a reference that the caller must release, so a Ref takes it. The
  // temporary lives until the end of this statement, long enough for the text to be read from it.
  return cf::text(cf::Ref<CFStringRef>(uid).get());
}

/// A plug-in device's stream configuration in one scope, from its streams' directions and
/// formats.
StreamLayout plugInStreamLayout(LoadedPlugIn& plugIn, AudioObjectID device, AudioObjectPropertyScope scope) {
  StreamLayout layout;
  const auto& driver = plugIn.interface();
  // The streams are read in the global scope, both directions together, and sorted by direction
  // below. A stream that fails to answer its direction or format is left out, and the others still
  // count.
  for (const AudioObjectID stream : readIDs(plugIn, device, globalAddress(kAudioDevicePropertyStreams))) {
    UInt32 direction = 0;
    UInt32 written = 0;
    const auto directionAddress = globalAddress(kAudioStreamPropertyDirection);
    if (driver.GetPropertyData(plugIn.driver(), stream, getpid(), &directionAddress, 0, nullptr, sizeof direction,
                               &written, &direction) != 0) {
      continue;
    }
    // Direction 1 is input. Every scope other than input selects the output streams: with a
    // 2-channel input and a 6-channel output stream, the input scope gives {2}, while the output
    // and global scopes both give {6}.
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

/// The IO periods a plug-in's device can take: the range it answers itself, within the platform's
/// bounds, or those bounds when it answers none (the IO engine runs any period within them).
AudioValueRange plugInFrameSizeRange(LoadedPlugIn& plugIn, AudioObjectID device) {
  AudioValueRange range{minimumBufferFrameSize, maximumBufferFrameSize};
  AudioValueRange answered{};
  UInt32 written = 0;
  const auto address = globalAddress(kAudioDevicePropertyBufferFrameSizeRange);
  // The answer counts only when it is complete, is not reversed and overlaps the platform's
  // bounds. Without the overlap test, clamping could leave a minimum above the maximum.
  if (plugIn.interface().GetPropertyData(plugIn.driver(), device, getpid(), &address, 0, nullptr, sizeof answered,
                                         &written, &answered) == 0 &&
      written == sizeof answered && answered.mMinimum <= range.mMaximum && answered.mMaximum >= range.mMinimum &&
      answered.mMinimum <= answered.mMaximum) {
    // Narrows to the part both ranges share. If the bounds were 16 to 4096, an answer of 64 to
    // 8192 would give 64 to 4096.
    range.mMinimum = std::max(range.mMinimum, answered.mMinimum);
    range.mMaximum = std::min(range.mMaximum, answered.mMaximum);
  }
  return range;
}

}  // namespace

// Tells which answers `translateAnswer` rewrites. A selector missing from the list would let the
// plug-in's own IDs through, where they could name unrelated service objects.
bool PlugInObjects::carriesObjectIDs(AudioObjectPropertySelector selector) {
  return contains(objectIDSelectors, selector);
}

// Ends the notifications while the members still exist, since a listener may call back into this
// object.
PlugInObjects::~PlugInObjects() { stopListening(); }

void PlugInObjects::stopListening() {
  std::vector<PlugInHost*> hosts;
  PlugInHost::ListenerToken token = 0;
  {
    const std::lock_guard lock(mutex_);
    // Only the pointers are collected under the lock. The hosts are called after its release, so a
    // listener that needs `mutex_` meanwhile is not blocked by this thread.
    for (auto& host : hosts_) hosts.push_back(host.get());
    token = hostListener_;
  }
  for (PlugInHost* host : hosts) host->removePropertiesChangedListener(token);
}

void PlugInObjects::load(const ServiceOptions& options, PlugInHost::Listener onChange) {
  auto host = std::make_unique<PlugInHost>(options.plugInFolder, options.storageFolder,
                                           PlugInHost::Options{options.loadPrivateCopy});
  // Registered before the first device list is read, so a change that comes while the plug-ins are
  // being loaded is announced too.
  const auto token = host->addPropertiesChangedListener(std::move(onChange));
  std::size_t count = 0;
  {
    const std::lock_guard lock(mutex_);
    hostListener_ = token;
    for (const auto& plugIn : host->plugIns()) {
      ObjectEntry object;
      object.kind = Kind::plugIn;
      // The index is the entry's place in the whole table, retired entries included. With two
      // retired plug-ins at 0 and 1, the new host's first plug-in gets 2.
      object.plugIn = plugIns_.size();
      object.localID = plugInLocalObject;
      plugIns_.push_back({plugIn.get(), objects_.allocate(object), {}, false});
    }
    // The entries hold plain pointers into the host, so the host must be kept as long as they are.
    // Hosts of retired plug-ins stay in `hosts_` for the same reason.
    hosts_.push_back(std::move(host));
    count = plugIns_.size();
  }
  // Runs after the lock is released, because `resync` takes `mutex_` itself.
  for (std::size_t index = 0; index < count; ++index) resync(index);  // skips retired plug-ins
}

void PlugInObjects::retire() {
  PlugInHost* old = nullptr;
  PlugInHost::ListenerToken token = 0;
  {
    const std::lock_guard lock(mutex_);
    // The newest host is the last one, so a `load` must have come before this call.
    old = hosts_.back().get();
    token = hostListener_;
  }
  // The listener goes first and the drain follows, both without `mutex_`, so that a notification
  // still under way can finish even if it needs the table. Only then are the entries taken down.
  old->removePropertiesChangedListener(token);
  old->drain();
  const std::lock_guard lock(mutex_);
  std::vector<AudioObjectID> forgotten;
  for (auto& plugIn : plugIns_) {
    if (plugIn.retired) continue;
    // The entry itself stays in place. Erasing it would shift the later ones, and the plug-in
    // index stored in each object's entry would point to the wrong plug-in.
    plugIn.retired = true;
    forgotten.push_back(plugIn.id);
    for (const auto& device : plugIn.devices) {
      forgotten.push_back(device.id);
      for (const auto& stream : device.streams) forgotten.push_back(stream.second);
    }
    plugIn.devices.clear();
  }
  objects_.forget(forgotten);
  // The known UIDs belong to devices just forgotten; `refreshUIDs` fills the list again.
  uids_.clear();
}

PlugInHost& PlugInObjects::host() const {
  const std::lock_guard lock(mutex_);
  return *hosts_.back();
}

std::optional<std::size_t> PlugInObjects::indexOf(const LoadedPlugIn& plugIn) const {
  const std::lock_guard lock(mutex_);
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < plugIns_.size(); ++i) {
    // A retired entry does not match, so a late call for a plug-in of an earlier host gets no
    // index.
    if (plugIns_[i].plugIn == &plugIn && !plugIns_[i].retired) index = i;
  }
  return index;
}

std::size_t PlugInObjects::count() const {
  const std::lock_guard lock(mutex_);
  return plugIns_.size();
}

LoadedPlugIn* PlugInObjects::plugIn(std::size_t index) const {
  const std::lock_guard lock(mutex_);
  // The index is not checked and must be below `count()`. Retired plug-ins are returned as well,
  // as their entries keep the pointer.
  return plugIns_[index].plugIn;
}

AudioObjectID PlugInObjects::plugInID(std::size_t index) const {
  const std::lock_guard lock(mutex_);
  return plugIns_[index].id;
}

bool PlugInObjects::resync(std::size_t index) {
  // Held for the whole call, so two threads cannot read lists at different times and store the
  // older one last. It is taken before `mutex_`, an order that other code must keep.
  const std::lock_guard serial(resyncMutex_);
  LoadedPlugIn* plugIn = nullptr;
  {
    const std::lock_guard lock(mutex_);
    if (index >= plugIns_.size() || plugIns_[index].retired) return false;
    plugIn = plugIns_[index].plugIn;
  }
  // Everything is read from the plug-in before `mutex_` is taken again, so a slow plug-in does not
  // hold up lookups in the table. A failed read gives an empty list, which counts as having no
  // devices.
  const auto localDevices = readIDs(*plugIn, plugInLocalObject, globalAddress(kAudioPlugInPropertyDeviceList));
  std::vector<std::pair<AudioObjectID, std::vector<AudioObjectID>>> fresh;
  fresh.reserve(localDevices.size());
  for (const AudioObjectID device : localDevices) {
    fresh.emplace_back(device, readIDs(*plugIn, device, globalAddress(kAudioDevicePropertyStreams)));
  }

  const std::lock_guard lock(mutex_);
  auto& entry = plugIns_[index];
  // The plug-in may have been retired while it was being asked. Filling its entry now would
  // allocate IDs that `retire` has already passed by and would not forget.
  if (entry.retired) return false;
  std::vector<Device> updated;
  std::vector<AudioObjectID> forgotten;
  // The sizes alone miss a swap: going from devices {2, 5} to {2, 6} keeps the count at two, so
  // the loops below also set the flag for the new 6 and the dropped 5. The flag is about devices;
  // a stream that comes or goes does not set it.
  bool changed = fresh.size() != entry.devices.size();
  for (const auto& listed : fresh) {
    const AudioObjectID localDevice = listed.first;
    const auto& localStreams = listed.second;
    const auto old = std::find_if(entry.devices.begin(), entry.devices.end(),
                                  [&](const Device& d) { return d.localID == localDevice; });
    const bool kept = old != entry.devices.end();
    Device device;
    device.localID = localDevice;
    if (kept) {
      // A device that is still listed keeps its service ID, so IDs held by clients go on naming
      // the same device.
      device.id = old->id;
    } else {
      ObjectEntry object;
      object.kind = Kind::plugInDevice;
      object.plugIn = index;
      object.localID = localDevice;
      object.owner = entry.id;
      device.id = objects_.allocate(object);
      changed = true;
    }
    for (const AudioObjectID localStream : localStreams) {
      AudioObjectID streamID = 0;
      if (kept) {
        // Streams are matched within the same device only. One that the plug-in moves to another
        // device gets a new ID there, with that device as its owner.
        for (const auto& [local, id] : old->streams) {
          if (local == localStream) streamID = id;
        }
      }
      // 0 can stand for "not found" because the object table hands out IDs above the system
      // object's.
      if (streamID == 0) {
        ObjectEntry object;
        object.kind = Kind::plugInStream;
        object.plugIn = index;
        object.localID = localStream;
        object.owner = device.id;
        streamID = objects_.allocate(object);
      }
      device.streams.emplace_back(localStream, streamID);
    }
    if (kept) {
      // The device stays but may have lost streams; those whose IDs were not carried over are
      // forgotten.
      for (const auto& stream : old->streams) {
        const AudioObjectID id = stream.second;
        if (std::none_of(device.streams.begin(), device.streams.end(),
                         [id](const auto& still) { return still.second == id; })) {
          forgotten.push_back(id);
        }
      }
    }
    updated.push_back(std::move(device));
  }
  // Devices no longer listed go together with all their streams, since a stream's ID has no use
  // without its device.
  for (const auto& device : entry.devices) {
    if (std::none_of(updated.begin(), updated.end(), [&](const Device& d) { return d.id == device.id; })) {
      forgotten.push_back(device.id);
      for (const auto& stream : device.streams) forgotten.push_back(stream.second);
      changed = true;
    }
  }
  // Forgetting and replacing happen under one hold of `mutex_`, so no lookup here finds an entry
  // that lists a forgotten ID.
  objects_.forget(forgotten);
  entry.devices = std::move(updated);
  return changed;
}

AudioObjectID PlugInObjects::serviceIDLocked(std::size_t index, AudioObjectID local) const {
  const auto& entry = plugIns_[index];
  // The plug-in object has the same local ID in every plug-in, so it is answered from the entry
  // before devices and streams are searched. An ID that matches nothing gives 0; the caller must
  // hold `mutex_`.
  if (local == plugInLocalObject) return entry.id;
  for (const auto& device : entry.devices) {
    if (device.localID == local) return device.id;
    for (const auto& [stream, id] : device.streams) {
      if (stream == local) return id;
    }
  }
  return 0;
}

AudioObjectID PlugInObjects::serviceID(std::size_t index, AudioObjectID local) const {
  const std::lock_guard lock(mutex_);
  return serviceIDLocked(index, local);
}

void PlugInObjects::translateAnswer(std::size_t index, const AudioObjectPropertyAddress& address, UInt32 size,
                                    void* data) {
  if (!carriesObjectIDs(address.mSelector)) return;
  auto* ids = static_cast<AudioObjectID*>(data);
  // The answer is rewritten in place, so the plug-in's IDs are copied first. The second pass must
  // start from them and not from the service IDs the first pass has written.
  const std::vector<AudioObjectID> local(ids, ids + size / sizeof(AudioObjectID));
  // Two passes at most. Say the answer is {2, 7} with 2 known as 40 and 7 just published: the
  // first pass writes {40, 0}, the resync gives 7 the ID 41, and the second writes {40, 41}.
  for (const bool registered : {false, true}) {
    {
      const std::lock_guard lock(mutex_);
      bool unknown = false;
      for (std::size_t i = 0; i < local.size(); ++i) {
        // An unknown object is a valid answer, for instance to a UID that no device has. It stays
        // as it is and does not cause a resync.
        if (local[i] == kAudioObjectUnknown) continue;
        ids[i] = address.mSelector == kAudioObjectPropertyOwner && local[i] == plugInLocalObject
                     ? plugIns_[index].id
                     : serviceIDLocked(index, local[i]);
        unknown = unknown || ids[i] == 0;
      }
      // After the second pass the answer stands as it is: an ID that the plug-in lists neither as
      // a device nor as a stream, such as a control's, comes out as 0.
      if (!unknown || registered) return;
    }
    // Called between the two holds of `mutex_`, as `resync` takes that lock and asks the plug-in.
    resync(index);
  }
}

void PlugInObjects::refreshUIDs() {
  // The device lists are brought up to date first, so that new devices have service IDs to be
  // paired with their UIDs.
  for (std::size_t index = 0; index < count(); ++index) resync(index);  // skips retired plug-ins
  std::vector<std::tuple<AudioObjectID, LoadedPlugIn*, AudioObjectID>> devices;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& plugIn : plugIns_) {
      if (plugIn.retired) continue;
      for (const auto& device : plugIn.devices) devices.emplace_back(device.id, plugIn.plugIn, device.localID);
    }
  }
  std::vector<std::pair<AudioObjectID, std::string>> uids;
  uids.reserve(devices.size());
  // The plug-ins are asked from a snapshot, without the lock. A device may go away meanwhile, so a
  // pair in `uids_` can name a forgotten ID; `deviceWithUID` checks for that.
  for (const auto& [id, plugIn, local] : devices) uids.emplace_back(id, plugInDeviceUID(*plugIn, local));
  const std::lock_guard lock(mutex_);
  uids_ = std::move(uids);
}

std::vector<AudioObjectID> PlugInObjects::plugInIDs() const {
  const std::lock_guard lock(mutex_);
  std::vector<AudioObjectID> ids;
  for (const auto& plugIn : plugIns_) {
    if (!plugIn.retired && !objects_.isVanished(plugIn.id)) ids.push_back(plugIn.id);
  }
  return ids;
}

std::vector<AudioObjectID> PlugInObjects::deviceIDs() const {
  const std::lock_guard lock(mutex_);
  std::vector<AudioObjectID> ids;
  for (const auto& plugIn : plugIns_) {
    if (plugIn.retired) continue;
    // Vanished devices are not filtered out here, while `plugInIDs` leaves vanished plug-ins out.
    for (const auto& device : plugIn.devices) ids.push_back(device.id);
  }
  return ids;
}

std::optional<AudioObjectID> PlugInObjects::deviceWithUID(const std::string& uid) const {
  const std::lock_guard lock(mutex_);
  for (const auto& [id, known] : uids_) {
    // Searches the UIDs of the last `refreshUIDs` without asking a plug-in. The check for a live
    // ID skips devices that were forgotten or have vanished since then; of two with the same UID,
    // the first live one is found.
    if (known == uid && objects_.live(id)) return id;
  }
  return std::nullopt;
}

std::optional<AudioObjectID> PlugInObjects::plugInWithBundleID(const std::string& bundleID) const {
  const std::lock_guard lock(mutex_);
  for (const auto& plugIn : plugIns_) {
    if (!plugIn.retired && !objects_.isVanished(plugIn.id) && plugIn.plugIn->bundleID() == bundleID) return plugIn.id;
  }
  return std::nullopt;
}

std::optional<Value> PlugInObjects::plugInValue(LoadedPlugIn& plugIn, AudioObjectID local, Kind kind,
                                                const AudioObjectPropertyAddress& address) {
  // Only these two device properties are worked out by the service, from other answers of the
  // plug-in. No value means that the property is not one of them.
  if (kind != Kind::plugInDevice) return std::nullopt;
  if (address.mSelector == kAudioDevicePropertyStreamConfiguration) {
    return plugInStreamLayout(plugIn, local, address.mScope);
  }
  if (address.mSelector == kAudioDevicePropertyBufferFrameSizeRange) return plugInFrameSizeRange(plugIn, local);
  return std::nullopt;
}

std::optional<UInt32> PlugInObjects::valueType(LoadedPlugIn& plugIn, AudioObjectID local, pid_t clientPID,
                                               const AudioObjectPropertyAddress& address) {
  // Must come before the standard list, which holds these selectors too and would report them as
  // plain data.
  if (contains(stringSelectors, address.mSelector)) return UInt32{kAudioServerPlugInCustomPropertyDataTypeCFString};
  // Type 0 means plain data with no CF object in it.
  if (contains(standardSelectors, address.mSelector)) return UInt32{0};
  const auto declarations = globalAddress(kAudioObjectPropertyCustomPropertyInfoList);
  const auto& driver = plugIn.interface();
  UInt32 size = 0;
  // The declarations are asked for on behalf of the client process and not of the service, so a
  // plug-in that answers by process gives what holds for that client. When it fails or declares
  // nothing, the property has no type.
  if (driver.GetPropertyDataSize(plugIn.driver(), local, clientPID, &declarations, 0, nullptr, &size) != 0) {
    return std::nullopt;
  }
  std::vector<AudioServerPlugInCustomPropertyInfo> declared(size / sizeof(AudioServerPlugInCustomPropertyInfo));
  UInt32 written = 0;
  if (declared.empty() || driver.GetPropertyData(plugIn.driver(), local, clientPID, &declarations, 0, nullptr, size,
                                                 &written, declared.data()) != 0) {
    return std::nullopt;
  }
  declared.resize(written / sizeof(AudioServerPlugInCustomPropertyInfo));
  for (const auto& info : declared) {
    if (info.mSelector == address.mSelector) return info.mPropertyDataType;
  }
  return std::nullopt;
}

cf::Ref<> PlugInObjects::copyValue(CFTypeRef value, UInt32 type) {
  if (value == nullptr) return {};
  // A property declared as a string must hold one. Any other CF type gives an empty result, though
  // it could be serialized.
  if (type == kAudioServerPlugInCustomPropertyDataTypeCFString && CFGetTypeID(value) != CFStringGetTypeID()) return {};
  // Writing the value out and reading it back makes a deep copy that shares no object with the
  // original. Only property list types can be written, so a value of another type gives no data
  // and an empty result.
  const cf::Ref<CFDataRef> data(
      CFPropertyListCreateData(kCFAllocatorDefault, value, kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
  if (!data) return {};
  return cf::Ref<>(
      CFPropertyListCreateWithData(kCFAllocatorDefault, data.get(), kCFPropertyListImmutable, nullptr, nullptr));
}

}  // namespace platform
