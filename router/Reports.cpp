/*
 * Formats the router's reports as strings and leaves the printing to the caller. runtimeLine and
 * runtimeJSON join three inputs: the configuration gives names and order, the runtime decides
 * which members appear, and the facts add period, dropouts and latency. changedDevices tells
 * Router::printChanges which devices need a new line. The service and meter functions turn an
 * event or peak levels into text, JSON or a bar. No function keeps state between calls.
 */
#include "Reports.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>
#include <variant>

namespace velmo::router {

namespace {

// Inherits the call operators of several lambdas, so that std::visit picks one by the type of the
// alternative held. The guide below deduces `Cases` from the lambdas in the braces.
template <typename... Cases>
struct Overloaded : Cases... {
  using Cases::operator()...;
};
template <typename... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

/// The member's status text; none while the runtime has none for it (a device starting).
std::optional<std::string> memberText(const std::map<UUID, MemberStatus>& statuses, const UUID& id) {
  const auto found = statuses.find(id);
  if (found == statuses.end()) return std::nullopt;
  return found->second.text();
}

std::string monitorName(const Monitor& monitor) {
  return monitor.deviceName.empty() ? monitor.deviceUID : monitor.deviceName;
}

// Period and latency are reported only while this holds, even if the facts passed in carry values
// for them.
bool running(const DeviceRuntime& runtime) {
  return std::holds_alternative<DeviceStatus::Running>(runtime.status.value());
}

/// The IO period while the device runs; none otherwise.
std::optional<UInt32> runningPeriod(const DeviceRuntime& runtime, std::optional<UInt32> period) {
  return running(runtime) ? period : std::nullopt;
}

/// The latency of each source that reaches `monitor`, in configuration order, with the source;
/// nothing unless the device runs.
std::vector<std::pair<const Source*, const RouteLatency*>> monitorLatency(const VirtualDevice& device,
                                                                          const DeviceRuntime& runtime,
                                                                          const DeviceFacts& facts,
                                                                          const Monitor& monitor) {
  // The pointers lead into `device` and `facts`, so both must outlive the result. Looping over the
  // configured sources sets the order; a source without a route to this monitor is skipped, and
  // the first matching route counts.
  std::vector<std::pair<const Source*, const RouteLatency*>> routes;
  if (!running(runtime)) return routes;
  for (const auto& source : device.sources) {
    const auto found = std::find_if(facts.latency.begin(), facts.latency.end(), [&](const RouteLatency& route) {
      return route.source == source.id && route.monitor == monitor.id;
    });
    if (found != facts.latency.end()) routes.emplace_back(&source, &*found);
  }
  return routes;
}

std::string millisecondsText(double milliseconds) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f", milliseconds);
  return text.data();
}

}  // namespace

std::string statusText(const DeviceStatus& status) {
  // There is no catch-all, so a status alternative that no lambda accepts stops the build.
  // std::visit needs one result type, which is why the literals are wrapped in std::string.
  return std::visit(
      Overloaded{[](const DeviceStatus::PermissionRequired& p) { return p.permission.title(); },
                 [](const DeviceStatus::Failed& f) { return "Failed: " + f.message; },
                 [](const DeviceStatus::PassThrough&) { return std::string("Nothing to route"); },
                 [](const DeviceStatus::Starting&) { return std::string("Starting"); },
                 [](const DeviceStatus::Running&) { return std::string("Running"); },
                 [](const DeviceStatus::Disabled&) { return std::string("Off"); },
                 [](const DeviceStatus::WaitingForDriver&) { return std::string("Waiting for the driver"); }},
      status.value());
}

