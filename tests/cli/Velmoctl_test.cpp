// velmoctl run as a process on an emulated machine of its own: standard output, standard error
// and the exit status are checked byte for byte.

#include <gtest/gtest.h>
#include <Foundation/FileSystem.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "configuration/Configuration.hpp"
#include "configuration/ConfigurationDocument.hpp"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test_support::ChildOptions;
using test_support::ChildResult;

// There is no newline at the end; the expectations add it, both for help on standard output and
// after an unknown command on standard error.
const std::string usage =
    "usage: velmoctl <command> [options]\n"
    "\n"
    "commands:\n"
    "  status                     Driver state, published devices, and configuration path\n"
    "  devices                    All audio devices with channel counts\n"
    "  processes                  Processes known to the HAL, with the app each one plays for\n"
    "  driver list                Devices published by the driver\n"
    "  driver set UID:NAME:CH...  Replace the driver's whole device list, other users' devices included\n"
    "  config show                Print the saved configuration\n"
    "  sync                       Publish the saved configuration's devices, keeping other users' devices\n"
    "\n"
    "options:\n"
    "  --config PATH              Use a configuration file other than the default";

// The final newline comes from the command, not from writeConfiguration, as the first assertion of
// the test that uses this document shows.
const std::string defaultDocument = R"({
  "devices": [
    {
      "channels": 2,
      "enabled": true,
      "id": "7A564C4D-4F00-4000-8000-000000000001",
      "monitors": [],
      "name": "Velmo Audio",
      "sources": [],
      "uid": "com.zentari.audio.device.default"
    }
  ],
  "version": 1
}
)";

// A file as a user or an older version may have left it: compact, lower-case ids, members
// missing or null, unknown members, sources that cannot be read, version 0.
const std::string writtenByHand =
    R"({"version": 0, "comment": "kept by hand", "devices": [)"
    R"({"id": "0b5e6a1c-2d3f-4a5b-8c7d-9e0f1a2b3c4d", "name": "Podcast Mix", "channels": 4, "enabled": false,)"
    R"( "sources": [)"
    R"({"id": "11111111-2222-4333-8444-555555555555", "gain": 0.5, "muteOriginal": true,)"
    R"( "kind": {"application": {"bundleID": "com.example.player", "name": "Player"}},)"
    R"( "routes": [{"source": 0, "destination": 1}]},)"
    R"({"id": "22222222-2222-4333-8444-555555555555", "kind": {"systemAudio": {}, "inputDevice": {"uid": "a", "name": "b"}}},)"
    R"(42, null,)"
    R"({"id": "33333333-2222-4333-8444-555555555555", "kind": {"systemAudio": {"ignored": true}}, "muted": null},)"
    R"({"id": "44444444-2222-4333-8444-555555555555", "kind": {"inputDevice": {"uid": "mic-1", "name": "Desk Mic"}},)"
    R"( "enabled": false, "muted": true})"
    R"(],)"
    R"( "monitors": [{"deviceUID": "speakers-1", "id": "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", "gain": 0.25,)"
    R"( "routes": [{"destination": 0, "source": 1}]}]},)"
    R"({"id": "7a564c4d-4f00-4000-8000-000000000001"}]})";

