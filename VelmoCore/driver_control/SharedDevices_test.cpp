/*
 * Tests the merging, filtering and storing of per-user device records. FakeMachine supplies record
 * contents, accounts and a fixed clock through the callbacks, while the fixture puts files of the
 * same names into a temporary directory, because the listing itself is real. The merge tests go
 * through merged as user 500. Later tests use the default callbacks and actual files to check
 * modes, links, size limits and ownership.
 */
#include "driver_control/SharedDevices.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <Foundation/EmulatedMachine.hpp>
#include <Foundation/FileSystem.hpp>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using Date = SharedDevices::Date;
using namespace std::chrono_literals;

// A fixed present makes record ages exact, so the age limit can be tested to the second.
const Date today = std::chrono::system_clock::from_time_t(1780000000);

DriverDeviceSpec spec(const std::string& uid, std::int64_t channels = 2, std::string name = "Device") {
  return {uid, std::move(name), channels, std::nullopt};
}

// The version is a parameter so that a test can write a record in a format the reader must refuse.
std::string recordJSON(const std::vector<DriverDeviceSpec>& devices, int version = 1) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& device : devices) list.push_back(device.toJSON());
  return nlohmann::json{{"version", version}, {"devices", list}}.dump();
}

/// Other users' records held in memory, read through the `read` callback.
struct FakeMachine {
  std::map<std::string, SharedDevices::FileRecord> files;  // by file name
  std::set<std::uint32_t> users{501, 502, 503};

  // The owner always matches the user in the file name here; tests that need a mismatch fill files
  // directly.
  void record(std::uint32_t user, const std::vector<DriverDeviceSpec>& devices, Date modified = today) {
    files[SharedDevices::recordFileName(user)] = {user, modified, recordJSON(devices)};
  }

  // The callbacks capture this FakeMachine by address, so it must outlive the returned value, and
  // later changes to its files and users are seen. The reader looks only at the file name and
  // ignores the directory.
  SharedDevices shared(const fs::path& directory, std::uint32_t user = 500) {
    return SharedDevices(
        directory, user,
        [this](const fs::path& url) -> std::optional<SharedDevices::FileRecord> {
          const auto found = files.find(url.filename().string());
          if (found == files.end()) return std::nullopt;
          return found->second;
        },
        [this](std::uint32_t id) { return users.contains(id); }, [] { return today; });
  }
};

class SharedDevicesTest : public ::testing::Test {
 protected:
  /// Record files in the directory so that the listing finds them (their content comes from
  /// the fake reader).
  void touch(const std::string& name) {
    fs::create_directories(directory_);
    std::ofstream(directory_ / name) << "";
  }
  // Creates an empty file for each record so that the real listing finds its name, then publishes
  // as user 500. That also writes a real devices-500.json, which the merge skips as the caller's
  // own.
  std::vector<DriverDeviceSpec> merged(FakeMachine& machine, const std::vector<DriverDeviceSpec>& own) {
    for (const auto& [name, file] : machine.files) touch(name);
    return machine.shared(directory_).publish(own);
  }

  // The order of these members matters: root_ is initialised from folder_, and directory_ from
  // root_.
  platform::TemporaryFolder folder_{"velmo-shared"};
  const fs::path& root_ = folder_.path();
  const fs::path directory_ = root_ / "Users/Shared/Zentari/Velmo";
};

std::vector<std::string> uids(const std::vector<DriverDeviceSpec>& specs) {
  std::vector<std::string> result;
  for (const auto& s : specs) result.push_back(s.uid);
  return result;
}

