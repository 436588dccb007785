/*
 * Turns the argument list into an Options value or the message of the first usage problem. One
 * pass runs from left to right: an option that takes a value consumes the next argument, and a
 * repeated option overwrites its earlier value.
 */
#include "Options.hpp"

#include <charconv>
#include <cmath>

namespace velmo::router {

namespace {

std::optional<double> parseSeconds(const std::string& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end check rejects "2s"; it also
  // accepts "inf" and "nan", which isfinite turns away.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) || value <= 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::variant<Options, std::string> parseOptions(const std::vector<std::string>& arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Moves i past the value, so the loop does not read it again as an option. Whatever follows is
    // taken: in "--for --json" the value is "--json", which parseSeconds rejects.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= arguments.size()) return std::nullopt;
      return arguments[++i];
    };
    // Only sets a flag, so a bad argument after --help is still a usage problem.
    if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--meters") {
      options.meters = true;
    } else if (argument == "--json") {
      options.json = true;
    } else if (argument == "--config") {
      const auto path = value();
      if (!path) return std::string("--config requires a path");
      options.config = path->empty() ? std::filesystem::current_path() : std::filesystem::absolute(*path);
    } else if (argument == "--for") {
      const auto text = value();
      if (!text) return std::string("--for requires a number of seconds");
      const auto seconds = parseSeconds(*text);
      if (!seconds) return "--for needs a positive number of seconds, not '" + *text + "'";
      options.seconds = seconds;
    } else if (argument == "--service-wait") {
      const auto text = value();
      if (!text) return std::string("--service-wait requires a number of seconds");
      const auto seconds = parseSeconds(*text);
      if (!seconds) return "--service-wait needs a positive number of seconds, not '" + *text + "'";
      options.serviceWait = *seconds;
    } else {
      return "unknown option '" + argument + "'";
    }
  }
  return options;
}

}  // namespace velmo::router