std::string runtimeLine(const VirtualDevice& device, const DeviceRuntime& runtime, const DeviceFacts& facts) {
  std::string line = device.name + ": " + statusText(runtime.status);
  // Notes are gathered first so that brackets appear only when there is one: a period of 64 and 3
  // dropouts give " (period: 64 frames; dropouts: 3)".
  std::vector<std::string> notes;
  if (const auto frames = runningPeriod(runtime, facts.period))
    notes.push_back("period: " + std::to_string(*frames) + " frames");
  if (facts.dropouts > 0) notes.push_back("dropouts: " + std::to_string(facts.dropouts));
  for (std::size_t i = 0; i < notes.size(); ++i) line += (i == 0 ? " (" : "; ") + notes[i];
  if (!notes.empty()) line += ")";
  // Sources and monitors share one list, so the first member of either kind follows "; " and the
  // later ones ", ".
  std::vector<std::string> members;
  for (const auto& source : device.sources) {
    if (const auto text = memberText(runtime.sources, source.id))
      members.push_back(source.kind.displayName() + ": " + *text);
  }
  for (const auto& monitor : device.monitors) {
    const auto text = memberText(runtime.monitors, monitor.id);
    if (!text) continue;
    std::string member = monitorName(monitor) + " (monitor): " + *text;
    const auto routes = monitorLatency(device, runtime, facts, monitor);
    for (std::size_t i = 0; i < routes.size(); ++i) {
      const auto& [source, latency] = routes[i];
      member += (i == 0 ? " (latency: " : ", ") + source->kind.displayName() + " " + std::to_string(latency->frames) +
                " frames " + millisecondsText(latency->milliseconds) + " ms";
    }
    if (!routes.empty()) member += ")";
    members.push_back(std::move(member));
  }
  for (std::size_t i = 0; i < members.size(); ++i) line += (i == 0 ? "; " : ", ") + members[i];
  for (const auto& warning : runtime.warnings) line += "; warning: " + warning;
  return line;
}

std::string runtimeJSON(const VirtualDevice& device, const DeviceRuntime& runtime, const DeviceFacts& facts) {
  // ordered_json keeps keys in insertion order, where nlohmann::json sorts them. Starting from
  // array() makes an empty list print as [] and not as null.
  nlohmann::ordered_json sources = nlohmann::ordered_json::array();
  for (const auto& source : device.sources) {
    const auto text = memberText(runtime.sources, source.id);
    if (!text) continue;
    sources.push_back({{"id", source.id.uuidString()}, {"name", source.kind.displayName()}, {"status", *text}});
  }
  nlohmann::ordered_json monitors = nlohmann::ordered_json::array();
  for (const auto& monitor : device.monitors) {
    const auto text = memberText(runtime.monitors, monitor.id);
    if (!text) continue;
    nlohmann::ordered_json latency = nlohmann::ordered_json::array();
    for (const auto& [source, route] : monitorLatency(device, runtime, facts, monitor)) {
      // Milliseconds keep three decimals: 10.6667 times 1000 rounds to 10667, which gives 10.667.
      latency.push_back({{"source", source->id.uuidString()},
                         {"name", source->kind.displayName()},
                         {"frames", route->frames},
                         {"milliseconds", std::round(route->milliseconds * 1000.0) / 1000.0}});
    }
    monitors.push_back(
        {{"id", monitor.id.uuidString()}, {"name", monitorName(monitor)}, {"status", *text}, {"latency", latency}});
  }
  const auto frames = runningPeriod(runtime, facts.period);
  const nlohmann::ordered_json line{{"id", device.id.uuidString()},
                                    {"name", device.name},
                                    {"status", statusText(runtime.status)},
                                    {"period", frames ? nlohmann::ordered_json(*frames) : nlohmann::ordered_json()},
                                    {"dropouts", facts.dropouts},
                                    {"sources", sources},
                                    {"monitors", monitors},
                                    {"warnings", runtime.warnings}};
  // An indent of -1 keeps the object on one line, and newlines inside names are escaped. With
  // `replace`, invalid UTF-8 in a name or message becomes U+FFFD, where the default handler would
  // throw.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<const VirtualDevice*> changedDevices(const LoopConfiguration& configuration,
                                                 const std::map<UUID, DeviceRuntime>& before,
                                                 const std::map<UUID, DeviceRuntime>& after) {
  // These pointers lead into configuration.devices and hold only until that vector changes.
  // Router::printChanges appends to them and sorts them by address, which works because they share
  // one vector. Runtimes of devices outside the configuration are ignored.
  std::vector<const VirtualDevice*> changed;
  for (const auto& device : configuration.devices) {
    const auto old = before.find(device.id);
    const auto now = after.find(device.id);
    const bool hadOne = old != before.end();
    const bool hasOne = now != after.end();
    // The comparison runs only when both maps have an entry, so neither iterator is the end when
    // it is dereferenced.
    if (hadOne != hasOne || (hasOne && !(old->second == now->second))) changed.push_back(&device);
  }
  return changed;
}

