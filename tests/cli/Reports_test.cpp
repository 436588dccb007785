// The reports of velmoctl run as a process on an emulated machine of its own, with or without
// the freshly built driver installed in its plug-in folder: standard output, standard error and
// the exit status, byte for byte.

#include <gtest/gtest.h>
#include <stdlib.h>  // mkdtemp

#include <AudioService/AudioService.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "driver_control/DriverClient.hpp"
#include "hal/HAL.hpp"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test_support::ChildOptions;
using test_support::ChildResult;

// Simulated pids lie above the kernel's largest pid, so no real process is taken for one.
const std::string machineDescription = R"({
  "devices": [
    {"uid": "spk-1", "name": "Desk Speakers", "modelUID": "model.spk", "transportType": "bltn",
     "outputStreams": [2]},
    {"uid": "usb-1", "name": "Studio Interface", "modelUID": "model.usb", "transportType": "usb ",
     "inputStreams": [2, 6], "outputStreams": [2]}
  ],
  "defaultOutputDevice": "spk-1",
  "defaultInputDevice": "usb-1",
  "processes": [
    {"pid": 4500002, "bundleID": "com.example.browser", "parentPID": 1},
    {"pid": 4500001, "bundleID": "com.example.browser.gpu", "parentPID": 4500002, "playing": true},
    {"pid": 4500003, "bundleID": "com.example.player", "parentPID": 1, "playing": true},
    {"pid": 4500004, "bundleID": "com.example.browser.gpu", "parentPID": 4500002}
  ],
  "applications": [
    {"pid": 4500002, "bundleID": "com.example.browser"},
    {"pid": 4500003, "bundleID": "com.example.player"}
  ]
})";

const std::string notLoaded =
    "error: The Velmo driver is not loaded by coreaudiod. Install it to "
    "/Library/Audio/Plug-Ins/HAL/ZentariAudioEngine.driver and restart coreaudiod.\n";

class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmoctl-reports-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    std::ofstream(root_ / "EmulatedMachine.json") << machineDescription;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  [[nodiscard]] const fs::path& root() const { return root_; }
  [[nodiscard]] std::string configurationLine() const {
    return "configuration:    " + (root_ / "home/tester/.local/share/Zentari/Velmo/configuration.json").string() + "\n";
  }

  void installDriver() {
    const auto folder = root_ / "Library/Audio/Plug-Ins/HAL";
    fs::create_directories(folder);
    fs::copy(ZENTARI_DRIVER_BUNDLE, folder / "ZentariAudioEngine.driver", fs::copy_options::recursive);
  }

  /// Runs `work` against an audio service in this process that sees the machine as velmoctl will
  /// (its plug-in folder, the daemon's storage, its description). What the driver stores there
  /// is what the next velmoctl run restores.
  template <typename Work>
  void onTheMachine(Work&& work) {
    platform::AudioService::Options options;
    options.plugInFolder = root_ / "Library/Audio/Plug-Ins/HAL";
    options.storageFolder = root_ / "Library/Preferences/Audio/Data";
    options.machine = platform::MachineDescription::fromJSON(machineDescription);
    auto service = std::make_shared<platform::AudioService>(std::move(options));
    platform::AudioService::install(service);
    work(*service);
    platform::AudioService::install(nullptr);
  }

  [[nodiscard]] ChildResult run(const std::vector<std::string>& arguments) const {
    ChildOptions options;
    options.workingDirectory = root_;
    options.environment = {"EMULATED_MACHINE_ROOT=" + root_.string(), "HOME=/home/tester",
                           "XDG_DATA_HOME=/home/tester/.local/share"};
    return test_support::runChild(VELMOCTL_PATH, arguments, options);
  }

  void expectRun(const std::vector<std::string>& arguments, const std::string& standardOutput,
                 const std::string& standardError = "", int exitStatus = 0) const {
    std::string words;
    for (const auto& argument : arguments) words += "[" + argument + "]";
    SCOPED_TRACE(words);
    const auto result = run(arguments);
    EXPECT_EQ(result.standardOutput, standardOutput);
    EXPECT_EQ(result.standardError, standardError);
    EXPECT_EQ(result.exitStatus, exitStatus);
  }

 private:
  fs::path root_;
};

TEST_F(ReportsTest, WithoutTheDriver) {
  expectRun({"status"}, "driver on disk:   not installed\ndriver loaded:    no\n" + configurationLine());
  expectRun({"status", "ignored", "words"},
            "driver on disk:   not installed\ndriver loaded:    no\n" + configurationLine());
  expectRun({"--config", "conf/other.json", "status"},
            "driver on disk:   not installed\ndriver loaded:    no\nconfiguration:    " +
                (root() / "conf/other.json").string() + "\n");
  expectRun({"devices"},
            "ID  IN  OUT  NAME              UID  \n"
            "2   0   2    Desk Speakers     spk-1\n"
            "4   8   2    Studio Interface  usb-1\n");
  expectRun({"driver", "list"}, "", notLoaded, 1);
}

