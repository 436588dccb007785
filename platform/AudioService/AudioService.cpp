#include "AudioService/AudioService.hpp"

#include <CoreFoundation/CoreFoundation.h>
#include <unistd.h>

#include <Foundation/EmulatedMachine.hpp>
#include <PlugInHost/PlugInHost.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <variant>

namespace platform {

namespace {

constexpr AudioObjectID plugInLocalObject = 1;  // a plug-in's own object, inside the plug-in

enum class Kind { system, plugIn, plugInDevice, plugInStream, device, stream, process };

/// What a service-level object ID stands for.
struct ObjectEntry {
  Kind kind = Kind::system;
  std::size_t plugIn = 0;       // plug-in backed objects: index into the plug-in table
  AudioObjectID localID = 0;    // plug-in backed objects: the plug-in's own ID
  std::string deviceUID;        // simulated devices and streams
  bool input = false;           // simulated streams
  std::size_t streamIndex = 0;  // simulated streams: index among the device's streams of that direction
  AudioObjectID owner = kAudioObjectSystemObject;
  pid_t pid = 0;  // processes
};

struct HardwareDevice {
  SimulatedDevice device;
  AudioObjectID id = 0;
  std::vector<AudioObjectID> inputStreams;
  std::vector<AudioObjectID> outputStreams;
};

struct ProcessEntry {
  SimulatedProcess process;
  AudioObjectID id = 0;
};

struct PlugInDevice {
  AudioObjectID localID = 0;
  AudioObjectID id = 0;
  std::vector<std::pair<AudioObjectID, AudioObjectID>> streams;  // local ID, service ID
};

struct PlugInEntry {
  LoadedPlugIn* plugIn = nullptr;
  AudioObjectID id = 0;
  std::vector<PlugInDevice> devices;
  bool retired = false;  // from a host that a restart replaced
};

struct Listener {
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address{};
  DispatchQueue* queue = nullptr;
  AudioObjectPropertyListenerBlock block;
};

struct Fault {
  AudioObjectID object = 0;
  AudioObjectPropertySelector selector = 0;
  OSStatus status = 0;
  int remaining = 0;
  AudioService::Call call = AudioService::Call::any;
};

/// Owns one CF reference.
struct ReleaseCF {
  void operator()(CFTypeRef value) const { CFRelease(value); }
};
using CFReference = std::unique_ptr<const void, ReleaseCF>;

struct Substitute {
  AudioObjectID object = 0;
  AudioObjectPropertySelector selector = 0;
  CFReference value;  // may be empty: the answer is NULL
};

bool matches(UInt32 wanted, UInt32 actual, UInt32 wildcard) {
  return wanted == actual || wanted == wildcard || actual == wildcard;
}

bool addressMatches(const AudioObjectPropertyAddress& listened, const AudioObjectPropertyAddress& changed) {
  return matches(listened.mSelector, changed.mSelector, kAudioObjectPropertySelectorWildcard) &&
         matches(listened.mScope, changed.mScope, kAudioObjectPropertyScopeWildcard) &&
         matches(listened.mElement, changed.mElement, kAudioObjectPropertyElementWildcard);
}

bool sameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector,
                                         AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

std::string stringFromCF(CFStringRef string) {
  if (string == nullptr) return {};
  if (const char* direct = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) return direct;
  const CFIndex capacity = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
  std::string buffer(static_cast<std::size_t>(capacity), '\0');
  if (!CFStringGetCString(string, buffer.data(), capacity, kCFStringEncodingUTF8)) return {};
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

AudioStreamBasicDescription floatFormat(Float64 sampleRate, UInt32 channels) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = sampleRate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
  format.mBytesPerFrame = 4 * channels;
  format.mFramesPerPacket = 1;
  format.mBytesPerPacket = format.mBytesPerFrame;
  format.mChannelsPerFrame = channels;
  format.mBitsPerChannel = 32;
  return format;
}

// A property value that the service answers itself.
struct StreamLayout {
  std::vector<UInt32> channels;  // one buffer per stream
};
struct Text {
  std::string value;
};
using Value = std::variant<UInt32, SInt32, Float64, Text, std::vector<AudioObjectID>, StreamLayout,
                           AudioStreamBasicDescription, AudioValueRange>;

UInt32 sizeOf(const Value& value) {
  struct Visitor {
    UInt32 operator()(UInt32) const { return sizeof(UInt32); }
    UInt32 operator()(SInt32) const { return sizeof(SInt32); }
    UInt32 operator()(Float64) const { return sizeof(Float64); }
    UInt32 operator()(const Text&) const { return sizeof(CFStringRef); }
    UInt32 operator()(const std::vector<AudioObjectID>& ids) const {
      return static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
    }
    UInt32 operator()(const StreamLayout& layout) const {
      return static_cast<UInt32>(offsetof(AudioBufferList, mBuffers) + layout.channels.size() * sizeof(AudioBuffer));
    }
    UInt32 operator()(const AudioStreamBasicDescription&) const { return sizeof(AudioStreamBasicDescription); }
    UInt32 operator()(const AudioValueRange&) const { return sizeof(AudioValueRange); }
  };
  return std::visit(Visitor{}, value);
}

/// Writes `value` into the caller's buffer. A list is cut to whole elements that fit; any
/// other value needs its full size. CF values are created for the caller, who releases them.
OSStatus write(const Value& value, UInt32* ioDataSize, void* data) {
  if (const auto* ids = std::get_if<std::vector<AudioObjectID>>(&value)) {
    const std::size_t count = std::min<std::size_t>(ids->size(), *ioDataSize / sizeof(AudioObjectID));
    if (count > 0) std::memcpy(data, ids->data(), count * sizeof(AudioObjectID));
    *ioDataSize = static_cast<UInt32>(count * sizeof(AudioObjectID));
    return kAudioHardwareNoError;
  }
  const UInt32 size = sizeOf(value);
  if (*ioDataSize < size) return kAudioHardwareBadPropertySizeError;
  struct Visitor {
    void* data;
    void operator()(UInt32 v) const { std::memcpy(data, &v, sizeof v); }
    void operator()(SInt32 v) const { std::memcpy(data, &v, sizeof v); }
    void operator()(Float64 v) const { std::memcpy(data, &v, sizeof v); }
    void operator()(const Text& text) const {
      const CFStringRef string = CFStringCreateWithCString(nullptr, text.value.c_str(), kCFStringEncodingUTF8);
      std::memcpy(data, &string, sizeof string);  // NOLINT(bugprone-sizeof-expression): the data is the reference
    }
    void operator()(const std::vector<AudioObjectID>&) const {}
    void operator()(const StreamLayout& layout) const {
      auto* list = static_cast<AudioBufferList*>(data);
      list->mNumberBuffers = static_cast<UInt32>(layout.channels.size());
      for (std::size_t i = 0; i < layout.channels.size(); ++i) {
        list->mBuffers[i] = AudioBuffer{layout.channels[i], 0, nullptr};
      }
    }
    void operator()(const AudioStreamBasicDescription& v) const { std::memcpy(data, &v, sizeof v); }
    void operator()(const AudioValueRange& v) const { std::memcpy(data, &v, sizeof v); }
  };
  std::visit(Visitor{data}, value);
  *ioDataSize = size;
  return kAudioHardwareNoError;
}

}  // namespace

struct AudioService::State : std::enable_shared_from_this<State> {
  Options options;