// What "config show" prints for it: as read, defaults filled in, members sorted, version 1.
const std::string writtenByHandAsRead = R"({
  "devices": [
    {
      "channels": 4,
      "enabled": false,
      "id": "0B5E6A1C-2D3F-4A5B-8C7D-9E0F1A2B3C4D",
      "monitors": [
        {
          "deviceName": "speakers-1",
          "deviceUID": "speakers-1",
          "enabled": true,
          "gain": 0.25,
          "id": "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",
          "muted": false,
          "routes": [
            {
              "destination": 0,
              "source": 1
            }
          ]
        }
      ],
      "name": "Podcast Mix",
      "sources": [
        {
          "enabled": true,
          "gain": 0.5,
          "id": "11111111-2222-4333-8444-555555555555",
          "kind": {
            "application": {
              "bundleID": "com.example.player",
              "name": "Player"
            }
          },
          "muteOriginal": true,
          "muted": false,
          "routes": [
            {
              "destination": 1,
              "source": 0
            }
          ]
        },
        {
          "enabled": true,
          "gain": 1.0,
          "id": "33333333-2222-4333-8444-555555555555",
          "kind": {
            "systemAudio": {}
          },
          "muteOriginal": false,
          "muted": false,
          "routes": []
        },
        {
          "enabled": false,
          "gain": 1.0,
          "id": "44444444-2222-4333-8444-555555555555",
          "kind": {
            "inputDevice": {
              "name": "Desk Mic",
              "uid": "mic-1"
            }
          },
          "muteOriginal": false,
          "muted": true,
          "routes": []
        }
      ],
      "uid": "com.zentari.audio.device.0B5E6A1C-2D3F-4A5B-8C7D-9E0F1A2B3C4D"
    },
    {
      "channels": 2,
      "enabled": true,
      "id": "7A564C4D-4F00-4000-8000-000000000001",
      "monitors": [],
      "name": "Velmo Audio",
      "sources": [],
      "uid": "com.zentari.audio.device.7A564C4D-4F00-4000-8000-000000000001"
    }
  ],
  "version": 1
}
)";

// The number in brackets is the version found in the file, so this text fits only documents with
// version 2.
const std::string newerVersionError =
    "error: It was saved by a newer version of Velmo (format 2). Update Velmo to open it.\n";

// Brackets keep empty arguments and spaces visible in a failure trace: {"", "x"} becomes "[][x]".
std::string describe(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) text += "[" + argument + "]";
  return text.empty() ? "(no arguments)" : text;
}

// A machine here is only an empty folder named to velmoctl in its environment, with no description
// and no driver. That is enough for commands that deal with the command line and the configuration
// file, and it lets a test compare the whole folder before and after a run.
class VelmoctlTest : public ::testing::Test {
 protected:
  /// A fresh, empty emulated machine of its own for one case of a table.
  fs::path newMachine() {
    // The counter gives machine-0, machine-1 and so on, so files left by one case cannot affect
    // the next.
    auto machine = folder_.path() / ("machine-" + std::to_string(machines_++));
    fs::create_directories(machine);
    return machine;
  }

  /// The default configuration file of the emulated user on `machine`.
  static fs::path defaultFile(const fs::path& machine) {
    // This must agree with HOME and XDG_DATA_HOME in run(): velmoctl looks for
    // /home/tester/.local/share below the machine's root. If the two drift apart, the tests write
    // a file that velmoctl does not find.
    return machine / "home/tester/.local/share/Zentari/Velmo/configuration.json";
  }

  /// Runs velmoctl on `machine`, in `workingDirectory` (the machine's root when empty).
  static ChildResult run(const fs::path& machine, const std::vector<std::string>& arguments,
                         const fs::path& workingDirectory = {}, const fs::path& standardOutputFile = {}) {
    ChildOptions options;
    options.workingDirectory = workingDirectory.empty() ? machine : workingDirectory;
    // runChild passes on nothing else, so the HOME and data folder of whoever runs the tests have
    // no influence.
    options.environment = {"EMULATED_MACHINE_ROOT=" + machine.string(), "HOME=/home/tester",
                           "XDG_DATA_HOME=/home/tester/.local/share"};
    // When this is set, the result's standardOutput stays empty, because no pipe is made for it.
    options.standardOutputFile = standardOutputFile;
    return test_support::runChild(VELMOCTL_PATH, arguments, options);
  }