TEST_F(ReportsTest, TheProcessesReportSortsByBundleIDAndNamesTheAppEachPlaysFor) {
  const auto result = run({"processes"});
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(result.exitStatus, 0);
  // velmoctl itself is a client of the HAL, without a bundle ID, so it sorts first; its pid is
  // known only from the output.
  std::smatch self;
  ASSERT_TRUE(std::regex_search(result.standardOutput, self, std::regex("\n12      ([0-9]+) ")))
      << result.standardOutput;
  const std::string pid = self[1].str() + std::string(7 - self[1].length(), ' ');
  EXPECT_EQ(result.standardOutput,
            "OBJECT  PID      PLAYING  BUNDLE ID                PLAYS FOR          \n"
            "12      " +
                pid + std::string(2 + 7 + 2 + 23 + 2 + 19, ' ') +  // the empty cells of velmoctl's row
                "\n"
                "8       4500002           com.example.browser                         \n"
                "9       4500001  yes      com.example.browser.gpu  com.example.browser\n"
                "11      4500004           com.example.browser.gpu  com.example.browser\n"
                "10      4500003  yes      com.example.player                          \n");
}

TEST_F(ReportsTest, WithTheDriverAndItsDefaultDevice) {
  installDriver();
  onTheMachine([](platform::AudioService& service) {
    // The object IDs that the reports below show.
    ASSERT_EQ(DriverClient::pluginObject(), 13U);
    ASSERT_EQ(service.deviceWithUID("com.zentari.audio.device.default"), 14U);
  });
  expectRun({"status"},
            "driver on disk:   /Library/Audio/Plug-Ins/HAL/ZentariAudioEngine.driver\n"
            "driver loaded:    yes (plug-in object 13)\n" +
                configurationLine() +
                "published devices:\n"
                "  Velmo Audio [com.zentari.audio.device.default] 2 ch @ 48000 Hz\n");
  expectRun({"devices"},
            "ID  IN  OUT  NAME                 UID                             \n"
            "2   0   2    Desk Speakers        spk-1                           \n"
            "4   8   2    Studio Interface     usb-1                           \n"
            "14  2   2    Velmo Audio (Velmo)  com.zentari.audio.device.default\n");
  expectRun({"driver", "list"}, "com.zentari.audio.device.default\tVelmo Audio\t2\t48000.0\n");
}

TEST_F(ReportsTest, WithTheDriverPublishingTheListLeftByAnEarlierWrite) {
  installDriver();
  onTheMachine([](platform::AudioService&) {
    DriverClient::setDeviceList({{"com.zentari.audio.device.podcast", "Podcast Mix", 4, 44100.0},
                                 {"com.zentari.audio.device.call", "Call", 1, 96000.0}});
  });
  expectRun({"status"},
            "driver on disk:   /Library/Audio/Plug-Ins/HAL/ZentariAudioEngine.driver\n"
            "driver loaded:    yes (plug-in object 13)\n" +
                configurationLine() +
                "published devices:\n"
                "  Podcast Mix [com.zentari.audio.device.podcast] 4 ch @ 44100 Hz\n"
                "  Call [com.zentari.audio.device.call] 1 ch @ 96000 Hz\n");
  expectRun({"devices"},
            "ID  IN  OUT  NAME                 UID                             \n"
            "2   0   2    Desk Speakers        spk-1                           \n"
            "4   8   2    Studio Interface     usb-1                           \n"
            "14  4   4    Podcast Mix (Velmo)  com.zentari.audio.device.podcast\n"
            "17  1   1    Call (Velmo)         com.zentari.audio.device.call   \n");
  expectRun({"driver", "list"},
            "com.zentari.audio.device.podcast\tPodcast Mix\t4\t44100.0\n"
            "com.zentari.audio.device.call\tCall\t1\t96000.0\n");

  onTheMachine([](platform::AudioService&) { DriverClient::setDeviceList({}); });
  expectRun({"status"},
            "driver on disk:   /Library/Audio/Plug-Ins/HAL/ZentariAudioEngine.driver\n"
            "driver loaded:    yes (plug-in object 13)\n" +
                configurationLine() + "published devices:\n");
  expectRun({"driver", "list"}, "");
  expectRun({"devices"},
            "ID  IN  OUT  NAME              UID  \n"
            "2   0   2    Desk Speakers     spk-1\n"
            "4   8   2    Studio Interface  usb-1\n");
}

TEST_F(ReportsTest, ABundleOnDiskThatTheDaemonDoesNotLoad) {
  // Something at the installed path that is no plug-in bundle.
  fs::create_directories(root() / "Library/Audio/Plug-Ins/HAL/ZentariAudioEngine.driver");
  expectRun({"status"},
            "driver on disk:   /Library/Audio/Plug-Ins/HAL/ZentariAudioEngine.driver\n"
            "driver loaded:    no\n" +
                configurationLine());
  expectRun({"driver", "list"}, "", notLoaded, 1);
}

}  // namespace
}  // namespace velmo
