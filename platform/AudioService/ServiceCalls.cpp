// The five property calls and the listeners. Every property call takes one path: `resolve` (the
// object, an injected fault, the service's own answer or the plug-in to forward to), then either
// the answer or the plug-in.

#include <cstring>

#include "IOEngine.hpp"
#include "ServiceCore.hpp"
#include "SimulatedObjects.hpp"

namespace platform {

namespace {

// These two alternatives of Value reach the client as a CF reference rather than as plain bytes.
// answerBytes turns such values away, and getPropertyValue reports them through isCFValue.
bool holdsCFValue(const Value& value) {
  return std::holds_alternative<Text>(value) || std::holds_alternative<CFAnswer>(value);
}

}  // namespace

// Callers read the route in a fixed order: a set plugIn means forward the call, otherwise a value
// is the answer, otherwise status is the error. Each step below that finds an answer itself must
// therefore leave plugIn null. The order of the steps matters too: visibility first, then planted
// faults, then the IO period, then the routed answer.
ServiceCore::Route ServiceCore::resolve(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        std::optional<FaultPlan::Call> call, UInt32 qualifierSize,
                                        const void* qualifier) {
  // The translation in systemValue looks only at cached UIDs, so the cache has to be renewed here,
  // before the lookup begins.
  if (address.mSelector == kAudioHardwarePropertyTranslateUIDToDevice) plugIns_.refreshUIDs();
  Route result;
  // Another process's private object is answered as an unknown one, before anything else
  // (a fault planted for it, its IO period) can tell that it exists.
  if (!visibleToCaller(object)) {
    result.status = kAudioHardwareBadObjectError;
    return result;
  }
  // The has and settable questions, hasCFValue and answerBytes pass no call, so they never use up
  // a fault planted for a size, data or set call.
  if (call) {
    if (const OSStatus fault = faults_.takeCallFault(object, address.mSelector, *call)) {
      result.status = fault;
      return result;
    }
  }
  // Only a data read takes a substitute; a size call made before it is still answered from the
  // real value.
  if (call == FaultPlan::Call::data) {
    if (auto substitute = faults_.takeSubstitute(object, address.mSelector)) {
      result.value = CFAnswer{std::move(*substitute)};
      return result;
    }
  }
  // Every device's IO period is the IO engine's.
  if (address.mSelector == kAudioDevicePropertyBufferFrameSize) {
    // Zero means the engine has no period for this object, and the call goes on to the ordinary
    // route. A nonzero period is answered here even for a plug-in's device; with plugIn left null,
    // setPropertyData then takes the new period to the engine instead of forwarding it.
    if (const UInt32 frames = io_->bufferFrameSize(object)) {
      result.value = frames;
      return result;
    }
  }
  result = route(object, address, qualifierSize, qualifier);
  const auto* listed = result.value ? std::get_if<std::vector<AudioObjectID>>(&*result.value) : nullptr;
  // The list is already built when the drops take effect, so the client receives IDs that are gone
  // by its next call. This imitates a device unplugged between reading the list and asking about
  // its entries. The pointer refers into result.value, so it must be used before that value is
  // replaced below.
  if (call == FaultPlan::Call::data && listed != nullptr) objects_.vanish(faults_.takeDropsAfterListRead(*listed));
  if (result.plugIn != nullptr) {
    // Some properties of a plug-in's object are answered by the service itself. Clearing plugIn is
    // what makes them count, since callers test it before they look at the value.
    if (auto value = PlugInObjects::plugInValue(*result.plugIn, result.local, result.entry.kind, address)) {
      result.value = std::move(value);
      result.plugIn = nullptr;
    } else if (const auto type =
                   PlugInObjects::valueType(*result.plugIn, result.local, CallerScope::callerPID(), address)) {
      // Zero stands for plain data that can be forwarded as bytes; any other type tells the get
      // and set calls that the data is a CF reference which must be copied on its way through.
      result.valueType = *type;
    } else {
      result.status = kAudioHardwareUnknownPropertyError;  // a custom property the plug-in does not declare
      result.plugIn = nullptr;
    }
  }
  const Kind kind = result.entry.kind;
  // For these kinds route returns neither a value nor an error, only the entry, and the answer is
  // made here.
  if (result.status == 0 &&
      (kind == Kind::tap || kind == Kind::aggregate || kind == Kind::tapStream || kind == Kind::bridgedStream)) {
    if (kind == Kind::aggregate && address.mSelector == kAudioDevicePropertyStreamConfiguration) {
      // A planted layout replaces the aggregate's real stream configuration. Questions that carry
      // no call are matched as Call::any.
      if (auto layout = faults_.layoutFault(object, address.mScope, call.value_or(FaultPlan::Call::any))) {
        result.value = StreamLayout{std::move(*layout)};
        return result;
      }
    }
    // An empty value is explained by the status that compositeValue writes through its last
    // argument.
    result.value = compositeValue(object, result.entry, address, result.status);
  }
  return result;
}

// Finds who answers, after resolve has dealt with visibility and faults. It ends in one of four
// ways: a value, an error status, a plug-in with its local ID, or just the entry for a tap, an
// aggregate or one of their streams.
ServiceCore::Route ServiceCore::route(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      UInt32 qualifierSize, const void* qualifier) {
  Route result;
  // An object made to vanish may still be in the table, so this test has to come before the
  // lookup.
  if (objects_.isVanished(object)) {
    result.status = kAudioHardwareBadObjectError;
    return result;
  }
  if (object == kAudioObjectSystemObject) {
    result.value = systemValue(address, qualifierSize, qualifier, result.status);
    // A status of 0 without a value means the property is unknown, while a bad qualifier has set
    // its own status. hasProperty and isPropertySettable depend on the two staying distinct.
    if (!result.value && result.status == 0) result.status = kAudioHardwareUnknownPropertyError;
    return result;
  }
  const auto found = objects_.find(object);
  if (!found) {
    result.status = kAudioHardwareBadObjectError;
    return result;
  }
  result.entry = *found;
  switch (found->kind) {
    case Kind::plugIn:
    case Kind::plugInDevice:
    case Kind::plugInStream:
      result.plugIn = plugIns_.plugIn(found->plugIn);
      result.plugInIndex = found->plugIn;
      result.local = found->localID;
      return result;
    case Kind::device:
      // If the device has left the table since the find above, the value stays empty and the call
      // ends as an unknown property.
      if (const auto device = objects_.hardware(found->deviceUID)) {
        result.value = machine_->read(
            [&](const MachineDescription& description) { return simulatedDeviceValue(*device, address, description); });
      }
      break;
    case Kind::stream:
      result.value = machine_->read(
          [&](const MachineDescription& description) { return simulatedStreamValue(*found, address, description); });
      break;
    case Kind::process:
      result.value = machine_->read(
          [&](const MachineDescription& description) { return processValue(*found, address, description); });
      break;
    case Kind::system:
      break;
    case Kind::tap:
    case Kind::aggregate:
    case Kind::tapStream:
    case Kind::bridgedStream:
      return result;  // answered by compositeValue
  }
  if (!result.value) result.status = kAudioHardwareUnknownPropertyError;
  return result;
}

// Returns no value in two cases: status untouched for a property the system object lacks, or a
// size error for a translation whose qualifier is absent or of the wrong size.
std::optional<Value> ServiceCore::systemValue(const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                                              const void* qualifier, OSStatus& status) {
  switch (address.mSelector) {
    case kAudioHardwarePropertyDevices:
      return deviceList();
    case kAudioHardwarePropertyProcessObjectList:
      return objects_.processIDs();
    case kAudioHardwarePropertyPlugInList:
      return plugIns_.plugInIDs();
    case kAudioHardwarePropertyDefaultInputDevice:
      // The ID is 0 when no simulated device carries the default UID; the call still succeeds.
      return UInt32{defaultDevice(true)};
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyDefaultSystemOutputDevice:
      return UInt32{defaultDevice(false)};
    case kAudioHardwarePropertyServiceRestarted:
      return UInt32{0};
    case kAudioHardwarePropertyTapList:
      // Each process gets its own view of the tap list, so the answer depends on the calling scope
      // and must not be shared between clients.
      return composites_.tapIDs(CallerScope::callerPID());
    case kAudioHardwarePropertyTranslateBundleIDToPlugIn:
    case kAudioHardwarePropertyTranslateUIDToDevice:
    case kAudioHardwarePropertyTranslateUIDToTap: {
      // The qualifier must be exactly one string reference, 8 bytes on a 64-bit system. It is
      // copied out because a client's pointer need not be aligned for a direct read.
      if (qualifierSize != sizeof(CFStringRef) || qualifier == nullptr) {
        status = kAudioHardwareBadPropertySizeError;
        return std::nullopt;
      }
      CFStringRef key = nullptr;
      std::memcpy(&key, qualifier, sizeof key);  // NOLINT(bugprone-sizeof-expression): a reference
      const std::string text = cf::text(key);
      if (address.mSelector == kAudioHardwarePropertyTranslateBundleIDToPlugIn) {
        // A name that matches nothing is a successful answer of 0, the unknown object, rather than
        // an error. The other translations below do the same.
        return UInt32{plugIns_.plugInWithBundleID(text).value_or(0)};
      }
      if (address.mSelector == kAudioHardwarePropertyTranslateUIDToTap) {
        return UInt32{composites_.tapWithUID(text, CallerScope::callerPID()).value_or(0)};
      }
      return UInt32{deviceWithUIDAsKnown(text, CallerScope::callerPID()).value_or(0)};
    }
    case kAudioHardwarePropertyTranslatePIDToProcessObject: {
      if (qualifierSize != sizeof(pid_t) || qualifier == nullptr) {
        status = kAudioHardwareBadPropertySizeError;
        return std::nullopt;
      }
      pid_t pid = 0;
      std::memcpy(&pid, qualifier, sizeof pid);
      return UInt32{objects_.processWithPID(pid).value_or(0)};
    }
    default:
      return objectValue(kAudioSystemObjectClassID, kAudioObjectUnknown, address.mSelector);
  }
}

// Lists simulated devices first, then the plug-ins' devices, then the aggregates the caller may
// see. Two processes can thus get different lists at the same moment.
std::vector<AudioObjectID> ServiceCore::deviceList() const {
  auto ids = objects_.hardwareIDs();
  const auto plugInDevices = plugIns_.deviceIDs();
  ids.insert(ids.end(), plugInDevices.begin(), plugInDevices.end());
  const auto aggregates = composites_.visibleAggregates(CallerScope::callerPID());  // private ones: their creator's
  ids.insert(ids.end(), aggregates.begin(), aggregates.end());
  // Filtering after the three lists are joined covers vanished devices from each source.
  std::erase_if(ids, [&](AudioObjectID id) { return objects_.isVanished(id); });
  return ids;
}

// Simulated devices are matched by their own UID, plug-in devices through the UIDs cached by
// PlugInObjects::refreshUIDs (asking a plug-in needs every lock released), aggregates among those
// the caller sees.
std::optional<AudioObjectID> ServiceCore::deviceWithUIDAsKnown(const std::string& uid, pid_t caller) const {
  // The first match wins: if a simulated device and an aggregate shared a UID, the simulated
  // device would be returned.
  if (auto id = objects_.hardwareWithUID(uid)) return id;
  if (auto id = plugIns_.deviceWithUID(uid)) return id;
  return composites_.aggregateWithUID(uid, caller);
}

// An ID missing from the table counts as visible, so that resolve carries on and route gives the
// ordinary error for an unknown object.
bool ServiceCore::visibleToCaller(AudioObjectID object) const {
  const auto found = objects_.find(object);
  return !found || composites_.isVisible(object, *found, CallerScope::callerPID());
}

// Looked up at the moment of the call. Once an object has left the table the answer is none, and
// an announcement relying on it would no longer be limited to the creator; code that removes a
// private object must ask for the owner beforehand.
std::optional<pid_t> ServiceCore::privateOwner(AudioObjectID object) const {
  const auto found = objects_.find(object);
  return found ? composites_.privateOwner(object, *found) : std::nullopt;
}

AudioObjectID ServiceCore::defaultDevice(bool input) const {
  // The UID is copied out of the read, so the object table is consulted only after the machine's
  // state has been let go.
  const auto uid = machine_->read([input](const MachineDescription& description) {
    return input ? description.defaultInputDevice : description.defaultOutputDevice;
  });
  return objects_.hardwareWithUID(uid).value_or(0);
}

// Reads a property for the service's own use, with no qualifier and without touching planted call
// faults. An empty result can mean an error or data of zero length, so callers check for the exact
// size they expect.
std::vector<std::byte> ServiceCore::answerBytes(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  const auto route = resolve(object, address, std::nullopt, 0, nullptr);
  if (route.value) {
    UInt32 size = sizeOf(*route.value);
    std::vector<std::byte> bytes(size);
    // CF values are refused before copyOut runs, because nobody would release a reference buried
    // in a byte vector.
    if (holdsCFValue(*route.value) || copyOut(*route.value, &size, bytes.data()) != 0) return {};
    bytes.resize(size);
    return bytes;
  }
  if (route.plugIn == nullptr) return {};
  UInt32 size = 0;
  // A plug-in is asked twice, first for the size of the buffer and then for the data.
  if (route.forward(&AudioServerPlugInDriverInterface::GetPropertyDataSize, address, 0U, nullptr, &size) != 0) {
    return {};
  }
  std::vector<std::byte> bytes(size);
  UInt32 written = 0;
  if (route.forward(&AudioServerPlugInDriverInterface::GetPropertyData, address, 0U, nullptr, size, &written,
                    static_cast<void*>(bytes.data())) != 0) {
    return {};
  }
  // The plug-in may write less than it announced: with 16 bytes announced and 8 written, the
  // vector shrinks to 8, so no unwritten bytes pass for IDs in the translation that follows.
  bytes.resize(written);
  plugIns_.translateAnswer(route.plugInIndex, address, written, bytes.data());
  return bytes;
}

std::optional<AudioValueRange> ServiceCore::frameSizeRange(AudioObjectID device) {
  const auto bytes = answerBytes(device, globalAddress(kAudioDevicePropertyBufferFrameSizeRange));
  // The range is two 64-bit floats, 16 bytes. A failed read gives 0 bytes and so counts as no
  // range.
  if (bytes.size() != sizeof(AudioValueRange)) return std::nullopt;
  AudioValueRange range{};
  std::memcpy(&range, bytes.data(), sizeof range);
  return range;
}

bool ServiceCore::takesBufferFrameSize(AudioObjectID device, UInt32 frames) {
  const auto range = frameSizeRange(device);
  // Both ends are included: with a range of 64 to 4096, 4096 is taken and 4097 is refused.
  return !range || (frames >= range->mMinimum && frames <= range->mMaximum);
}

Boolean ServiceCore::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  const auto route = resolve(object, address, std::nullopt, 0, nullptr);
  if (route.plugIn != nullptr) return route.forward(&AudioServerPlugInDriverInterface::HasProperty, address);
  // Translations need a qualifier to be answered, but the system object has them.
  return route.value.has_value() ||
         (object == kAudioObjectSystemObject && route.status == kAudioHardwareBadPropertySizeError);
}