  // The parent folders are created, so callers can name nested paths directly. The temporary
  // stream is closed at the end of its statement, so the bytes are in the file before velmoctl
  // starts.
  static void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A missing file reads as an empty string, so tests also compare the listing to notice a deleted
  // file.
  static std::string readFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  }
  /// Every path under `directory`, sorted, relative to it.
  static std::vector<std::string> listing(const fs::path& directory) {
    // Directories are listed as well as files, so even an empty folder left behind is noticed. The
    // iteration order is unspecified, hence the sort. Only names are compared; contents need
    // readFile.
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
      paths.push_back(fs::relative(entry.path(), directory).string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

 private:
  platform::TemporaryFolder folder_{"velmoctl-test"};
  // GoogleTest builds a new fixture for each test, so the count starts at 0 again there, in
  // another folder.
  int machines_ = 0;
};

TEST_F(VelmoctlTest, CommandLinesGiveExactOutputAndStatus) {
  struct Case {
    std::vector<std::string> arguments;
    std::string standardOutput;
    std::string standardError;
    int exitStatus;
  };
  // The words are quoted back joined by single spaces, as they remain once the option has been
  // taken out; an empty first word therefore leaves a leading space, as in " x".
  const auto unknown = [](const std::string& words) { return "unknown command: " + words + "\n\n" + usage + "\n"; };
  const std::string noPath = "error: --config requires a path\n";
  // Status 2 marks a wrong command line. Only the first "--config" and the word after it are taken
  // out: with a.json and then b.json, "--config b.json status" remains and is no command. In
  // "--config --config" the second word is the path, which leaves no command and so prints the
  // usage. Commands are matched with their case, and "--config=a.json" is not read as the option.
  const std::vector<Case> cases{
      {{}, usage + "\n", "", 0},
      {{"help"}, usage + "\n", "", 0},
      {{"--help"}, usage + "\n", "", 0},
      {{"-h"}, usage + "\n", "", 0},
      {{"help", "status", "whatever"}, usage + "\n", "", 0},
      {{"--config", "elsewhere.json"}, usage + "\n", "", 0},
      {{"--config", "a.json", "help"}, usage + "\n", "", 0},
      {{"--config", "--config"}, usage + "\n", "", 0},
      {{"--config"}, "", noPath, 2},
      {{"config", "show", "--config"}, "", noPath, 2},
      {{"status", "--config"}, "", noPath, 2},
      {{"--config", "a.json", "--config", "b.json", "status"}, "", unknown("--config b.json status"), 2},
      {{"driver"}, "", unknown("driver"), 2},
      {{"driver", "show"}, "", unknown("driver show"), 2},
      {{"config"}, "", unknown("config"), 2},
      {{"config", "list", "extra"}, "", unknown("config list extra"), 2},
      {{"config", "SHOW"}, "", unknown("config SHOW"), 2},
      {{"STATUS"}, "", unknown("STATUS"), 2},
      {{"Help"}, "", unknown("Help"), 2},
      {{"--config=a.json", "status"}, "", unknown("--config=a.json status"), 2},
      {{"show", "config"}, "", unknown("show config"), 2},
      {{"", "x"}, "", unknown(" x"), 2},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(describe(testCase.arguments));
    const auto machine = newMachine();
    const auto result = run(machine, testCase.arguments);
    EXPECT_EQ(result.standardOutput, testCase.standardOutput);
    EXPECT_EQ(result.standardError, testCase.standardError);
    EXPECT_EQ(result.exitStatus, testCase.exitStatus);
    // The machine started empty, so any entry would be velmoctl's doing, such as a data folder or
    // the file named by "--config".
    EXPECT_EQ(listing(machine), std::vector<std::string>{}) << "nothing is written";
  }
}

TEST_F(VelmoctlTest, ConfigShowWithoutFilePrintsTheDefaultConfigurationAndWritesNothing) {
  // Ties the literal to the library first: if the default configuration or its format changes, the
  // test stops here instead of blaming the command.
  ASSERT_EQ(writeConfiguration(defaultConfiguration()) + "\n", defaultDocument);
  const auto machine = newMachine();
  const auto result = run(machine, {"config", "show"});
  EXPECT_EQ(result.standardOutput, defaultDocument);
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(listing(machine), std::vector<std::string>{});
}

TEST_F(VelmoctlTest, ConfigShowPrintsTheFileAsReadWhereverTheOptionStands) {
  struct Case {
    std::string name;
    fs::path file;                       // relative to the machine's root
    fs::path workingDirectory;           // relative to the machine's root
    std::vector<std::string> arguments;  // "@" stands for the machine's root
  };
  const fs::path defaultRelative = "home/tester/.local/share/Zentari/Velmo/configuration.json";
  // Relative paths count from the working directory, not from the machine's root or the data
  // folder. No shell is involved, so "~" reaches velmoctl as it is and names a real directory. The
  // "extra" word shows that words after a complete command are ignored.
  const std::vector<Case> cases{
      {"default location", defaultRelative, "", {"config", "show"}},
      {"option before", "conf/custom.json", "", {"--config", "@/conf/custom.json", "config", "show"}},
      {"option between", "conf/custom.json", "", {"config", "--config", "@/conf/custom.json", "show"}},
      {"option after", "conf/custom.json", "", {"config", "show", "--config", "@/conf/custom.json", "extra"}},
      {"relative path", "work/sub/c.json", "work", {"config", "show", "--config", "sub/c.json"}},
      {"parent directory", "work/c.json", "work/deeper", {"--config", "../c.json", "config", "show"}},
      {"tilde is a directory name", "work/~/c.json", "work", {"config", "show", "--config", "~/c.json"}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const auto machine = newMachine();
    const auto file = machine / testCase.file;
    writeFile(file, writtenByHand);
    // A file at the default location that cannot be read shows that "--config" replaced it.
    if (file != defaultFile(machine)) writeFile(defaultFile(machine), R"({"version": 2, "devices": []})");
    // The child exits with 126 when it cannot enter its working directory. Writing the file
    // creates "work" but not "work/deeper", so the folder is made here.
    fs::create_directories(machine / testCase.workingDirectory);
    std::vector<std::string> arguments;
    for (auto argument : testCase.arguments) {
      // The root is known only once the machine exists: "@/conf/custom.json" becomes the root
      // followed by "/conf/custom.json". The loop variable is a copy, so the table stays as
      // written.
      if (argument.starts_with("@")) argument = machine.string() + argument.substr(1);
      arguments.push_back(argument);
    }
    // Taken after the last setup step, so that a difference later can only come from the run.
    const auto before = listing(machine);

    const auto result = run(machine, arguments, machine / testCase.workingDirectory);

    // Of the six sources three remain: the one with two kinds, the 42 and the null are dropped,
    // while unknown members and a null "muted" do no harm. The monitor without a name shows its
    // device UID instead. The second device has nothing but an id and gets the name "Velmo Audio",
    // 2 channels and a UID made from that id in upper case.
    EXPECT_EQ(result.standardOutput, writtenByHandAsRead);
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(result.exitStatus, 0);
    // Reading fills in defaults and raises the version only in the printed text; the file keeps
    // its compact bytes and version 0.
    EXPECT_EQ(readFile(file), writtenByHand);
    EXPECT_EQ(listing(machine), before);
  }
}

TEST_F(VelmoctlTest, UnreadableConfigurationIsOneErrorLineAndTheFileIsLeftAlone) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string standardError;  // empty: any one line starting with "error: "
  };
  // The version 12 document also holds an invalid device id, yet the version is what gets
  // reported, so it must be judged before the devices. The last case passes its length of 4
  // because the bytes contain a zero, at which a plain C string would end after two.
  const std::vector<Case> cases{
      {"newer version", R"({"version": 2, "devices": []})", newerVersionError},
      {"much newer version, devices not read", R"({"version": 12, "devices": [{"id": "x"}]})",
       "error: It was saved by a newer version of Velmo (format 12). Update Velmo to open it.\n"},
      {"not JSON", "{ \"devices\": [", ""},
      {"empty file", "", ""},
      {"not an object", "[1, 2]", ""},
      {"no devices", R"({"version": 1})", ""},
      {"bad device id", R"({"devices": [{"id": "not-a-uuid"}]})", ""},
      {"monitor without device UID",
       R"({"devices": [{"id": "7a564c4d-4f00-4000-8000-000000000001",)"
       R"( "monitors": [{"gain": 1}]}]})",
       ""},
      {"not text", std::string("\xff\xfe\x00\x01", 4), ""},
  };
  // The default location matters on its own: a missing file there prints the default
  // configuration, and a damaged one must not be taken for a missing one.
  for (const bool atDefaultLocation : {true, false}) {
    for (const auto& testCase : cases) {
      SCOPED_TRACE(testCase.name + (atDefaultLocation ? " (default location)" : " (--config)"));
      const auto machine = newMachine();
      const auto file = atDefaultLocation ? defaultFile(machine) : machine / "elsewhere" / "configuration.json";
      writeFile(file, testCase.bytes);
      std::vector<std::string> arguments{"config", "show"};
      if (!atDefaultLocation) arguments.insert(arguments.end(), {"--config", file.string()});
      const auto before = listing(machine);

      const auto result = run(machine, arguments);

      // Nothing may reach standard output, or a caller that pipes the document on would receive
      // part of one. Status 1 separates this failure from the 2 of a wrong command line.
      EXPECT_EQ(result.standardOutput, "");
      EXPECT_EQ(result.exitStatus, 1);
      // The wording for damaged documents is left open and only its shape is checked: the prefix,
      // more than the 8 characters of "error: \n", and a single newline that is also the last
      // character.
      if (testCase.standardError.empty()) {
        EXPECT_TRUE(result.standardError.starts_with("error: ")) << result.standardError;
        EXPECT_GT(result.standardError.size(), std::string("error: \n").size()) << result.standardError;
        EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1)
            << result.standardError;
        EXPECT_TRUE(result.standardError.ends_with("\n")) << result.standardError;
      } else {
        EXPECT_EQ(result.standardError, testCase.standardError);
      }
      EXPECT_EQ(readFile(file), testCase.bytes);
      EXPECT_EQ(listing(machine), before) << "no copy, backup or replacement is made";
    }
  }
}