TEST_F(SharedDevicesTest, OwnDevicesComeFirstAndLowerUsersWin) {
  FakeMachine machine;
  EXPECT_EQ(merged(machine, {}), std::vector<DriverDeviceSpec>{});
  EXPECT_EQ(uids(merged(machine, {spec("A")})), std::vector<std::string>{"A"});

  // The UIDs overlap on purpose: "A" is also the caller's, "B" is shared by 501 and 502, and "X"
  // by 502 and 503. The differing channel counts show whose entry was kept.
  machine.record(501, {spec("A", 8, "Theirs"), spec("B")});
  machine.record(502, {spec("X", 4), spec("B", 6)});
  machine.record(503, {spec("X", 2)});
  const auto result = merged(machine, {spec("A")});
  EXPECT_EQ(uids(result), (std::vector<std::string>{"A", "B", "X"}));
  EXPECT_EQ(result[0].channels, 2);  // the own "A" wins
  EXPECT_EQ(result[1].channels, 2);  // user 501's "B"
  EXPECT_EQ(result[2].channels, 4);  // user 502's "X"
}

TEST_F(SharedDevicesTest, MergedListIsCappedButTheOwnListNeverCut) {
  FakeMachine machine;
  machine.record(501, {spec("own-0"), spec("o1"), spec("o2"), spec("o3"), spec("o4")});
  std::vector<DriverDeviceSpec> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back(spec("own-" + std::to_string(i)));
  // "own-0" is already taken and uses no place, so "o1" and "o2" fill places 31 and 32 while "o3"
  // and "o4" are left out.
  EXPECT_EQ(uids(merged(machine, thirty)).back(), "o2");
  EXPECT_EQ(merged(machine, thirty).size(), 32U);

  std::vector<DriverDeviceSpec> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(spec("own-" + std::to_string(i)));
  // The own list is longer than the limit of 32 and still comes back complete and in order.
  EXPECT_EQ(merged(machine, forty), forty);
}

TEST_F(SharedDevicesTest, UntrustedRecordsAreIgnoredWhole) {
  FakeMachine machine;
  machine.record(501, {spec("fresh")}, today - 29 * 24h);
  machine.record(502, {spec("stale")}, today - 31 * 24h);
  machine.record(503, {spec("edge")}, today - SharedDevices::maxRecordAge);  // exactly 30 days: still used
  machine.record(504, {spec("deleted-account")});                            // user 504 has no account
  // The file is named for user 505 but owned by user 0. From here on each user is also given an
  // account, so that the record can fail only through its own defect.
  machine.files[SharedDevices::recordFileName(505)] = {0, today, recordJSON({spec("foreign")})};
  machine.users.insert(505);
  // Everything is in order here except the format version, which is 2.
  machine.files[SharedDevices::recordFileName(506)] = {506, today, recordJSON({spec("v2")}, 2)};
  machine.users.insert(506);
  // The device has no channel count, which makes the whole record unreadable.
  machine.files[SharedDevices::recordFileName(507)] = {507, today, R"({"devices": [{"uid": "x", "name": "x"}],
                                                                       "version": 1})"};
  machine.users.insert(507);
  // The version member is missing, and that is not taken to mean version 1.
  machine.files[SharedDevices::recordFileName(508)] = {508, today, R"({"devices": []})"};
  machine.users.insert(508);
  machine.files[SharedDevices::recordFileName(509)] = {509, today, "not json"};
  machine.users.insert(509);
  // A channel count beyond the signed 64-bit range does not decode, so the record is unreadable.
  machine.files[SharedDevices::recordFileName(510)] = {
      510, today, R"({"devices": [{"uid": "wrapped", "name": "x", "channels": 18446744073709551615}], "version": 1})"};
  machine.users.insert(510);
  // Only 501 and 503 pass, and their devices come in order of user id.
  EXPECT_EQ(uids(merged(machine, {})), (std::vector<std::string>{"fresh", "edge"}));
}

TEST_F(SharedDevicesTest, InvalidDevicesAreDroppedFromGoodRecords) {
  FakeMachine machine;
  // Eight entries, of which only "ok" and "max" are usable. The others break one rule each:
  // channel counts just outside 1 to 64, a blank name, an empty UID, and texts one character over
  // the limit of 256.
  std::vector<DriverDeviceSpec> record = {spec("ok", 2, " padded "),
                                          spec("zero", 0),
                                          spec("many", 65),
                                          spec("blank", 2, " \t "),
                                          spec("", 2),
                                          spec(std::string(257, 'u')),
                                          spec("long", 2, std::string(257, 'n')),
                                          spec("max", 64)};
  for (int i = 0; i < 40; ++i) record.push_back(spec("extra-" + std::to_string(i)));
  machine.record(501, record);
  const auto result = merged(machine, {});
  // The first 32 entries of the record are examined; the valid ones are kept unchanged.
  ASSERT_GE(result.size(), 2U);
  EXPECT_EQ(result[0].name, " padded ");
  EXPECT_EQ(result[1].uid, "max");
  // Eight entries plus "extra-0" to "extra-23" make up the 32 examined. The two usable ones and
  // the 24 extras remain.
  EXPECT_EQ(result.size(), 2U + 24U);
  EXPECT_EQ(result.back().uid, "extra-23");
}