OSStatus ServiceCore::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         Boolean* settable) {
  const auto route = resolve(object, address, std::nullopt, 0, nullptr);
  if (route.plugIn != nullptr) {
    return route.forward(&AudioServerPlugInDriverInterface::IsPropertySettable, address, settable);
  }
  // A translation asked without its qualifier comes back with the size error although the property
  // exists, so it goes on to be reported as read-only instead of failing.
  if (!route.value && route.status != kAudioHardwareBadPropertySizeError) return route.status;
  // The service's own properties are read-only, except a device's IO period.
  *settable = address.mSelector == kAudioDevicePropertyBufferFrameSize ? 1 : 0;
  return kAudioHardwareNoError;
}

OSStatus ServiceCore::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          UInt32 qualifierSize, const void* qualifier, UInt32* dataSize) {
  const auto route = resolve(object, address, FaultPlan::Call::size, qualifierSize, qualifier);
  if (route.plugIn != nullptr) {
    return route.forward(&AudioServerPlugInDriverInterface::GetPropertyDataSize, address, qualifierSize, qualifier,
                         dataSize);
  }
  if (!route.value) return route.status;
  *dataSize = sizeOf(*route.value);
  return kAudioHardwareNoError;
}

// For a plug-in's object the declared type decides, so the value itself is never fetched.
bool ServiceCore::hasCFValue(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  const auto route = resolve(object, address, std::nullopt, 0, nullptr);
  if (route.plugIn != nullptr) return route.valueType != 0;
  return route.value && holdsCFValue(*route.value);
}

