// The reports of velmoctl run as a process on an emulated machine of its own, with or without
// the freshly built driver installed in its plug-in folder: standard output, standard error and
// the exit status, byte for byte.

#include <gtest/gtest.h>

#include <AudioService/AudioService.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "EmulatedMachineTest.hpp"
#include "driver_control/DriverClient.hpp"
#include "hal/HAL.hpp"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test_support::ChildOptions;
using test_support::ChildResult;

class ReportsTest : public EmulatedMachineTest {};

TEST_F(ReportsTest, WithoutTheDriver) {
  expectRun({"status"}, "driver on disk:   not installed\ndriver loaded:    no\n" + configurationLine());
  expectRun({"status", "ignored", "words"},
            "driver on disk:   not installed\ndriver loaded:    no\n" + configurationLine());
  // The relative path is reported joined to the working directory, which run() sets to the
  // machine's root.
  expectRun({"--config", "conf/other.json", "status"},
            "driver on disk:   not installed\ndriver loaded:    no\nconfiguration:    " +
                (root() / "conf/other.json").string() + "\n");
  // IN and OUT add up the channels of all streams: the interface has input streams of 2 and 6, so
  // 8. The gaps between IDs match the stream counts: device 2 has one stream and is followed by 4,
  // device 4 has three and the first process is 8.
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
  // OBJECT is six wide plus a gap of two, hence "12" and six spaces; the space after the group
  // ends the pid.
  ASSERT_TRUE(std::regex_search(result.standardOutput, self, std::regex("\n12      ([0-9]+) ")))
      << result.standardOutput;
  // The simulated pids make the PID column seven wide. A real pid has at most seven digits on
  // Linux, so the number of padding spaces cannot become negative.
  const std::string pid = self[1].str() + std::string(7 - self[1].length(), ' ');
  // Objects 9 and 11 share a bundle ID, so 11 stands before 10. Their parent 4500002 is a listed
  // application and is named in PLAYS FOR, while the applications' own rows leave it empty. The
  // blanks in velmoctl's row are gaps of 2 before columns 7 (PLAYING), 23
  // (com.example.browser.gpu) and 19 (com.example.browser) wide, 55 in all.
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
  // A failed ASSERT leaves only the lambda, so the reports below are still compared.
  onTheMachine([](platform::AudioService& service) {
    // The object IDs that the reports below show.
    ASSERT_EQ(DriverClient::pluginObject(), 13U);
    ASSERT_EQ(service.inspection().deviceWithUID("com.zentari.audio.device.default"), 14U);
  });
  expectRun({"status"},
            "driver on disk:   /Library/Audio/Plug-Ins/HAL/ZentariAudioEngine.driver\n"
            "driver loaded:    yes (plug-in object 13)\n" +
                configurationLine() +
                "published devices:\n"
                "  Velmo Audio [com.zentari.audio.device.default] 2 ch @ 48000 Hz\n");
  // The HAL's name for the device ends in " (Velmo)"; "status" and "driver list" show the name
  // without it.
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
    // The two devices differ in name, channels and rate, so values swapped between rows would
    // show.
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
  // Object 17 follows 14 because the first device also takes 15 and 16, in line with one input and
  // one output stream.
  expectRun({"devices"},
            "ID  IN  OUT  NAME                 UID                             \n"
            "2   0   2    Desk Speakers        spk-1                           \n"
            "4   8   2    Studio Interface     usb-1                           \n"
            "14  4   4    Podcast Mix (Velmo)  com.zentari.audio.device.podcast\n"
            "17  1   1    Call (Velmo)         com.zentari.audio.device.call   \n");
  expectRun({"driver", "list"},
            "com.zentari.audio.device.podcast\tPodcast Mix\t4\t44100.0\n"
            "com.zentari.audio.device.call\tCall\t1\t96000.0\n");

  // An empty list is stored as a list of its own: the next run does not bring the default device
  // back.
  onTheMachine([](platform::AudioService&) { DriverClient::setDeviceList({}); });
  // The heading stays while the driver is loaded, even with nothing below it; without the driver
  // it is absent.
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
  // The two lines are decided separately: an empty folder at the path is enough for "on disk", but
  // not for "loaded".
  expectRun({"status"},
            "driver on disk:   /Library/Audio/Plug-Ins/HAL/ZentariAudioEngine.driver\n"
            "driver loaded:    no\n" +
                configurationLine());
  expectRun({"driver", "list"}, "", notLoaded, 1);
}

}  // namespace
}  // namespace velmo
