// Hostile configuration files given to velmoctl and velmo-router run as processes on an emulated
// machine with the driver installed. Each file either reads the lenient way the file format
// allows or is refused with one line "error: ..." and status 1; no program dies of a signal or
// reports a sanitizer finding, and the file and its backup are unchanged byte for byte.
// VELMO_ADVERSARIAL_ARRAY sets the length of the enormous arrays (see `enormous`).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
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

const std::string machine = R"({
  "devices": [
    {"uid": "spk", "name": "Desk Speakers", "modelUID": "model.spk", "transportType": "bltn", "outputStreams": [2]},
    {"uid": "mic", "name": "Desk Mic", "modelUID": "model.mic", "transportType": "bltn", "inputStreams": [1]}
  ],
  "defaultOutputDevice": "spk",
  "defaultInputDevice": "mic",
  "processes": [{"pid": 4500003, "bundleID": "com.example.player", "parentPID": 1, "playing": true}],
  "applications": [{"pid": 4500003, "bundleID": "com.example.player"}]
})";

const std::string deviceID = "7A564C4D-4F00-4000-8000-000000000001";

std::string repeated(const std::string& text, std::size_t count, const std::string& separator = ",") {
  std::string result;
  result.reserve((text.size() + separator.size()) * count);
  for (std::size_t index = 0; index < count; ++index) result += (index == 0 ? "" : separator) + text;
  return result;
}

std::string routes(const std::string& pairs) { return R"("routes": [)" + pairs + "]"; }

std::string route(long source, long destination) {
  return R"({"source": )" + std::to_string(source) + R"(, "destination": )" + std::to_string(destination) + "}";
}

/// A source capturing the player, with `members` added to it.
std::string source(const std::string& members) {
  return R"({"kind": {"application": {"bundleID": "com.example.player", "name": "Player"}}, )" + members + "}";
}

/// A monitor on the speakers, with `members` added to it.
std::string monitor(const std::string& members) { return R"({"deviceUID": "spk", )" + members + "}"; }

/// One two-channel device "Mix" with the given sources and monitors, and `extra` members.
std::string document(const std::string& sources, const std::string& monitors = "", const std::string& extra = "") {
  return R"({"version": 1, )" + extra + R"("devices": [{"id": ")" + deviceID +
         R"(", "name": "Mix", "uid": "com.zentari.audio.device.mix", "channels": 2, "sources": [)" + sources +
         R"(], "monitors": [)" + monitors + "]}]}";
}

/// A document with one device of `members` besides its id.
std::string oneDevice(const std::string& members) {
  return R"({"devices": [{"id": ")" + deviceID + R"(", )" + members + "}]}";
}

std::string devices(std::size_t count, bool enabled = true) {
  std::string list;
  list.reserve(count * 80);
  for (std::size_t index = 0; index < count; ++index) {
    char id[64];
    std::snprintf(id, sizeof id, "7A564C4D-4F00-4000-8000-%012zX", index);
    list += std::string(index == 0 ? "" : ",") + R"({"id": ")" + id + R"(", "uid": "u)" + std::to_string(index) +
            (enabled ? R"("})" : R"(", "enabled": false})");
  }
  return R"({"devices": [)" + list + "]}";
}

