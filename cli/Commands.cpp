/*
 * Turns command-line words into an action: a constant table pairs spellings and an optional
 * sub-command with a function pointer, and findCommand walks it until matches accepts a row. The
 * caller then invokes that row's action with a CommandContext, whose argument list still includes
 * the command words. The usage and configuration-printing actions are defined here as well; the
 * other actions are only referenced.
 */
#include "Commands.hpp"

#include <array>

#include "Usage.hpp"
#include "configuration/ConfigurationDocument.hpp"

namespace velmo::cli {

namespace {

constexpr std::array<std::string_view, 1> statusNames{"status"};
constexpr std::array<std::string_view, 1> devicesNames{"devices"};
constexpr std::array<std::string_view, 1> processesNames{"processes"};
constexpr std::array<std::string_view, 1> driverNames{"driver"};
constexpr std::array<std::string_view, 1> configNames{"config"};
constexpr std::array<std::string_view, 1> syncNames{"sync"};
constexpr std::array<std::string_view, 3> helpNames{"help", "--help", "-h"};

// Each row's span points into a names array above, so those arrays need static storage for as long
// as the table is used.
constexpr std::array<CommandRow, 8> table{{
    {statusNames, std::nullopt, statusReport},
    {devicesNames, std::nullopt, devicesTable},
    {processesNames, std::nullopt, processesTable},
    {driverNames, "list", driverListReport},
    {driverNames, "set", driverSet},
    {configNames, "show", configShow},
    {syncNames, std::nullopt, syncDevices},
    {helpNames, std::nullopt, printUsage},
}};

bool matches(const CommandRow& row, const std::vector<std::string>& arguments) {
  if (arguments.empty()) return false;
  bool nameMatches = false;
  for (const auto name : row.names) nameMatches = nameMatches || arguments[0] == name;
  if (!nameMatches) return false;
  if (!row.subCommand) return true;
  // The size test comes first, so a lone "driver" yields no match instead of reading past the end.
  return arguments.size() >= 2 && arguments[1] == *row.subCommand;
}

}  // namespace

std::span<const CommandRow> commandTable() { return table; }

const CommandRow* findCommand(std::span<const CommandRow> rows, const std::vector<std::string>& arguments) {
  for (const auto& row : rows) {
    // The pointer refers into the caller's rows and is valid only while they live.
    if (matches(row, arguments)) return &row;
  }
  return nullptr;
}

void printUsage(const CommandContext& context) { context.out << usageText << '\n'; }

void configShow(const CommandContext& context) {
  // The skipped-source count is not shown; what is printed is the configuration as read.
  const auto loaded = context.store.load();
  context.out << writeConfiguration(loaded.configuration) << '\n';
}

}  // namespace velmo::cli
