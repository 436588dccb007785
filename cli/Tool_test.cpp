/*
 * Drives runTool with a small command table whose actions log each call, then compares the log,
 * the output and the error messages with exact expected values. The fixture's run() passes an
 * in-memory stream and a writer that keeps each message as its own entry, so a message sent in two
 * pieces would fail a comparison. The log is global because the actions are plain functions
 * without access to the fixture.
 */
#include "Tool.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Usage.hpp"
#include "support/Error.hpp"

namespace velmo::cli {
namespace {

// A command table of its own, whose actions record what they were given.

struct Call {
  std::string action;
  std::vector<std::string> arguments;
  std::filesystem::path storeURL;
};
std::vector<Call> calls;  // NOLINT: written by the actions below, main thread only

void record(const std::string& action, const CommandContext& context) {
  calls.push_back({action, context.arguments, context.store.url});
  context.out << "ran " << action << "\n";
}
void actionA(const CommandContext& context) { record("A", context); }
void actionB(const CommandContext& context) { record("B", context); }
// Writes before it throws, so that a test can tell whether output made ahead of a failure
// survives.
void failWithError(const CommandContext& context) {
  context.out << "partial\n";
  throw Error("it broke");
}
void failWithLibraryError(const CommandContext& /*context*/) { throw std::runtime_error("library text"); }

constexpr std::array<std::string_view, 1> firstNames{"first"};
constexpr std::array<std::string_view, 2> pairNames{"pair", "couple"};
constexpr std::array<std::string_view, 1> boomNames{"boom"};
constexpr std::array<std::string_view, 1> libraryNames{"library"};
constexpr std::array<CommandRow, 5> testTable{{
    {firstNames, std::nullopt, actionA},
    {firstNames, "sub", actionB},  // never reached: the row above matches first
    {pairNames, "sub", actionB},
    {boomNames, std::nullopt, failWithError},
    {libraryNames, std::nullopt, failWithLibraryError},
}};

class ToolTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, which renews out and messages, but calls is
  // global and would carry over.
  void SetUp() override { calls.clear(); }

  int run(std::vector<std::string> arguments) {
    return runTool(std::move(arguments), testTable, out,
                   [this](std::string_view message) { messages.emplace_back(message); });
  }

  std::ostringstream out;
  std::vector<std::string> messages;  // one entry per message written
};

TEST_F(ToolTest, ConfigOptionIsTakenOutWhereverItStandsAndOnlyOnce) {
  const auto cwd = std::filesystem::current_path();
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> seenByCommand;
    std::filesystem::path storeURL;
  };
  // The first "--config" takes the next argument as its path, whatever that is: in {"first",
  // "--config", "--config"} the second one becomes the file name. Later occurrences stay with the
  // command, so with /a.json and /b.json the store is /a.json and the command still sees
  // "--config" and "/b.json".
  const std::vector<Case> cases{
      {{"first"}, {"first"}, ConfigStore::defaultURL()},
      {{"--config", "/x/c.json", "first", "sub"}, {"first", "sub"}, "/x/c.json"},
      {{"first", "--config", "/x/c.json", "sub"}, {"first", "sub"}, "/x/c.json"},
      {{"first", "sub", "--config", "/x/c.json"}, {"first", "sub"}, "/x/c.json"},
      {{"first", "--config", "/a.json", "--config", "/b.json"}, {"first", "--config", "/b.json"}, "/a.json"},
      {{"first", "--config", "--config"}, {"first"}, cwd / "--config"},
      {{"first", "--Config", "/x.json"}, {"first", "--Config", "/x.json"}, ConfigStore::defaultURL()},
      {{"first", "--config=/x.json"}, {"first", "--config=/x.json"}, ConfigStore::defaultURL()},
      // Relative paths are taken against the current directory and otherwise kept as written.
      {{"first", "--config", "rel/c.json"}, {"first"}, cwd / "rel/c.json"},
      {{"first", "--config", "a/../b.json"}, {"first"}, cwd / "a/../b.json"},
      {{"first", "--config", "~/c.json"}, {"first"}, cwd / "~/c.json"},
  };
  for (const auto& testCase : cases) {
    std::string joined;
    for (const auto& argument : testCase.arguments) joined += "[" + argument + "]";
    SCOPED_TRACE(joined);
    calls.clear();
    messages.clear();
    EXPECT_EQ(run(testCase.arguments), exitSuccess);
    // Ends the test when no call was logged, since the lines below index calls[0].
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].action, "A");
    EXPECT_EQ(calls[0].arguments, testCase.seenByCommand);
    // Compares the raw text, because path equality goes element by element and would treat "a//b"
    // and "a/b" as equal.
    EXPECT_EQ(calls[0].storeURL.native(), testCase.storeURL.native());
    EXPECT_TRUE(calls[0].storeURL.is_absolute());
    EXPECT_TRUE(messages.empty());
  }
}

