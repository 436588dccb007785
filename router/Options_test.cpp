/*
 * Checks parseOptions from both sides: accepted command lines by the fields they set, rejected
 * ones by their exact message.
 */
#include "Options.hpp"

#include <gtest/gtest.h>

namespace velmo::router {
namespace {

TEST(RouterOptions, ReadsEveryOptionInAnyOrder) {
  const auto parsed =
      parseOptions({"--json", "--for", "2.5", "--service-wait", "0.5", "--config", "/tmp/c.json", "--meters"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const auto& options = std::get<Options>(parsed);
  // An empty optional never equals a plain value, so this also shows that the path was stored.
  EXPECT_EQ(options.config, std::filesystem::path("/tmp/c.json"));
  EXPECT_EQ(options.seconds, 2.5);
  EXPECT_EQ(options.serviceWait, 0.5);
  EXPECT_TRUE(options.meters);
  EXPECT_TRUE(options.json);
  EXPECT_FALSE(options.help);
  // std::get throws if the parse returned a message instead, which fails the test.
  EXPECT_TRUE(std::get<Options>(parseOptions({"--help"})).help);
  EXPECT_EQ(std::get<Options>(parseOptions({})).serviceWait, 10.0);
  EXPECT_EQ(std::get<Options>(parseOptions({"--config", "relative.json"})).config,
            std::filesystem::current_path() / "relative.json");
}

TEST(RouterOptions, UsageProblemsNameTheirCause) {
  // The bad values fail for different reasons: "2s" has text after the number, "inf" parses but is
  // not finite, "soon" holds no number, and 0 and -1 are not positive. "sync" shows that bare
  // words are refused too.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--config"}, "--config requires a path"},
      {{"--for"}, "--for requires a number of seconds"},
      {{"--for", "0"}, "--for needs a positive number of seconds, not '0'"},
      {{"--for", "-1"}, "--for needs a positive number of seconds, not '-1'"},
      {{"--for", "2s"}, "--for needs a positive number of seconds, not '2s'"},
      {{"--for", "inf"}, "--for needs a positive number of seconds, not 'inf'"},
      {{"--service-wait"}, "--service-wait requires a number of seconds"},
      {{"--service-wait", "0"}, "--service-wait needs a positive number of seconds, not '0'"},
      {{"--service-wait", "soon"}, "--service-wait needs a positive number of seconds, not 'soon'"},
      {{"sync"}, "unknown option 'sync'"},
  };
  for (const auto& [arguments, message] : cases) {
    const auto parsed = parseOptions(arguments);
    // The assertion ends the test at the first row that parses, before std::get could throw; the
    // streamed message tells which row it was.
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << message;
    EXPECT_EQ(std::get<std::string>(parsed), message);
  }
}

}  // namespace
}  // namespace velmo::router
