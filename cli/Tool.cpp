#include "Tool.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iterator>

#include "Usage.hpp"
#include "configuration/ConfigStore.hpp"
#include "support/Error.hpp"

namespace velmo::cli {

namespace {

constexpr std::string_view configOption = "--config";

/// The path given to "--config" as an absolute path: a relative path is taken against the
/// current directory and otherwise kept as written (no normalisation, no tilde expansion).
std::filesystem::path absoluteConfigurationPath(const std::string& text) {
  const std::filesystem::path path(text);
  if (path.empty()) return std::filesystem::current_path();
  return std::filesystem::absolute(path);
}

std::string unknownCommandMessage(const std::vector<std::string>& arguments) {
  std::string message = "unknown command: ";
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    if (index > 0) message += ' ';
    message += arguments[index];
  }
  message += "\n\n";
  message += usageText;
  message += '\n';
  return message;
}

int reportFailure(std::ostream& out, const MessageWriter& writeMessage, const std::string& description) {
  // Whatever the command printed before it failed goes out ahead of the message.
  out.flush();
  writeMessage("error: " + description + "\n");
  return exitFailure;
}

/// Flushes the output; output that did not reach its destination is a failure, not a success.
int finish(std::ostream& out, const MessageWriter& writeMessage) {
  out.flush();
  if (!out) {
    writeMessage("error: the output could not be written\n");
    return exitFailure;
  }
  return exitSuccess;
}

}  // namespace

int runTool(std::vector<std::string> arguments, std::span<const CommandRow> table, std::ostream& out,
            const MessageWriter& writeMessage) {
  try {
    ConfigStore store;

    // Only the first "--config" is an option; it and its path may stand anywhere in the list.
    const auto option = std::find(arguments.begin(), arguments.end(), configOption);
    if (option != arguments.end()) {
      const auto path = std::next(option);
      if (path == arguments.end()) {
        writeMessage("error: --config requires a path\n");
        return exitUsageProblem;
      }
      store = ConfigStore(absoluteConfigurationPath(*path));
      arguments.erase(option, std::next(path));
    }

    if (arguments.empty()) {
      out << usageText << '\n';
      return finish(out, writeMessage);
    }

    const CommandRow* command = findCommand(table, arguments);
    if (command == nullptr) {
      out.flush();
      writeMessage(unknownCommandMessage(arguments));
      return exitUsageProblem;
    }

    command->action(CommandContext{arguments, store, out});
    return finish(out, writeMessage);
  } catch (const Error& error) {
    return reportFailure(out, writeMessage, error.description());
  } catch (const std::exception& error) {
    // File-system, JSON and other library errors carry their own text.
    return reportFailure(out, writeMessage, error.what());
  }
}

int runTool(std::vector<std::string> arguments, std::ostream& out, const MessageWriter& writeMessage) {
  return runTool(std::move(arguments), commandTable(), out, writeMessage);
}

}  // namespace velmo::cli
