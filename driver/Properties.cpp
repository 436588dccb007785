// The property slots: what the plug-in object, each device and each stream answer, and what
// they let clients change. A device-list write applies the list, stores it and announces the
// change; a sample-rate write asks the host to change the rate later, and the host then calls
// PerformDeviceConfigurationChange. All on host work threads, under stateMutex.

#include "Properties.hpp"

#include <ZentariAudioEngine/DriverContract.h>
#include <dispatch/dispatch.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "DeviceList.hpp"
#include "DriverState.hpp"

namespace zentari::driver {

namespace {

constexpr OSStatus kNoError = kAudioHardwareNoError;
// The selector of the custom property that carries the device list. It is taken from the contract
// header rather than written here, so that driver and clients agree on it.
constexpr AudioObjectPropertySelector kDeviceListSelector = zentari::deviceListSelector;

CFStringRef manufacturer() { return CFSTR("Dorvik Labs"); }
CFStringRef configurationApplication() { return CFSTR("com.zentari.velmo"); }

// ---- Host callbacks, made later from the global queue ----

struct ConfigurationChangeRequest {
  // A request outlives the call that made it, so it carries the device's ID and not its slot: by
  // the time the queue runs it, the slot may have been freed or reused.
  AudioServerPlugInHostRef host;
  AudioObjectID deviceID;
  // The new sample rate as a whole number. The host hands it back unchanged to
  // PerformDeviceConfigurationChange.
  UInt64 changeAction;
};

// On the global queue.
void sendConfigurationChangeRequest(void* context) {
  // The queued function owns the request and must delete it after the call; nobody else keeps a
  // pointer to it.
  auto* request = static_cast<ConfigurationChangeRequest*>(context);
  request->host->RequestDeviceConfigurationChange(request->host, request->deviceID, request->changeAction, nullptr);
  delete request;
}

// A copy of what apply() recorded, so that the announcement can be made later without stateMutex
// and without looking at the device table again.
struct Notification {
  AudioServerPlugInHostRef host;
  ChangeRecord record;
};

// On the global queue.
void sendNotifications(void* context) {
  auto* notification = static_cast<Notification*>(context);
  AudioServerPlugInHostRef host = notification->host;
  if (notification->record.listChanged) {
    // These three selectors are all answered from the device table, so they go stale together when
    // the list changes. The count passed to PropertiesChanged must match this array.
    const AudioObjectPropertyAddress addresses[] = {
        {kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
        {kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
        {kDeviceListSelector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
    };
    host->PropertiesChanged(host, kAudioObjectPlugInObject, 3, addresses);
  }
  // A renamed device is announced on its own object, once per recorded ID, and separately from the
  // list: a write that only renames devices sends just these.
  for (UInt32 i = 0; i < notification->record.nameChangedCount; ++i) {
    const AudioObjectPropertyAddress address = {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain};
    host->PropertiesChanged(host, notification->record.nameChangedIDs[i], 1, &address);
  }
  delete notification;
}

// A concurrent queue: two posted functions may run at once or in either order, so each context
// must hold everything its function needs.
dispatch_queue_t globalQueue() { return dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0); }

// Caller holds stateMutex.
OSStatus requestSampleRateChange(const Driver& driver, const DeviceSlot& device, Float64 currentRate, Float64 newRate) {
  // The rate is checked here so that the client gets the error at once, and again in
  // PerformDeviceConfigurationChange, which sees only the number in the change action.
  if (!isSupportedSampleRate(newRate)) return kAudioDeviceUnsupportedFormatError;
  if (newRate == currentRate) return kNoError;
  if (driver.host == nullptr) return kNoError;
  // The rate travels as an integer, 48000.0 becoming 48000 and then 48000.0 again, so this works
  // only for supported rates that are whole numbers. The allocation must not throw, because the
  // callers are C entry points of the host.
  auto* request =
      new (std::nothrow) ConfigurationChangeRequest{driver.host, device.deviceID, static_cast<UInt64>(newRate)};
  if (request == nullptr) return kAudioHardwareUnspecifiedError;
  // The caller holds stateMutex, so the host is not called from here but from the queue, which
  // holds no lock. Success therefore means only that the change was asked for; slot.sampleRate
  // still has the old value when this returns.
  dispatch_async_f(globalQueue(), request, sendConfigurationChangeRequest);
  return kNoError;
}

// ---- Property values ----

// Where a property value goes: nowhere (a size query) or a caller's buffer.
class Reply {
 public:
  // With the default members the value functions only compute a size. This lets
  // GetPropertyDataSize and GetPropertyData run the same property code, so the reported size and
  // the delivered data cannot drift apart.
  Reply() = default;  // size query
  Reply(void* data, UInt32 capacity) : data_(static_cast<UInt8*>(data)), capacity_(capacity), sizeOnly_(false) {}

  // The bytes written, or needed for a size query. It stays 0 when a value function fails, so
  // callers read it only after success.
  [[nodiscard]] UInt32 size() const { return size_; }

  // A fixed-size value: a smaller buffer is an error.
  OSStatus fixed(const void* value, UInt32 valueSize) {
    if (!sizeOnly_) {
      if (capacity_ < valueSize) return kAudioHardwareBadPropertySizeError;
      std::memcpy(data_, value, valueSize);
    }
    // Set only after the capacity check, and to the value's own size even if the buffer is larger.
    size_ = valueSize;
    return kNoError;
  }
  // Writes exactly sizeof(T) bytes, so T must have the type that the property is defined with. An
  // array is taken as a whole: two UInt32 make 8 bytes.
  template <typename T>
  OSStatus value(const T& value) {
    return fixed(&value, sizeof value);
  }
  // Widens flags and other small integers to the four bytes that clients expect, where value()
  // would write them in their own size.
  OSStatus u32(UInt32 value) { return fixed(&value, sizeof value); }

  // A list: cut to the whole entries that fit.
  OSStatus list(const void* entries, UInt32 entrySize, UInt32 count) {
    // With 4-byte IDs, 5 entries and a 14-byte buffer, 14 / 4 leaves 3 entries and size() reports
    // 12. A size query skips the cut and reports all 20 bytes.
    if (!sizeOnly_) count = capacity_ / entrySize < count ? capacity_ / entrySize : count;
    // The count test also lets callers pass a null pointer for an empty list, since memcpy must
    // not be given one.
    if (!sizeOnly_ && count > 0) std::memcpy(data_, entries, static_cast<size_t>(entrySize) * count);
    size_ = entrySize * count;
    return kNoError;
  }

  // A CF object that the caller will own; made only when it is returned.
  template <typename Make>
  OSStatus object(Make make) {
    if (!sizeOnly_) {
      // The check comes before make(): an object created first would leak when the buffer turns
      // out to be too small.
      if (capacity_ < sizeof(CFTypeRef)) return kAudioHardwareBadPropertySizeError;
      CFTypeRef value = make();
      std::memcpy(data_, &value, sizeof value);
    }
    size_ = sizeof(CFTypeRef);
    return kNoError;
  }
  OSStatus retained(CFStringRef value) {
    // The caller releases what it receives, so it gets a reference of its own. Without the retain,
    // that release would take away the reference the slot relies on for its name or UID.
    return object([value] { return CFRetain(value); });
  }

  [[nodiscard]] bool sizeOnly() const { return sizeOnly_; }
  [[nodiscard]] UInt32 capacity() const { return capacity_; }

 private:
  UInt8* data_ = nullptr;
  UInt32 capacity_ = 0;
  bool sizeOnly_ = true;
  UInt32 size_ = 0;
};

// The qualifier as the client passed it. The data is borrowed and valid only during the call.
struct Qualifier {
  UInt32 size;
  const void* data;

  [[nodiscard]] bool present() const { return size > 0 && data != nullptr; }
  // No qualifier, or a list of class IDs that contains one of the two.
  [[nodiscard]] bool acceptsClass(AudioClassID a, AudioClassID b) const {
    if (!present()) return true;
    // The division drops trailing bytes: a 10-byte qualifier holds two class IDs. One of 1 to 3
    // bytes counts as present but holds none, so it accepts nothing.
    for (UInt32 i = 0; i < size / sizeof(AudioClassID); ++i) {
      AudioClassID classID = 0;
      // Copied rather than read through a cast pointer, because the client's buffer need not be
      // aligned for a class ID.
      std::memcpy(&classID, static_cast<const UInt8*>(data) + i * sizeof classID, sizeof classID);
      if (classID == a || classID == b) return true;
    }
    return false;
  }
};

// Interleaved 32-bit floats, the layout DoIOOperation copies to and from the ring. For 2 channels
// a frame is 4 * 2 = 8 bytes, and a packet of linear PCM is one frame, so it has the same size.
AudioStreamBasicDescription streamFormat(const DeviceSlot& slot, Float64 rate) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
  format.mBytesPerPacket = 4 * slot.channels;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 4 * slot.channels;
  format.mChannelsPerFrame = slot.channels;
  format.mBitsPerChannel = 32;
  return format;
}

OSStatus plugInProperty(DeviceTable& devices, const AudioObjectPropertyAddress& address, Qualifier qualifier,
                        Reply& reply) {
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return reply.u32(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
      return reply.u32(kAudioPlugInClassID);
    case kAudioObjectPropertyOwner:
      return reply.u32(kAudioObjectUnknown);
    case kAudioObjectPropertyManufacturer:
      return reply.retained(manufacturer());
    case kAudioPlugInPropertyResourceBundle:
      return reply.retained(CFSTR(""));
    case kAudioPlugInPropertyDeviceList:
    case kAudioObjectPropertyOwnedObjects: {
      // Each slot adds at most one ID, so the array has room for all of them.
      AudioObjectID ids[kSlotCount];
      UInt32 count = 0;
      // Only the owned-objects property is filtered by class. A class list without object or
      // device leaves the result empty, which is still a success; the device list ignores the
      // qualifier.
      bool wanted = address.mSelector == kAudioPlugInPropertyDeviceList ||
                    qualifier.acceptsClass(kAudioObjectClassID, kAudioDeviceClassID);
      for (const auto& slot : devices) {
        if (wanted && slot.inUse != 0) ids[count++] = slot.deviceID;
      }
      return reply.list(ids, sizeof(AudioObjectID), count);
    }
    case kAudioPlugInPropertyTranslateUIDToDevice: {
      // Answered before the qualifier is looked at: HasProperty and IsPropertySettable ask for the
      // size without one, and the property would seem to be missing if that failed.
      if (reply.sizeOnly()) return reply.u32(0);
      if (qualifier.data == nullptr || qualifier.size < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
      // The qualifier's bytes are a CFStringRef, not the characters of the UID, so the reference
      // itself is copied out. It stays the client's and is not released here.
      CFStringRef uid = nullptr;
      std::memcpy(&uid, qualifier.data,
                  sizeof uid);  // NOLINT(bugprone-sizeof-expression): the qualifier holds a reference
      // The type is checked before the reference is used as a string. A null reference, another CF
      // type or a UID that no published device has all give kAudioObjectUnknown with a success
      // status.
      const bool isString = uid != nullptr && CFGetTypeID(uid) == CFStringGetTypeID();
      const DeviceSlot* slot = isString ? devices.findPublishedByUID(uid) : nullptr;
      return reply.u32(slot ? slot->deviceID : AudioObjectID{kAudioObjectUnknown});
    }
    case kAudioObjectPropertyCustomPropertyInfoList: {
      // Tells the host that the custom property's value is a CF property list and that it takes no
      // qualifier, which the host needs to know to pass the value between processes.
      const AudioServerPlugInCustomPropertyInfo info = {kDeviceListSelector,
                                                        kAudioServerPlugInCustomPropertyDataTypeCFPropertyList,
                                                        kAudioServerPlugInCustomPropertyDataTypeNone};
      return reply.list(&info, sizeof info, 1);
    }
    case kDeviceListSelector:
      // release() gives up the new list's reference to the caller, so no extra retain is made as
      // it is for the strings.
      return reply.object([&devices] { return static_cast<CFTypeRef>(makeDeviceList(devices).release()); });
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus streamsOfDevice(const DeviceSlot& slot, AudioObjectPropertyScope scope, Reply& reply) {
  AudioObjectID streams[2];
  UInt32 count = 0;
  // Each test excludes the opposite scope instead of asking for its own, so the global scope gets
  // both streams, input first, while input or output scope gets one.
  if (scope != kAudioObjectPropertyScopeOutput) streams[count++] = slot.inputStreamID;
  if (scope != kAudioObjectPropertyScopeInput) streams[count++] = slot.outputStreamID;
  return reply.list(streams, sizeof(AudioObjectID), count);
}

OSStatus deviceProperty(const DeviceSlot& slot, const AudioObjectPropertyAddress& address, Qualifier qualifier,
                        Reply& reply) {
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return reply.u32(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
      return reply.u32(kAudioDeviceClassID);
    case kAudioObjectPropertyOwner:
      return reply.u32(kAudioObjectPlugInObject);
    case kAudioObjectPropertyName:
      return reply.retained(slot.name);
    case kAudioObjectPropertyManufacturer:
      return reply.retained(manufacturer());
    case kAudioDevicePropertyDeviceUID:
      return reply.retained(slot.uid);
    case kAudioDevicePropertyModelUID:
      return reply.retained(CFSTR(ZENTARI_MODEL_UID));
    case kAudioDevicePropertyConfigurationApplication:
      return reply.retained(configurationApplication());
    case kAudioDevicePropertyTransportType:
      return reply.u32(kAudioDeviceTransportTypeVirtual);
    case kAudioDevicePropertyRelatedDevices:
      // The device is related to itself alone, so the list is one entry read straight from the
      // slot.
      return reply.list(&slot.deviceID, sizeof(AudioObjectID), 1);
    case kAudioDevicePropertyClockDomain:
      return reply.u32(0);
    case kAudioDevicePropertyClockIsStable:
    case kAudioDevicePropertyDeviceIsAlive:
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
      return reply.u32(1);
    case kAudioDevicePropertyDeviceIsRunning:
      return reply.u32(slot.ioRunCount > 0 ? 1 : 0);
    case kAudioDevicePropertyIsHidden:
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset:
      return reply.u32(0);
    case kAudioDevicePropertyZeroTimeStampPeriod:
      // Must be the distance between the time stamps of GetZeroTimeStamp, which moves its sample
      // time by kRingFrames per period. Change one and the other has to follow.
      return reply.u32(kRingFrames);
    case kAudioDevicePropertyNominalSampleRate:
      return reply.value(slot.sampleRate);
    case kAudioDevicePropertyAvailableNominalSampleRates: {
      AudioValueRange ranges[kSupportedSampleRateCount];
      for (UInt32 i = 0; i < kSupportedSampleRateCount; ++i) {
        // The rates are separate values, not a span, so each becomes a range whose minimum and
        // maximum are equal.
        ranges[i] = {kSupportedSampleRates[i], kSupportedSampleRates[i]};
      }
      return reply.list(ranges, sizeof(AudioValueRange), kSupportedSampleRateCount);
    }
    case kAudioDevicePropertyPreferredChannelsForStereo: {
      // Channel numbers start at 1. A mono device names channel 1 for both left and right, because
      // there is no channel 2.
      const UInt32 channels[2] = {1, slot.channels >= 2 ? 2U : 1U};
      return reply.value(channels);
    }
    case kAudioDevicePropertyPreferredChannelLayout: {
      // AudioChannelLayout declares only one description but continues with as many as the device
      // has channels, so it is assembled as bytes: a 12-byte header, then 20 bytes per channel,
      // which makes 52 bytes for 2 channels.
      constexpr UInt32 kHeader = offsetof(AudioChannelLayout, mChannelDescriptions);
      // Sized for the largest device: slot.channels must not exceed kMaxChannels, or the loop
      // below writes past the end.
      UInt8 bytes[kHeader + sizeof(AudioChannelDescription) * kMaxChannels] = {};
      // The three fields before the descriptions, in order: layout tag, channel bitmap (unused
      // with this tag) and number of descriptions.
      const UInt32 header[3] = {kAudioChannelLayoutTag_UseChannelDescriptions, 0, slot.channels};
      std::memcpy(bytes, header, sizeof header);
      for (UInt32 i = 0; i < slot.channels; ++i) {
        AudioChannelDescription description{};
        // Up to two channels get labels 1 and 2, which are left and right. Larger devices get
        // numbered discrete channels with no speaker position, so 4 channels become Discrete_0 to
        // Discrete_3.
        description.mChannelLabel = slot.channels <= 2 ? i + 1 : kAudioChannelLabel_Discrete_0 + i;
        std::memcpy(bytes + kHeader + i * sizeof description, &description, sizeof description);
      }
      // Sent as a fixed value and not as a list, because a layout cut short would announce more
      // descriptions than it holds.
      return reply.fixed(bytes, kHeader + static_cast<UInt32>(sizeof(AudioChannelDescription)) * slot.channels);
    }
    case kAudioObjectPropertyControlList:
      return reply.list(nullptr, sizeof(AudioObjectID), 0);
    case kAudioDevicePropertyStreams:
      return streamsOfDevice(slot, address.mScope, reply);
    case kAudioObjectPropertyOwnedObjects:
      // A filter that excludes streams gives an empty list and not an error: the property exists,
      // but nothing in it matches.
      if (!qualifier.acceptsClass(kAudioObjectClassID, kAudioStreamClassID)) {
        return reply.list(nullptr, sizeof(AudioObjectID), 0);
      }
      return streamsOfDevice(slot, address.mScope, reply);
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

// Both streams of a device share its slot, so format and rate are the same for the two. The input
// flag matters only for the direction and the active state.
OSStatus streamProperty(const DeviceSlot& slot, bool input, const AudioObjectPropertyAddress& address, Reply& reply) {
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return reply.u32(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
      return reply.u32(kAudioStreamClassID);
    case kAudioObjectPropertyOwner:
      return reply.u32(slot.deviceID);
    case kAudioObjectPropertyOwnedObjects:
      return reply.list(nullptr, sizeof(AudioObjectID), 0);
    case kAudioStreamPropertyIsActive:
      return reply.u32(input ? slot.inputStreamActive : slot.outputStreamActive);
    case kAudioStreamPropertyDirection:
      return reply.u32(input ? 1 : 0);
    case kAudioStreamPropertyTerminalType:
      return reply.u32(kAudioStreamTerminalTypeLine);
    case kAudioStreamPropertyStartingChannel:
      return reply.u32(1);
    case kAudioStreamPropertyLatency:
      return reply.u32(0);
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
      return reply.value(streamFormat(slot, slot.sampleRate));
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats: {
      AudioStreamRangedDescription formats[kSupportedSampleRateCount];
      for (UInt32 i = 0; i < kSupportedSampleRateCount; ++i) {
        // One entry per supported rate, alike in all but the rate. The channel count is the
        // device's own, so clients are offered no other.
        formats[i].mFormat = streamFormat(slot, kSupportedSampleRates[i]);
        formats[i].mSampleRateRange = {kSupportedSampleRates[i], kSupportedSampleRates[i]};
      }
      return reply.list(formats, sizeof(AudioStreamRangedDescription), kSupportedSampleRateCount);
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

// Answers a property of a published object. Caller holds stateMutex.
OSStatus readProperty(DeviceTable& devices, const Target& target, const AudioObjectPropertyAddress& address,
                      Qualifier qualifier, Reply& reply) {
  // The streams' properties take no qualifier, so it is not passed on to them.
  switch (target.kind) {
    case ObjectKind::plugIn:
      return plugInProperty(devices, address, qualifier, reply);
    case ObjectKind::device:
      return deviceProperty(*target.slot, address, qualifier, reply);
    case ObjectKind::inputStream:
      return streamProperty(*target.slot, true, address, reply);
    case ObjectKind::outputStream:
      return streamProperty(*target.slot, false, address, reply);
  }
  return kAudioHardwareUnknownPropertyError;
}

}  // namespace

// Called by the host on its work thread after RequestDeviceConfigurationChange: the change
// action is the new sample rate.
OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                          UInt64 inChangeAction, void* /*inChangeInfo*/) {
  Driver* driver = Driver::from(inDriver);
  if (driver == nullptr) return kAudioHardwareBadObjectError;
  auto rate = static_cast<Float64>(inChangeAction);
  if (!isSupportedSampleRate(rate)) return kAudioHardwareIllegalOperationError;
  // Held until the list has been written to storage, so that two changes are stored in the order
  // they were made and an older list cannot overwrite a newer one. It is taken before stateMutex
  // here and in writeDeviceList; the opposite order anywhere would risk a deadlock.
  std::lock_guard storageLock(driver->storageMutex);
  cf::Ref<CFMutableArrayRef> list;
  AudioServerPlugInHostRef host = nullptr;
  {
    std::lock_guard lock(driver->stateMutex);
    DeviceSlot* slot = driver->devices.findDevice(inDeviceObjectID, false);
    if (slot == nullptr) return kAudioHardwareBadDeviceError;
    slot->sampleRate = rate;
    {
      // GetZeroTimeStamp reads hostTicksPerFrame on the real-time thread under ioLock alone, so
      // stateMutex does not protect this store from it. The division is a single short step, in
      // keeping with the rule to hold the spin lock briefly.
      IOLock ioGuard(driver->devices.ioLock());
      slot->hostTicksPerFrame = driver->hostTicksPerSecond / rate;
    }
    // The list is built while stateMutex still guards the table, and the copy is then stored
    // without it.
    list = makeDeviceList(driver->devices);
    host = driver->host;
  }
  // Called after stateMutex is released, so property calls and StartIO or StopIO need not wait for
  // the host's storage.
  if (host != nullptr) host->WriteToStorage(host, CFSTR(ZENTARI_STORAGE_KEY), list.get());
  return kNoError;
}

// There is nothing to undo: a request leaves the slot untouched until
// PerformDeviceConfigurationChange runs.
OSStatus AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) { return kNoError; }

// ---- Interface: properties ----

OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t,
                             const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                             const void* inQualifierData, UInt32* outDataSize) {
  Driver* driver = Driver::from(inDriver);
  if (driver == nullptr || inAddress == nullptr || outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
  std::lock_guard lock(driver->stateMutex);
  Target target{};
  if (!driver->devices.findPublished(inObjectID, target)) return kAudioHardwareBadObjectError;
  Reply reply;
  OSStatus status = readProperty(driver->devices, target, *inAddress, {inQualifierDataSize, inQualifierData}, reply);
  // On failure the client's size is left as it was.
  if (status == kNoError) *outDataSize = reply.size();
  return status;
}

Boolean HasProperty(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                    const AudioObjectPropertyAddress* inAddress) {
  UInt32 size = 0;
  // A property exists if its size can be found, so every selector must answer a size query without
  // a qualifier. This keeps no second list of selectors to maintain.
  return GetPropertyDataSize(inDriver, inObjectID, inClientProcessID, inAddress, 0, nullptr, &size) == kNoError;
}

OSStatus IsPropertySettable(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                            const AudioObjectPropertyAddress* inAddress, Boolean* outIsSettable) {
  if (outIsSettable == nullptr) return kAudioHardwareIllegalOperationError;
  UInt32 size = 0;
  // An unknown object or property is reported as an error, not as read-only. The call takes
  // stateMutex itself, so it has to finish before the lock below; its success also proves that the
  // driver and address pointers are valid.
  OSStatus status = GetPropertyDataSize(inDriver, inObjectID, inClientProcessID, inAddress, 0, nullptr, &size);
  if (status != kNoError) return status;
  Driver* driver = Driver::from(inDriver);
  std::lock_guard lock(driver->stateMutex);
  Target target{};
  // Looked up again because stateMutex was free between the two steps, and a device-list write may
  // have removed the object meanwhile.
  if (!driver->devices.findPublished(inObjectID, target)) return kAudioHardwareBadObjectError;
  AudioObjectPropertySelector selector = inAddress->mSelector;
  switch (target.kind) {
    case ObjectKind::plugIn:
      *outIsSettable = selector == kDeviceListSelector;
      break;
    case ObjectKind::device:
      *outIsSettable = selector == kAudioDevicePropertyNominalSampleRate;
      break;
    case ObjectKind::inputStream:
    case ObjectKind::outputStream:
      *outIsSettable = selector == kAudioStreamPropertyVirtualFormat ||
                       selector == kAudioStreamPropertyPhysicalFormat || selector == kAudioStreamPropertyIsActive;
      break;
  }
  return kNoError;
}

OSStatus GetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t,
                         const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                         const void* inQualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData) {
  Driver* driver = Driver::from(inDriver);
  if (driver == nullptr || inAddress == nullptr || outDataSize == nullptr || outData == nullptr) {
    return kAudioHardwareIllegalOperationError;
  }
  std::lock_guard lock(driver->stateMutex);
  Target target{};
  if (!driver->devices.findPublished(inObjectID, target)) return kAudioHardwareBadObjectError;
  // inDataSize is the buffer's capacity, and outDataSize receives what was really written, which
  // may be less.
  Reply reply(outData, inDataSize);
  OSStatus status = readProperty(driver->devices, target, *inAddress, {inQualifierDataSize, inQualifierData}, reply);
  if (status == kNoError) *outDataSize = reply.size();
  return status;
}

namespace {

// Replaces the device list: applies it, stores the result and announces what changed.
OSStatus writeDeviceList(Driver& driver, UInt32 inDataSize, const void* inData) {
  if (inDataSize < sizeof(CFArrayRef)) return kAudioHardwareBadPropertySizeError;
  CFTypeRef value = nullptr;
  // The data is a reference to the list, not the list itself. It is borrowed from the caller and
  // not released here.
  std::memcpy(&value, inData, sizeof value);
  DeviceEntry entries[kMaxDevices];
  UInt32 count = 0;
  // Parsed before any lock is taken: a malformed list is refused with no change to devices or
  // storage.
  if (OSStatus status = parseDeviceList(value, entries, count); status != kNoError) return status;

  // The same order as in PerformDeviceConfigurationChange, storageMutex and then stateMutex, held
  // across the storage write.
  std::lock_guard storageLock(driver.storageMutex);
  ChangeRecord record{};
  OSStatus status = kNoError;
  cf::Ref<CFMutableArrayRef> list;
  AudioServerPlugInHostRef host = nullptr;
  {
    std::lock_guard lock(driver.stateMutex);
    status = driver.devices.apply(entries, count, driver.hostTicksPerSecond, record);
    // What gets stored is built from the table after the change and not from the client's value,
    // so storage matches what the driver really holds.
    list = makeDeviceList(driver.devices);
    host = driver.host;
  }
  if (status == kNoError && host != nullptr) host->WriteToStorage(host, CFSTR(ZENTARI_STORAGE_KEY), list.get());
  // Depends on what was recorded and not on the status, so changes made before apply() reported an
  // error are still announced. A write that changes nothing sends no notification.
  if (host != nullptr && (record.listChanged || record.nameChangedCount > 0)) {
    auto* notification = new (std::nothrow) Notification{host, record};
    if (notification != nullptr) dispatch_async_f(globalQueue(), notification, sendNotifications);
  }
  return status;
}

}  // namespace

OSStatus SetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t,
                         const AudioObjectPropertyAddress* inAddress, UInt32 /*inQualifierDataSize*/,
                         const void* /*inQualifierData*/, UInt32 inDataSize, const void* inData) {
  Driver* driver = Driver::from(inDriver);
  if (driver == nullptr || inAddress == nullptr || inData == nullptr) return kAudioHardwareIllegalOperationError;
  // Handled before stateMutex is taken, because writeDeviceList locks storageMutex first and then
  // stateMutex itself. Past this point the target is a device or one of its streams.
  if (inObjectID == kAudioObjectPlugInObject) {
    if (inAddress->mSelector == kDeviceListSelector) return writeDeviceList(*driver, inDataSize, inData);
    return kAudioHardwareUnknownPropertyError;
  }
  std::lock_guard lock(driver->stateMutex);
  Target target{};
  if (!driver->devices.findPublished(inObjectID, target)) return kAudioHardwareBadObjectError;
  DeviceSlot& slot = *target.slot;
  bool isStream = target.kind == ObjectKind::inputStream || target.kind == ObjectKind::outputStream;
  switch (inAddress->mSelector) {
    case kAudioDevicePropertyNominalSampleRate: {
      // A known selector on the wrong kind of object leaves the switch and ends as an unknown
      // property, the same answer as for a selector that is not settable at all.
      if (target.kind != ObjectKind::device) break;
      if (inDataSize < sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
      Float64 rate = 0;
      std::memcpy(&rate, inData, sizeof rate);
      return requestSampleRateChange(*driver, slot, slot.sampleRate, rate);
    }
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat: {
      if (!isStream) break;
      AudioStreamBasicDescription format{};
      if (inDataSize < sizeof format) return kAudioHardwareBadPropertySizeError;
      std::memcpy(&format, inData, sizeof format);
      // A stream can change only its rate. Sample type, channel count and width are fixed by the
      // device, so a 2-channel device refuses a format with 1 channel or 16 bits.
      if (format.mFormatID != kAudioFormatLinearPCM || format.mChannelsPerFrame != slot.channels ||
          format.mBitsPerChannel != 32) {
        return kAudioDeviceUnsupportedFormatError;
      }
      // Input and output share one clock and one rate, so a format set on either stream asks for a
      // change of the whole device.
      return requestSampleRateChange(*driver, slot, slot.sampleRate, format.mSampleRate);
    }
    case kAudioStreamPropertyIsActive: {
      if (!isStream) break;
      // The value arrives as a UInt32, and anything but 0 counts as active. The flag takes effect
      // at once, with no request to the host, and streamProperty reports it back.
      UInt32 active = 0;
      if (inDataSize < sizeof active) return kAudioHardwareBadPropertySizeError;
      std::memcpy(&active, inData, sizeof active);
      (target.kind == ObjectKind::inputStream ? slot.inputStreamActive : slot.outputStreamActive) = active != 0;
      return kNoError;
    }
    default:
      break;
  }
  return kAudioHardwareUnknownPropertyError;
}

}  // namespace zentari::driver
