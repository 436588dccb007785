// The core's life: publishing the machine, loading the plug-ins, planting the description's
// faults, and hearing the plug-ins' changes.

#include "ServiceCore.hpp"

#include <unistd.h>

#include <algorithm>

#include "IOEngine.hpp"

namespace platform {

namespace {

// An empty or unrecognised name falls back to a fault that matches any call.
FaultPlan::Call callNamed(const std::string& name) {
  if (name == "size") return FaultPlan::Call::size;
  if (name == "data") return FaultPlan::Call::data;
  if (name == "set") return FaultPlan::Call::set;
  return FaultPlan::Call::any;
}

}  // namespace

// Only stores its arguments. Loading the plug-ins needs weak_from_this, which yields nothing until
// a shared pointer owns the core, so that work waits for start.
ServiceCore::ServiceCore(ServiceOptions options, std::shared_ptr<SimulatedMachine> machine)
    : options_(std::move(options)), machine_(std::move(machine)) {}

// An owner may have called stop already, or never have called start, so stop must bear both.
ServiceCore::~ServiceCore() { stop(); }

void ServiceCore::start() {
  // This process is an audio client of its own service.
  machine_->update([](MachineDescription& description) {
    // Checked first so that a description which already lists this process does not get it twice.
    if (std::none_of(description.processes.begin(), description.processes.end(),
                     [](const SimulatedProcess& process) { return process.pid == getpid(); })) {
      description.processes.push_back({getpid(), "", getppid(), false, false});
    }
  });
  const auto description = machine_->description();
  for (const auto& device : description.devices) objects_.addHardware(device);
  for (const auto& process : description.processes) objects_.addProcess(process.pid);
  // Must come before the faults are planted, since their device and plug-in names are looked up
  // among the loaded objects.
  loadPlugIns();
  io_ = std::make_unique<IOEngine>(*this, faults_, options_.ioClock, options_.manualDeadline);

  // Misshapen IO cycles planted later reach a device that runs already.
  faults_.onIOFault([io = io_.get()] { io->refresh(); });

  for (const auto& fault : description.faults) {
    std::optional<AudioObjectID> object;
    if (fault.object == "system") {
      object = kAudioObjectSystemObject;
    } else if (fault.object == "aggregate") {
      // No aggregate exists yet, so the fault is filed under a placeholder ID instead of a real
      // object's.
      object = FaultPlan::nextAggregate;
    } else if (fault.object.starts_with("device:")) {
      // Both prefixes are 7 characters long: "device:Mic" leaves "Mic".
      object = deviceWithUID(fault.object.substr(7));
    } else if (fault.object.starts_with("plugIn:")) {
      object = plugIns_.plugInWithBundleID(fault.object.substr(7));
    }
    if (!object) continue;  // the object is not on this machine
    // A positive cycle count makes this an IO fault, and the entry's selector, status, count and
    // call are then ignored.
    if (fault.misshapenCycles > 0) {
      faults_.misshapeIOCycles(*object, fault.misshapenCycles, fault.after);
    } else {
      faults_.failNextCalls(*object, fault.selector, fault.status, fault.count, callNamed(fault.call));
    }
  }
}

void ServiceCore::stop() {
  faults_.onIOFault(nullptr);
  if (io_) io_->reset();
  plugIns_.stopListening();
}

void ServiceCore::loadPlugIns() {
  // The core owns the plug-ins that keep this callback, so a strong pointer would form a cycle and
  // the core would never be destroyed. Locking keeps it alive while one change is handled.
  std::weak_ptr<ServiceCore> weak = weak_from_this();
  plugIns_.load(options_, [weak](LoadedPlugIn& plugIn, AudioObjectID objectID,
                                 const std::vector<AudioObjectPropertyAddress>& addresses) {
    if (auto core = weak.lock()) core->onPlugInChange(plugIn, objectID, addresses);
  });
}

void ServiceCore::onPlugInChange(LoadedPlugIn& plugIn, AudioObjectID local,
                                 const std::vector<AudioObjectPropertyAddress>& changed) {
  const auto index = plugIns_.indexOf(plugIn);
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
  // The table is brought up to date before the ID lookup and the announcements, so listeners that
  // react by reading find the new devices and streams.
  if (listChanged || streamsChanged) plugIns_.resync(*index);

  const AudioObjectID object = plugIns_.serviceID(*index, local);
  // The plug-in's object has no counterpart in the service, so there is nobody to tell.
  if (object == 0) return;
  auto addresses = changed;
  // The stream configuration follows from the streams and their formats, so its listeners are told
  // as well, for input and output alike.
  if (streamsChanged) {
    addresses.push_back(globalAddress(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput));
    addresses.push_back(globalAddress(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput));
  }
  notify(object, addresses);
  if (listChanged) {
    // Clients watch the system object for devices coming and going; aggregates are then checked
    // for members that appeared or left.
    notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)});
    aggregateMembersMayHaveChanged();
  }
}

}  // namespace platform
