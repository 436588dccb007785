// The inspection and fault-injection interface: what tests ask of the service, the faults and
// substitute answers they plant, and the daemon restart.

#include <algorithm>

#include "IOEngine.hpp"
#include "ServiceState.hpp"

namespace platform {

/// The status of a pending fault for this call, consuming it, or 0. Caller holds `mutex`.
OSStatus AudioService::State::takeFault(AudioObjectID object, AudioObjectPropertySelector selector, Call call) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->object == object && it->selector == selector && (it->call == Call::any || it->call == call)) {
      const OSStatus status = it->status;
      if (--it->remaining <= 0) faults.erase(it);
      return status;
    }
  }
  return 0;
}

/// A pending substitute answer for this read, consuming it. Caller holds `mutex`.
std::optional<Substitute> AudioService::State::takeSubstitute(AudioObjectID object,
                                                              AudioObjectPropertySelector selector) {
  const auto found = std::find_if(substitutes.begin(), substitutes.end(), [&](const Substitute& substitute) {
    return substitute.object == object && substitute.selector == selector;
  });
  if (found == substitutes.end()) return std::nullopt;
  Substitute taken = std::move(*found);
  substitutes.erase(found);
  return taken;
}

/// After a list was read (its data, not its size), objects marked to drop out vanish. Caller
/// holds `mutex`.
void AudioService::State::afterListRead(const std::vector<AudioObjectID>& listed) {
  for (const AudioObjectID id : listed) {
    if (dropAfterListRead.erase(id) > 0) vanished.insert(id);
  }
}

PlugInHost& AudioService::plugInHost() {
  const std::lock_guard lock(state_->mutex);
  return *state_->hosts.back();
}

MachineDescription AudioService::machine() const { return state_->machine->description(); }

std::shared_ptr<SimulatedMachine> AudioService::simulatedMachine() const { return state_->machine; }

std::optional<AudioObjectID> AudioService::deviceWithUID(const std::string& uid) const {
  state_->refreshPlugInUIDs();
  const std::lock_guard lock(state_->mutex);
  return state_->deviceWithUIDLocked(uid);
}

std::optional<AudioObjectID> AudioService::processWithPID(pid_t pid) const {
  const std::lock_guard lock(state_->mutex);
  return state_->processWithPIDLocked(pid);
}

void AudioService::drain() {
  PlugInHost* host = nullptr;
  {
    const std::lock_guard lock(state_->mutex);
    host = state_->hosts.back().get();
  }
  host->drain();
}

void AudioService::failNextCalls(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus status, int count,
                                 Call call) {
  const std::lock_guard lock(state_->mutex);
  state_->faults.push_back({object, selector, status, count, call});
}

void AudioService::answerNextRead(AudioObjectID object, AudioObjectPropertySelector selector, CFTypeRef value) {
  Substitute substitute{object, selector, cf::Ref<>::retained(value)};
  const std::lock_guard lock(state_->mutex);
  state_->substitutes.push_back(std::move(substitute));
}

void AudioService::State::bindPlantedFaults(AudioObjectID placeholder, AudioObjectID id) {
  for (auto& fault : faults) {
    if (fault.object == placeholder) fault.object = id;
  }
  for (auto& substitute : substitutes) {
    if (substitute.object == placeholder) substitute.object = id;
  }
}

void AudioService::dropAfterNextListRead(AudioObjectID object) {
  const std::lock_guard lock(state_->mutex);
  state_->dropAfterListRead.insert(object);
}

void AudioService::restart() {
  state_->io->reset();  // a restarted daemon has no IO procs
  state_->destroyAllComposites();
  PlugInHost* old = nullptr;
  {
    const std::lock_guard lock(state_->mutex);
    old = state_->hosts.back().get();
  }
  old->removePropertiesChangedListener(state_->hostListener);
  old->drain();
  {
    const std::lock_guard lock(state_->mutex);
    state_->retirePlugInsLocked();
    // The daemon numbers its objects afresh: the plug-ins' objects take the first free IDs, so
    // an ID a client kept may now name another object.
    state_->nextID = kAudioObjectSystemObject + 1;
    state_->plugInUIDs.clear();
  }
  state_->loadPlugIns();
  state_->notify(kAudioObjectSystemObject,
                 {globalAddress(kAudioHardwarePropertyServiceRestarted), globalAddress(kAudioHardwarePropertyDevices),
                  globalAddress(kAudioHardwarePropertyPlugInList)});
}

}  // namespace platform
