// The configuration watcher on a folder of its own, with the main queue on the manual dispatch
// clock: changes are awaited as events (the watcher has seen one), and the settle time is stepped.
// Files change in ways that the platform reports as exactly one event, so that no late report of
// the same change can restart the settle time while it is being stepped: a write through a
// descriptor held open, and a file renamed into the watched folder from another folder.

#include "configuration/ConfigWatcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <Dispatch/Dispatch.hpp>
#include <Foundation/FileSystem.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace velmo {
namespace {

namespace fs = std::filesystem;
namespace dispatch_testing = platform::dispatch_testing;
using namespace std::chrono_literals;

/// A file open for appending, closed at the end of the scope.
class Appender {
 public:
  explicit Appender(const fs::path& path) : descriptor_(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) {}
  ~Appender() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  [[nodiscard]] bool isOpen() const { return descriptor_ >= 0; }
  /// One write call: a single modification of the file.
  void append() const {
    ASSERT_EQ(write(descriptor_, " ", 1), 1) << std::error_code(errno, std::generic_category()).message();
  }

 private:
  int descriptor_;
};

class ConfigWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::drainMainQueue();
    dispatch_testing::useManualClock();
    fs::create_directories(scratch());
  }
  void TearDown() override {
    platform::drainMainQueue();
    dispatch_testing::useRealClock();
    platform::drainMainQueue();
  }

  [[nodiscard]] fs::path settings() const { return folder_.path() / "settings"; }
  [[nodiscard]] fs::path file() const { return settings() / "configuration.json"; }
  [[nodiscard]] fs::path scratch() const { return folder_.path() / "scratch"; }

  /// Puts a new file under the configuration's name by renaming it there from another folder.
  void moveIn(const std::string& text) const {
    const auto next = scratch() / "next.json";
    std::ofstream(next) << text;
    fs::rename(next, file());
  }
  void create(const std::string& text) const {
    fs::create_directories(settings());
    std::ofstream(file()) << text;
  }

  /// A watcher on `file()` that counts its settles and keeps its errors.
  std::unique_ptr<ConfigWatcher> makeWatcher() {
    return std::make_unique<ConfigWatcher>(
        file(), [this] { ++settles_; }, [this](const FileSystemError& error) { error_ = error; });
  }

  static void waitForChange(const ConfigWatcher& watcher) {
    ASSERT_TRUE(platform::runMainQueueUntil([&] { return watcher.changePending(); })) << "the change was not seen";
  }

  platform::TemporaryFolder folder_{"velmo-config-watcher"};
  int settles_ = 0;
  std::optional<FileSystemError> error_;
};

TEST_F(ConfigWatcherTest, AChangeIsReportedOnceTheFileHasBeenQuietForTheSettleTime) {
  const struct {
    const char* name;
    bool folderExists;
    bool fileExists;
    bool inPlace;  ///< written through a descriptor, else renamed in
  } cases[] = {
      {"a file written in place", true, true, true},
      {"a file appearing where there was none", true, false, false},
      {"a file renamed into the folder the watcher made", false, false, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(settings());
    settles_ = 0;
    if (test.folderExists) fs::create_directories(settings());
    if (test.fileExists) create("{}");
    std::optional<Appender> appender;
    if (test.inPlace) appender.emplace(file());

    const auto watcher = makeWatcher();
    EXPECT_TRUE(fs::is_directory(settings()));
    EXPECT_FALSE(watcher->changePending());
    if (test.inPlace) {
      appender->append();
    } else {
      moveIn("{}");
    }
    waitForChange(*watcher);
    dispatch_testing::advanceClock(ConfigWatcher::defaultSettleTime - 1ms);
    EXPECT_EQ(settles_, 0);
    EXPECT_TRUE(watcher->changePending());
    dispatch_testing::advanceClock(1ms);
    EXPECT_EQ(settles_, 1);
    EXPECT_FALSE(watcher->changePending());
    dispatch_testing::advanceClock(1s);
    EXPECT_EQ(settles_, 1);
    EXPECT_FALSE(error_.has_value());
  }
}

TEST_F(ConfigWatcherTest, EachChangeStartsTheSettleTimeAgain) {
  create("{}");
  const Appender appender(file());
  ASSERT_TRUE(appender.isOpen());
  const auto watcher = makeWatcher();
  appender.append();
  waitForChange(*watcher);
  ASSERT_EQ(dispatch_testing::pendingDelayedItems(), 1U);
  dispatch_testing::advanceClock(200ms);
  appender.append();
  // The second change schedules a second settle; the first stays on the clock, cancelled.
  ASSERT_TRUE(platform::runMainQueueUntil([] { return dispatch_testing::pendingDelayedItems() == 2; }));
  dispatch_testing::advanceClock(ConfigWatcher::defaultSettleTime - 1ms);
  EXPECT_EQ(settles_, 0);
  dispatch_testing::advanceClock(1ms);
  EXPECT_EQ(settles_, 1);
}

// After a settle the file is watched again: the one that has the name now, whether it appeared
// only then or replaced the one watched before.
TEST_F(ConfigWatcherTest, AfterSettlingItWatchesTheFileThatNowHasTheName) {
  fs::create_directories(settings());
  const auto watcher = makeWatcher();
  moveIn("{}");
  waitForChange(*watcher);
  dispatch_testing::advanceClock(1s);
  ASSERT_EQ(settles_, 1);

  // Only a watch on the file itself sees a write in place.
  {
    const Appender appender(file());
    appender.append();
    waitForChange(*watcher);
    dispatch_testing::advanceClock(1s);
    EXPECT_EQ(settles_, 2);
  }

  // A save renames a new file over it (both watches may report that); then the new file is written
  // in place.
  dispatch_testing::advanceClock(1s);
  moveIn("{ }");
  waitForChange(*watcher);
  dispatch_testing::advanceClock(1s);
  for (int round = 0; round < 3 && watcher->changePending(); ++round) dispatch_testing::advanceClock(1s);
  const int afterSave = settles_;
  EXPECT_GE(afterSave, 3);
  const Appender appender(file());
  appender.append();
  waitForChange(*watcher);
  dispatch_testing::advanceClock(1s);
  EXPECT_GT(settles_, afterSave);
}

TEST_F(ConfigWatcherTest, StopCancelsTheSettleAndTheWatch) {
  create("{}");
  const Appender appender(file());
  const auto watcher = makeWatcher();
  appender.append();
  waitForChange(*watcher);
  watcher->stop();
  EXPECT_FALSE(watcher->changePending());
  dispatch_testing::advanceClock(1s);
  EXPECT_EQ(settles_, 0);
}

TEST_F(ConfigWatcherTest, AFolderThatCannotBeWatchedIsReported) {
  // The configuration's folder is a regular file: it can be neither made nor opened.
  std::ofstream(settings()) << "not a folder";
  const auto watcher = makeWatcher();
  ASSERT_TRUE(error_.has_value());
  EXPECT_EQ(error_->path(), settings());
  EXPECT_EQ(error_->code(), std::errc::not_a_directory);
  EXPECT_FALSE(watcher->changePending());
}

}  // namespace
}  // namespace velmo
