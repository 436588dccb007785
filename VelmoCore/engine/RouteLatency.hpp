#pragma once

// How late a running device's sound arrives: for each monitor, for each source whose audio
// reaches it through the virtual device, the delay from the moment a frame is at the source (an
// application plays it, a microphone hears it) to the moment it is at the monitor's jack.
//
// It follows the platform's timing model (platform/AudioService/README.md, "Time"): an aggregate
// device of period P at rate R delays the sound of a member stream by
//
//   in  = P (a device's input) + (safety offset + latency of the device, input scope) x R / R_m
//         + the stream's own latency                                    (frames before the cycle)
//   out = (safety offset + latency of the device, output scope) x R / R_m
//         + the stream's own latency                                     (frames after the cycle)
//
// R_m being the member device's nominal rate and a tap counting only its stream's latency. A
// route goes in at the source's stream, out at the virtual device's output stream, round the
// loopback (in at the virtual device's input stream a cycle later) and out at the monitor's
// stream: in(source) + out(virtual) + in(virtual) + out(monitor) frames, which with the driver's
// zero latencies is in(source) + P + out(monitor).
//
// `readStreamDelays` reads what that takes from the HAL (the aggregate's 'nsrt' and streams with
// their 'ltnc', each subdevice's 'nsrt', 'saft' and 'ltnc' per scope); `routeLatencies` is the
// arithmetic, on values. Any thread; neither keeps state.

#include <CoreAudio/AudioHardware.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "configuration/Configuration.hpp"
#include "hal/Inventory.hpp"
#include "mixing/AggregateLayout.hpp"
#include "mixing/RoutePlan.hpp"
#include "support/UUID.hpp"

namespace velmo {

/// The latency of one route of a running device: source to virtual device to monitor.
struct RouteLatency {
  UUID source;   ///< the source's `id`
  UUID monitor;  ///< the monitor's `id`
  /// Frames at the virtual device's nominal rate, rounded to the nearest frame.
  std::int64_t frames = 0;
  /// The same frames in milliseconds.
  double milliseconds = 0;

  friend bool operator==(const RouteLatency&, const RouteLatency&) = default;
};

/// What each stream of an aggregate device's two sides delays its sound by, in the aggregate's
/// frames (`in` of each input stream, `out` of each output stream, in stream order); none for a
/// stream whose delay could not be read. `sampleRate` is the aggregate's nominal rate.
struct StreamDelays {
  double sampleRate = 0;
  std::vector<std::optional<double>> input;
  std::vector<std::optional<double>> output;

  friend bool operator==(const StreamDelays&, const StreamDelays&) = default;
};

/// Reads the delays of the streams of `aggregate`, whose period is `period` and whose streams are
/// those of `layout`; `subdevices` tells each device member's object. Never fails: a read that
/// fails leaves the streams it concerns without a delay (the aggregate's rate or stream list
/// unreadable: every stream).
StreamDelays readStreamDelays(AudioObjectID aggregate, UInt32 period, const AggregateLayout& layout,
                              const std::vector<AudioDevice>& subdevices);

/// The latency of every route of `device` that `plan` (built on `layout`, with the virtual device
/// a member of it) makes: monitors in configuration order, and for each the sources,
/// in configuration order, one of whose channels the monitor plays back from the virtual device.
/// Where a source and a monitor meet on several channels the latest is taken. A route through a
/// stream without a delay is left out, and so is every route when the rate is not positive.
std::vector<RouteLatency> routeLatencies(const VirtualDevice& device, const RoutePlan& plan,
                                         const AggregateLayout& layout, const StreamDelays& delays);

}  // namespace velmo