TEST_F(VelmoctlTest, ConfigurationPathThatIsADirectoryIsOneErrorLine) {
  const auto machine = newMachine();
  fs::create_directories(machine / "folder");
  // The path is relative and is found because run() starts velmoctl in the machine's root. Unlike
  // a missing file, a directory exists and can even be opened, so the failure may show only when
  // it is read.
  const auto result = run(machine, {"config", "show", "--config", "folder"});
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_TRUE(result.standardError.starts_with("error: ")) << result.standardError;
  EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1) << result.standardError;
  EXPECT_EQ(result.exitStatus, 1);
}

TEST_F(VelmoctlTest, OutputThatCannotBeWrittenIsAFailureNotASuccess) {
  // Opening /dev/full succeeds, but each write to it fails as on a full disk, so velmoctl starts
  // normally and meets the error only when its output is written.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  // One command prints a document and the other the usage text, so both kinds of output are
  // covered.
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"config", "show"}, {"help"}}) {
    SCOPED_TRACE(describe(arguments));
    // Output this short can wait in a buffer until it is flushed, so the failure may appear only
    // at the very end of the run; the exit status still has to reflect it. The empty third
    // argument selects the machine's root as working directory.
    const auto result = run(newMachine(), arguments, {}, "/dev/full");
    EXPECT_EQ(result.standardError, "error: the output could not be written\n");
    EXPECT_EQ(result.exitStatus, 1);
  }
}

}  // namespace
}  // namespace velmo
