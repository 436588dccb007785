// velmo-router run as a process on an emulated machine of its own under a temporary directory,
// with the freshly built driver installed: its usage, a configuration it refuses with the same
// message as velmoctl, and a valid one routed for a bounded time with JSON status lines.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "TestMachine.hpp"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test_support::ChildOptions;
using test_support::ChildResult;
using test_support::TestMachine;

// The uids "spk" and "mic" and the bundle ID tie this machine to configuration(), so change them
// in both places. The microphone has a single one-channel stream, which is why its source there
// has only the route 0 to 0, while the player has two.
const std::string machine = R"({
  "devices": [
    {"uid": "spk", "name": "Desk Speakers", "modelUID": "model.spk", "transportType": "bltn", "outputStreams": [2]},
    {"uid": "mic", "name": "Desk Mic", "modelUID": "model.mic", "transportType": "bltn", "inputStreams": [1],
     "signal": {"kind": "sine", "frequency": 220, "amplitude": 0.1}}
  ],
  "defaultOutputDevice": "spk",
  "defaultInputDevice": "mic",
  "processes": [
    {"pid": 4500003, "bundleID": "com.example.player", "parentPID": 1, "playing": true,
     "signal": {"kind": "sine", "frequency": 440, "amplitude": 0.5}}
  ],
  "applications": [{"pid": 4500003, "bundleID": "com.example.player"}]
})";

/// A device with the player and the microphone as sources, played on the speakers.
std::string configuration(int channels = 2) {
  // The channel count is spliced in between the two raw strings. The default of 2 covers the
  // routes' destinations 0 and 1; configuration(0) is still well-formed JSON, but its content is
  // refused.
  return R"({"version": 1, "devices": [{
    "id": "7A564C4D-4F00-4000-8000-000000000001", "name": "Desk Mix",
    "uid": "com.zentari.audio.device.default", "channels": )" +
         std::to_string(channels) + R"(, "enabled": true,
    "sources": [
      {"id": "11111111-2222-4333-8444-555555555555", "enabled": true, "gain": 1.0, "muted": false,
       "muteOriginal": true, "kind": {"application": {"bundleID": "com.example.player", "name": "Player"}},
       "routes": [{"source": 0, "destination": 0}, {"source": 1, "destination": 1}]},
      {"id": "22222222-2222-4333-8444-555555555555", "enabled": true, "gain": 1.0, "muted": false,
       "muteOriginal": false, "kind": {"inputDevice": {"uid": "mic", "name": "Desk Mic"}},
       "routes": [{"source": 0, "destination": 0}]}],
    "monitors": [
      {"id": "33333333-2222-4333-8444-555555555555", "deviceUID": "spk", "deviceName": "Desk Speakers",
       "enabled": true, "muted": false, "gain": 0.5,
       "routes": [{"source": 0, "destination": 0}, {"source": 1, "destination": 1}]}]}]})";
}

// GoogleTest builds a new fixture for each test, so a file written or a device published by one
// test isn't there for the next.
class RouterProcessTest : public ::testing::Test {
 protected:
  // Runs before the test body, so the machine is described before the first child starts.
  void SetUp() override { machine_.describe(machine); }

  [[nodiscard]] const fs::path& root() const { return machine_.root(); }

  // velmo-router and velmoctl both run through here with the same root variable, so a later child
  // works on the machine an earlier one left behind.
  ChildResult run(const fs::path& program, const std::vector<std::string>& arguments) const {
    ChildOptions options;
    options.workingDirectory = root();
    options.environment = {machine_.rootVariable(), "HOME=/home/tester", "PATH=/usr/bin:/bin"};
    return test_support::runChild(program, arguments, options);
  }

  fs::path write(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before a child reads it. Opening it truncates, so a second write under the same name
    // replaces the first.
    std::ofstream(root() / name) << text;
    return root() / name;
  }

 private:
  // The root of the programs run as children, with the driver installed; no service here.
  TestMachine machine_{{.driver = true, .startService = false}};
};

