/*
 * The tests pin down the text form, identity and hashing of aggregate members, and then the
 * channel arithmetic on one side that includes an empty segment and a repeated member.
 */
#include "mixing/AggregateLayout.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace velmo {
namespace {

// Written in lower case, so the text test also shows the change to upper case.
const UUID kSource = *UUID::fromString("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");

TEST(AggregateMember, TextForm) {
  EXPECT_EQ(AggregateMember::device("com.example.speakers").text(), "device com.example.speakers");
  EXPECT_EQ(AggregateMember::tap(kSource).text(), "tap 0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
}

TEST(AggregateMember, EqualityAndHashingByCaseAndPayload) {
  // A device whose UID happens to be a source id's text is still not that source's tap.
  const std::unordered_set<AggregateMember> members{
      AggregateMember::device("A"), AggregateMember::device("a"), AggregateMember::tap(kSource),
      AggregateMember::device(kSource.uuidString()), AggregateMember::device("A")};
  // Five entries leave four: only the second "A" is a duplicate, since "a" differs by case and the
  // device named like the source differs from the tap by kind.
  EXPECT_EQ(members.size(), 4U);
  EXPECT_TRUE(members.contains(AggregateMember::tap(kSource)));
  EXPECT_NE(AggregateMember::device("A"), AggregateMember::device("a"));
  EXPECT_NE(AggregateMember::device(kSource.uuidString()), AggregateMember::tap(kSource));
}

TEST(AggregateLayout, OffsetsAndCountsAcrossSegments) {
  const auto vd = AggregateMember::device("vd");
  const auto mic = AggregateMember::device("mic");
  const auto silent = AggregateMember::device("silent");
  const auto tap = AggregateMember::tap(kSource);
  // The segments start at channels 0, 4, 4, 5 and 7. The empty one takes no channels, so `silent`
  // and `mic` share offset 4, and the tap follows at 4 + 1 = 5.
  const std::vector<AggregateLayout::Segment> side{
      {vd, {2, 2}}, {silent, {}}, {mic, {1}}, {tap, {2}}, {mic, {4}},
  };
  EXPECT_EQ(flattenedStreamChannels(side), (std::vector<std::int64_t>{2, 2, 1, 2, 4}));
  EXPECT_TRUE(flattenedStreamChannels({}).empty());

  const struct {
    AggregateMember member;
    std::optional<std::int64_t> offset;
    std::int64_t count;
  } cases[] = {
      {vd, 0, 4},  {silent, 4, 0},  // present without channels
      {mic, 4, 1},                  // only the first of its two segments counts
      {tap, 5, 2}, {AggregateMember::device("absent"), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channelOffset(c.member, side), c.offset) << c.member.text();
    EXPECT_EQ(channelCount(c.member, side), c.count) << c.member.text();
  }
}

}  // namespace
}  // namespace velmo