  // Guards everything below except where noted. Never held while a plug-in is called or a
  // listener is scheduled.
  mutable std::mutex mutex;
  AudioObjectID nextID = 2;
  std::unordered_map<AudioObjectID, ObjectEntry> objects;
  std::vector<HardwareDevice> hardware;
  std::vector<ProcessEntry> processes;
  std::vector<PlugInEntry> plugIns;
  std::vector<Fault> faults;
  std::vector<Substitute> substitutes;
  std::set<AudioObjectID> dropAfterListRead;
  std::set<AudioObjectID> vanished;
  MachineDescription machine;  // the description as the machine now stands

  // Hosts: the current one last. Replaced hosts stay alive (plug-ins are never unloaded), so a
  // call that raced a restart still reaches a valid plug-in.
  std::vector<std::unique_ptr<PlugInHost>> hosts;
  PlugInHost::ListenerToken hostListener = 0;

  std::mutex resyncMutex;  // serialises reading plug-in device lists

  mutable std::mutex listenerMutex;  // guards listeners
  std::vector<Listener> listeners;

  AudioObjectID allocate(ObjectEntry entry) {
    const AudioObjectID id = nextID++;
    objects.emplace(id, std::move(entry));
    return id;
  }

  void forget(AudioObjectID id) { objects.erase(id); }

  // ---- construction and the simulated machine