TEST_F(RouterProcessTest, UsageAndUsageProblems) {
  const auto help = run(VELMO_ROUTER_PATH, {"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  // rfind with position 0 can match only at the start: it gives 0 if the output begins with this
  // line and npos otherwise.
  EXPECT_EQ(
      help.standardOutput.rfind(
          "usage: velmo-router [--config PATH] [--for SECONDS] [--meters] [--json] [--service-wait SECONDS]\n", 0),
      0U);
  EXPECT_EQ(help.standardError, "");
  // A value that is no number, an option without its value, and a word that is no option. Usage
  // problems exit with 2, a refused configuration with 1.
  for (const auto& [arguments, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--for", "soon"}, "error: --for needs a positive number of seconds, not 'soon'\n"},
           {{"--config"}, "error: --config requires a path\n"},
           {{"status"}, "error: unknown option 'status'\n"}}) {
    const auto result = run(VELMO_ROUTER_PATH, arguments);
    EXPECT_EQ(result.exitStatus, 2) << message;
    // Compares only the start, because the usage text follows the message.
    EXPECT_EQ(result.standardError.substr(0, message.size()), message);
    EXPECT_NE(result.standardError.find("usage: velmo-router"), std::string::npos);
    EXPECT_EQ(result.standardOutput, "");
  }
}

TEST_F(RouterProcessTest, RefusesAConfigurationWithTheStoresOwnMessage) {
  // The first text breaks off inside the JSON, the second parses but has zero channels.
  for (const auto& text : {std::string(R"({"version": 1, "devices": [)"), configuration(0)}) {
    const auto path = write("configuration.json", text);
    // The time limit ends the run even if the router wrongly accepts the file, so the test fails
    // instead of hanging.
    const auto router = run(VELMO_ROUTER_PATH, {"--config", path.string(), "--for", "5"});
    const auto tool = run(VELMOCTL_PATH, {"--config", path.string(), "sync"});
    EXPECT_EQ(router.exitStatus, 1);
    EXPECT_EQ(router.standardOutput, "");
    EXPECT_EQ(router.standardError.rfind("error: ", 0), 0U);
    // Comparing the two outputs whole keeps the programs in step without fixing the wording here.
    EXPECT_EQ(router.standardError, tool.standardError);
  }
}

TEST_F(RouterProcessTest, RoutesForABoundedTimeWithJSONStatusLines) {
  const auto path = write("configuration.json", configuration());
  // Long enough for the engine to start on a loaded machine under the sanitizers.
  const auto result = run(VELMO_ROUTER_PATH, {"--config", path.string(), "--for", "3", "--json"});
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_EQ(result.standardError, "");
  std::istringstream lines(result.standardOutput);
  std::vector<nlohmann::json> objects;
  for (std::string line; std::getline(lines, line);) objects.push_back(nlohmann::json::parse(line));
  ASSERT_GE(objects.size(), 2U) << result.standardOutput;
  EXPECT_EQ(objects.front()["status"], "Starting");
  EXPECT_TRUE(objects.front()["period"].is_null());
  const auto& last = objects.back();
  EXPECT_EQ(last["name"], "Desk Mix");
  EXPECT_EQ(last["status"], "Running");
  EXPECT_EQ(last["period"], 512);  // the platform's default: the device asks for none
  ASSERT_EQ(last["sources"].size(), 2U);
  EXPECT_EQ(last["sources"][0]["status"], "Active");
  EXPECT_EQ(last["monitors"][0]["name"], "Desk Speakers");
  EXPECT_EQ(last["monitors"][0]["status"], "Active");

  // It published the device as "sync" does: velmoctl sees it in the driver's list afterwards.
  const auto list = run(VELMOCTL_PATH, {"driver", "list"});
  EXPECT_NE(list.standardOutput.find("com.zentari.audio.device.default"), std::string::npos) << list.standardOutput;
}

}  // namespace
}  // namespace velmo