TEST_F(SharedDevicesTest, OnlyCanonicalRecordNamesOfOtherUsersAreRead) {
  FakeMachine machine;
  // Each name breaks the exact pattern in one way, except the last, which is the caller's own.
  // "007" and "+7" could be read as user 7, and 4294967296 is one more than 32 bits can hold.
  for (const char* name : {"devices-501.json.bak", "devices-abc.json", "devices-.json", "devices-007.json",
                           "devices-+7.json", "devices-4294967296.json", "Devices-501.json", "devices-500.json"}) {
    // User 7 owns these files and has an account, so the entries for "007" and "+7" would be
    // accepted if their names were.
    machine.files[name] = {7, today, recordJSON({spec(name)})};
    machine.users.insert(7);
  }
  // The largest 32-bit id is still a valid name, in contrast to the number one above it.
  machine.record(4294967295U, {spec("max-uid")});
  machine.users.insert(4294967295U);
  EXPECT_EQ(uids(merged(machine, {spec("mine")})), (std::vector<std::string>{"mine", "max-uid"}));
}

TEST_F(SharedDevicesTest, OwnRecordIsWrittenSafelyWithoutSampleRates) {
  // "Users" exists beforehand, so only the three folders below it are created and expected to have
  // mode 1777.
  fs::create_directories(root_ / "Users");
  const SharedDevices shared(directory_, 501);
  // The sample rate is given here and must be absent from the stored document compared below.
  shared.writeOwnRecord({{"com.zentari.audio.device.default", "Velmo Audio", 2, 48000.0}});

  for (const auto& folder : {root_ / "Users/Shared", root_ / "Users/Shared/Zentari", directory_}) {
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, static_cast<fs::perms>(01777)) << folder;
  }
  const auto file = directory_ / "devices-501.json";
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, static_cast<fs::perms>(0644));
  std::ifstream in(file);
  const auto document = nlohmann::json::parse(in);
  EXPECT_EQ(document, nlohmann::json::parse(R"({"devices": [{"channels": 2, "name": "Velmo Audio",
                                                 "uid": "com.zentari.audio.device.default"}], "version": 1})"));

  // An empty list still says "no devices"; a planted link under the record's name is replaced,
  // not followed.
  const auto target = root_ / "victim";
  std::ofstream(target) << "keep";
  // The earlier record has to go first, since a link cannot be created under a name that exists.
  fs::remove(file);
  fs::create_symlink(target, file);
  shared.writeOwnRecord({});
  EXPECT_FALSE(fs::is_symlink(file));
  std::ifstream victim(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");
  // The text is searched with a space after the colon because the record is written indented. An
  // empty list is stored as such and not left out.
  EXPECT_EQ(SharedDevices::readRecordFile(file)->data.find("\"devices\": []") != std::string::npos, true);
}

TEST_F(SharedDevicesTest, DirectoryNamedWithATrailingSlashIsCreatedAndUsed) {
  fs::create_directories(root_ / "Users");
  // A path with a trailing slash has an empty last component, which createSharedDirectory must
  // step over to reach the folder's real name.
  const SharedDevices shared(directory_.string() + "/", 501);
  shared.writeOwnRecord({spec("A")});
  EXPECT_EQ(fs::status(directory_).permissions() & fs::perms::mask, static_cast<fs::perms>(01777));
  EXPECT_TRUE(fs::is_regular_file(directory_ / "devices-501.json"));
}

