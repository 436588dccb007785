#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "configuration/Configuration.hpp"
#include "mixing/AggregateLayout.hpp"
#include "support/UUID.hpp"

namespace velmo {

/// One copy operation of the mixer, in absolute aggregate channels.
struct RenderRoute {
  std::int64_t input = 0;     ///< absolute input channel that is read
  std::int64_t output = 0;    ///< absolute output channel that is added to
  std::int64_t gainSlot = 0;  ///< index into the mixer's gain table

  friend bool operator==(const RenderRoute&, const RenderRoute&) = default;
};

/// A virtual device's channel routes translated onto an aggregate layout.
///
/// Sources are read from their member's input channels and added into the virtual device's
/// output channels; monitors are read from the virtual device's input channels (where the
/// loopback returns what was written) and added into their device's output channels. Meters
/// watch the virtual device's input channels. Source i owns gain slot i; monitor j owns slot
/// (number of sources) + j, disabled members included.
///
/// Whatever is in `routes` and `meterInputs` lies inside the layout it was built from, and every
/// gain slot is below `gainSlotCount`: the mixer relies on this and checks nothing.
struct RoutePlan {
  std::vector<RenderRoute> routes;        ///< source routes in source order, then monitor routes
  std::vector<std::int64_t> meterInputs;  ///< absolute input channels metered, one meter each
  std::int64_t gainSlotCount = 0;         ///< sources plus monitors of the device
  std::vector<std::string> warnings;      ///< one text per member or route that could not be placed

  /// Builds the plan for `device` on the layout sides `input` and `output`. `members` maps the
  /// id of every source whose audio enters the aggregate device to its member; monitors whose id
  /// is not in `activeMonitors` are left out. Never fails: what the layout cannot honour becomes
  /// a warning. The containers are those of `EngineResolution` (ordered by id), so an engine hands
  /// its resolution's sets over as they are.
  static RoutePlan build(const VirtualDevice& device, const std::vector<AggregateLayout::Segment>& input,
                         const std::vector<AggregateLayout::Segment>& output,
                         const std::map<UUID, AggregateMember>& members, const std::set<UUID>& activeMonitors);

  friend bool operator==(const RoutePlan&, const RoutePlan&) = default;
};

}  // namespace velmo