std::string garbage() {
  std::mt19937 random(20261216);  // fixed: the same bytes on every run
  std::string bytes(4096, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

/// Nesting depth of the deep files.
constexpr std::size_t deep = 100000;

/// Length of the enormous arrays: VELMO_ADVERSARIAL_ARRAY, by default 10000 (each program run
/// then reads about a megabyte, which "config show" prints line by line); 100000 or more offline.
std::size_t enormous() {
  const char* text = std::getenv("VELMO_ADVERSARIAL_ARRAY");  // NOLINT(concurrency-mt-unsafe)
  return text != nullptr && *text != '\0' ? std::stoul(text) : 10000;
}

/// A configuration file: its bytes, or a directory in its place when `directory` is set.
struct File {
  std::string name;
  std::function<std::string()> bytes;
  bool directory = false;
};

/// The files, by name; the tables below say what each program makes of them.
const std::vector<File>& files() {
  static const std::vector<File> all{
      {"empty", [] { return std::string(); }},
      {"binary garbage", garbage},
      {"directory", [] { return std::string(); }, true},
      {"array at the top", [] { return std::string("[]"); }},
      {"wrong type", [] { return oneDevice(R"("channels": "two")"); }},
      {"invalid UTF-8", [] { return document("", monitor(std::string("\"deviceName\": \"Sp\xFF\xFE") + "k\"")); }},
      {"NaN token", [] { return document(source(R"("gain": NaN)")); }},
      {"1e999", [] { return document("", monitor(R"("gain": 1e999)")); }},
      {"source gain beyond a float",
       [] { return document(source(R"("gain": 1e39)") + "," + source(R"("gain": 0.5)")); }},
      {"monitor gain beyond a float", [] { return document("", monitor(R"("gain": -1e39)")); }},
      {"channels beyond 64 bits", [] { return oneDevice(R"("channels": 9223372036854775808)"); }},
      {"enormous device array", [] { return devices(enormous()); }},
      {"enormous array of disabled devices", [] { return devices(enormous(), false); }},
      {"enormous route arrays",
       [] {
         return document(source(routes(repeated(route(0, 1), enormous()))),
                         monitor(routes(repeated(route(1, 0), enormous()))));
       }},
      {"10^5 nested arrays as devices",
       [] { return R"({"devices": )" + std::string(deep, '[') + std::string(deep, ']') + "}"; }},
      {"10^5 nested arrays unread",
       [] { return document("", "", R"("extra": )" + std::string(deep, '[') + std::string(deep, ']') + ", "); }},
      {"10^5 nested objects in a source",
       [] {
         return document(
             source(R"("gain": 0.5, "x": )" + repeated(R"({"a":)", deep, "") + "1" + std::string(deep, '}')));
       }},
      {"duplicate device UID",
       [] {
         return R"({"devices": [{"id": ")" + deviceID +
                R"(", "uid": "same"}, {"id": "11111111-2222-4333-8444-555555555555", "uid": "same", "enabled": false}]})";
       }},
      {"duplicate device ids",
       [] {
         return R"({"devices": [{"id": ")" + deviceID + R"(", "uid": "one", "sources": [)" +
                source(R"("id": "11111111-2222-4333-8444-555555555555")") + R"(]}, {"id": ")" + deviceID +
                R"(", "uid": "two", "sources": [)" + source(R"("id": "11111111-2222-4333-8444-555555555555")") + "]}]}";
       }},
      {"duplicate member ids and names",
       [] {
         const std::string id = R"("id": "11111111-2222-4333-8444-555555555555", )";
         return document(source(id + R"("gain": 2, "gain": 0.25)") + "," + source(id + R"("muted": true)"),
                         monitor(id + R"("enabled": true)") + "," + monitor(id + R"("enabled": false)"));
       }},
      {"routes beyond the channels",
       [] {
         const std::string outOfRange = route(0, 2) + "," + route(5, 0) + "," + route(-1, -1) + "," +
                                        route(0, 9223372036854775807L) + "," + route(0, 1);
         return document(source(routes(outOfRange)), monitor(routes(outOfRange)));
       }},
  };
  return all;
}

/// What a program run must give: its status and how standard error starts (the whole of it is
/// one line); on success, standard error is empty.
struct Outcome {
  int status = 0;
  std::string errorStart;
};

const Outcome ok{0, ""};
Outcome refused(std::string errorStart) { return {1, "error: " + std::move(errorStart)}; }
const std::string damaged = "The file is damaged";
const std::string notJSON = "The file is damaged: The text is not valid JSON (";

/// For each file by name, the outcome of each command of a program.
using Table = std::vector<std::pair<std::string, std::vector<Outcome>>>;

class AdversarialConfigurations : public ::testing::Test {
 protected:
  void SetUp() override { machine_.describe(machine); }

  [[nodiscard]] const fs::path& root() const { return machine_.root(); }

  /// Runs `program` with each command of `commands` and each file of `rows` in turn as the
  /// configuration that --config names, and checks each outcome (one per command, in order) and
  /// that neither the file nor its backup changed.
  void runTable(const fs::path& program, const std::vector<std::vector<std::string>>& commands, const Table& rows) {
    ASSERT_EQ(rows.size(), files().size()) << "every file has a row";
    const auto path = root() / "Velmo/configuration.json";
    auto backup = path;
    backup += ".bak";
    for (const auto& [name, outcomes] : rows) {
      SCOPED_TRACE(name);
      ASSERT_EQ(outcomes.size(), commands.size());
      const std::string& wanted = name;  // clang 14 cannot capture a structured binding
      const auto file = std::find_if(files().begin(), files().end(), [&](const File& f) { return f.name == wanted; });
      ASSERT_NE(file, files().end());
      fs::remove_all(path.parent_path());
      fs::create_directories(path.parent_path());
      const std::string bytes = file->bytes();
      if (file->directory) {
        fs::create_directory(path);
        std::ofstream(path / "inside") << "kept";
      } else {
        std::ofstream(path, std::ios::binary) << bytes;
      }
      const std::string backupBytes = "{\"devices\": []} the previous file\n";
      std::ofstream(backup, std::ios::binary) << backupBytes;

      for (std::size_t command = 0; command < commands.size(); ++command) {
        const auto& outcome = outcomes[command];
        std::vector<std::string> arguments{"--config", path.string()};
        arguments.insert(arguments.end(), commands[command].begin(), commands[command].end());
        SCOPED_TRACE(arguments.back());
        const auto result = run(program, arguments);
        EXPECT_EQ(result.exitStatus, outcome.status) << result.standardError.substr(0, 2000);
        EXPECT_EQ(result.standardError.substr(0, outcome.errorStart.size()), outcome.errorStart)
            << result.standardError.substr(0, 2000);
        if (outcome.status == 0) {
          EXPECT_EQ(result.standardError, "");
        } else {
          EXPECT_EQ(result.standardError.find('\n'), result.standardError.size() - 1) << "one line";
        }
      }
      if (file->directory) {
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_EQ(contents(path / "inside"), "kept");
      } else {
        EXPECT_TRUE(contents(path) == bytes) << "the file changed";
      }
      EXPECT_EQ(contents(backup), backupBytes);
      EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 2);
    }
  }

 private:
  static std::string contents(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  ChildResult run(const fs::path& program, const std::vector<std::string>& arguments) const {
    ChildOptions options;
    options.workingDirectory = root();
    options.environment = {machine_.rootVariable(), "HOME=/home/tester", "PATH=/usr/bin:/bin"};
    return test_support::runChild(program, arguments, options);
  }

  // The root of the programs run as children, with the driver installed; no service here.
  TestMachine machine_{{.driver = true, .startService = false}};
};

