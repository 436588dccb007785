#pragma once

#include <cstdint>

#include "configuration/Configuration.hpp"

namespace velmo {

/// The driver's limits (its contract): channels per device and devices published.
inline constexpr std::int64_t maxDeviceChannels = zentari::maxChannels;
inline constexpr std::int64_t maxEnabledDevices = zentari::maxDevices;
/// The IO buffer sizes an aggregate device may be asked for, in frames: the platform's bounds.
inline constexpr std::int64_t minBufferFrameSize = 15;
inline constexpr std::int64_t maxBufferFrameSize = 4096;

/// Checks that a configuration may be published; throws `ConfigurationError::invalid` with
/// the first rule that fails: a channel count outside 1...`maxDeviceChannels`, an IO buffer size
/// outside `minBufferFrameSize`...`maxBufferFrameSize`, a name that is empty after trimming
/// horizontal whitespace, a UID used by an earlier device, more than `maxEnabledDevices` enabled
/// devices.
void validate(const LoopConfiguration& configuration);

}  // namespace velmo
