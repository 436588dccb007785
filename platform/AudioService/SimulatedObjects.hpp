#pragma once

// The answers of the simulated objects: the machine's devices, their streams and its processes,
// read from the machine's description as it now stands. Private to this folder.

#include <CoreAudio/AudioHardware.h>

#include <AudioService/SimulatedMachine.hpp>
#include <optional>

#include "ObjectTable.hpp"
#include "PropertyValue.hpp"

namespace platform {

std::optional<Value> simulatedDeviceValue(const HardwareDevice& device, const AudioObjectPropertyAddress& address,
                                          const MachineDescription& machine);
std::optional<Value> simulatedStreamValue(const ObjectEntry& stream, const AudioObjectPropertyAddress& address,
                                          const MachineDescription& machine);
std::optional<Value> processValue(const ObjectEntry& process, const AudioObjectPropertyAddress& address,
                                  const MachineDescription& machine);

}  // namespace platform
