#pragma once

// A fixture for running velmoctl as a process on an emulated machine of its own (a TestMachine's
// root, without a service of its own), with or without the freshly built driver installed in its
// plug-in folder.

#include <gtest/gtest.h>

#include <AudioService/AudioService.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "TestMachine.hpp"

namespace velmo {

namespace fs = std::filesystem;
using test_support::ChildOptions;
using test_support::ChildResult;
using test_support::TestMachine;

// Simulated pids lie above the kernel's largest pid, so no real process is taken for one.
inline const std::string machineDescription = R"({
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

inline const std::string notLoaded =
    "error: The Velmo driver is not loaded by coreaudiod. Install it to "
    "/Library/Audio/Plug-Ins/HAL/ZentariAudioEngine.driver and restart coreaudiod.\n";

class EmulatedMachineTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.describe(machineDescription); }

  [[nodiscard]] const fs::path& root() const { return machine_.root(); }
  [[nodiscard]] std::string configurationLine() const {
    return "configuration:    " + (root() / "home/tester/.local/share/Zentari/Velmo/configuration.json").string() +
           "\n";
  }

  /// Replaces the machine's description (its hardware, processes and faults).
  void describeMachine(const std::string& description) const { machine_.describe(description); }

  void installDriver() { machine_.installDriver(); }

  /// Runs `work` against an audio service in this process that sees the machine as velmoctl will
  /// (its plug-in folder, the daemon's storage, its description). What the driver stores there
  /// is what the next velmoctl run restores.
  template <typename Work>
  void onTheMachine(Work&& work) {
    work(*machine_.startService(platform::MachineDescription::load(machine_.descriptionFile())));
    machine_.stopService();
  }

  [[nodiscard]] ChildResult run(const std::vector<std::string>& arguments) const {
    ChildOptions options;
    options.workingDirectory = root();
    options.environment = {machine_.rootVariable(), "HOME=/home/tester", "XDG_DATA_HOME=/home/tester/.local/share"};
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
  TestMachine machine_{{.startService = false}};
};

}  // namespace velmo
