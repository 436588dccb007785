#pragma once

#include <string_view>

#include "driver_control/DriverClient.hpp"

namespace velmo::cli {

/// "UID:NAME:CHANNELS" as a device spec: split at the first two colons (the rest, colons
/// included, is the channel count), a non-empty UID, an empty name standing for the UID, and a
/// signed decimal channel count passed on as it is. Throws `CLIError` for anything else.
DriverDeviceSpec parseDeviceSpec(std::string_view text);

}  // namespace velmo::cli
