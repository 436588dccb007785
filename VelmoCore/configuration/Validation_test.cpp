/*
 * Runs the validator over a table of configurations and compares the exact error text, with an
 * empty text standing for success. Small builders make devices that are valid unless a row asks
 * otherwise, so each failing row shows which rule speaks, and rows that break two rules show which
 * comes first.
 */
#include "configuration/Validation.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

// Without a UID the constructor derives one from the random id, so devices built here do not
// collide as duplicates unless a row passes the same UID.
VirtualDevice device(std::string name, std::int64_t channels, bool enabled = true,
                     std::optional<std::string> uid = {}) {
  return {UUID::random(), std::move(name), std::move(uid), channels, enabled, {}, {}};
}

// Works on its own copy of the device, so calls can be nested inside a table row.
VirtualDevice withPeriod(VirtualDevice device, std::int64_t frames) {
  device.bufferFrameSize = frames;
  return device;
}

/// The message validation fails with, or "" when it passes.
std::string failure(const LoopConfiguration& configuration) {
  try {
    validate(configuration);
    return "";
  } catch (const ConfigurationError& error) {
    // Validation must report the invalid kind, not the newer-version kind. An exception of another
    // type is not caught here and fails the test.
    EXPECT_TRUE(std::holds_alternative<ConfigurationError::Invalid>(error.value()));
    return error.description();
  }
}

LoopConfiguration configurationOf(std::vector<VirtualDevice> devices) { return {1, std::move(devices)}; }

LoopConfiguration manyDevices(int enabled, int disabled) {
  LoopConfiguration configuration;
  // The first `enabled` devices are switched on and the rest off: (33, 3) gives 36 devices, with
  // indexes 0 to 32 enabled. They share the name "D", which is allowed because only UIDs must
  // differ.
  for (int i = 0; i < enabled + disabled; ++i) configuration.devices.push_back(device("D", 2, i < enabled));
  return configuration;
}

// Limits are written out as numbers, so changing a constant makes rows fail. The blank name ends
// in a no-break space (C2 A0), which is trimmed like a space or tab, whereas a line break is not
// trimmed and so counts as a name.
TEST(Validation, AppliesTheRulesInOrder) {
  const struct {
    const char* what;
    LoopConfiguration configuration;
    std::string message;
  } cases[] = {
      {"empty configuration", {}, ""},
      {"default configuration", defaultConfiguration(), ""},
      {"1 and 64 channels", configurationOf({device("A", 1), device("B", 64)}), ""},
      {"65 channels", configurationOf({device("Mix", 65)}), "Mix: channel count must be 1\u201364"},
      {"0 channels", configurationOf({device("Mix", 0)}), "Mix: channel count must be 1\u201364"},
      {"negative channels", configurationOf({device("Mix", -2)}), "Mix: channel count must be 1\u201364"},
      {"channel rule before name rule", configurationOf({device("", 0)}), ": channel count must be 1\u201364"},
      {"name kept untrimmed", configurationOf({device("  Mix ", 65)}), "  Mix : channel count must be 1\u201364"},
      {"IO buffer sizes 15 and 4096",
       configurationOf({withPeriod(device("A", 2), 15), withPeriod(device("B", 2), 4096)}), ""},
      {"IO buffer size 14", configurationOf({withPeriod(device("Mix", 2), 14)}),
       "Mix: IO buffer size must be 15\u20134096 frames"},
      {"IO buffer size 4097", configurationOf({withPeriod(device(" Mix", 2), 4097)}),
       " Mix: IO buffer size must be 15\u20134096 frames"},
      {"negative IO buffer size, disabled device", configurationOf({withPeriod(device("Mix", 2, false), -64)}),
       "Mix: IO buffer size must be 15\u20134096 frames"},
      {"channel rule before IO buffer size rule", configurationOf({withPeriod(device("Mix", 0), 14)}),
       "Mix: channel count must be 1\u201364"},
      {"IO buffer size rule before name rule", configurationOf({withPeriod(device("", 2), 8)}),
       ": IO buffer size must be 15\u20134096 frames"},
      {"blank name", configurationOf({device(" \t\xC2\xA0", 2)}), "A device name cannot be empty"},
      {"empty name", configurationOf({device("", 2)}), "A device name cannot be empty"},
      {"line break is a name", configurationOf({device("\n", 2)}), ""},
      {"earlier device fails first", configurationOf({device("", 2), device("X", 99)}),
       "A device name cannot be empty"},
      {"duplicate UID, first disabled",
       configurationOf({device("A", 2, false, "com.x.same"), device("B", 2, true, "com.x.same")}),
       "Duplicate device UID com.x.same"},
      {"UIDs differing in case", configurationOf({device("A", 2, true, "com.x.a"), device("B", 2, true, "com.x.A")}),
       ""},
      {"canonically equivalent UIDs",
       configurationOf({device("A", 2, true, "caf\xC3\xA9"), device("B", 2, true, "cafe\xCC\x81")}),
       "Duplicate device UID cafe\xCC\x81"},
      {"32 enabled", manyDevices(32, 0), ""},
      {"32 enabled of 40", manyDevices(32, 8), ""},
      {"33 enabled", manyDevices(33, 3), "At most 32 devices can be enabled"},
      {"device rules before the count",
       [] {
         auto configuration = manyDevices(33, 0);
         // Breaks the last of 33 enabled devices, so both the channel rule and the limit of 32 are
         // violated; the channel message must win, because the count comes after the pass over all
         // devices.
         configuration.devices.back().channels = 0;
         return configuration;
       }(),
       "D: channel count must be 1\u201364"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.configuration), c.message) << c.what;
}

}  // namespace
}  // namespace velmo