  void addHardware(const SimulatedDevice& device) {
    HardwareDevice entry{device, 0, {}, {}};
    ObjectEntry object;
    object.kind = Kind::device;
    object.deviceUID = device.uid;
    entry.id = allocate(object);
    for (int direction = 0; direction < 2; ++direction) {
      const bool input = direction == 0;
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

  void addProcessEntry(const SimulatedProcess& process) {
    ObjectEntry object;
    object.kind = Kind::process;
    object.pid = process.pid;
    processes.push_back({process, allocate(object)});
  }

  void loadPlugIns() {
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

  // ---- plug-in device tables

  /// Reads a plug-in's device list and its devices' streams, and brings the table up to date:
  /// kept devices keep their IDs, new ones get new IDs, gone ones are forgotten. Gives whether
  /// the list changed. Any thread but never with `mutex` held.
  bool resync(std::size_t index) {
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
    for (const auto& entryOfList : fresh) {
      const AudioObjectID localDevice = entryOfList.first;
      const auto& localStreams = entryOfList.second;
      const auto old = std::find_if(entry.devices.begin(), entry.devices.end(),
                                    [&](const PlugInDevice& d) { return d.localID == localDevice; });
      PlugInDevice device;
      device.localID = localDevice;
      if (old != entry.devices.end()) {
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
        if (old != entry.devices.end()) {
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
      if (old != entry.devices.end()) {
        for (const auto& stream : old->streams) {
          const AudioObjectID id = stream.second;
          if (std::none_of(device.streams.begin(), device.streams.end(),
                           [id](const auto& kept) { return kept.second == id; })) {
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

  static std::vector<AudioObjectID> readIDs(LoadedPlugIn& plugIn, AudioObjectID object,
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

  /// The service ID of a plug-in's object, or 0. Caller holds `mutex`.
  [[nodiscard]] AudioObjectID serviceIDLocked(std::size_t index, AudioObjectID local) const {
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

  /// A plug-in announced changes: refresh its device table when its list changed, then tell
  /// the listeners of the service's objects. Called on the plug-in's notification thread.
  void onPlugInChange(LoadedPlugIn& plugIn, AudioObjectID local,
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
    bool streamsChanged = false;
    for (const auto& address : changed) {
      streamsChanged |= address.mSelector == kAudioDevicePropertyStreams ||
                        address.mSelector == kAudioStreamPropertyVirtualFormat ||
                        address.mSelector == kAudioStreamPropertyPhysicalFormat;
    }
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
    if (listChanged) notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)});
  }

  // ---- listeners

  /// Hands a change to every listener registered for it, on the listener's queue.
  void notify(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed) const {
    std::vector<std::pair<DispatchQueue*, AudioObjectPropertyListenerBlock>> targets;
    {
      const std::lock_guard lock(listenerMutex);
      for (const auto& listener : listeners) {
        if (listener.object != object) continue;
        if (std::any_of(changed.begin(), changed.end(),
                        [&](const auto& address) { return addressMatches(listener.address, address); })) {
          targets.emplace_back(listener.queue, listener.block);
        }
      }
    }
    for (auto& [queue, block] : targets) {
      DispatchQueue& target = queue != nullptr ? *queue : DispatchQueue::global();
      target.async(
          [block = std::move(block), changed] { (*block)(static_cast<UInt32>(changed.size()), changed.data()); });
    }
  }

  // ---- faults

  /// The status of a pending fault for this call, consuming it, or 0. Caller holds `mutex`.
  OSStatus takeFault(AudioObjectID object, AudioObjectPropertySelector selector, AudioService::Call call) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->object == object && it->selector == selector &&
          (it->call == AudioService::Call::any || it->call == call)) {
        const OSStatus status = it->status;
        if (--it->remaining <= 0) faults.erase(it);
        return status;
      }
    }
    return 0;
  }

  /// A pending substitute answer for this read, consuming it. Caller holds `mutex`.
  std::optional<Substitute> takeSubstitute(AudioObjectID object, AudioObjectPropertySelector selector) {
    const auto found = std::find_if(substitutes.begin(), substitutes.end(), [&](const Substitute& substitute) {
      return substitute.object == object && substitute.selector == selector;
    });
    if (found == substitutes.end()) return std::nullopt;
    Substitute taken = std::move(*found);
    substitutes.erase(found);
    return taken;
  }

  /// After a list was read (its data, not its size), objects marked to drop out vanish.
  void afterListRead(const std::vector<AudioObjectID>& listed) {
    for (const AudioObjectID id : listed) {
      if (dropAfterListRead.erase(id) > 0) vanished.insert(id);
    }
  }

  // ---- objects answered by the service

  [[nodiscard]] const HardwareDevice* hardwareWithUID(const std::string& uid) const {
    for (const auto& device : hardware) {
      if (device.device.uid == uid) return &device;
    }
    return nullptr;
  }

  [[nodiscard]] std::vector<AudioObjectID> deviceListLocked() const {
    std::vector<AudioObjectID> ids;
    for (const auto& device : hardware) ids.push_back(device.id);
    for (const auto& plugIn : plugIns) {
      if (plugIn.retired) continue;
      for (const auto& device : plugIn.devices) ids.push_back(device.id);
    }
    std::erase_if(ids, [&](AudioObjectID id) { return vanished.contains(id); });
    return ids;
  }

  [[nodiscard]] AudioObjectID defaultDeviceLocked(const std::string& uid) const {
    const auto* device = hardwareWithUID(uid);
    return device == nullptr || vanished.contains(device->id) ? 0 : device->id;
  }

  /// The system object's own properties; none for a property it does not have.
  std::optional<Value> systemValue(const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                                   const void* qualifier, OSStatus& status) {
    switch (address.mSelector) {
      case kAudioObjectPropertyClass:
        return UInt32{kAudioSystemObjectClassID};
      case kAudioObjectPropertyBaseClass:
        return UInt32{kAudioObjectClassID};
      case kAudioObjectPropertyOwner:
        return UInt32{kAudioObjectUnknown};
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
        return UInt32{defaultDeviceLocked(machine.defaultInputDevice)};
      case kAudioHardwarePropertyDefaultOutputDevice:
      case kAudioHardwarePropertyDefaultSystemOutputDevice:
        return UInt32{defaultDeviceLocked(machine.defaultOutputDevice)};
      case kAudioHardwarePropertyServiceRestarted:
        return UInt32{0};
      case kAudioHardwarePropertyTranslateBundleIDToPlugIn:
      case kAudioHardwarePropertyTranslateUIDToDevice: {
        if (qualifierSize != sizeof(CFStringRef) || qualifier == nullptr) {
          status = kAudioHardwareBadPropertySizeError;
          return std::nullopt;
        }
        CFStringRef key = nullptr;
        std::memcpy(&key, qualifier, sizeof key);  // NOLINT(bugprone-sizeof-expression): a reference
        const std::string text = stringFromCF(key);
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
        return std::nullopt;
    }
  }

  [[nodiscard]] std::optional<AudioObjectID> processWithPIDLocked(pid_t pid) const {
    for (const auto& process : processes) {
      if (process.process.pid == pid && !vanished.contains(process.id)) return process.id;
    }
    return std::nullopt;
  }

  /// The UID of a plug-in device, asked of its plug-in. Called without `mutex`.
  static std::string plugInDeviceUID(LoadedPlugIn& plugIn, AudioObjectID local) {
    const auto address = globalAddress(kAudioDevicePropertyDeviceUID);
    CFStringRef uid = nullptr;
    UInt32 written = 0;
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the answer is one CF reference
    if (plugIn.interface().GetPropertyData(plugIn.driver(), local, getpid(), &address, 0, nullptr, sizeof uid, &written,
                                           &uid) != 0) {
      return {};
    }
    std::string text = stringFromCF(uid);
    if (uid != nullptr) CFRelease(uid);
    return text;
  }

  /// Caller holds `mutex`; plug-in devices are asked for their UID with the lock briefly dropped
  /// by the public entry instead (see deviceWithUID), so only simulated devices are matched here
  /// and plug-in devices through the cached UIDs below.
  [[nodiscard]] std::optional<AudioObjectID> deviceWithUIDLocked(const std::string& uid) const {
    if (const auto* device = hardwareWithUID(uid); device != nullptr && !vanished.contains(device->id)) {
      return device->id;
    }
    for (const auto& [id, known] : plugInUIDs) {
      if (known == uid && objects.contains(id) && !vanished.contains(id)) return id;
    }
    return std::nullopt;
  }

  // UIDs of plug-in devices, refreshed before every UID translation. Guarded by `mutex`.
  std::vector<std::pair<AudioObjectID, std::string>> plugInUIDs;

  /// Refreshes `plugInUIDs` from the plug-ins. Called without `mutex`.
  void refreshPlugInUIDs() {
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

  std::optional<Value> hardwareDeviceValue(const HardwareDevice& device, const AudioObjectPropertyAddress& address) {
    const auto& d = device.device;
    const auto scope = address.mScope;
    switch (address.mSelector) {
      case kAudioObjectPropertyClass:
        return UInt32{kAudioDeviceClassID};
      case kAudioObjectPropertyBaseClass:
        return UInt32{kAudioObjectClassID};
      case kAudioObjectPropertyOwner:
        return UInt32{kAudioObjectSystemObject};
      case kAudioObjectPropertyName:
        return Text{d.name};
      case kAudioObjectPropertyManufacturer:
        return Text{"Emulated Hardware"};
      case kAudioDevicePropertyDeviceUID:
        return Text{d.uid};
      case kAudioDevicePropertyModelUID:
        return Text{d.modelUID};
      case kAudioDevicePropertyTransportType:
        return UInt32{d.transportType};
      case kAudioDevicePropertyDeviceIsAlive:
        return UInt32{1};
      case kAudioDevicePropertyDeviceIsRunning:
        return UInt32{0};
      case kAudioDevicePropertyNominalSampleRate:
        return Float64{d.sampleRate};
      case kAudioDevicePropertyAvailableNominalSampleRates:
        return AudioValueRange{d.sampleRate, d.sampleRate};
      case kAudioDevicePropertyStreams:
      case kAudioObjectPropertyOwnedObjects: {
        std::vector<AudioObjectID> ids;
        if (scope != kAudioObjectPropertyScopeOutput) ids = device.inputStreams;
        if (scope != kAudioObjectPropertyScopeInput) {
          ids.insert(ids.end(), device.outputStreams.begin(), device.outputStreams.end());
        }
        return ids;
      }
      case kAudioDevicePropertyStreamConfiguration:
        if (scope == kAudioObjectPropertyScopeInput) return StreamLayout{d.inputStreams};
        if (scope == kAudioObjectPropertyScopeOutput) return StreamLayout{d.outputStreams};
        return StreamLayout{};
      default:
        return std::nullopt;
    }
  }

  std::optional<Value> hardwareStreamValue(const ObjectEntry& entry, const AudioObjectPropertyAddress& address) {
    const auto* device = hardwareWithUID(entry.deviceUID);
    if (device == nullptr) return std::nullopt;
    const auto& channels = entry.input ? device->device.inputStreams : device->device.outputStreams;
    switch (address.mSelector) {
      case kAudioObjectPropertyClass:
        return UInt32{kAudioStreamClassID};
      case kAudioObjectPropertyBaseClass:
        return UInt32{kAudioObjectClassID};
      case kAudioObjectPropertyOwner:
        return UInt32{entry.owner};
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
        return floatFormat(device->device.sampleRate, channels[entry.streamIndex]);
      default:
        return std::nullopt;
    }
  }

  std::optional<Value> processValue(const ObjectEntry& entry, const AudioObjectPropertyAddress& address) {
    const auto found = std::find_if(processes.begin(), processes.end(),
                                    [&](const ProcessEntry& p) { return p.process.pid == entry.pid; });
    if (found == processes.end()) return std::nullopt;
    const auto& process = found->process;
    switch (address.mSelector) {
      case kAudioObjectPropertyClass:
        return UInt32{kAudioProcessClassID};
      case kAudioObjectPropertyBaseClass:
        return UInt32{kAudioObjectClassID};
      case kAudioObjectPropertyOwner:
        return UInt32{kAudioObjectSystemObject};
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
        return std::nullopt;
    }
  }

  // ---- routing a call

  /// Where a call goes: answered here (a value or a status), or forwarded to a plug-in.
  struct Route {
    OSStatus status = 0;
    std::optional<Value> value;
    LoadedPlugIn* plugIn = nullptr;  // forward to this plug-in...
    AudioObjectID local = 0;         // ...with its own ID
    std::size_t plugInIndex = 0;
    Kind kind = Kind::system;
  };

  Route route(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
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
        if (const auto* device = hardwareWithUID(entry.deviceUID)) result.value = hardwareDeviceValue(*device, address);
        break;
      case Kind::stream:
        result.value = hardwareStreamValue(entry, address);
        break;
      case Kind::process:
        result.value = processValue(entry, address);
        break;
      case Kind::system:
        break;
    }
    if (!result.value) result.status = kAudioHardwareUnknownPropertyError;
    return result;
  }

  /// Turns the object IDs in a plug-in's answer into service IDs, for the properties whose
  /// data is a list of objects or one object.
  void translateAnswer(std::size_t index, const AudioObjectPropertyAddress& address, UInt32 size, void* data) {
    switch (address.mSelector) {
      case kAudioPlugInPropertyDeviceList:
      case kAudioObjectPropertyOwnedObjects:
      case kAudioDevicePropertyStreams:
      case kAudioObjectPropertyOwner:
      case kAudioObjectPropertyControlList:
      case kAudioDevicePropertyRelatedDevices:
      case kAudioPlugInPropertyTranslateUIDToDevice:
        break;
      default:
        return;
    }
    const std::lock_guard lock(mutex);
    auto* ids = static_cast<AudioObjectID*>(data);
    for (std::size_t i = 0; i < size / sizeof(AudioObjectID); ++i) {
      if (ids[i] == kAudioObjectUnknown) continue;
      ids[i] = address.mSelector == kAudioObjectPropertyOwner && ids[i] == plugInLocalObject
                   ? plugIns[index].id
                   : serviceIDLocked(index, ids[i]);
    }
  }

  /// A plug-in device's stream configuration in one scope, from its streams' directions and
  /// formats. Called without `mutex`.
  static std::optional<StreamLayout> plugInStreamLayout(LoadedPlugIn& plugIn, AudioObjectID device,
                                                        AudioObjectPropertyScope scope) {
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
};

// ---------------------------------------------------------------------------------------------

namespace {

std::mutex currentMutex;  // guards currentService
std::shared_ptr<AudioService> currentService;

}  // namespace

AudioService::AudioService(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->machine = state_->options.machine;
  {
    const std::lock_guard lock(state_->mutex);
    for (const auto& device : state_->machine.devices) state_->addHardware(device);
    for (const auto& process : state_->machine.processes) state_->addProcessEntry(process);
    if (!state_->processWithPIDLocked(getpid())) {
      SimulatedProcess self{getpid(), "", getppid(), false, false};
      state_->addProcessEntry(self);
      state_->machine.processes.push_back(self);
    }
  }
  state_->loadPlugIns();

  for (const auto& fault : state_->machine.faults) {
    std::optional<AudioObjectID> object;
    if (fault.object == "system") {
      object = kAudioObjectSystemObject;
    } else if (fault.object.starts_with("device:")) {
      object = deviceWithUID(fault.object.substr(7));
    } else {
      const std::lock_guard lock(state_->mutex);
      for (const auto& plugIn : state_->plugIns) {
        if (!plugIn.retired && "plugIn:" + plugIn.plugIn->bundleID() == fault.object) object = plugIn.id;
      }
    }
    if (!object) continue;  // the object is not on this machine
    const Call call = fault.call == "size"   ? Call::size
                      : fault.call == "data" ? Call::data
                      : fault.call == "set"  ? Call::set
                                             : Call::any;
    failNextCalls(*object, fault.selector, fault.status, fault.count, call);
  }
}

AudioService::~AudioService() {
  for (auto& host : state_->hosts) host->removePropertiesChangedListener(state_->hostListener);
}

std::shared_ptr<AudioService> AudioService::current() {
  const std::lock_guard lock(currentMutex);
  if (!currentService) {
    Options options;
    options.plugInFolder = systemPath("/Library/Audio/Plug-Ins/HAL");
    options.storageFolder = PlugInHost::defaultStorageFolder();
    options.loadPrivateCopy = false;
    try {
      options.machine = MachineDescription::load(MachineDescription::defaultPath());
    } catch (const MachineDescriptionError& error) {
      // The daemon keeps running on a bad description; say once why the machine looks default.
      std::fprintf(stderr, "emulated machine: %s; using the default machine\n", error.what());
      options.machine = MachineDescription::defaultDescription();
    }
    currentService = std::make_shared<AudioService>(std::move(options));
  }
  return currentService;
}

void AudioService::install(std::shared_ptr<AudioService> service) {
  const std::lock_guard lock(currentMutex);
  currentService = std::move(service);
}

Boolean AudioService::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  State::Route route;
  {
    const std::lock_guard lock(state_->mutex);
    route = state_->route(object, address, 0, nullptr);
  }
  if (route.plugIn == nullptr) {
    // Translations need a qualifier to be answered, but the system object has them.
    return route.value.has_value() ||
           (object == kAudioObjectSystemObject && route.status == kAudioHardwareBadPropertySizeError);
  }
  if (route.kind == Kind::plugInDevice && address.mSelector == kAudioDevicePropertyStreamConfiguration) return 1;
  return route.plugIn->interface().HasProperty(route.plugIn->driver(), route.local, getpid(), &address);
}

OSStatus AudioService::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          Boolean* settable) {
  State::Route route;
  {
    const std::lock_guard lock(state_->mutex);
    route = state_->route(object, address, 0, nullptr);
  }
  if (route.plugIn == nullptr) {
    if (!route.value && route.status != kAudioHardwareBadPropertySizeError) return route.status;
    *settable = 0;
    return kAudioHardwareNoError;
  }
  if (route.kind == Kind::plugInDevice && address.mSelector == kAudioDevicePropertyStreamConfiguration) {
    *settable = 0;
    return kAudioHardwareNoError;
  }
  return route.plugIn->interface().IsPropertySettable(route.plugIn->driver(), route.local, getpid(), &address,
                                                      settable);
}

OSStatus AudioService::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           UInt32 qualifierSize, const void* qualifier, UInt32* dataSize) {
  if (address.mSelector == kAudioHardwarePropertyTranslateUIDToDevice) state_->refreshPlugInUIDs();
  State::Route route;
  {
    const std::lock_guard lock(state_->mutex);
    if (const OSStatus fault = state_->takeFault(object, address.mSelector, Call::size)) return fault;
    route = state_->route(object, address, qualifierSize, qualifier);
  }
  if (route.plugIn == nullptr) {
    if (!route.value) return route.status;
    *dataSize = sizeOf(*route.value);
    return kAudioHardwareNoError;
  }
  if (route.kind == Kind::plugInDevice && address.mSelector == kAudioDevicePropertyStreamConfiguration) {
    *dataSize = sizeOf(*State::plugInStreamLayout(*route.plugIn, route.local, address.mScope));
    return kAudioHardwareNoError;
  }
  return route.plugIn->interface().GetPropertyDataSize(route.plugIn->driver(), route.local, getpid(), &address,
                                                       qualifierSize, qualifier, dataSize);
}

OSStatus AudioService::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize, void* data) {
  if (address.mSelector == kAudioHardwarePropertyTranslateUIDToDevice) state_->refreshPlugInUIDs();
  State::Route route;
  {
    const std::lock_guard lock(state_->mutex);
    if (const OSStatus fault = state_->takeFault(object, address.mSelector, Call::data)) return fault;
    if (auto substitute = state_->takeSubstitute(object, address.mSelector)) {
      if (*ioDataSize < sizeof(CFTypeRef)) return kAudioHardwareBadPropertySizeError;
      CFTypeRef answer = substitute->value.get();
      if (answer != nullptr) CFRetain(answer);  // the reader owns what it gets
      std::memcpy(data, &answer, sizeof answer);
      *ioDataSize = sizeof answer;
      return kAudioHardwareNoError;
    }
    route = state_->route(object, address, qualifierSize, qualifier);
    if (const auto* listed = route.value ? std::get_if<std::vector<AudioObjectID>>(&*route.value) : nullptr) {
      state_->afterListRead(*listed);
    }
  }
  if (route.plugIn == nullptr) {
    if (!route.value) return route.status;
    return write(*route.value, ioDataSize, data);
  }
  if (route.kind == Kind::plugInDevice && address.mSelector == kAudioDevicePropertyStreamConfiguration) {
    return write(*State::plugInStreamLayout(*route.plugIn, route.local, address.mScope), ioDataSize, data);
  }
  UInt32 written = 0;
  const OSStatus status = route.plugIn->interface().GetPropertyData(
      route.plugIn->driver(), route.local, getpid(), &address, qualifierSize, qualifier, *ioDataSize, &written, data);
  if (status != 0) return status;
  *ioDataSize = written;
  state_->translateAnswer(route.plugInIndex, address, written, data);
  return kAudioHardwareNoError;
}

OSStatus AudioService::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, const void* data) {
  State::Route route;
  {
    const std::lock_guard lock(state_->mutex);
    if (const OSStatus fault = state_->takeFault(object, address.mSelector, Call::set)) return fault;
    route = state_->route(object, address, qualifierSize, qualifier);
  }
  if (route.plugIn == nullptr) {
    if (!route.value) return route.status;
    return kAudioHardwareIllegalOperationError;  // the service's own properties are read-only
  }
  if (route.kind == Kind::plugInDevice && address.mSelector == kAudioDevicePropertyStreamConfiguration) {
    return kAudioHardwareIllegalOperationError;
  }
  return route.plugIn->interface().SetPropertyData(route.plugIn->driver(), route.local, getpid(), &address,
                                                   qualifierSize, qualifier, dataSize, data);
}

OSStatus AudioService::addListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   DispatchQueue* queue, AudioObjectPropertyListenerBlock block) {
  const std::lock_guard lock(state_->listenerMutex);
  state_->listeners.push_back({object, address, queue, std::move(block)});
  return kAudioHardwareNoError;
}

OSStatus AudioService::removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      DispatchQueue* queue, const AudioObjectPropertyListenerBlock& block) {
  const std::lock_guard lock(state_->listenerMutex);
  auto& listeners = state_->listeners;
  const auto found = std::find_if(listeners.begin(), listeners.end(), [&](const Listener& listener) {
    return listener.object == object && sameAddress(listener.address, address) && listener.queue == queue &&
           listener.block == block;
  });
  if (found == listeners.end()) return kAudioHardwareIllegalOperationError;
  listeners.erase(found);
  return kAudioHardwareNoError;
}

PlugInHost& AudioService::plugInHost() {
  const std::lock_guard lock(state_->mutex);
  return *state_->hosts.back();
}

MachineDescription AudioService::machine() const {
  const std::lock_guard lock(state_->mutex);
  return state_->machine;
}

std::optional<AudioObjectID> AudioService::deviceWithUID(const std::string& uid) const {
  state_->refreshPlugInUIDs();
  const std::lock_guard lock(state_->mutex);
  return state_->deviceWithUIDLocked(uid);
}

std::optional<AudioObjectID> AudioService::processWithPID(pid_t pid) const {
  const std::lock_guard lock(state_->mutex);
  return state_->processWithPIDLocked(pid);
}

std::size_t AudioService::listenerCount() const {
  const std::lock_guard lock(state_->listenerMutex);
  return state_->listeners.size();
}

void AudioService::drain() {
  PlugInHost* host = nullptr;
  {
    const std::lock_guard lock(state_->mutex);
    host = state_->hosts.back().get();
  }
  host->drain();
}

bool AudioService::unplugDevice(const std::string& uid) {
  AudioObjectID removed = 0;
  bool wasDefault = false;
  {
    const std::lock_guard lock(state_->mutex);
    auto& hardware = state_->hardware;
    const auto found = std::find_if(hardware.begin(), hardware.end(),
                                    [&](const HardwareDevice& device) { return device.device.uid == uid; });
    if (found == hardware.end()) return false;
    removed = found->id;
    state_->forget(found->id);
    for (const AudioObjectID stream : found->inputStreams) state_->forget(stream);
    for (const AudioObjectID stream : found->outputStreams) state_->forget(stream);
    hardware.erase(found);
    std::erase_if(state_->machine.devices, [&](const SimulatedDevice& device) { return device.uid == uid; });
    wasDefault = state_->machine.defaultInputDevice == uid || state_->machine.defaultOutputDevice == uid;
  }
  state_->notify(removed, {globalAddress(kAudioDevicePropertyDeviceIsAlive)});
  state_->notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)});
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
    state_->machine.devices.push_back(device);
  }
  state_->notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)});
}