// The missing path is found before a command runs: "first" is valid here, yet nothing is logged or
// printed. calls and out are not reset between passes, so the checks after the loop cover all
// three lists.
TEST_F(ToolTest, ConfigOptionWithoutPathIsAUsageProblemEvenAfterACommand) {
  for (const auto& arguments :
       std::vector<std::vector<std::string>>{{"--config"}, {"first", "--config"}, {"first", "sub", "--config"}}) {
    messages.clear();
    EXPECT_EQ(run(arguments), exitUsageProblem);
    EXPECT_EQ(messages, std::vector<std::string>{"error: --config requires a path\n"});
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(out.str(), "");
}

TEST_F(ToolTest, EmptyListAfterTheOptionPrintsUsage) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"--config", "/x.json"}}) {
    out.str("");
    EXPECT_EQ(run(arguments), exitSuccess);
    EXPECT_EQ(out.str(), std::string(usageText) + "\n");
  }
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(calls.empty());
}

TEST_F(ToolTest, FirstMatchingRowWinsAndSubCommandRowsNeedTheirSubCommand) {
  // Matches the row without a sub-command, so action A runs even though a later row names "sub".
  EXPECT_EQ(run({"first", "sub"}), exitSuccess);
  // "couple" is the second name of the pair row, and the action receives it as typed, not as
  // "pair".
  EXPECT_EQ(run({"couple", "sub", "extra"}), exitSuccess);
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].action, "A");
  EXPECT_EQ(calls[1].action, "B");
  EXPECT_EQ(calls[1].arguments, (std::vector<std::string>{"couple", "sub", "extra"}));
  EXPECT_EQ(out.str(), "ran A\nran B\n");
}

TEST_F(ToolTest, UnknownCommandWritesTheWholeListAndUsageInOneMessage) {
  // The first option is taken out, which leaves "pair" followed by "--config" instead of "sub", so
  // no row matches.
  EXPECT_EQ(run({"--config", "/a.json", "pair", "--config", "/b.json", "x"}), exitUsageProblem);
  EXPECT_EQ(messages,
            std::vector<std::string>{"unknown command: pair --config /b.json x\n\n" + std::string(usageText) + "\n"});
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(calls.empty());
}

TEST_F(ToolTest, FailureIsOneErrorLineAfterTheCommandsOutput) {
  EXPECT_EQ(run({"boom"}), exitFailure);
  EXPECT_EQ(out.str(), "partial\n");
  EXPECT_EQ(messages, std::vector<std::string>{"error: it broke\n"});

  messages.clear();
  EXPECT_EQ(run({"library"}), exitFailure);
  EXPECT_EQ(messages, std::vector<std::string>{"error: library text\n"});
}

TEST_F(ToolTest, OutputThatCannotBeWrittenIsAFailure) {
  // Covers both sources of output, the usage text and a command. A stream does not throw on a
  // failed write by default, so the failure shows only in its state.
  for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"first"}}) {
    std::ostream broken(nullptr);  // every write fails
    std::vector<std::string> errors;
    const int status = runTool(arguments, testTable, broken, [&](std::string_view m) { errors.emplace_back(m); });
    EXPECT_EQ(status, exitFailure);
    EXPECT_EQ(errors, std::vector<std::string>{"error: the output could not be written\n"});
  }
}

}  // namespace
}  // namespace velmo::cli
