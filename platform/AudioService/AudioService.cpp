// The service's face (AudioService.hpp): its life, the current service of the process, the
// client API handed to the core, and the accessors of its other audiences; and the caller mark
// of CallerScope.hpp.

#include "AudioService/AudioService.hpp"

#include <unistd.h>

#include <Foundation/EmulatedMachine.hpp>
#include <Foundation/PathsInRoot.hpp>
#include <PlugInHost/PlugInHost.hpp>
#include <cstdio>
#include <mutex>

#include "IOEngine.hpp"
#include "ServiceCore.hpp"

namespace platform {

namespace {

// Keeps the one service a process uses by default and passes client calls to the ServiceCore
// behind it. The constructor builds the core and starts it, and the destructor stops it.
// `current`, `running` and `install` share one pointer under one mutex: the first makes a service
// on demand, the second only looks, the third replaces it. Property, tap and aggregate calls go
// straight to the core, while IO calls first check that the caller may see the device and then go
// to the core's IO engine. CallerScope marks, per thread, the process a call is made for.
std::mutex currentMutex;  // guards currentService
std::shared_ptr<AudioService> currentService;

thread_local pid_t callingProcess = 0;  // 0: this process

}  // namespace

// The earlier mark is kept so that scopes nest: inside a scope for 100, a scope for 200 answers
// 200, and its end brings back 100. The mark is per thread, so a scope must end on the thread that
// opened it.
CallerScope::CallerScope(pid_t caller) noexcept : previous_(callingProcess) { callingProcess = caller; }
CallerScope::~CallerScope() { callingProcess = previous_; }
pid_t CallerScope::callerPID() noexcept { return callingProcess != 0 ? callingProcess : getpid(); }

// `options` is copied, not moved, into the delegated call: its `machine` is read in the same
// argument list, and a move could empty it first.
AudioService::AudioService(Options options)
    : AudioService(options, std::make_shared<SimulatedMachine>(options.machine)) {}

AudioService::AudioService(Options options, std::shared_ptr<SimulatedMachine> machine)
    : core_(std::make_shared<ServiceCore>(std::move(options), std::move(machine))) {
  core_->start();
}

// The core is held by a shared pointer, so letting go of it here need not destroy it; the stop is
// therefore explicit.
AudioService::~AudioService() { core_->stop(); }

std::shared_ptr<AudioService> AudioService::current() {
  // The lock stays held while the service is built and started, so two first calls get the same
  // service. Nothing reached from that start may call `current`, `running` or `install` on this
  // thread, as the mutex is not recursive.
  const std::lock_guard lock(currentMutex);
  if (!currentService) {
    Options options;
    try {
      options.plugInFolder = PlugInHost::defaultPlugInFolder();
      options.storageFolder = PlugInHost::defaultStorageFolder();
    } catch (const PathOutsideRoot& error) {
      // Folders reached through a link out of the machine's root are not used: no plug-in loads.
      std::fprintf(stderr, "audio service: %s; no plug-in is loaded\n", error.what());
      // Both are cleared because the first assignment may have succeeded before the second one
      // threw.
      options.plugInFolder.clear();
      options.storageFolder.clear();
    }
    // The service joins the process's existing machine, and the options repeat that machine's
    // description so that the two agree.
    const auto machine = SimulatedMachine::current();
    options.machine = machine->description();
    currentService = std::make_shared<AudioService>(std::move(options), machine);
  }
  return currentService;
}

std::shared_ptr<AudioService> AudioService::running() {
  // Null when no service has been made or installed; HardwareClient::current() relies on this to
  // try the daemon before making one.
  const std::lock_guard lock(currentMutex);
  return currentService;
}

void AudioService::install(std::shared_ptr<AudioService> service) {
  const std::lock_guard lock(currentMutex);
  // The machine changes with the service under one lock, and before the move empties `service`.
  // With null both are cleared, and the next `current` builds a new service. If the old service
  // has no other holder, its destructor runs here with the mutex held.
  SimulatedMachine::install(service ? service->core_->simulatedMachine() : nullptr);
  currentService = std::move(service);
}

FaultPlan& AudioService::faults() { return core_->faults(); }
// One core object answers for several interfaces. The references are borrowed from it, so a caller
// must keep the service alive while using them.
ServiceInspection& AudioService::inspection() { return *core_; }
const ServiceInspection& AudioService::inspection() const { return *core_; }
MachineControl& AudioService::machineControl() { return *core_; }
DaemonHooks& AudioService::daemonHooks() { return *core_; }

Boolean AudioService::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  return core_->hasProperty(object, address);
}

OSStatus AudioService::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          Boolean* settable) {
  return core_->isPropertySettable(object, address, settable);
}

OSStatus AudioService::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           UInt32 qualifierSize, const void* qualifier, UInt32* dataSize) {
  return core_->getPropertyDataSize(object, address, qualifierSize, qualifier, dataSize);
}

OSStatus AudioService::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize, void* data) {
  // The core also reports through this flag, for which the client call has no output, so it is
  // dropped.
  bool isCFValue = false;
  return core_->getPropertyValue(object, address, qualifierSize, qualifier, ioDataSize, data, isCFValue);
}

OSStatus AudioService::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, const void* data) {
  return core_->setPropertyData(object, address, qualifierSize, qualifier, dataSize, data);
}

OSStatus AudioService::addListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   DispatchQueue* queue, AudioObjectPropertyListenerBlock block) {
  return core_->addListener(object, address, queue, std::move(block));
}

OSStatus AudioService::removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      DispatchQueue* queue, const AudioObjectPropertyListenerBlock& block) {
  return core_->removeListener(object, address, queue, block);
}

OSStatus AudioService::createProcessTap(const CATapDescription& description, AudioObjectID* tap) {
  return core_->createProcessTap(description, tap);
}

OSStatus AudioService::destroyProcessTap(AudioObjectID tap) { return core_->destroyProcessTap(tap); }

OSStatus AudioService::createAggregateDevice(CFDictionaryRef description, AudioObjectID* device) {
  return core_->createAggregateDevice(description, device);
}

OSStatus AudioService::destroyAggregateDevice(AudioObjectID device) { return core_->destroyAggregateDevice(device); }

// Another process's private aggregate runs no IO for this one: it is answered as a device that
// does not exist ('!dev' for a new IO proc, '!obj' for one named on it).
OSStatus AudioService::createIOProc(AudioDeviceIOProcID* outID, AudioObjectID device, DispatchQueue* queue,
                                    AudioDeviceIOBlock block) {
  if (!core_->visibleToCaller(device)) return kAudioHardwareBadDeviceError;
  return core_->io().createIOProc(outID, device, queue, std::move(block));
}

OSStatus AudioService::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc) {
  if (!core_->visibleToCaller(device)) return kAudioHardwareBadObjectError;
  return core_->io().destroyIOProc(device, proc);
}

OSStatus AudioService::startIO(AudioObjectID device, AudioDeviceIOProcID proc) {
  if (!core_->visibleToCaller(device)) return kAudioHardwareBadObjectError;
  return core_->io().start(device, proc);
}

OSStatus AudioService::stopIO(AudioObjectID device, AudioDeviceIOProcID proc) {
  if (!core_->visibleToCaller(device)) return kAudioHardwareBadObjectError;
  return core_->io().stop(device, proc);
}

}  // namespace platform
