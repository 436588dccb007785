/*
 * Pins down the behaviour other code relies on in configuration values: the contents of the
 * default configuration, the UID and routes derived when none are given, effective gain, activity,
 * display texts, and what counts as equal. Two helpers build a source and a monitor with fresh
 * random ids, so a case varies only the enabled flag, the mute flag and the gain. Table tests loop
 * over rows of input and expected result. The last test builds one device and edits copies of it,
 * comparing the copies, their hashes and their structures with the original.
 */
#include "configuration/Configuration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

namespace velmo {
namespace {

// Members are filled by position. Swapping two neighbouring flags in the type would still compile
// here and quietly change what the tests check.
Source source(bool enabled, bool muted = false, float gain = 1.0F) {
  return {UUID::random(), SourceKind::systemAudio(), enabled, muted, gain, false, {}};
}

Monitor monitor(bool enabled, bool muted = false, float gain = 1.0F) {
  return {UUID::random(), "uid", "Speakers", enabled, muted, gain, {}};
}

TEST(Configuration, DefaultConfigurationHasTheFixedDefaultDevice) {
  const auto configuration = defaultConfiguration();
  EXPECT_EQ(configuration.version, 1);
  ASSERT_EQ(configuration.devices.size(), 1U);
  const auto& device = configuration.devices[0];
  // Both identifiers are fixed texts. The UID is not the one the constructor would derive from
  // this id, which would end in the id's digits instead of "default".
  EXPECT_EQ(device.id.uuidString(), "7A564C4D-4F00-4000-8000-000000000001");
  EXPECT_EQ(device.name, "Velmo Audio");
  EXPECT_EQ(device.uid, "com.zentari.audio.device.default");
  EXPECT_EQ(device.channels, 2);
  EXPECT_TRUE(device.enabled);
  EXPECT_TRUE(device.sources.empty());
  EXPECT_TRUE(device.monitors.empty());
  // A second call must give an equal value, so nothing in the default configuration may be random,
  // the device id included.
  EXPECT_EQ(defaultConfiguration(), configuration);
}

TEST(Configuration, MissingUIDIsDerivedFromTheID) {
  const auto id = *UUID::fromString("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  const VirtualDevice device(id, "Mix", std::nullopt, 2, true, {}, {});
  // The derived UID is a fixed prefix followed by the id in upper case, although the id was parsed
  // from lower case.
  EXPECT_EQ(device.uid, "com.zentari.audio.device.0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  const VirtualDevice named(id, "Mix", "custom", 2, true, {}, {});
  EXPECT_EQ(named.uid, "custom");
}

// A mono source feeds the first two destination channels at most, so 1 -> 8 gives two routes and 1
// -> 1 gives one. Otherwise channel i goes to channel i up to the smaller count: 6 -> 2 gives {0,
// 0} and {1, 1}. A zero or negative count on either side gives no routes.
TEST(Configuration, DefaultRoutes) {
  const struct {
    std::int64_t sourceChannels, destinationChannels;
    std::vector<ChannelRoute> expected;
  } cases[] = {
      {1, 8, {{0, 0}, {0, 1}}},
      {1, 2, {{0, 0}, {0, 1}}},
      {1, 1, {{0, 0}}},
      {6, 2, {{0, 0}, {1, 1}}},
      {2, 6, {{0, 0}, {1, 1}}},
      {3, 3, {{0, 0}, {1, 1}, {2, 2}}},
      {0, 2, {}},
      {2, -1, {}},
      {-1, -1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defaultRoutes(c.sourceChannels, c.destinationChannels), c.expected)
        << c.sourceChannels << " -> " << c.destinationChannels;
  }
}

// Gain is limited to 0...1, so 1.5 becomes 1 and -0.2 becomes 0. NaN becomes 0 rather than passing
// through, and a disabled or muted member gives 0 whatever its gain. Sources and monitors must
// agree on every row.
TEST(Configuration, EffectiveGain) {
  const struct {
    bool enabled, muted;
    float gain, expected;
  } cases[] = {
      {true, false, 0.5F, 0.5F},  {true, false, 1.5F, 1.0F},     {true, false, -0.2F, 0.0F},
      {true, false, NAN, 0.0F},   {true, false, INFINITY, 1.0F}, {true, false, -INFINITY, 0.0F},
      {false, false, 0.5F, 0.0F}, {true, true, 0.5F, 0.0F},      {false, true, 2.0F, 0.0F},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source(c.enabled, c.muted, c.gain).effectiveGain(), c.expected) << c.gain;
    EXPECT_EQ(monitor(c.enabled, c.muted, c.gain).effectiveGain(), c.expected) << c.gain;
  }
}

TEST(Configuration, HasActiveMembers) {
  auto device = [](bool enabled, std::vector<Source> sources, std::vector<Monitor> monitors) {
    return VirtualDevice(UUID::random(), "D", std::nullopt, 2, enabled, std::move(sources), std::move(monitors));
  };
  EXPECT_FALSE(LoopConfiguration{}.hasActiveMembers());
  EXPECT_FALSE(defaultConfiguration().hasActiveMembers());
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // argument at the commas inside the braces.
  EXPECT_FALSE((LoopConfiguration{1, {device(false, {source(true)}, {monitor(true)})}}.hasActiveMembers()));
  EXPECT_FALSE((LoopConfiguration{1, {device(true, {source(false)}, {monitor(false)})}}.hasActiveMembers()));
  // Muting does not make a member inactive, even though its effective gain is 0.
  EXPECT_TRUE((LoopConfiguration{1, {device(true, {source(true, /*muted=*/true)}, {})}}.hasActiveMembers()));
  // One enabled device with one enabled member is enough, here a monitor without any source, and a
  // disabled device ahead of it does not end the search.
  EXPECT_TRUE((
      LoopConfiguration{1, {device(false, {source(true)}, {}), device(true, {}, {monitor(true)})}}.hasActiveMembers()));
}

TEST(Configuration, DisplayName) {
  EXPECT_EQ(SourceKind::application("com.example.player", "Player").displayName(), "Player");
  EXPECT_EQ(SourceKind::systemAudio().displayName(), "System Audio");
  EXPECT_EQ(SourceKind::inputDevice("mic-uid", "Desk Mic").displayName(), "Desk Mic");
}

TEST(Configuration, NewerVersionDescription) {
  EXPECT_EQ(ConfigurationError::newerVersion(3).description(),
            "It was saved by a newer version of Velmo (format 3). Update Velmo to open it.");
  EXPECT_EQ(ConfigurationError::invalid("Bad").description(), "Bad");
  EXPECT_EQ(ConfigurationError::newerVersion(3), ConfigurationError::newerVersion(3));
  EXPECT_FALSE(ConfigurationError::newerVersion(3) == ConfigurationError::newerVersion(4));
  // The kind of error takes part in equality, not just the value it carries.
  EXPECT_FALSE(ConfigurationError::invalid("3") == ConfigurationError::newerVersion(3));
}

TEST(Configuration, EqualityAndHashingFollowCanonicalEquivalence) {
  const auto id = UUID::random();
  // The bytes C3 A9 are a single precomposed "é". The copy below spells it as "e" followed by the
  // combining accent CC 81, which is canonically equivalent but differs byte for byte.
  const VirtualDevice composed(id, "Caf\xC3\xA9", "uid", 2, true,
                               {Source{id, SourceKind::application("b", "Caf\xC3\xA9"), true, false, 0.5F, false, {}}},
                               {Monitor{id, "u", "Caf\xC3\xA9", true, false, 1.0F, {{0, 1}}}});
  VirtualDevice decomposed = composed;
  decomposed.name = "Cafe\xCC\x81";
  decomposed.sources[0].kind = SourceKind::application("b", "Cafe\xCC\x81");
  decomposed.monitors[0].deviceName = "Cafe\xCC\x81";
  EXPECT_EQ(composed, decomposed);
  // Equal values must hash alike, or the set lookup below could search the wrong bucket and miss
  // the device.
  EXPECT_EQ(std::hash<VirtualDevice>{}(composed), std::hash<VirtualDevice>{}(decomposed));

  std::unordered_set<VirtualDevice> set{composed};
  EXPECT_TRUE(set.contains(decomposed));

  // The structure and its parts follow the same rule: a monitor's device UID spelled in another
  // normal form is the same monitor.
  auto decomposedUID = composed;
  decomposedUID.monitors[0].deviceUID = "Cafe\xCC\x81";
  auto composedUID = composed;
  composedUID.monitors[0].deviceUID = "Caf\xC3\xA9";
  EXPECT_EQ(composedUID.structure(), decomposedUID.structure());
  EXPECT_EQ(std::hash<VirtualDevice::Structure>{}(composedUID.structure()),
            std::hash<VirtualDevice::Structure>{}(decomposedUID.structure()));
  EXPECT_EQ(std::hash<VirtualDevice::MonitorStructure>{}(composedUID.structure().monitors[0]),
            std::hash<VirtualDevice::MonitorStructure>{}(decomposedUID.structure().monitors[0]));
  // The lookup succeeds only if hash and equality both treat the two spellings of the
  // application's name as one.
  EXPECT_EQ(std::unordered_set<VirtualDevice::SourceStructure>{composed.structure().sources[0]}.count(
                decomposed.structure().sources[0]),
            1U);

  // Every field takes part.
  auto other = composed;
  other.sources[0].gain = 0.25F;
  EXPECT_NE(composed, other);
  other = composed;
  other.monitors[0].routes[0].destination = 0;
  EXPECT_NE(composed, other);
  other = composed;
  other.sources[0].muteOriginal = true;
  EXPECT_NE(composed, other);
  other = composed;
  // Canonical equivalence does not ignore letter case: "uid" and "UID" stay different.
  other.uid = "UID";
  EXPECT_NE(composed, other);

  // The IO buffer size is part of the device and of its structure (a change needs a new engine),
  // none being apart from every size.
  for (const std::optional<std::int64_t> frames : {std::optional<std::int64_t>{64}, std::optional<std::int64_t>{0}}) {
    other = composed;
    other.bufferFrameSize = frames;
    EXPECT_NE(composed, other);
    // Unequal values may share a hash in general. This asks for more, that the buffer size is fed
    // into the hash and that an absent size is not hashed as 0.
    EXPECT_NE(std::hash<VirtualDevice>{}(composed), std::hash<VirtualDevice>{}(other));
    EXPECT_NE(composed.structure(), other.structure());
    EXPECT_NE(std::hash<VirtualDevice::Structure>{}(composed.structure()),
              std::hash<VirtualDevice::Structure>{}(other.structure()));
    EXPECT_EQ(other.structure().bufferFrameSize, frames);
  }

  // Gains compare as floating-point numbers: 0 equals -0, NaN equals nothing.
  auto zero = composed;
  zero.sources[0].gain = 0.0F;
  auto negativeZero = composed;
  // The two zeros differ in their sign bit, so a hash taken over the raw bits would break the rule
  // that equal values hash alike.
  negativeZero.sources[0].gain = -0.0F;
  EXPECT_EQ(zero, negativeZero);
  EXPECT_EQ(std::hash<VirtualDevice>{}(zero), std::hash<VirtualDevice>{}(negativeZero));
  auto notANumber = composed;
  notANumber.sources[0].gain = NAN;
  // A device holding a NaN gain is not even equal to itself, so comparing it with an unchanged
  // copy reports a difference.
  EXPECT_NE(notANumber, notANumber);

  EXPECT_NE(SourceKind::systemAudio(), SourceKind::application("", ""));
  EXPECT_EQ((ChannelRoute{1, 2}), (ChannelRoute{1, 2}));
  // The hash must depend on which number is the source and which the destination; a plain sum or
  // XOR would give both routes the same value.
  EXPECT_NE(std::hash<ChannelRoute>{}({1, 2}), std::hash<ChannelRoute>{}({2, 1}));
}

}  // namespace
}  // namespace velmo
