// The install script run as a process on the emulated machine, with a resources folder whose
// driver bundle is a symbolic link: the installed bundle is a copy of its own that the next
// velmoctl run loads, also once the link's target has gone.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "EmulatedMachineTest.hpp"

namespace velmo {
namespace {

class InstallScriptTest : public EmulatedMachineTest {};

TEST_F(InstallScriptTest, ALinkedBundleIsInstalledAsACopyOfItsTarget) {
  struct Case {
    const char* name;
    bool relativeLink;
    bool removeTarget;  // else the target is moved elsewhere
  };
  for (const auto& [name, relativeLink, removeTarget] :
       {Case{"absolute link, target removed", false, true}, Case{"relative link, target moved", true, false}}) {
    SCOPED_TRACE(name);
    const auto build = root() / "build";
    const auto resources = root() / "resources";
    const auto installed = root() / "Library/Audio/Plug-Ins/HAL/ZentariAudioEngine.driver";
    fs::remove_all(build);
    fs::remove_all(resources);
    fs::remove_all(installed.parent_path());
    fs::create_directories(build);
    fs::create_directories(resources);
    // The script installs the driver here, from a build tree of the test's own (not the machine's
    // installDriver): that copy is what the test is about.
    fs::copy(TestMachine::builtDriver(), build / "ZentariAudioEngine.driver", fs::copy_options::recursive);
    fs::create_directory_symlink(
        relativeLink ? fs::path("../build/ZentariAudioEngine.driver") : build / "ZentariAudioEngine.driver",
        resources / "ZentariAudioEngine.driver");

    ChildOptions options;
    options.workingDirectory = root();
    options.environment = {"EMULATED_MACHINE_ROOT=" + root().string(), "PATH=/usr/bin:/bin"};
    const auto install = test_support::runChild(
        "/bin/sh", {VELMO_SCRIPTS_DIR "/install-audio-drivers.sh", "velmo", resources.string()}, options);
    ASSERT_EQ(install.exitStatus, 0) << install.standardError;

    EXPECT_EQ(fs::symlink_status(installed).type(), fs::file_type::directory);
    for (const auto& entry : fs::recursive_directory_iterator(installed)) {
      EXPECT_NE(entry.symlink_status().type(), fs::file_type::symlink) << entry.path();
    }
    if (removeTarget) {
      fs::remove_all(build);
    } else {
      fs::rename(build, root() / "moved");
    }
    const auto status = run({"status"});
    EXPECT_EQ(status.standardOutput.substr(0, status.standardOutput.find("configuration:")),
              "driver on disk:   /Library/Audio/Plug-Ins/HAL/ZentariAudioEngine.driver\n"
              "driver loaded:    yes (plug-in object 13)\n");
    EXPECT_EQ(status.exitStatus, 0);
    fs::remove_all(root() / "moved");
  }
}

// The source tree's script has no installed bundle to fall back on: it needs its folder, and any
// other argument list gets its usage and status 2, with nothing installed.
TEST_F(InstallScriptTest, WrongArgumentsGiveTheUsageAndInstallNothing) {
  const std::vector<std::vector<std::string>> argumentLists = {
      {}, {"velmo"}, {"other", root().string()}, {"velmo", root().string(), "extra"}};
  for (const auto& arguments : argumentLists) {
    std::vector<std::string> command = {VELMO_SCRIPTS_DIR "/install-audio-drivers.sh"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    SCOPED_TRACE(testing::PrintToString(arguments));
    ChildOptions options;
    options.environment = {"EMULATED_MACHINE_ROOT=" + root().string(), "PATH=/usr/bin:/bin"};
    const auto install = test_support::runChild("/bin/sh", command, options);
    EXPECT_EQ(install.exitStatus, 2);
    EXPECT_EQ(install.standardError, "usage: install-audio-drivers.sh velmo FOLDER\n");
    EXPECT_FALSE(fs::exists(root() / "Library/Audio/Plug-Ins/HAL"));
  }
}

}  // namespace
}  // namespace velmo
