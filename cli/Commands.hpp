#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/ConfigStore.hpp"

namespace velmo::cli {

/// What a command action works with. Actions run on the main thread, print to `out` and end
/// either normally or by throwing an error derived from `velmo::Error`.
struct CommandContext {
  /// The working argument list: the command first, then the sub-command and any further words
  /// ("--config" and its path already removed).
  const std::vector<std::string>& arguments;
  /// The configuration store of this run (the default location, or the "--config" path).
  const ConfigStore& store;
  /// Standard output.
  std::ostream& out;
};

using CommandAction = void (*)(const CommandContext& context);

/// One row of the command table. A row matches when the first argument equals one of `names`
/// and, if `subCommand` is set, the second argument exists and equals it; a row without
/// `subCommand` matches whatever follows. Comparisons are exact and case-sensitive.
struct CommandRow {
  std::span<const std::string_view> names;
  std::optional<std::string_view> subCommand;
  CommandAction action;
};

/// The tool's command table, tried in order; the first matching row wins.
std::span<const CommandRow> commandTable();

/// The first row of `table` that matches `arguments`, or nothing.
const CommandRow* findCommand(std::span<const CommandRow> table, const std::vector<std::string>& arguments);

// Actions.

/// "help", "--help", "-h": the usage text and a newline.
void printUsage(const CommandContext& context);

/// "config show": the configuration as read (defaults filled in, unreadable sources dropped,
/// version 1), written as a pretty-printed JSON document with members sorted by name.
void configShow(const CommandContext& context);

// The read-only reports (Reports.cpp).

/// "status": where the driver bundle is, whether the audio daemon loaded it, the configuration
/// file, and the devices the driver publishes when it answers. Never fails.
void statusReport(const CommandContext& context);
/// "devices": every audio device with its channel counts; the driver's devices are marked.
void devicesTable(const CommandContext& context);
/// "processes": the HAL's client processes sorted by bundle ID, with the application each plays for.
void processesTable(const CommandContext& context);
/// "driver list": the driver's devices, tab-separated; fails when the list cannot be fetched.
void driverListReport(const CommandContext& context);

// The device-list commands (DeviceListCommands.cpp).

/// "driver set UID:NAME:CH...": replaces the driver's whole list with the given devices.
void driverSet(const CommandContext& context);
/// "sync": publishes the saved configuration's enabled devices, keeping other users' devices.
void syncDevices(const CommandContext& context);

}  // namespace velmo::cli