OSStatus ServiceCore::getPropertyValue(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize, void* data,
                                       bool& isCFValue) {
  // Cleared first, so each early error return leaves the caller without a reference to release.
  isCFValue = false;
  const auto route = resolve(object, address, FaultPlan::Call::data, qualifierSize, qualifier);
  if (route.plugIn != nullptr) {
    UInt32 written = 0;
    const OSStatus status = route.forward(&AudioServerPlugInDriverInterface::GetPropertyData, address, qualifierSize,
                                          qualifier, *ioDataSize, &written, data);
    if (status != 0) return status;
    CFTypeRef answered = nullptr;
    // Only a declared CF property that filled exactly one reference is read as a pointer; other
    // data stays plain bytes.
    if (route.valueType != 0 && written == sizeof answered) std::memcpy(&answered, data, sizeof answered);
    if (answered != nullptr) {
      // The caller gets a copy of its own; the plug-in's reference is released here.
      const cf::Ref<> plugInsReference(answered);
      const CFTypeRef copy = PlugInObjects::copyValue(answered, route.valueType).release();
      if (copy == nullptr) return kAudioHardwareIllegalOperationError;  // not a property-list value
      // Replaces the plug-in's reference in the caller's buffer with the copy, whose ownership
      // passes to the caller.
      std::memcpy(data, &copy, sizeof copy);
    }
    *ioDataSize = written;
    // The size decides here, not the pointer, so a null reference is still reported as a CF value.
    isCFValue = route.valueType != 0 && written == sizeof answered;
    // The plug-in answers with its own object IDs, which mean nothing to clients until they are
    // turned into the service's.
    plugIns_.translateAnswer(route.plugInIndex, address, written, data);
    return kAudioHardwareNoError;
  }
  if (!route.value) return route.status;
  const OSStatus status = copyOut(*route.value, ioDataSize, data);
  isCFValue = status == kAudioHardwareNoError && holdsCFValue(*route.value);
  return status;
}

