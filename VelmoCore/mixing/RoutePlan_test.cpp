/*
 * Checks how routes are placed on a layout, through a table of cases that each run one build and
 * compare routes, meters, slot count and warnings with literal values. Small builders make sources
 * and monitors from a number and their routes, and shared constants describe a default layout that
 * a case replaces only where it needs to. A separate test pins the exact bytes of the arrow in a
 * warning.
 */
#include "mixing/RoutePlan.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

namespace velmo {

// GoogleTest finds this by argument-dependent lookup in the namespace of RenderRoute, so it has to
// stay outside the unnamed namespace below.
void PrintTo(const RenderRoute& route, std::ostream* os) {
  *os << "{" << route.input << "->" << route.output << " slot " << route.gainSlot << "}";
}

namespace {

using Segments = std::vector<AggregateLayout::Segment>;
using Routes = std::vector<ChannelRoute>;
// As a route index it tests both the bounds check and the warning text, where counting from 1
// exceeds the signed range.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

// The same n gives the same id, which is how a case ties a source to its member or a monitor to
// the active set.
UUID id(std::uint8_t n) {
  UUID::Bytes bytes{};
  bytes[15] = n;
  return UUID(bytes);
}

// The display name "Mic" opens this source's warnings. Placement depends on the member map and not
// on the kind, so mic(5) has no place in the default layout.
Source mic(std::uint8_t n, Routes routes) {
  return {id(n), SourceKind::inputDevice("mic", "Mic"), true, false, 1.0F, false, std::move(routes)};
}
Source app(std::uint8_t n, Routes routes) {
  return {id(n), SourceKind::application("com.example.player", "Player"), true, false, 1.0F, false, std::move(routes)};
}
Source systemAudio(std::uint8_t n, Routes routes) {
  return {id(n), SourceKind::systemAudio(), true, false, 1.0F, false, std::move(routes)};
}
// The uid selects the output segment; the name appears only in warnings, after "Monitor ".
Monitor monitor(std::uint8_t n, std::string uid, std::string name, Routes routes) {
  return {id(n), std::move(uid), std::move(name), true, false, 1.0F, std::move(routes)};
}

const auto kVD = AggregateMember::device("vd");
const auto kMic = AggregateMember::device("mic");
const auto kSpeakers = AggregateMember::device("spk");
const auto kPhones = AggregateMember::device("hp");

// The usual engine layout: input vd 0-1, mic 2, tap of source 1 at 3-4; output vd 0-1,
// speakers 2-3, headphones 4-5.
const Segments kInput{{kVD, {2}}, {kMic, {1}}, {AggregateMember::tap(id(1)), {2}}};
const Segments kOutput{{kVD, {2}}, {kSpeakers, {2}}, {kPhones, {2}}};
// Only ids 0 and 1 are mapped, so a source with another number is skipped without a warning.
const std::map<UUID, AggregateMember> kMembers{{id(0), kMic}, {id(1), AggregateMember::tap(id(1))}};

// Cases use designated initializers, which must follow the declaration order of these fields;
// omitted ones keep the defaults. Since activeMonitors defaults to empty, a case has to list a
// monitor's id before its routes are expected.
struct Case {
  const char* name;
  std::vector<Source> sources = {};
  std::vector<Monitor> monitors = {};
  Segments input = kInput;
  Segments output = kOutput;
  std::map<UUID, AggregateMember> members = kMembers;
  std::set<UUID> activeMonitors = {};
  RoutePlan expected = {};
};

// Expected values follow from the segment offsets. In "monitor slots follow the sources", the tap
// starts at input 3, so the app route {1, 1} becomes {4, 1, 1}. The speakers start at output 2 and
// two sources precede the monitor, so its route {1, 1} becomes {1, 3, 2}. Where a case replaces a
// side, the offsets move: without the virtual device's output segment, the speakers start at 0.
TEST(RoutePlan, Build) {
  const Case cases[] = {
      {.name = "nothing enters: no routes, meters and slots remain",
       .sources = {app(1, {{0, 0}})},
       .monitors = {monitor(10, "spk", "Speakers", {{0, 0}})},
       .members = {},
       .expected = {{}, {0, 1}, 2, {}}},
      {.name = "a source outside the member map keeps its slot",
       .sources = {mic(5, {{0, 0}}), app(1, {{0, 0}, {1, 1}})},
       .expected = {{{3, 0, 1}, {4, 1, 1}}, {0, 1}, 2, {}}},
      {.name = "monitor slots follow the sources",
       .sources = {mic(0, {{0, 0}, {0, 1}}), app(1, {{0, 0}, {1, 1}})},
       .monitors = {monitor(10, "spk", "Speakers", {{0, 0}, {1, 1}})},
       .activeMonitors = {id(10)},
       .expected = {{{2, 0, 0}, {2, 1, 0}, {3, 0, 1}, {4, 1, 1}, {0, 2, 2}, {1, 3, 2}}, {0, 1}, 3, {}}},
      {.name = "virtual device without output streams: one warning per source, monitors still route",
       .sources = {mic(0, {{0, 0}, {0, 1}}), systemAudio(1, {{0, 0}})},
       .monitors = {monitor(10, "spk", "Speakers", {{0, 0}, {1, 1}})},
       .output = {{kSpeakers, {2}}},
       .activeMonitors = {id(10)},
       .expected = {{{0, 0, 2}, {1, 1, 2}},
                    {0, 1},
                    3,
                    {"Mic: not present in the aggregate layout", "System Audio: not present in the aggregate layout"}}},
      {.name = "virtual device without input streams: monitors unplaced, no meters",
       .sources = {mic(0, {{0, 1}})},
       .monitors = {monitor(10, "spk", "Speakers", {{0, 0}})},
       .input = {{kMic, {1}}},
       .activeMonitors = {id(10)},
       .expected = {{{0, 1, 0}}, {}, 2, {"Monitor Speakers: not present in the aggregate layout"}}},
      {.name = "member without a segment, monitor device without a segment",
       .sources = {systemAudio(1, {{0, 0}})},
       .monitors = {monitor(10, "gone", "Gone", {{0, 0}}), monitor(11, "hp", "Phones", {{1, 0}})},
       .input = {{kVD, {2}}},
       .activeMonitors = {id(10), id(11)},
       .expected = {{{1, 4, 2}},
                    {0, 1},
                    3,
                    {"System Audio: not present in the aggregate layout",
                     "Monitor Gone: not present in the aggregate layout"}}},
      {.name = "member with no channels",
       .sources = {app(1, {{0, 0}})},
       .input = {{kVD, {2}}, {AggregateMember::tap(id(1)), {}}},
       .expected = {{}, {0, 1}, 1, {"Player: route 1\u21921 is out of range"}}},
      {.name = "destination bound of the virtual device",
       .sources = {mic(0, {{0, 1}, {0, 2}})},
       .expected = {{{2, 1, 0}}, {0, 1}, 1, {"Mic: route 1\u21923 is out of range"}}},
      {.name = "only the first segment of a member counts",
       .sources = {mic(0, {{0, 0}, {1, 0}})},
       .input = {{kVD, {2}}, {kMic, {1}}, {kMic, {2}}},
       .expected = {{{2, 0, 0}}, {0, 1}, 1, {"Mic: route 2\u21921 is out of range"}}},
      {.name = "inactive monitor is left out silently",
       .monitors = {monitor(10, "spk", "Speakers", {{0, 0}}), monitor(11, "hp", "Phones", {{0, 0}, {1, 1}})},
       .activeMonitors = {id(11)},
       .expected = {{{0, 4, 1}, {1, 5, 1}}, {0, 1}, 2, {}}},
      {.name = "negative and extreme channel numbers, monitor bounds",
       .sources = {mic(0, {{-1, 0}, {0, -1}, {kMax, 0}, {0, kMax}})},
       .monitors = {monitor(10, "spk", "Speakers", {{2, 0}, {0, 2}, {1, 1}})},
       .activeMonitors = {id(10)},
       .expected = {{{1, 3, 1}},
                    {0, 1},
                    2,
                    {"Mic: route 0\u21921 is out of range", "Mic: route 1\u21920 is out of range",
                     "Mic: route 9223372036854775808\u21921 is out of range",
                     "Mic: route 1\u21929223372036854775808 is out of range",
                     "Monitor Speakers: route 3\u21921 is out of range",
                     "Monitor Speakers: route 1\u21923 is out of range"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The uid "vd" has to match kVD, because build looks up the virtual device's segments by it.
    const VirtualDevice device(id(100), "Mix", "vd", 2, true, c.sources, c.monitors);
    const auto plan = RoutePlan::build(device, c.input, c.output, c.members, c.activeMonitors);
    // Fields are compared one by one so that a failure shows which part differs. Vector equality
    // also fixes the order of routes and warnings.
    EXPECT_EQ(plan.routes, c.expected.routes);
    EXPECT_EQ(plan.meterInputs, c.expected.meterInputs);
    EXPECT_EQ(plan.gainSlotCount, c.expected.gainSlotCount);
    EXPECT_EQ(plan.warnings, c.expected.warnings);
  }
}

// Destination index 7 lies outside the two output channels, so the single route yields one
// warning, which counts from 1 and shows 8.
TEST(RoutePlan, WarningArrowIsOneCharacter) {
  const VirtualDevice device(id(100), "Mix", "vd", 2, true, {mic(0, {{0, 7}})}, {});
  const auto plan = RoutePlan::build(device, kInput, kOutput, kMembers, {});
  // Stops the test here on a wrong count, since the next check indexes the first element.
  ASSERT_EQ(plan.warnings.size(), 1U);
  // The three escapes are the UTF-8 encoding of the arrow. The literal is split because a hex
  // escape takes in every hex digit that follows, so the 8 would otherwise become part of \x92.
  EXPECT_EQ(plan.warnings[0],
            "Mic: route 1\xE2\x86\x92"
            "8 is out of range");
}

}  // namespace
}  // namespace velmo
