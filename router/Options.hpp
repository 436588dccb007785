#pragma once

// velmo-router's command line.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmo::router {

inline constexpr int exitSuccess = 0;       ///< stopped by a signal or after --for, or --help
inline constexpr int exitFailure = 1;       ///< the configuration could not be loaded or published, or the audio
                                            ///< service was not running when the router stopped
inline constexpr int exitUsageProblem = 2;  ///< a bad command line

inline constexpr const char* usageText =
    "usage: velmo-router [--config PATH] [--for SECONDS] [--meters] [--json] [--service-wait SECONDS]\n"
    "\n"
    "Routes the audio of the saved configuration until it is interrupted (SIGINT, SIGTERM).\n"
    "\n"
    "  --config PATH    the configuration file (default: the one velmoctl uses)\n"
    "  --for SECONDS    stop after this many seconds\n"
    "  --meters         show the peak level of every virtual-device channel\n"
    "  --json           print each status change as one JSON object per line\n"
    "  --service-wait SECONDS\n"
    "                   how long a lost audio service may take to come back before the\n"
    "                   router says it is not running (default: 10)\n"
    "  --help           print this text\n";

struct Options {
  std::optional<std::filesystem::path> config;  ///< absolute
  std::optional<double> seconds;
  double serviceWait = 10.0;  ///< seconds
  bool meters = false;
  bool json = false;
  bool help = false;
};

/// The options of `arguments` (without the program name), or the message of a usage problem.
std::variant<Options, std::string> parseOptions(const std::vector<std::string>& arguments);

}  // namespace velmo::router
