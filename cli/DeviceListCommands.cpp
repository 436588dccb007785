// "driver set" and "sync": the commands that change the driver's device list.

#include "DeviceListCommands.hpp"

#include <unistd.h>

#include <charconv>

#include "CLIError.hpp"
#include "Commands.hpp"
#include "configuration/Validation.hpp"
#include "driver_control/Publishing.hpp"

namespace velmo::cli {

namespace {

/// A decimal integer: an optional sign, then one or more ASCII digits, within 64 bits.
std::optional<std::int64_t> parseChannelCount(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // With one sign removed, a second one counts as a non-digit, so "+-2" is rejected here, as is a
  // bare "-", which leaves nothing.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // from_chars takes a leading minus but not a plus.
  const std::string_view number = text.front() == '+' ? text.substr(1) : text;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Digits alone do not guarantee a fit: 9223372036854775808 is one above the 64-bit maximum and
  // fails here with a range error.
  if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

void printPublished(std::ostream& out, std::size_t own, std::size_t sent) {
  out << "published " << own << " device(s)";
  // The comparison also protects the unsigned subtraction from wrapping. With 3 own and 5 sent,
  // the line ends in ", keeping 2 of other users".
  if (sent > own) out << ", keeping " << (sent - own) << " of other users";
  out << '\n';
}

}  // namespace

DriverDeviceSpec parseDeviceSpec(std::string_view text) {
  const auto invalid = [&] {
    return CLIError("invalid device spec '" + std::string(text) + "'; expected UID:NAME:CHANNELS");
  };
  const auto first = text.find(':');
  if (first == std::string_view::npos) throw invalid();
  const auto second = text.find(':', first + 1);
  if (second == std::string_view::npos) throw invalid();
  const auto uid = text.substr(0, first);
  // For "uid:Mix:2" the colons are at 3 and 7, so the name is the 3 characters from index 4.
  const auto name = text.substr(first + 1, second - first - 1);
  const auto channels = parseChannelCount(text.substr(second + 1));
  if (uid.empty() || !channels) throw invalid();
  return {std::string(uid), std::string(name.empty() ? uid : name), *channels, std::nullopt};
}

void driverSet(const CommandContext& context) {
  std::vector<DriverDeviceSpec> specs;
  // Words 0 and 1 are "driver" and "set". Each spec is parsed before anything is sent, so one bad
  // spec throws and leaves the driver's list as it was; with no specs, an empty list is sent.
  for (std::size_t i = 2; i < context.arguments.size(); ++i) specs.push_back(parseDeviceSpec(context.arguments[i]));
  DriverClient::setDeviceList(specs);
  printPublished(context.out, specs.size(), specs.size());
}

void syncDevices(const CommandContext& context) {
  const auto configuration = context.store.load().configuration;
  // Runs before publishing, so an exception thrown here ends the command before publishDevices is
  // called.
  validate(configuration);
  const auto publication = publishDevices(configuration, getuid());
  printPublished(context.out, publication.own, publication.sent);
}

}  // namespace velmo::cli
