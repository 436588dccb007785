// Files that other runs and other users rely on survive a crash at any moment of their writing.
// A child process writes numbered documents in a loop and is killed with SIGKILL at a random
// moment; after each kill the file must hold one whole document, the last one written or the one
// before, with its permissions, and the configuration's backup a whole earlier document.
//
// The number of kills is VELMO_CRASH_KILLS (default 100) and the random generator's seed
// VELMO_CRASH_SEED (default: a fresh one); every failure names the seed, so a failing sequence of
// kill moments can be replayed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Foundation/FileSystem.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "configuration/ConfigStore.hpp"
#include "configuration/ConfigurationDocument.hpp"
#include "driver_control/SharedDevices.hpp"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using Index = std::int64_t;

std::string contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

unsigned permissions(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

std::uint64_t environmentNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before any child
  return text != nullptr && *text != '\0' ? std::stoull(text) : fallback;
}

/// Document number `index`: its device is named "Save <index>", and the number of sources (and
/// so the size of the file) changes from one document to the next.
LoopConfiguration configurationNumber(Index index) {
  auto configuration = defaultConfiguration();
  configuration.devices[0].name = "Save " + std::to_string(index);
  for (Index source = 0; source < index % 4; ++source) {
    configuration.devices[0].sources.push_back(
        {UUID::fromString("11111111-2222-4333-8444-55555555555" + std::to_string(source)).value(),
         SourceKind::application("com.example.player", "Player"),
         true,
         false,
         0.5F,
         false,
         {{0, 0}, {1, 1}}});
  }
  return configuration;
}

std::vector<DriverDeviceSpec> recordNumber(Index index) {
  std::vector<DriverDeviceSpec> specs{{"com.zentari.audio.device.save", "Save " + std::to_string(index), 2, 48000.0}};
  for (Index extra = 0; extra < index % 4; ++extra) {
    specs.push_back({"com.zentari.audio.device.extra" + std::to_string(extra), "Extra", 8, std::nullopt});
  }
  return specs;
}

/// The number in a document's "Save <n>" name; -1 when there is none.
Index documentNumber(const std::string& text) {
  static const std::regex name("\"Save ([0-9]+)\"");
  std::smatch match;
  return std::regex_search(text, match, name) ? std::stoll(match[1].str()) : -1;
}

/// One kind of file write under test.
struct Subject {
  /// Run in the test process before the first kill; the writes it makes set the state the first
  /// child starts from. Gives the number the first child writes.
  std::function<Index()> prepare;
  /// Run in the child, over and over with increasing numbers, until it is killed.
  std::function<void(Index)> write;
  /// Run after each kill with the last number the child started to write; checks the files and
  /// gives the number the next child starts with.
  std::function<Index(Index)> check;
};

class CrashSafeSaves : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = environmentNumber("VELMO_CRASH_SEED", std::random_device{}());
    kills_ = static_cast<int>(environmentNumber("VELMO_CRASH_KILLS", 100));
  }

  /// Starts a child that runs `subject.write` in a loop, and kills it a random time after it
  /// reports that it has started writing; `kills_` times. The window for the random moment is a
  /// few times as long as one write took in `prepare`, so kills land anywhere in a write.
  void killRepeatedly(const Subject& subject) {
    SCOPED_TRACE("VELMO_CRASH_SEED=" + std::to_string(seed_));
    std::mt19937_64 random(seed_);
    const auto started = std::chrono::steady_clock::now();
    const int preparedWrites = 4;
    Index next = subject.prepare();
    const auto perWrite = (std::chrono::steady_clock::now() - started) / preparedWrites;
    std::uniform_int_distribution<std::int64_t> delay(
        0, std::chrono::duration_cast<std::chrono::microseconds>(perWrite * 3).count() + 1);

    for (int kill = 0; kill < kills_ && !HasFailure(); ++kill) {
      SCOPED_TRACE("kill " + std::to_string(kill));
      int reports[2];
      ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(reports[0]);
        try {
          for (Index index = next;; ++index) {
            if (::write(reports[1], &index, sizeof index) != sizeof index) ::_exit(3);
            subject.write(index);
          }
        } catch (...) {
          ::_exit(4);
        }
      }
      ::close(reports[1]);
      Index last = -1;
      const bool reported = ::read(reports[0], &last, sizeof last) == sizeof last;
      if (reported) std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));  // the kill moment
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      for (Index index = 0; ::read(reports[0], &index, sizeof index) == sizeof index;) last = index;
      ::close(reports[0]);
      ASSERT_TRUE(reported);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writing child ended by itself";
      next = subject.check(last);
    }
  }

  platform::TemporaryFolder folder_{"velmo-crash"};
  const fs::path& root_ = folder_.path();
  std::uint64_t seed_ = 0;
  int kills_ = 0;
};

