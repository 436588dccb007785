#include "engine/RouteLatency.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "hal/HAL.hpp"

namespace velmo {

namespace {

/// The stream of each channel of one side, channels numbered across the side as the route plan
/// numbers them.
std::vector<std::size_t> streamOfChannel(const std::vector<AggregateLayout::Segment>& segments) {
  std::vector<std::size_t> streams;
  std::size_t stream = 0;
  for (const auto channels : flattenedStreamChannels(segments)) {
    for (std::int64_t c = 0; c < channels; ++c) streams.push_back(stream);
    ++stream;
  }
  return streams;
}

std::optional<double> delayAt(std::int64_t channel, const std::vector<std::size_t>& streamOf,
                              const std::vector<std::optional<double>>& delays) {
  if (channel < 0 || static_cast<std::size_t>(channel) >= streamOf.size()) return std::nullopt;
  const std::size_t stream = streamOf[static_cast<std::size_t>(channel)];
  return stream < delays.size() ? delays[stream] : std::nullopt;
}

/// How much earlier (input) or later (output) than a cycle's time a device member's frames are at
/// its jack, before its stream's own latency: the period on the input side, and the device's
/// safety offset and latency in that scope brought to the aggregate's rate. None when a read fails.
std::optional<double> deviceDelay(AudioObjectID device, AudioObjectPropertyScope scope, UInt32 period,
                                  double aggregateRate) {
  try {
    const auto rate = HAL::readValue<Float64>(device, kAudioDevicePropertyNominalSampleRate);
    if (!(rate > 0)) return std::nullopt;
    const double own = static_cast<double>(HAL::readUInt32(device, kAudioDevicePropertySafetyOffset, scope)) +
                       static_cast<double>(HAL::readUInt32(device, kAudioDevicePropertyLatency, scope));
    const double cycle = scope == kAudioObjectPropertyScopeInput ? static_cast<double>(period) : 0.0;
    return cycle + (own * aggregateRate / rate);
  } catch (const HALError&) {
    return std::nullopt;
  }
}

/// The delay of every stream of one side of the aggregate, in stream order.
std::vector<std::optional<double>> sideDelays(AudioObjectID aggregate, AudioObjectPropertyScope scope, UInt32 period,
                                              double rate, const std::vector<AggregateLayout::Segment>& segments,
                                              const std::vector<AudioDevice>& subdevices) {
  std::vector<std::optional<double>> delays(flattenedStreamChannels(segments).size());
  std::vector<AudioObjectID> streams;
  try {
    streams = HAL::readObjectIDs(aggregate, kAudioDevicePropertyStreams, scope);
  } catch (const HALError&) {
    return delays;
  }
  // Streams other than the layout's cannot be told apart.
  if (streams.size() != delays.size()) return delays;
  std::size_t index = 0;
  for (const auto& segment : segments) {
    if (segment.streamChannels.empty()) continue;  // a member with nothing on this side
    std::optional<double> member = 0.0;            // a tap: its stream's latency alone
    if (const auto* device = std::get_if<AggregateMember::Device>(&segment.member.value)) {
      const auto found = std::find_if(subdevices.begin(), subdevices.end(),
                                      [&](const AudioDevice& subdevice) { return subdevice.uid == device->uid; });
      member = found == subdevices.end() ? std::nullopt : deviceDelay(found->id, scope, period, rate);
    }
    for (std::size_t s = 0; s < segment.streamChannels.size(); ++s, ++index) {
      if (!member) continue;
      try {
        delays[index] = *member + static_cast<double>(HAL::readUInt32(streams[index], kAudioStreamPropertyLatency));
      } catch (const HALError&) {
        // Unknown: the routes through this stream are left out.
      }
    }
  }
  return delays;
}

/// What one member's routes do on the virtual device's channels: for each channel of the
/// virtual device a route of it uses, the latest delay of those routes (none when one of them is
/// unknown).
using ChannelDelays = std::map<std::int64_t, std::optional<double>>;

void addRoute(ChannelDelays& channels, std::int64_t channel, std::optional<double> delay) {
  const auto [entry, added] = channels.try_emplace(channel, delay);
  if (added) return;
  if (!entry->second || !delay) {
    entry->second.reset();
  } else {
    entry->second = std::max(*entry->second, *delay);
  }
}

}  // namespace

StreamDelays readStreamDelays(AudioObjectID aggregate, UInt32 period, const AggregateLayout& layout,
                              const std::vector<AudioDevice>& subdevices) {
  StreamDelays delays;
  delays.input.resize(flattenedStreamChannels(layout.input).size());
  delays.output.resize(flattenedStreamChannels(layout.output).size());
  try {
    delays.sampleRate = HAL::readValue<Float64>(aggregate, kAudioDevicePropertyNominalSampleRate);
  } catch (const HALError&) {
    return delays;
  }
  if (!(delays.sampleRate > 0)) return delays;
  delays.input =
      sideDelays(aggregate, kAudioObjectPropertyScopeInput, period, delays.sampleRate, layout.input, subdevices);
  delays.output =
      sideDelays(aggregate, kAudioObjectPropertyScopeOutput, period, delays.sampleRate, layout.output, subdevices);
  return delays;
}

std::vector<RouteLatency> routeLatencies(const VirtualDevice& device, const RoutePlan& plan,
                                         const AggregateLayout& layout, const StreamDelays& delays) {
  std::vector<RouteLatency> latencies;
  const auto virtualMember = AggregateMember::device(device.uid);
  const auto outOffset = channelOffset(virtualMember, layout.output);
  const auto inOffset = channelOffset(virtualMember, layout.input);
  if (!outOffset || !inOffset || !(delays.sampleRate > 0)) return latencies;
  const auto inStream = streamOfChannel(layout.input);
  const auto outStream = streamOfChannel(layout.output);

  // Each route's delay from where it reads to where it writes, on the channel of the virtual
  // device it writes (a source) or reads (a monitor).
  const auto sourceCount = static_cast<std::int64_t>(device.sources.size());
  std::vector<ChannelDelays> sources(device.sources.size());
  std::vector<ChannelDelays> monitors(device.monitors.size());
  for (const auto& route : plan.routes) {
    const auto in = delayAt(route.input, inStream, delays.input);
    const auto out = delayAt(route.output, outStream, delays.output);
    const std::optional<double> delay = in && out ? std::optional<double>(*in + *out) : std::nullopt;
    if (route.gainSlot < sourceCount) {
      addRoute(sources[static_cast<std::size_t>(route.gainSlot)], route.output - *outOffset, delay);
    } else if (const auto monitor = static_cast<std::size_t>(route.gainSlot - sourceCount); monitor < monitors.size()) {
      addRoute(monitors[monitor], route.input - *inOffset, delay);
    }
  }

  for (std::size_t j = 0; j < monitors.size(); ++j) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      std::optional<double> latest;
      bool meets = false;
      bool known = true;
      for (const auto& [channel, monitorDelay] : monitors[j]) {
        const auto found = sources[i].find(channel);
        if (found == sources[i].end()) continue;
        meets = true;
        if (!found->second || !monitorDelay) {
          known = false;
          break;
        }
        const double total = *found->second + *monitorDelay;
        latest = latest ? std::max(*latest, total) : total;
      }
      if (!meets || !known || !latest) continue;
      const auto frames = std::llround(*latest);
      latencies.push_back({device.sources[i].id, device.monitors[j].id, frames,
                           static_cast<double>(frames) * 1000.0 / delays.sampleRate});
    }
  }
  return latencies;
}

}  // namespace velmo
