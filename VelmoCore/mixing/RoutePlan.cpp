/*
 * Turns member-relative channel routes into absolute ones by adding the offset at which the
 * member's channels start on that side of the layout. Sources are placed first, then monitors.
 * Gain slots come from list positions, so a skipped entry leaves its slot unused and later slots
 * do not shift. A member without an offset yields one warning and loses its routes, while a route
 * out of bounds yields one warning and loses only itself.
 */
#include "mixing/RoutePlan.hpp"

namespace velmo {
namespace {

// A channel number counted from 1, as users read it. Computed without overflow: a stored route
// may hold any 64-bit index, and the largest one still reads back correctly.
std::string channelNumber(std::int64_t index) {
  // Adding 1 to a negative value cannot overflow; -1 reads as 0.
  if (index < 0) return std::to_string(index + 1);
  // The largest index becomes 9223372036854775808, which fits the unsigned type but not the signed
  // one.
  return std::to_string(static_cast<std::uint64_t>(index) + 1U);
}

std::string outOfRange(const std::string& name, const ChannelRoute& route) {
  return name + ": route " + channelNumber(route.source) + "\u2192" + channelNumber(route.destination) +
         " is out of range";
}

std::string notPresent(const std::string& name) { return name + ": not present in the aggregate layout"; }

bool inside(std::int64_t index, std::int64_t count) { return index >= 0 && index < count; }

}  // namespace

RoutePlan RoutePlan::build(const VirtualDevice& device, const std::vector<AggregateLayout::Segment>& input,
                           const std::vector<AggregateLayout::Segment>& output,
                           const std::map<UUID, AggregateMember>& members, const std::set<UUID>& activeMonitors) {
  RoutePlan plan;
  const auto virtualMember = AggregateMember::device(device.uid);
  const auto outOffset = channelOffset(virtualMember, output);
  const auto outCount = channelCount(virtualMember, output);
  const auto inOffset = channelOffset(virtualMember, input);
  const auto inCount = channelCount(virtualMember, input);
  const auto sourceCount = static_cast<std::int64_t>(device.sources.size());

  for (std::int64_t i = 0; i < sourceCount; ++i) {
    const auto& source = device.sources[static_cast<std::size_t>(i)];
    const auto entry = members.find(source.id);
    // No warning here: a source missing from the map is an expected state, unlike a mapped member
    // that the layout lacks.
    if (entry == members.end()) continue;
    const auto name = source.kind.displayName();
    const auto srcOffset = channelOffset(entry->second, input);
    if (!srcOffset || !outOffset) {
      plan.warnings.push_back(notPresent(name));
      continue;
    }
    const auto srcCount = channelCount(entry->second, input);
    for (const auto& route : source.routes) {
      // Checked before the offsets are added, so an extreme index cannot overflow the sum, and one
      // just past the end cannot land in the next member's channels.
      if (!inside(route.source, srcCount) || !inside(route.destination, outCount)) {
        plan.warnings.push_back(outOfRange(name, route));
      } else {
        plan.routes.push_back({*srcOffset + route.source, *outOffset + route.destination, i});
      }
    }
  }

  for (std::size_t j = 0; j < device.monitors.size(); ++j) {
    const auto& monitor = device.monitors[j];
    if (!activeMonitors.contains(monitor.id)) continue;
    const auto name = "Monitor " + monitor.deviceName;
    const auto monitorMember = AggregateMember::device(monitor.deviceUID);
    const auto monOffset = channelOffset(monitorMember, output);
    if (!monOffset || !inOffset) {
      plan.warnings.push_back(notPresent(name));
      continue;
    }
    const auto monCount = channelCount(monitorMember, output);
    for (const auto& route : monitor.routes) {
      if (!inside(route.source, inCount) || !inside(route.destination, monCount)) {
        plan.warnings.push_back(outOfRange(name, route));
      } else {
        // With two sources, monitor 0 gets slot 2 and monitor 1 slot 3.
        plan.routes.push_back(
            {*inOffset + route.source, *monOffset + route.destination, sourceCount + static_cast<std::int64_t>(j)});
      }
    }
  }

  // Independent of the loops above, so meters remain even when no route could be placed.
  if (inOffset) {
    for (std::int64_t channel = 0; channel < inCount; ++channel) plan.meterInputs.push_back(*inOffset + channel);
  }
  plan.gainSlotCount = sourceCount + static_cast<std::int64_t>(device.monitors.size());
  return plan;
}

}  // namespace velmo
