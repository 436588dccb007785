#pragma once

// velmo-router's command line.

#include <cstdint>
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
    "                    [--http [ADDRESS:]PORT]\n"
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
    "  --http [ADDRESS:]PORT\n"
    "                   serve the control page and its JSON API on this port (0: any free\n"
    "                   one) of ADDRESS (default: 127.0.0.1, loopback); its address, with\n"
    "                   the token every request needs, is printed when the router starts\n"
    "  --help           print this text\n";

/// Where the control page listens: an IP address literal (IPv6 without brackets) and a port, 0
/// for any free one.
struct HTTPAddress {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;

  friend bool operator==(const HTTPAddress&, const HTTPAddress&) = default;
};

struct Options {
  std::optional<std::filesystem::path> config;  ///< absolute
  std::optional<double> seconds;
  double serviceWait = 10.0;  ///< seconds
  bool meters = false;
  bool json = false;
  bool help = false;
  std::optional<HTTPAddress> http;  ///< serve the control page
  /// The control page's files (not a command-line option: runRouter finds the installed ones
  /// beside the program; tests give the build tree's).
  std::filesystem::path pageFolder;
};

/// `[ADDRESS:]PORT`: ADDRESS an IPv4 literal, "[" IPv6 literal "]" or "localhost" (127.0.0.1);
/// none when the text is not of that form.
std::optional<HTTPAddress> parseHTTPAddress(const std::string& text);

/// The options of `arguments` (without the program name), or the message of a usage problem.
std::variant<Options, std::string> parseOptions(const std::vector<std::string>& arguments);

}  // namespace velmo::router
