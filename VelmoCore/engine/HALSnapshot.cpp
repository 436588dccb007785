/*
 * Collects the hardware's state into one value; the caller supplies the microphone access.
 */
#include "engine/HALSnapshot.hpp"

#include <utility>

namespace velmo {

HALSnapshot HALSnapshot::capture(MicrophoneAccess microphone) {
  HALSnapshot snapshot;
  for (auto& device : HAL::listDevices()) {
    // An aggregate from elsewhere, or a plain device under this prefix, stays in.
    if (device.isAggregate() && device.uid.starts_with(aggregateUIDPrefix)) continue;
    snapshot.devices.try_emplace(device.uid, std::move(device));  // the first of a duplicate UID stays
  }
  snapshot.processes = HAL::listProcesses();
  snapshot.ownProcess = HAL::ownProcessObject();
  snapshot.microphone = microphone;
  return snapshot;
}

}  // namespace velmo