OSStatus ServiceCore::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, const void* data) {
  const auto route = resolve(object, address, FaultPlan::Call::set, qualifierSize, qualifier);
  if (route.plugIn != nullptr) {
    if (route.valueType == 0) {
      return route.forward(&AudioServerPlugInDriverInterface::SetPropertyData, address, qualifierSize, qualifier,
                           dataSize, data);
    }
    // A CF value reaches the plug-in as a copy of its own, and only a property-list value does.
    CFTypeRef written = nullptr;
    if (dataSize != sizeof written || data == nullptr) return kAudioHardwareBadPropertySizeError;
    std::memcpy(&written, data, sizeof written);
    // The copy lives until this function returns, which is after the plug-in's call has ended.
    const auto copy = PlugInObjects::copyValue(written, route.valueType);
    if (!copy) return kAudioHardwareIllegalOperationError;
    const CFTypeRef value = copy.get();
    return route.forward(&AudioServerPlugInDriverInterface::SetPropertyData, address, qualifierSize, qualifier,
                         UInt32{sizeof value}, &value);
  }
  // An unknown object or property reports its own error before the read-only refusal below can
  // hide it.
  if (!route.value) return route.status;
  if (address.mSelector == kAudioDevicePropertyBufferFrameSize) {
    if (dataSize != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    UInt32 frames = 0;
    std::memcpy(&frames, data, sizeof frames);
    // A period the device cannot take is refused, as the platform does.
    if (!takesBufferFrameSize(object, frames)) return kAudioHardwareIllegalOperationError;
    // Listeners are told only once the engine has accepted the period; a refused one changes
    // nothing and announces nothing.
    if (const OSStatus status = io_->setBufferFrameSize(object, frames)) return status;
    notify(object, {address});
    return kAudioHardwareNoError;
  }
  return kAudioHardwareIllegalOperationError;  // the service's own properties are read-only
}

// Made by the daemon as its client's call: another process's private aggregate is answered as a
// device that does not exist, as for an IO proc made in the client's own process.
OSStatus ServiceCore::createHandOffIOProc(AudioDeviceIOProcID* outID, AudioObjectID device,
                                          std::shared_ptr<HandOffIOProc> proc) {
  if (!visibleToCaller(device)) return kAudioHardwareBadDeviceError;
  return io_->createHandOffIOProc(outID, device, std::move(proc));
}

void ServiceCore::overloaded(AudioObjectID device) {
  notify(device, {{kAudioDeviceProcessorOverload, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}});
}

// A listener is accepted on any ID, as on one that names no object; it hears only the changes of
// what its process sees (ListenerRegistry::notify), so one on another process's private object
// hears nothing, exactly as one on an unknown object.
OSStatus ServiceCore::addListener(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueue* queue,
                                  AudioObjectPropertyListenerBlock block) {
  // The process is recorded now because a later change is announced from another context, where
  // the calling scope would not name the listener's owner.
  listeners_.add({object, address, queue, std::move(block), CallerScope::callerPID()});
  return kAudioHardwareNoError;
}

OSStatus ServiceCore::removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     DispatchQueue* queue, const AudioObjectPropertyListenerBlock& block) {
  // Removal has to name the same object, address, queue and block as the registration; without a
  // match it is an error.
  return listeners_.remove(object, address, queue, block) ? kAudioHardwareNoError : kAudioHardwareIllegalOperationError;
}

}  // namespace platform
