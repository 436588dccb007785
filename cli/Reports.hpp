#pragma once

// The read-only reports of the tool ("status", "devices", "processes", "driver list") are
// actions of the command table (Commands.hpp); these are the pieces they are printed with.

#include <ostream>
#include <string>
#include <vector>

#include "driver_control/DriverClient.hpp"

namespace velmo::cli {

/// Prints `rows` (the first is the header) as left-aligned columns separated by two spaces,
/// every cell padded to its column's width in user-perceived characters, the last column too.
/// Prints nothing for no rows. Main thread.
void printTable(const std::vector<std::vector<std::string>>& rows, std::ostream& out);

/// One device of the status report: "  NAME [UID] CH ch @ RATE", the rate as "%.0f Hz" or "?".
std::string publishedDeviceLine(const DriverDeviceSpec& spec);

/// One device of "driver list": UID, name, channels and rate, tab-separated; the rate is the
/// shortest decimal text that reads back as the same double, always with a fractional part, and
/// empty when the device has none.
std::string driverListLine(const DriverDeviceSpec& spec);

}  // namespace velmo::cli
