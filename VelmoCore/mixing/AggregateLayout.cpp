/*
 * These functions turn the segments of one side of an aggregate device into channel positions.
 * Both lookups scan from the front and stop at the first segment with the wanted member, so an
 * offset and a count always describe the same segment.
 */
#include "mixing/AggregateLayout.hpp"

#include <algorithm>
#include <numeric>

#include "support/Hashing.hpp"

namespace velmo {
namespace {

// The 64-bit start value makes the whole addition 64-bit; an empty list gives 0.
std::int64_t sum(const std::vector<std::int64_t>& counts) {
  return std::accumulate(counts.begin(), counts.end(), std::int64_t{0});
}

}  // namespace

std::string AggregateMember::text() const {
  if (const auto* device = std::get_if<Device>(&value)) return "device " + device->uid;
  return "tap " + std::get<Tap>(value).source.uuidString();
}

std::vector<std::int64_t> flattenedStreamChannels(const std::vector<AggregateLayout::Segment>& segments) {
  std::vector<std::int64_t> streams;
  for (const auto& segment : segments) {
    streams.insert(streams.end(), segment.streamChannels.begin(), segment.streamChannels.end());
  }
  return streams;
}

std::optional<std::int64_t> channelOffset(const AggregateMember& member,
                                          const std::vector<AggregateLayout::Segment>& segments) {
  std::int64_t offset = 0;
  for (const auto& segment : segments) {
    // Tested before adding, so the offset covers only earlier segments. With widths {2, 2}, {} and
    // {1}, the third member starts at 4.
    if (segment.member == member) return offset;
    offset += sum(segment.streamChannels);
  }
  return std::nullopt;
}

std::int64_t channelCount(const AggregateMember& member, const std::vector<AggregateLayout::Segment>& segments) {
  const auto found = std::find_if(segments.begin(), segments.end(),
                                  [&](const AggregateLayout::Segment& segment) { return segment.member == member; });
  return found == segments.end() ? 0 : sum(found->streamChannels);
}

}  // namespace velmo

std::size_t std::hash<velmo::AggregateMember>::operator()(const velmo::AggregateMember& member) const noexcept {
  // Starting from the variant's index lets the kind of member enter the hash, not just its
  // payload.
  std::size_t seed = member.value.index();
  const std::size_t payload = std::visit(
      [](const auto& value) -> std::size_t {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, velmo::AggregateMember::Device>) {
          return std::hash<std::string>{}(value.uid);
        } else {
          return std::hash<velmo::UUID>{}(value.source);
        }
      },
      member.value);
  velmo::hashing::combine(seed, payload);
  return seed;
}