TEST_F(CrashSafeSaves, ConfigurationAndBackupAreAlwaysWholeDocuments) {
  const ConfigStore store(root_ / "Zentari/Velmo/configuration.json");
  const auto documentAt = [&](const fs::path& path, const char* what) {
    const auto text = contents(path);
    const Index number = documentNumber(text);
    EXPECT_EQ(text, writeConfiguration(configurationNumber(number))) << what << " is not a whole document";
    return number;
  };
  killRepeatedly({
      .prepare =
          [&] {
            // Permissions the user chose are kept by every save, and the backup has the same.
            store.save(configurationNumber(0));
            fs::permissions(store.url, fs::perms::owner_read | fs::perms::owner_write);
            for (Index index = 1; index < 4; ++index) store.save(configurationNumber(index));
            return Index{4};
          },
      .write = [&](Index index) { store.save(configurationNumber(index)); },
      .check =
          [&](Index last) {
            const Index current = documentAt(store.url, "the configuration");
            EXPECT_TRUE(current == last || current == last - 1) << current << " after starting " << last;
            EXPECT_EQ(store.load().configuration, configurationNumber(current));
            // The backup is the document before the current one, or the current one when the
            // kill came between refreshing the backup and replacing the file.
            const Index backup = documentAt(store.backupURL(), "the backup");
            EXPECT_TRUE(backup == current - 1 || backup == current) << backup << " beside " << current;
            EXPECT_EQ(permissions(store.url), 0600U);
            EXPECT_EQ(permissions(store.backupURL()), 0600U);
            return current + 1;
          },
  });
}

TEST_F(CrashSafeSaves, SharedRecordIsAlwaysAWholeRecordThatOthersRead) {
  const auto directory = root_ / "Users/Shared/Zentari/Velmo";
  const std::uint32_t user = ::getuid();  // a record is trusted only when its owner is the user it names
  const SharedDevices records(directory, user);
  const auto recordFile = directory / SharedDevices::recordFileName(user);
  // How another user of the machine sees this user's record.
  const SharedDevices peer(
      directory, user + 1, &SharedDevices::readRecordFile, [](std::uint32_t) { return true; },
      [] { return std::chrono::system_clock::now(); });
  const auto expectedRecord = [&](Index index) {
    const SharedDevices scratch(root_ / "scratch", user);
    scratch.writeOwnRecord(recordNumber(index));
    return contents(root_ / "scratch" / SharedDevices::recordFileName(user));
  };
  const auto withoutRates = [](std::vector<DriverDeviceSpec> specs) {
    for (auto& spec : specs) spec.sampleRate.reset();
    return specs;
  };
  killRepeatedly({
      .prepare =
          [&] {
            for (Index index = 0; index < 4; ++index) records.writeOwnRecord(recordNumber(index));
            return Index{4};
          },
      .write = [&](Index index) { records.writeOwnRecord(recordNumber(index)); },
      .check =
          [&](Index last) {
            const auto text = contents(recordFile);
            const Index current = documentNumber(text);
            EXPECT_TRUE(current == last || current == last - 1) << current << " after starting " << last;
            EXPECT_EQ(text, expectedRecord(current)) << "the record is not whole";
            EXPECT_EQ(permissions(recordFile), 0644U);
            auto file = fs::symlink_status(recordFile);
            EXPECT_EQ(file.type(), fs::file_type::regular);
            EXPECT_EQ(peer.otherUsersDevices(), withoutRates(recordNumber(current)));
            return current + 1;
          },
  });
}

TEST_F(CrashSafeSaves, LegacyTakeOverGivesTheWholeFileOrNone) {
  // The default location lies in this test's emulated machine; children inherit the setting.
  setenv("EMULATED_MACHINE_ROOT", root_.c_str(), 1);
  setenv("XDG_DATA_HOME", "/home/tester/.local/share", 1);
  const auto legacy = ConfigStore::legacyURL();
  const auto url = ConfigStore::defaultURL();
  const auto legacyConfiguration = configurationNumber(7);
  const auto legacyText = writeConfiguration(legacyConfiguration);
  const auto takeOver = [&](Index) {
    fs::remove(url);
    (void)ConfigStore().load();
  };
  killRepeatedly({
      .prepare =
          [&] {
            fs::create_directories(legacy.parent_path());
            std::ofstream(legacy, std::ios::binary) << legacyText;
            fs::permissions(legacy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
            for (Index index = 0; index < 4; ++index) takeOver(index);
            return Index{0};
          },
      .write = takeOver,
      .check =
          [&](Index last) {
            if (fs::exists(url)) {
              EXPECT_EQ(contents(url), legacyText) << "a partial take-over";
              EXPECT_EQ(permissions(url), 0604U);
            }
            EXPECT_EQ(ConfigStore().load().configuration, legacyConfiguration);
            EXPECT_EQ(contents(legacy), legacyText);
            return last + 1;
          },
  });
  unsetenv("EMULATED_MACHINE_ROOT");
  unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace velmo
