// "driver set" and "sync" run as processes on an emulated machine with the built driver: what
// the driver publishes afterwards is read back through "driver list" in a new process.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "EmulatedMachineTest.hpp"
#include "configuration/ConfigurationDocument.hpp"

namespace velmo {
namespace {

const std::string nope = "set device list failed: 'nope' (1852797029)";
const std::string what = "set device list failed: 'what' (2003329396)";

class DeviceListTest : public EmulatedMachineTest {
 protected:
  [[nodiscard]] fs::path sharedDirectory() const { return root() / "Users/Shared/Zentari/Velmo"; }

  void saveConfiguration(const LoopConfiguration& configuration) const {
    const auto file = root() / "home/tester/.local/share/Zentari/Velmo/configuration.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << writeConfiguration(configuration);
  }

  /// Another user's record, owned by that user.
  void otherUsersRecord(std::uint32_t user, const std::string& devicesJSON, uid_t owner) const {
    fs::create_directories(sharedDirectory());
    const auto file = sharedDirectory() / ("devices-" + std::to_string(user) + ".json");
    std::ofstream(file) << R"({"version": 1, "devices": )" << devicesJSON << "}";
    ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
  }

  void expectDriverList(const std::string& list) const { expectRun({"driver", "list"}, list); }
};

LoopConfiguration twoEnabledDevices() {
  auto configuration = defaultConfiguration();
  configuration.devices.push_back(
      VirtualDevice(UUID::random(), "Off Device", std::string("com.example.off"), 2, false, {}, {}));
  configuration.devices.push_back(
      VirtualDevice(UUID::random(), "Stream Mix", std::string("com.example.mix"), 4, true, {}, {}));
  return configuration;
}

TEST_F(DeviceListTest, DriverSetReplacesTheWholeList) {
  installDriver();
  expectRun({"driver", "set", "com.example.a:Alpha:2", "com.example.b::+4"}, "published 2 device(s)\n");
  expectDriverList("com.example.a\tAlpha\t2\t48000.0\ncom.example.b\tcom.example.b\t4\t48000.0\n");

  // Nothing is sent when one spec is invalid; the driver's own refusals come back with its status.
  expectRun({"driver", "set", "com.example.ok:Ok:2", "bad:spec"}, "",
            "error: invalid device spec 'bad:spec'; expected UID:NAME:CHANNELS\n", 1);
  expectRun({"driver", "set", "dup:A:2", "dup:B:2"}, "", "error: The driver rejected the device list: " + nope + "\n",
            1);
  expectRun({"driver", "set", "com.example.neg:N:-1"}, "", "error: The driver rejected the device list: " + nope + "\n",
            1);
  expectDriverList("com.example.a\tAlpha\t2\t48000.0\ncom.example.b\tcom.example.b\t4\t48000.0\n");

  expectRun({"driver", "set"}, "published 0 device(s)\n");
  expectDriverList("");
}

TEST_F(DeviceListTest, DriverSetWithoutTheDriver) {
  expectRun({"driver", "set", "com.example.a:Alpha:2"}, "", notLoaded, 1);
}

TEST_F(DeviceListTest, SyncPublishesTheConfigurationAndKeepsOtherUsersDevices) {
  if (::geteuid() != 0) GTEST_SKIP() << "records of other users need files owned by them";
  installDriver();
  saveConfiguration(twoEnabledDevices());
  // User 1 exists on every Debian system; user 2's record is not owned by user 2.
  otherUsersRecord(1, R"([{"uid": "com.example.theirs", "name": "Theirs", "channels": 6},
                          {"uid": "com.example.mix", "name": "Clash", "channels": 2}])",
                   1);
  otherUsersRecord(2, R"([{"uid": "com.example.forged", "name": "Forged", "channels": 2}])", 0);

  expectRun({"sync"}, "published 2 device(s), keeping 1 of other users\n");
  expectDriverList(
      "com.zentari.audio.device.default\tVelmo Audio\t2\t48000.0\n"
      "com.example.mix\tStream Mix\t4\t48000.0\n"
      "com.example.theirs\tTheirs\t6\t48000.0\n");

