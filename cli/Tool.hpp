#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Commands.hpp"

namespace velmo::cli {

/// Exit statuses of the tool.
inline constexpr int exitSuccess = 0;       ///< a command finished, or the usage was printed
inline constexpr int exitFailure = 1;       ///< a command ended with an error
inline constexpr int exitUsageProblem = 2;  ///< "--config" without a path, or an unknown command

/// Receives one complete message for standard error (newlines included). Called once per
/// message, so that the message reaches the stream in one piece.
using MessageWriter = std::function<void(std::string_view message)>;

/// Runs one command line and gives the exit status. `arguments` are the process arguments
/// without the program name. Handles the "--config" option, selects the command from `table`,
/// runs it, and reports failures through `writeMessage`. Output goes to `out`, which is
/// flushed before returning; output that cannot be written makes the run fail.
/// Main thread only.
int runTool(std::vector<std::string> arguments, std::span<const CommandRow> table, std::ostream& out,
            const MessageWriter& writeMessage);

/// `runTool` with the tool's own command table.
int runTool(std::vector<std::string> arguments, std::ostream& out, const MessageWriter& writeMessage);

}  // namespace velmo::cli