namespace {

std::string secondsText(double seconds) {
  std::array<char, 32> text{};
  // %g drops trailing zeros: 10.0 gives "10" and 2.5 gives "2.5".
  std::snprintf(text.data(), text.size(), "%g", seconds);
  return text.data();
}

}  // namespace

// Only notRunning uses `waited`; the router passes its configured service wait, not a measured
// time.
std::string serviceLine(ServiceEvent event, double waited) {
  switch (event) {
    case ServiceEvent::lost:
      return "audio service lost; routing resumes when it answers again";
    case ServiceEvent::notRunning:
      return "audio service not running: no answer for " + secondsText(waited) + " s";
    case ServiceEvent::back:
      return "audio service back; routing again";
    case ServiceEvent::restarted:
      return "audio service restarted; routing again";
  }
  return {};
}

std::string serviceJSON(ServiceEvent event, double waited) {
  switch (event) {
    case ServiceEvent::lost:
      return nlohmann::ordered_json{{"audioService", "lost"}}.dump();
    case ServiceEvent::notRunning:
      return nlohmann::ordered_json{{"audioService", "not running"}, {"seconds", waited}}.dump();
    case ServiceEvent::back:
      return nlohmann::ordered_json{{"audioService", "back"}}.dump();
    case ServiceEvent::restarted:
      return nlohmann::ordered_json{{"audioService", "restarted"}}.dump();
  }
  return {};
}

std::string metersJSON(const LoopConfiguration& configuration, const std::map<UUID, std::vector<float>>& peaks) {
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& device : configuration.devices) {
    const auto found = peaks.find(device.id);
    // An entry with no channels still yields a device, with an empty "peaks" list.
    if (!device.enabled || found == peaks.end()) continue;
    nlohmann::ordered_json levels = nlohmann::ordered_json::array();
    for (const float peak : found->second) {
      // A logarithm needs a value above zero, so zero, negative and NaN peaks become null. A peak
      // of 0.5 gives about -6.02; above 1.0 the level is positive and is not limited.
      levels.push_back(peak > 0.0F ? nlohmann::ordered_json(20.0 * std::log10(static_cast<double>(peak)))
                                   : nlohmann::ordered_json(nullptr));
    }
    devices.push_back({{"id", device.id.uuidString()}, {"name", device.name}, {"peaks", levels}});
  }
  return nlohmann::ordered_json{{"meters", devices}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string decibels(float peak) {
  // The negated comparison also catches NaN, which `peak <= 0` would let through.
  if (!(peak > 0.0F)) return "-inf";
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "%.1f", 20.0 * std::log10(static_cast<double>(peak)));
  return text.data();
}

std::string meterBar(float peak, std::size_t width) {
  double fraction = 0;
  // The 60 dB range maps to 0..1: a peak of 0.0316228 is -30 dBFS, so (-30 + 60) / 60 = 0.5 and 5
  // of 10 cells are filled. The clamp keeps `filled` within `width`; without it a peak above 1.0
  // could make `width - filled` wrap around.
  if (peak > 0.0F) fraction = std::clamp((20.0 * std::log10(static_cast<double>(peak)) + 60.0) / 60.0, 0.0, 1.0);
  const auto filled = static_cast<std::size_t>(std::lround(fraction * static_cast<double>(width)));
  return std::string(filled, '#') + std::string(width - filled, '.');
}

}  // namespace velmo::router