TEST_F(SharedDevicesTest, UnwritableDirectoryWritesNothing) {
  // With a plain file in place of "Users", no folder can be created beneath it, whatever rights
  // the test runs with.
  std::ofstream(root_ / "Users") << "a file where a folder should be";
  const SharedDevices shared(directory_, 501);
  shared.writeOwnRecord({spec("A")});
  EXPECT_FALSE(fs::exists(directory_));
  // Failing to store the record must not cost the caller its own devices.
  EXPECT_EQ(uids(shared.publish({spec("A")})), std::vector<std::string>{"A"});
}

TEST_F(SharedDevicesTest, ReaderTrustsOnlyRegularFilesOfBoundedSize) {
  fs::create_directories(directory_);
  const auto path = [&](const char* name) { return directory_ / name; };
  std::ofstream(path("good.json")) << "{}";
  std::ofstream(path("target.json")) << "{}";
  // The target is itself an acceptable file, so the refusal below can only be due to the link.
  fs::create_symlink(path("target.json"), path("link.json"));
  fs::create_directory(path("folder.json"));
  // Nothing ever opens this FIFO for writing, so a blocking open would hang the test.
  ASSERT_EQ(mkfifo(path("fifo.json").c_str(), 0644), 0);
  // One byte above the limit here and exactly at the limit in the next file, which pins the
  // boundary from both sides.
  std::ofstream(path("big.json")) << std::string(SharedDevices::maxRecordBytes + 1, ' ');
  std::ofstream(path("limit.json")) << std::string(SharedDevices::maxRecordBytes, ' ');

  const auto good = SharedDevices::readRecordFile(path("good.json"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->owner, getuid());
  EXPECT_EQ(good->data, "{}");
  EXPECT_LE(std::chrono::system_clock::now() - good->modified, 1h);
  EXPECT_FALSE(SharedDevices::readRecordFile(path("link.json")));
  EXPECT_FALSE(SharedDevices::readRecordFile(path("folder.json")));
  EXPECT_FALSE(SharedDevices::readRecordFile(path("fifo.json")));  // opened without blocking, then refused
  EXPECT_FALSE(SharedDevices::readRecordFile(path("big.json")));
  EXPECT_FALSE(SharedDevices::readRecordFile(path("missing.json")));
  EXPECT_EQ(SharedDevices::readRecordFile(path("limit.json"))->data.size(),
            static_cast<std::size_t>(SharedDevices::maxRecordBytes));
}

TEST_F(SharedDevicesTest, RealFilesOwnedByOthersOrStaleAreIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  fs::create_directories(directory_);
  // Writes a real record named for one user and gives the file to a possibly different owner.
  const auto write = [&](std::uint32_t user, const std::string& uid, uid_t owner) {
    const auto file = directory_ / SharedDevices::recordFileName(user);
    std::ofstream(file) << recordJSON({spec(uid)});
    EXPECT_EQ(chown(file.c_str(), owner, owner), 0);
    return file;
  };
  write(1, "daemon-user", 1);  // user 1 exists on every Debian system ("daemon")
  write(2, "forged", 0);       // named for user 2 but owned by root
  const auto old = write(3, "stale", 3);
  // 31 days is one day past the age limit. The time is set after the file is written, since
  // writing would renew it.
  const timeval times[2] = {{std::time(nullptr) - 31 * 86400, 0}, {std::time(nullptr) - 31 * 86400, 0}};
  ASSERT_EQ(utimes(old.c_str(), times), 0);
  write(4242, "no-account", 4242);  // no such user

  // The default callbacks are in use here, so the accounts, owners and times come from the system
  // itself. The caller is user 0, for whom no record was written.
  const SharedDevices shared(directory_, 0);
  EXPECT_EQ(uids(shared.otherUsersDevices()), std::vector<std::string>{"daemon-user"});
}

TEST(SharedDevicesDirectory, RecordsLiveInTheSharedFolderOfThisMachine) {
  EXPECT_EQ(SharedDevices::recordsDirectory(), platform::systemPath("/Users/Shared/Zentari/Velmo"));
}

}  // namespace
}  // namespace velmo
