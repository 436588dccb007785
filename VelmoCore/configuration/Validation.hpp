#pragma once

#include <cstdint>

#include "configuration/Configuration.hpp"

namespace velmo {

inline constexpr std::int64_t maxDeviceChannels = 64;
inline constexpr std::int64_t maxEnabledDevices = 32;

/// Checks that a configuration may be published; throws `ConfigurationError::invalid` with
/// the first rule that fails: a channel count outside 1...64, a name that is empty after
/// trimming horizontal whitespace, a UID used by an earlier device, more than 32 enabled
/// devices.
void validate(const LoopConfiguration& configuration);

}  // namespace velmo
