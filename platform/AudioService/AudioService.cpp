// The service's life (construction from the machine and the plug-in folder, the current
// service) and the five property calls, which share one path: `resolve`, then either the
// service's own answer or the plug-in.

#include "AudioService/AudioService.hpp"

#include <unistd.h>

#include <Foundation/EmulatedMachine.hpp>
#include <algorithm>
#include <cstring>

#include "IOEngine.hpp"
#include "ServiceState.hpp"

namespace platform {

namespace {

std::mutex currentMutex;  // guards currentService
std::shared_ptr<AudioService> currentService;

thread_local pid_t callingProcess = 0;  // 0: this process

AudioService::Call callNamed(const std::string& name) {
  if (name == "size") return AudioService::Call::size;
  if (name == "data") return AudioService::Call::data;
  if (name == "set") return AudioService::Call::set;
  return AudioService::Call::any;
}

}  // namespace

AudioService::AudioService(Options options)
    : AudioService(options, std::make_shared<SimulatedMachine>(options.machine)) {}

AudioService::AudioService(Options options, std::shared_ptr<SimulatedMachine> machine)
    : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->machine = std::move(machine);
  // This process is an audio client of its own service.
  state_->machine->update([](MachineDescription& description) {
    if (std::none_of(description.processes.begin(), description.processes.end(),
                     [](const SimulatedProcess& process) { return process.pid == getpid(); })) {
      description.processes.push_back({getpid(), "", getppid(), false, false});
    }
  });
  const auto description = state_->machine->description();
  {
    const std::lock_guard lock(state_->mutex);
    for (const auto& device : description.devices) state_->addHardware(device);
    for (const auto& process : description.processes) state_->addProcessEntry(process.pid);
  }
  state_->loadPlugIns();
  state_->io = std::make_unique<IOEngine>(*state_);

  for (const auto& fault : description.faults) {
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
    failNextCalls(*object, fault.selector, fault.status, fault.count, callNamed(fault.call));
  }
}

AudioService::~AudioService() {
  state_->io->reset();
  for (auto& host : state_->hosts) host->removePropertiesChangedListener(state_->hostListener);
}

std::shared_ptr<AudioService> AudioService::current() {
  const std::lock_guard lock(currentMutex);
  if (!currentService) {
    Options options;
    options.plugInFolder = systemPath("/Library/Audio/Plug-Ins/HAL");
    options.storageFolder = PlugInHost::defaultStorageFolder();
    const auto machine = SimulatedMachine::current();
    options.machine = machine->description();
    currentService = std::make_shared<AudioService>(std::move(options), machine);
  }
  return currentService;
}

AudioService::CallerScope::CallerScope(pid_t caller) noexcept : previous_(callingProcess) { callingProcess = caller; }
AudioService::CallerScope::~CallerScope() { callingProcess = previous_; }
pid_t AudioService::callerPID() noexcept { return callingProcess != 0 ? callingProcess : getpid(); }

std::shared_ptr<AudioService> AudioService::running() {
  const std::lock_guard lock(currentMutex);
  return currentService;
}

void AudioService::install(std::shared_ptr<AudioService> service) {
  const std::lock_guard lock(currentMutex);
  SimulatedMachine::install(service ? service->simulatedMachine() : nullptr);
  currentService = std::move(service);
}

Route AudioService::State::resolve(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::optional<Call> call, UInt32 qualifierSize, const void* qualifier) {
  if (address.mSelector == kAudioHardwarePropertyTranslateUIDToDevice) refreshPlugInUIDs();
  Route result;
  // Every device's IO period is the IO engine's.
  if (address.mSelector == kAudioDevicePropertyBufferFrameSize) {
    if (const UInt32 frames = io->bufferFrameSize(object)) {
      result.value = frames;
      return result;
    }
  }
  {
    const std::lock_guard lock(mutex);
    if (call) {
      if (const OSStatus fault = takeFault(object, address.mSelector, *call)) {
        result.status = fault;
        return result;
      }
    }
    if (call == Call::data) {
      if (auto substitute = takeSubstitute(object, address.mSelector)) {
        result.value = CFAnswer{std::move(substitute->value)};
        return result;
      }
    }
    result = route(object, address, qualifierSize, qualifier);
    const auto* listed = result.value ? std::get_if<std::vector<AudioObjectID>>(&*result.value) : nullptr;
    if (call == Call::data && listed != nullptr) afterListRead(*listed);
  }
  if (result.plugIn != nullptr) {
    if (auto value = plugInValue(*result.plugIn, result.local, result.kind, address)) {
      result.value = std::move(value);
      result.plugIn = nullptr;
    } else if (const auto type = plugInValueType(result, address)) {
      result.valueType = *type;
    } else {
      result.status = kAudioHardwareUnknownPropertyError;  // a custom property the plug-in does not declare
      result.plugIn = nullptr;
    }
  }
  if (result.kind == Kind::tap || result.kind == Kind::aggregate || result.kind == Kind::tapStream) {
    result.value = compositeValue(object, address, call, result.status);
  }
  return result;
}