void AudioService::addProcess(const SimulatedProcess& process) {
  removeProcess(process.pid);
  {
    const std::lock_guard lock(state_->mutex);
    state_->addProcessEntry(process);
    state_->machine.processes.push_back(process);
  }
  state_->notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyProcessObjectList)});
}

bool AudioService::removeProcess(pid_t pid) {
  {
    const std::lock_guard lock(state_->mutex);
    auto& processes = state_->processes;
    const auto found = std::find_if(processes.begin(), processes.end(),
                                    [&](const ProcessEntry& entry) { return entry.process.pid == pid; });
    if (found == processes.end()) return false;
    state_->forget(found->id);
    processes.erase(found);
    std::erase_if(state_->machine.processes, [&](const SimulatedProcess& process) { return process.pid == pid; });
  }
  state_->notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyProcessObjectList)});
  return true;
}

void AudioService::setProcessPlaying(pid_t pid, bool playing) {
  AudioObjectID object = 0;
  {
    const std::lock_guard lock(state_->mutex);
    for (auto& entry : state_->processes) {
      if (entry.process.pid == pid) {
        entry.process.playing = playing;
        object = entry.id;
      }
    }
    for (auto& process : state_->machine.processes) {
      if (process.pid == pid) process.playing = playing;
    }
  }
  if (object != 0) {
    state_->notify(
        object, {globalAddress(kAudioProcessPropertyIsRunningOutput), globalAddress(kAudioProcessPropertyIsRunning)});
  }
}