/// The files that no reading accepts: every command of every program refuses them alike.
const std::vector<std::pair<std::string, Outcome>> loadFailures{
    {"empty", refused(notJSON)},
    {"binary garbage", refused(notJSON)},
    {"directory", refused("Could not read \"")},
    {"array at the top", refused(damaged + ": Expected an object but found an array.")},
    {"wrong type",
     refused(damaged + " at devices \u203A Index 0 \u203A channels: Expected an integer but found text.")},
    {"invalid UTF-8", refused(notJSON)},
    {"NaN token", refused(notJSON)},
    {"1e999", refused(notJSON)},
    {"monitor gain beyond a float",
     refused(damaged + " at devices \u203A Index 0 \u203A monitors \u203A Index 0 \u203A gain: The number -1e+39 does "
                       "not fit in a 32-bit float.")},
    {"channels beyond 64 bits",
     refused(damaged + " at devices \u203A Index 0 \u203A channels: The number 9223372036854775808 does not fit in a "
                       "64-bit integer.")},
    {"10^5 nested arrays as devices",
     refused(damaged + " at devices \u203A Index 0: Expected an object but found an array.")},
};

/// The rows of `loadFailures`, the same outcome for each of `commands` commands, then `rest`.
Table with(std::size_t commands, Table rest) {
  Table rows;
  for (const auto& [name, outcome] : loadFailures) rows.emplace_back(name, std::vector<Outcome>(commands, outcome));
  rows.insert(rows.end(), rest.begin(), rest.end());
  return rows;
}

// "config show" reads the configuration and writes it out; "sync" reads, validates and publishes
// it to the shared records and the driver.
TEST_F(AdversarialConfigurations, Velmoctl) {
  const auto invalid = [](const std::string& message) { return std::vector<Outcome>{ok, refused(message)}; };
  runTable(VELMOCTL_PATH, {{"config", "show"}, {"sync"}},
           with(2, {
                       {"source gain beyond a float", {ok, ok}},  // that source is skipped, the other read
                       {"enormous device array", invalid("At most 32 devices can be enabled")},
                       {"enormous array of disabled devices", {ok, ok}},
                       {"enormous route arrays", {ok, ok}},
                       {"10^5 nested arrays unread", {ok, ok}},
                       {"10^5 nested objects in a source", {ok, ok}},
                       {"duplicate device UID", invalid("Duplicate device UID same")},
                       {"duplicate device ids", {ok, ok}},
                       {"duplicate member ids and names", {ok, ok}},
                       {"routes beyond the channels", {ok, ok}},
                   }));
}

// velmo-router loads, validates, publishes and routes the configuration for a moment.
TEST_F(AdversarialConfigurations, VelmoRouter) {
  runTable(VELMO_ROUTER_PATH, {{"--for", "0.2"}},
           with(1, {
                       {"source gain beyond a float", {ok}},
                       {"enormous device array", {refused("At most 32 devices can be enabled")}},
                       {"enormous array of disabled devices", {ok}},
                       {"enormous route arrays", {ok}},
                       {"10^5 nested arrays unread", {ok}},
                       {"10^5 nested objects in a source", {ok}},
                       {"duplicate device UID", {refused("Duplicate device UID same")}},
                       {"duplicate device ids", {ok}},
                       {"duplicate member ids and names", {ok}},
                       {"routes beyond the channels", {ok}},
                   }));
}

}  // namespace
}  // namespace velmo