Boolean AudioService::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  const auto route = state_->resolve(object, address, std::nullopt, 0, nullptr);
  if (route.plugIn != nullptr) return route.forward(&AudioServerPlugInDriverInterface::HasProperty, address);
  // Translations need a qualifier to be answered, but the system object has them.
  return route.value.has_value() ||
         (object == kAudioObjectSystemObject && route.status == kAudioHardwareBadPropertySizeError);
}

OSStatus AudioService::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          Boolean* settable) {
  const auto route = state_->resolve(object, address, std::nullopt, 0, nullptr);
  if (route.plugIn != nullptr) {
    return route.forward(&AudioServerPlugInDriverInterface::IsPropertySettable, address, settable);
  }
  if (!route.value && route.status != kAudioHardwareBadPropertySizeError) return route.status;
  // The service's own properties are read-only, except a device's IO period.
  *settable = address.mSelector == kAudioDevicePropertyBufferFrameSize ? 1 : 0;
  return kAudioHardwareNoError;
}

OSStatus AudioService::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           UInt32 qualifierSize, const void* qualifier, UInt32* dataSize) {
  const auto route = state_->resolve(object, address, Call::size, qualifierSize, qualifier);
  if (route.plugIn != nullptr) {
    return route.forward(&AudioServerPlugInDriverInterface::GetPropertyDataSize, address, qualifierSize, qualifier,
                         dataSize);
  }
  if (!route.value) return route.status;
  *dataSize = sizeOf(*route.value);
  return kAudioHardwareNoError;
}

OSStatus AudioService::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize, void* data) {
  bool isCFValue = false;
  return getPropertyValue(object, address, qualifierSize, qualifier, ioDataSize, data, isCFValue);
}

namespace {
bool holdsCFValue(const Value& value) {
  return std::holds_alternative<Text>(value) || std::holds_alternative<CFAnswer>(value);
}
}  // namespace

bool AudioService::hasCFValue(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  const auto route = state_->resolve(object, address, std::nullopt, 0, nullptr);
  if (route.plugIn != nullptr) return route.valueType != 0;
  return route.value && holdsCFValue(*route.value);
}

OSStatus AudioService::getPropertyValue(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize, void* data,
                                        bool& isCFValue) {
  isCFValue = false;
  const auto route = state_->resolve(object, address, Call::data, qualifierSize, qualifier);
  if (route.plugIn != nullptr) {
    UInt32 written = 0;
    const OSStatus status = route.forward(&AudioServerPlugInDriverInterface::GetPropertyData, address, qualifierSize,
                                          qualifier, *ioDataSize, &written, data);
    if (status != 0) return status;
    CFTypeRef answered = nullptr;
    if (route.valueType != 0 && written == sizeof answered) std::memcpy(&answered, data, sizeof answered);
    if (answered != nullptr) {
      // The caller gets a copy of its own; the plug-in's reference is released here.
      const cf::Ref<> plugInsReference(answered);
      const CFTypeRef copy = State::copyValue(answered, route.valueType).release();
      if (copy == nullptr) return kAudioHardwareIllegalOperationError;  // not a property-list value
      std::memcpy(data, &copy, sizeof copy);
    }
    *ioDataSize = written;
    isCFValue = route.valueType != 0 && written == sizeof answered;
    state_->translateAnswer(route.plugInIndex, address, written, data);
    return kAudioHardwareNoError;
  }
  if (!route.value) return route.status;
  const OSStatus status = copyOut(*route.value, ioDataSize, data);
  isCFValue = status == kAudioHardwareNoError && holdsCFValue(*route.value);
  return status;
}

OSStatus AudioService::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, const void* data) {
  const auto route = state_->resolve(object, address, Call::set, qualifierSize, qualifier);
  if (route.plugIn != nullptr) {
    if (route.valueType == 0) {
      return route.forward(&AudioServerPlugInDriverInterface::SetPropertyData, address, qualifierSize, qualifier,
                           dataSize, data);
    }
    // A CF value reaches the plug-in as a copy of its own, and only a property-list value does.
    CFTypeRef written = nullptr;
    if (dataSize != sizeof written || data == nullptr) return kAudioHardwareBadPropertySizeError;
    std::memcpy(&written, data, sizeof written);
    const auto copy = State::copyValue(written, route.valueType);
    if (!copy) return kAudioHardwareIllegalOperationError;
    const CFTypeRef value = copy.get();
    return route.forward(&AudioServerPlugInDriverInterface::SetPropertyData, address, qualifierSize, qualifier,
                         UInt32{sizeof value}, &value);
  }
  if (!route.value) return route.status;
  if (address.mSelector == kAudioDevicePropertyBufferFrameSize) {
    if (dataSize != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    UInt32 frames = 0;
    std::memcpy(&frames, data, sizeof frames);
    if (const OSStatus status = state_->io->setBufferFrameSize(object, frames)) return status;
    state_->notify(object, {address});
    return kAudioHardwareNoError;
  }
  return kAudioHardwareIllegalOperationError;  // the service's own properties are read-only
}

}  // namespace platform