  // The own record: mode 644, the own devices without sample rates.
  const auto record = sharedDirectory() / ("devices-" + std::to_string(::getuid()) + ".json");
  struct stat status {};
  ASSERT_EQ(::stat(record.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644U);
  std::ifstream in(record);
  EXPECT_EQ(nlohmann::json::parse(in), nlohmann::json::parse(R"({"version": 1, "devices": [
      {"uid": "com.zentari.audio.device.default", "name": "Velmo Audio", "channels": 2},
      {"uid": "com.example.mix", "name": "Stream Mix", "channels": 4}]})"));
}

TEST_F(DeviceListTest, SyncFallsBackToTheOwnListWhenTheMergedOneIsRejected) {
  if (::geteuid() != 0) GTEST_SKIP() << "records of other users need files owned by them";
  otherUsersRecord(1, R"([{"uid": "com.example.theirs", "name": "Theirs", "channels": 6}])", 1);
  saveConfiguration(twoEnabledDevices());
  installDriver();
  // The driver refuses the next list written to it (as when its table is full).
  describeMachine(R"({"faults": [{"object": "plugIn:com.zentari.audioengine", "selector": "ztdv",
                                  "call": "set", "status": "what"}]})");
  expectRun({"sync"}, "published 2 device(s)\n");
  describeMachine("{}");
  expectDriverList(
      "com.zentari.audio.device.default\tVelmo Audio\t2\t48000.0\ncom.example.mix\tStream Mix\t4\t48000.0\n");

  // Refused twice: the second refusal is reported, and the own record was written before.
  fs::remove_all(sharedDirectory() / ("devices-" + std::to_string(::getuid()) + ".json"));
  describeMachine(R"({"faults": [{"object": "plugIn:com.zentari.audioengine", "selector": "ztdv",
                                  "call": "set", "status": "what", "count": 2}]})");
  expectRun({"sync"}, "", "error: The driver rejected the device list: " + what + "\n", 1);
  EXPECT_TRUE(fs::exists(sharedDirectory() / ("devices-" + std::to_string(::getuid()) + ".json")));
}

TEST_F(DeviceListTest, SyncWithOnlyOwnDevicesReportsTheRejection) {
  installDriver();
  saveConfiguration(twoEnabledDevices());
  describeMachine(R"({"faults": [{"object": "plugIn:com.zentari.audioengine", "selector": "ztdv",
                                  "call": "set", "status": "what"}]})");
  expectRun({"sync"}, "", "error: The driver rejected the device list: " + what + "\n", 1);
}

TEST_F(DeviceListTest, InvalidConfigurationTouchesNeitherRecordsNorDriver) {
  installDriver();
  auto configuration = twoEnabledDevices();
  configuration.devices[2].channels = 65;
  saveConfiguration(configuration);
  expectRun({"sync"}, "", "error: Stream Mix: channel count must be 1\u201364\n", 1);
  EXPECT_FALSE(fs::exists(root() / "Users"));
  expectDriverList("com.zentari.audio.device.default\tVelmo Audio\t2\t48000.0\n");

  saveConfiguration(LoopConfiguration{});  // nothing to publish: the driver's list is cleared
  expectRun({"sync"}, "published 0 device(s)\n");
  expectDriverList("");
}

TEST_F(DeviceListTest, SyncWithoutTheDriverStillRecordsTheOwnDevices) {
  saveConfiguration(twoEnabledDevices());
  expectRun({"sync"}, "", notLoaded, 1);
  EXPECT_TRUE(fs::exists(sharedDirectory() / ("devices-" + std::to_string(::getuid()) + ".json")));
  // Every folder the tool created on the way is open to all users, sticky.
  for (const auto& folder :
       {root() / "Users", root() / "Users/Shared", root() / "Users/Shared/Zentari", sharedDirectory()}) {
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 01777U) << folder;
  }
}

}  // namespace
}  // namespace velmo
