/*
 * Feeds parseDeviceSpec literal texts and compares the resulting spec, or the exact error text,
 * with what is expected. The accepted cases cover the name fallback, both signs and the two ends
 * of the 64-bit range; the rejected ones cover missing parts, stray spaces, doubled signs and
 * overflow.
 */
#include "DeviceListCommands.hpp"

#include <gtest/gtest.h>

#include "CLIError.hpp"

namespace velmo::cli {
namespace {

TEST(DeviceListCommands, ParsesDeviceSpecs) {
  const struct {
    const char* text;
    DriverDeviceSpec expected;
  } valid[] = {
      {"com.example.mix:Mix:2", {"com.example.mix", "Mix", 2, std::nullopt}},
      {"uid::8", {"uid", "uid", 8, std::nullopt}},
      {"uid:Name with spaces:+4", {"uid", "Name with spaces", 4, std::nullopt}},
      {"uid:n:-1", {"uid", "n", -1, std::nullopt}},
      {"uid:n:0", {"uid", "n", 0, std::nullopt}},
      {"uid:n:9223372036854775807", {"uid", "n", INT64_MAX, std::nullopt}},
      {"uid:n:-9223372036854775808", {"uid", "n", INT64_MIN, std::nullopt}},
      {"uid:n:007", {"uid", "n", 7, std::nullopt}},
  };
  for (const auto& c : valid) EXPECT_EQ(parseDeviceSpec(c.text), c.expected) << c.text;

  // Colons after the second belong to the count, so "uid:a:b:2" fails because "b:2" is not a
  // number.
  for (const char* text :
       {"", ":n:2", "uid", "uid:n", "uid:n:", "uid:n:2:extra", "uid:n: 2", "uid:n:2 ", "uid:n:++2", "uid:n:+-2",
        "uid:n:-", "uid:n:+", "uid:n:two", "uid:n:2.0", "uid:n:9223372036854775808", "uid:n:0x10", "uid:a:b:2"}) {
    try {
      (void)parseDeviceSpec(text);
      // Reached only when parsing did not throw.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const CLIError& error) {
      EXPECT_EQ(error.description(), std::string("invalid device spec '") + text + "'; expected UID:NAME:CHANNELS");
    }
  }
}

}  // namespace
}  // namespace velmo::cli
