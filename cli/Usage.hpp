#pragma once

#include <string_view>

namespace velmo::cli {

/// The usage text: thirteen lines, descriptions starting in column 30, no newline after the
/// last line. Printed to standard output followed by one newline, and embedded in the
/// unknown-command message.
inline constexpr std::string_view usageText =
    "usage: velmoctl <command> [options]\n"
    "\n"
    "commands:\n"
    "  status                     Driver state, published devices, and configuration path\n"
    "  devices                    All audio devices with channel counts\n"
    "  processes                  Processes known to the HAL, with the app each one plays for\n"
    "  driver list                Devices published by the driver\n"
    "  driver set UID:NAME:CH...  Replace the driver's whole device list, other users' devices included\n"
    "  config show                Print the saved configuration\n"
    "  sync                       Publish the saved configuration's devices, keeping other users' devices\n"
    "\n"
    "options:\n"
    "  --config PATH              Use a configuration file other than the default";

}  // namespace velmo::cli
