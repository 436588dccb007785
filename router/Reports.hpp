#pragma once

// What velmo-router prints: one line per device whose published runtime changed (its name,
// status and each member's status), as text or as one JSON object per line, and the peak
// meters of the virtual devices' channels.

#include <CoreAudio/AudioHardwareBase.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "configuration/Configuration.hpp"
#include "engine/Resolution.hpp"
#include "engine/RouteLatency.hpp"
#include "support/UUID.hpp"

namespace velmo::router {

/// The text of a device status: "Running", "Starting", "Off", "Waiting for the driver",
/// "Nothing to route", the permission's title, or "Failed: " and the reason.
std::string statusText(const DeviceStatus& status);

/// What the routing engine knows of a device beside its runtime: its dropouts (IO cycles that
/// missed their deadline, and a running engine's other overloads, `RoutingEngine::dropouts`), the
/// IO period its engine runs at (`RoutingEngine::period`, in frames; none while it does not run)
/// and the latency of each of its routes (`RoutingEngine::latency`; empty while it does not run).
struct DeviceFacts {
  UInt64 dropouts = 0;
  std::optional<UInt32> period;
  std::vector<RouteLatency> latency;
  friend bool operator==(const DeviceFacts&, const DeviceFacts&) = default;
};

/// One line for `device` in `runtime`: "Desk Mix: Running (period: 512 frames); Player: Active,
/// Speakers (monitor): Active (latency: Player 512 frames 10.7 ms)", members in configuration order
/// (those the runtime leaves out while the device starts are left out), then each warning. While
/// the device runs, its status is followed by its IO period (when known) and, when there are any,
/// its dropouts: "Desk Mix: Running (period: 64 frames; dropouts: 3); ..."; and each monitor's
/// status by the latency of each source that reaches it, in configuration order ("NAME FRAMES
/// frames MS ms", milliseconds with one decimal, joined by ", "), when it is known.
std::string runtimeLine(const VirtualDevice& device, const DeviceRuntime& runtime, const DeviceFacts& facts = {});

/// The same as one JSON object on one line: {"id", "name", "status", "period", "dropouts",
/// "sources": [{"id", "name", "status"}], "monitors": [{"id", "name", "status", "latency":
/// [{"source", "name", "frames", "milliseconds"}]}], "warnings": [...]}; "period" is null and
/// every "latency" empty unless the device runs (a latency that is not known is left out), the
/// milliseconds rounded to three decimals.
std::string runtimeJSON(const VirtualDevice& device, const DeviceRuntime& runtime, const DeviceFacts& facts = {});

/// The devices of `configuration` whose runtime differs between `before` and `after` (a device
/// that appears or disappears counts), in configuration order.
std::vector<const VirtualDevice*> changedDevices(const LoopConfiguration& configuration,
                                                 const std::map<UUID, DeviceRuntime>& before,
                                                 const std::map<UUID, DeviceRuntime>& after);

/// What became of the audio service: it stopped answering; it has not answered for the router's
/// service wait; it answers again after it was lost; it restarted without the router seeing it
/// gone (its restart notification came while it answered).
enum class ServiceEvent { lost, notRunning, back, restarted };

/// The line for `event`: "audio service lost; routing resumes when it answers again", "audio
/// service not running: no answer for 10 s" (`waited` seconds), "audio service back; routing
/// again", "audio service restarted; routing again".
std::string serviceLine(ServiceEvent event, double waited);

/// The same as one JSON object on one line: {"audioService": "lost"}, {"audioService": "not
/// running", "seconds": 10}, {"audioService": "back"}, {"audioService": "restarted"}.
std::string serviceJSON(ServiceEvent event, double waited);

/// The meters as one JSON object on one line: {"meters": [{"id", "name", "peaks": [dBFS, or null
/// for silence, per channel]}]}, for the enabled devices of `configuration` that have peaks.
std::string metersJSON(const LoopConfiguration& configuration, const std::map<UUID, std::vector<float>>& peaks);

/// A peak as dBFS, one decimal, "-inf" for silence: 1.0 is "0.0", 0.5 is "-6.0".
std::string decibels(float peak);

/// A bar of `width` cells for `peak` on a scale from -60 dBFS (empty) to 0 dBFS (full).
std::string meterBar(float peak, std::size_t width);

}  // namespace velmo::router
