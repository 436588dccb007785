#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/UUID.hpp"

namespace velmo {

/// One contributor to an engine's aggregate device: a real or virtual device by UID, or the
/// process tap created for one source.
struct AggregateMember {
  struct Device {
    std::string uid;  ///< compared as exact text
    friend bool operator==(const Device&, const Device&) = default;
  };
  struct Tap {
    UUID source;  ///< the `id` of the source the tap captures for
    friend bool operator==(const Tap&, const Tap&) = default;
  };

  std::variant<Device, Tap> value;

  static AggregateMember device(std::string uid) { return {Device{std::move(uid)}}; }
  static AggregateMember tap(const UUID& source) { return {Tap{source}}; }

  /// "device " + the UID, or "tap " + the source id in upper-case canonical form.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const AggregateMember&, const AggregateMember&) = default;
};

/// The streams of an aggregate device on its input and output sides, member by member.
struct AggregateLayout {
  /// One member's share of one side.
  struct Segment {
    AggregateMember member;
    std::vector<std::int64_t> streamChannels;  ///< channel count of each stream, in stream order; may be empty

    friend bool operator==(const Segment&, const Segment&) = default;
  };

  std::vector<Segment> input;   ///< in the device's input stream order
  std::vector<Segment> output;  ///< in the device's output stream order

  friend bool operator==(const AggregateLayout&, const AggregateLayout&) = default;
};

// Channels of one side are numbered from 0 across the whole side: segment by segment, stream by
// stream, channel by channel. Only the first segment of a member counts for its offset and count.

/// Every segment's stream channel counts, concatenated in segment order: the stream layout the
/// aggregate device is expected to show on that side.
std::vector<std::int64_t> flattenedStreamChannels(const std::vector<AggregateLayout::Segment>& segments);

/// The absolute number of the member's first channel, or nothing when no segment has the member.
std::optional<std::int64_t> channelOffset(const AggregateMember& member,
                                          const std::vector<AggregateLayout::Segment>& segments);

/// The number of channels of the member's first segment, or 0 when no segment has the member.
std::int64_t channelCount(const AggregateMember& member, const std::vector<AggregateLayout::Segment>& segments);

}  // namespace velmo

template <>
struct std::hash<velmo::AggregateMember> {
  std::size_t operator()(const velmo::AggregateMember& member) const noexcept;
};