void AudioService::setMicrophoneAuthorization(MicrophoneAuthorization authorization) {
  const std::lock_guard lock(state_->mutex);
  state_->machine.microphone = authorization;
}

void AudioService::failNextCalls(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus status, int count,
                                 Call call) {
  const std::lock_guard lock(state_->mutex);
  state_->faults.push_back({object, selector, status, count, call});
}

void AudioService::answerNextRead(AudioObjectID object, AudioObjectPropertySelector selector, CFTypeRef value) {
  if (value != nullptr) CFRetain(value);
  Substitute substitute{object, selector, CFReference(value)};
  const std::lock_guard lock(state_->mutex);
  state_->substitutes.push_back(std::move(substitute));
}

void AudioService::dropAfterNextListRead(AudioObjectID object) {
  const std::lock_guard lock(state_->mutex);
  state_->dropAfterListRead.insert(object);
}

void AudioService::restart() {
  PlugInHost* old = nullptr;
  {
    const std::lock_guard lock(state_->mutex);
    old = state_->hosts.back().get();
  }
  old->removePropertiesChangedListener(state_->hostListener);
  old->drain();
  {
    const std::lock_guard lock(state_->mutex);
    for (auto& plugIn : state_->plugIns) {
      if (plugIn.retired) continue;
      plugIn.retired = true;
      state_->forget(plugIn.id);
      for (const auto& device : plugIn.devices) {
        state_->forget(device.id);
        for (const auto& stream : device.streams) state_->forget(stream.second);
      }
      plugIn.devices.clear();
    }
  }
  state_->loadPlugIns();
  state_->notify(kAudioObjectSystemObject,
                 {globalAddress(kAudioHardwarePropertyServiceRestarted), globalAddress(kAudioHardwarePropertyDevices),
                  globalAddress(kAudioHardwarePropertyPlugInList)});
}

}  // namespace platform
