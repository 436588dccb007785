// What tests and the audio daemon's inspection requests ask of the service
// (AudioService/ServiceInspection.hpp).

#include <PlugInHost/PlugInHost.hpp>

#include "IOEngine.hpp"
#include "ServiceCore.hpp"

namespace platform {

// Forwards each request to the member that holds the state: the plug-in objects, the machine, the
// object table, the listener registry, the composites or the IO engine. No answer is kept here, so
// each is as current as the member that gives it. `drain` and `runIOCycles` ask for work to be
// done rather than for a value, and `deviceWithUID` updates the known UIDs before it looks one up.
PlugInHost& ServiceCore::plugInHost() { return plugIns_.host(); }

MachineDescription ServiceCore::machine() const { return machine_->description(); }

// Shares the service's own machine rather than a copy of its description, so the caller and the
// service hold the same object.
std::shared_ptr<SimulatedMachine> ServiceCore::simulatedMachine() const { return machine_; }

std::optional<AudioObjectID> ServiceCore::deviceWithUID(const std::string& uid) {
  // The lookup below goes by the UIDs already known, so without this step a device published since
  // the last refresh would be missed.
  plugIns_.refreshUIDs();
  return deviceWithUIDAsKnown(uid, CallerScope::callerPID());
}

std::optional<AudioObjectID> ServiceCore::processWithPID(pid_t pid) const { return objects_.processWithPID(pid); }

std::optional<ServiceInspection::AggregateInfo> ServiceCore::aggregate(AudioObjectID device) const {
  return composites_.info(device);
}

std::size_t ServiceCore::listenerCount() const { return listeners_.count(); }

std::size_t ServiceCore::liveTapCount() const { return composites_.tapCount(); }

std::size_t ServiceCore::liveAggregateCount() const { return composites_.aggregateCount(); }

std::size_t ServiceCore::ioProcCount() const { return io_->ioProcCount(); }

std::size_t ServiceCore::runningIOThreadCount() const { return io_->runningThreadCount(); }

void ServiceCore::drain() { plugIns_.host().drain(); }

void ServiceCore::runIOCycles(UInt64 cycles) { io_->runCycles(cycles); }

std::vector<float> ServiceCore::recording(const std::string& uid) const { return io_->recording(uid); }

RealTimeReport ServiceCore::realTimeReport() const { return io_->realTimeReport(); }

UInt64 ServiceCore::overloadCount(AudioObjectID device) const { return io_->overloadCount(device); }

std::vector<BridgeReport> ServiceCore::bridges(AudioObjectID aggregate) const { return io_->bridges(aggregate); }

}  // namespace platform
