// "status", "devices", "processes" and "driver list": read-only reports on standard output.

#include "Reports.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "Commands.hpp"
#include "hal/Inventory.hpp"
#include "support/Text.hpp"

namespace velmo::cli {

namespace {

/// The shortest decimal text that reads back as `value`, in positional notation, with ".0"
/// added to a whole number.
std::string shortestDecimal(double value) {
  // Infinities and NaN leave here, so ".0" is never appended to words such as "inf".
  if (!std::isfinite(value)) return std::to_string(value);
  std::array<char, 400> buffer{};  // enough for any double in positional notation
  // Without a precision argument, to_chars picks the fewest digits that read back to the same
  // double; the fixed format keeps 1e22 as 23 digits instead of an exponent.
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  // to_chars writes no terminating zero, so the length comes from the returned end pointer.
  std::string text(buffer.data(), result.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

void printTable(const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
  if (rows.empty()) return;
  // The header fixes the column count: surplus cells in a later row are not printed, and missing
  // ones become blanks.
  const std::size_t columns = rows.front().size();
  std::vector<std::size_t> widths(columns, 0);
  for (const auto& row : rows) {
    for (std::size_t column = 0; column < columns && column < row.size(); ++column) {
      widths[column] = std::max(widths[column], text::characterCount(row[column]));
    }
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t column = 0; column < columns; ++column) {
      if (column > 0) line += "  ";
      const std::string cell = column < row.size() ? row[column] : std::string();
      line += cell;
      // Cannot wrap below zero, because the first pass already raised the width to at least this
      // cell's count; a missing cell counts as 0. Padding by character count instead of byte count
      // keeps columns aligned for text outside ASCII.
      line.append(widths[column] - text::characterCount(cell), ' ');
    }
    out << line << '\n';
  }
}

std::string publishedDeviceLine(const DriverDeviceSpec& spec) {
  std::string rate = "?";
  if (spec.sampleRate) {
    std::array<char, 400> buffer{};
    // Rounds to a whole number, so 44100.6 appears as "44101 Hz". The largest double has 309
    // digits before the point, which fits the buffer.
    std::snprintf(buffer.data(), buffer.size(), "%.0f Hz", *spec.sampleRate);
    rate = buffer.data();
  }
  return "  " + spec.name + " [" + spec.uid + "] " + std::to_string(spec.channels) + " ch @ " + rate;
}

std::string driverListLine(const DriverDeviceSpec& spec) {
  return spec.uid + '\t' + spec.name + '\t' + std::to_string(spec.channels) + '\t' +
         (spec.sampleRate ? shortestDecimal(*spec.sampleRate) : std::string());
}

void statusReport(const CommandContext& context) {
  auto& out = context.out;
  // Looked up once, so the "driver loaded" line and the decision to ask for devices rest on the
  // same answer.
  const auto plugin = DriverClient::pluginObject();
  out << "driver on disk:   "
      << (DriverClient::isInstalled() ? std::string(DriverClient::installedBundlePath) : std::string("not installed"))
      << '\n';
  out << "driver loaded:    " << (plugin ? "yes (plug-in object " + std::to_string(*plugin) + ")" : std::string("no"))
      << '\n';
  out << "configuration:    " << context.store.url.string() << '\n';
  if (!plugin) return;

  // Fetched in full before the heading is printed, so a failed query leaves no heading without
  // content. A successful but empty list still prints the heading.
  std::vector<DriverDeviceSpec> devices;
  try {
    devices = DriverClient::getDeviceList();
  } catch (const DriverClient::Failure&) {
    return;  // the device section is left out; the report itself succeeds
  }
  out << "published devices:\n";
  for (const auto& device : devices) out << publishedDeviceLine(device) << '\n';
}

void devicesTable(const CommandContext& context) {
  std::vector<std::vector<std::string>> rows{{"ID", "IN", "OUT", "NAME", "UID"}};
  for (const auto& device : HAL::listDevices()) {
    rows.push_back({std::to_string(device.id), std::to_string(device.inputChannels()),
                    std::to_string(device.outputChannels()),
                    device.isLoopback() ? device.name + " (Velmo)" : device.name, device.uid});
  }
  printTable(rows, context.out);
}

void processesTable(const CommandContext& context) {
  // The sort below is stable, so processes with equal bundle IDs keep the order they have in this
  // list; an empty bundle ID sorts ahead of the others.
  auto processes = HAL::listProcesses();
  // Byte order of UTF-8 is code-point order.
  std::stable_sort(processes.begin(), processes.end(),
                   [](const AudioProcess& a, const AudioProcess& b) { return a.bundleID < b.bundleID; });
  std::vector<std::vector<std::string>> rows{{"OBJECT", "PID", "PLAYING", "BUNDLE ID", "PLAYS FOR"}};
  for (const auto& process : processes) {
    rows.push_back({std::to_string(process.id), std::to_string(process.pid), process.isRunningOutput ? "yes" : "",
                    process.bundleID, process.ownerBundleID.value_or("")});
  }
  printTable(rows, context.out);
}

void driverListReport(const CommandContext& context) {
  // The list is fetched once, before the first line is written, so a failure prints nothing and
  // passes to the caller.
  for (const auto& device : DriverClient::getDeviceList()) context.out << driverListLine(device) << '\n';
}

}  // namespace velmo::cli
