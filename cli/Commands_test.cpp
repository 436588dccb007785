/*
 * Checks the layout of the usage text and the mapping from argument lists to actions. The table
 * test runs the real command table through findCommand and compares function pointers, so no
 * action is executed and no audio system or configuration file is needed.
 */
#include "Commands.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Usage.hpp"

namespace velmo::cli {
namespace {

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> result;
  std::istringstream stream{std::string(text)};
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

TEST(UsageText, HasThirteenLinesWithDescriptionsInColumnThirty) {
  // Checked on the raw text because lines() would hide it: getline gives the same lines for "a"
  // and "a\n".
  EXPECT_NE(usageText.back(), '\n');
  const auto usage = lines(usageText);
  // Stops the test on a mismatch, since the fixed indexes below, up to 12, rely on this size.
  ASSERT_EQ(usage.size(), 13U);
  EXPECT_EQ(usage[0], "usage: velmoctl <command> [options]");
  EXPECT_EQ(usage[1], "");
  EXPECT_EQ(usage[10], "");
  // Every command and option line: two spaces, the words, padding, the description at column 30.
  for (const std::size_t index : {3U, 4U, 5U, 6U, 7U, 8U, 9U, 12U}) {
    const auto& line = usage[index];
    SCOPED_TRACE(line);
    ASSERT_GT(line.size(), 30U);
    EXPECT_EQ(line.substr(0, 2), "  ");
    EXPECT_NE(line[2], ' ');
    // Column 30 counts from one, so it is index 29: the character before it must be padding and
    // the one at it must begin the description.
    EXPECT_EQ(line[28], ' ');
    EXPECT_NE(line[29], ' ');
  }
}

TEST(CommandTable, SelectsTheActionByExactCaseSensitiveWords) {
  struct Case {
    std::vector<std::string> arguments;
    CommandAction expected;  // nullptr: no row matches
  };
  // Extra words after a complete match are accepted, while "driver" or "config" without a known
  // sub-command selects nothing.
  const std::vector<Case> cases{
      {{"status"}, statusReport},
      {{"status", "extra", "words"}, statusReport},
      {{"devices"}, devicesTable},
      {{"devices", "list"}, devicesTable},
      {{"processes"}, processesTable},
      {{"driver", "list"}, driverListReport},
      {{"driver", "set"}, driverSet},
      {{"driver", "set", "a:b:2", "c:d:4"}, driverSet},
      {{"config", "show"}, configShow},
      {{"config", "show", "more"}, configShow},
      {{"sync"}, syncDevices},
      {{"sync", "now"}, syncDevices},
      {{"help"}, printUsage},
      {{"--help"}, printUsage},
      {{"-h"}, printUsage},
      {{"help", "status"}, printUsage},
      {{"driver"}, nullptr},
      {{"driver", "show"}, nullptr},
      {{"driver", "List"}, nullptr},
      {{"config"}, nullptr},
      {{"config", "list"}, nullptr},
      {{"config", "SHOW"}, nullptr},
      {{"STATUS"}, nullptr},
      {{"Help"}, nullptr},
      {{"-help"}, nullptr},
      {{"status "}, nullptr},
      {{""}, nullptr},
      {{"show", "config"}, nullptr},
  };
  for (const auto& testCase : cases) {
    std::string joined;
    // Brackets make an empty argument or a trailing space, as in "status ", visible in a failure
    // message.
    for (const auto& argument : testCase.arguments) joined += "[" + argument + "]";
    SCOPED_TRACE(joined);
    const CommandRow* row = findCommand(commandTable(), testCase.arguments);
    if (testCase.expected == nullptr) {
      EXPECT_EQ(row, nullptr);
    } else {
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->action, testCase.expected);
    }
  }
}

}  // namespace
}  // namespace velmo::cli
