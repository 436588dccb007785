/*
 * Turns the command-line arguments into an Options value or the message of a usage problem.
 * parseOptions walks the list once and passes durations to parseSeconds and the listening address
 * to parseHTTPAddress; both return nothing unless the whole text fits. Parsing ends at the first
 * problem, whose message runRouter prints with the usage text.
 */
#include "Options.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>

namespace velmo::router {

namespace {

std::optional<double> parseSeconds(const std::string& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so `end` must be the end of the text:
  // "5s" is refused. It also reads "inf" and "nan", hence isfinite.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) || value <= 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<HTTPAddress> parseHTTPAddress(const std::string& text) {
  HTTPAddress address;
  std::string portText = text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // In "[::1]:8080" `close` is 4, so the address is "::1" and the port text starts at 6.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    address.address = text.substr(1, close - 1);
    portText = text.substr(close + 2);
    in6_addr parsed{};
    if (inet_pton(AF_INET6, address.address.c_str(), &parsed) != 1) return std::nullopt;
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    address.address = text.substr(0, colon);
    portText = text.substr(colon + 1);
    // inet_pton resolves no names, so localhost is replaced first. An IPv6 literal without
    // brackets also gets here and fails as IPv4.
    if (address.address == "localhost") address.address = "127.0.0.1";
    in_addr parsed{};
    if (inet_pton(AF_INET, address.address.c_str(), &parsed) != 1) return std::nullopt;
  }
  unsigned port = 0;
  const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || error != std::errc{} || end != portText.data() + portText.size() || port > 65535) {
    return std::nullopt;
  }
  address.port = static_cast<std::uint16_t>(port);
  return address;
}

std::variant<Options, std::string> parseOptions(const std::vector<std::string>& arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Advancing `i` keeps the loop from reading the value as an option. Whatever follows is taken:
    // "--config --json" names a path "--json".
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= arguments.size()) return std::nullopt;
      return arguments[++i];
    };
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
    } else if (argument == "--http") {
      const auto text = value();
      if (!text) return std::string("--http requires a port or ADDRESS:PORT");
      options.http = parseHTTPAddress(*text);
      if (!options.http) {
        return "--http needs a port (0 to 65535) or ADDRESS:PORT with an IP address or localhost, not '" + *text + "'";
      }
    } else {
      return "unknown option '" + argument + "'";
    }
  }
  return options;
}

}  // namespace velmo::router
