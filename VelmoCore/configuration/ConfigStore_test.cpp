/*
 * Runs ConfigStore against real files in a temporary folder, checking where it looks, what a load
 * returns or throws, what a save leaves on disk and how an unreadable file is renamed. The fixture
 * sets environment variables before each test, so the default and legacy locations resolve inside
 * that folder. Tests put raw text in place with writeText, call the store, and compare bytes
 * through contents where a parsed comparison would hide a rewrite. One test forks a child that
 * saves in a loop and kills it, to show that the file is whole at whatever moment a save stops.
 */
#include "configuration/ConfigStore.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <Foundation/FileSystem.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "configuration/ConfigurationDocument.hpp"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string rather than an error, so a comparison with
// expected text also catches a missing file.
std::string contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Replaces an existing file. The stream is a temporary that ends with the statement, so the text
// is flushed and closed before the caller loads it.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

/// An emulated machine root of its own, so the default location is inside a temporary folder.
class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("EMULATED_MACHINE_ROOT", root_.c_str(), 1);
    setenv("XDG_DATA_HOME", "/home/tester/.local/share", 1);
    // Written without a leading slash: joining an absolute path with / would discard root_ and
    // point at the real directory.
    support_ = root_ / "home/tester/.local/share";
  }
  // The environment belongs to the whole process, so values left set would reach later tests.
  void TearDown() override {
    unsetenv("EMULATED_MACHINE_ROOT");
    unsetenv("XDG_DATA_HOME");
  }

  // Must stay declared before root_, which is initialised from it; members are initialised in
  // declaration order.
  platform::TemporaryFolder folder_{"velmo-store"};
  const fs::path& root_ = folder_.path();
  fs::path support_;
};

// The source gets a random UUID, so two calls with the same name give unequal configurations. Keep
// the returned object when a test compares against it later.
LoopConfiguration sampleConfiguration(const std::string& name) {
  auto configuration = defaultConfiguration();
  configuration.devices[0].name = name;
  configuration.devices[0].sources.push_back(
      {UUID::random(), SourceKind::application("com.example.player", "Player"), true, false, 0.5F, false, {{0, 0}}});
  return configuration;
}

TEST_F(ConfigStoreTest, LocationsUnderApplicationSupport) {
  EXPECT_EQ(ConfigStore::defaultURL(), support_ / "Zentari/Velmo/configuration.json");
  EXPECT_EQ(ConfigStore().url, ConfigStore::defaultURL());
  EXPECT_EQ(ConfigStore::legacyURL(), support_ / "DorvikLoop/configuration.json");
  EXPECT_EQ(ConfigStore().backupURL(), support_ / "Zentari/Velmo/configuration.json.bak");
}

TEST_F(ConfigStoreTest, MissingFileGivesTheDefaultAndWritesNothing) {
  const auto result = ConfigStore().load();
  EXPECT_EQ(result.configuration, defaultConfiguration());
  EXPECT_EQ(result.skippedSources, 0);
  // With no legacy file, the takeover returns before it creates the parent folders, so not even
  // the top folder appears.
  EXPECT_FALSE(fs::exists(support_ / "Zentari"));
}

TEST_F(ConfigStoreTest, LegacyFileIsTakenOverOnlyAtTheDefaultLocation) {
  const auto legacy = sampleConfiguration("From the old app");
  writeText(ConfigStore::legacyURL(), writeConfiguration(legacy));

  const ConfigStore elsewhere(root_ / "custom/configuration.json");
  // load takes over the legacy file only when its own path equals the default one, so this store
  // falls back to the default configuration.
  EXPECT_EQ(elsewhere.load().configuration, defaultConfiguration());
  EXPECT_FALSE(fs::exists(ConfigStore::defaultURL()));
  EXPECT_FALSE(fs::exists(elsewhere.url));

  EXPECT_EQ(ConfigStore().load().configuration, legacy);
  // Equal bytes show that the takeover copies the file as it is instead of parsing and rewriting
  // it.
  EXPECT_EQ(contents(ConfigStore::defaultURL()), contents(ConfigStore::legacyURL()));
  EXPECT_TRUE(fs::exists(ConfigStore::legacyURL()));

  // Once the default file exists the legacy file is not looked at again.
  writeText(ConfigStore::legacyURL(), writeConfiguration(sampleConfiguration("Changed")));
  EXPECT_EQ(ConfigStore().load().configuration, legacy);
}

TEST_F(ConfigStoreTest, LoadCountsSkippedSourcesAndNeverChangesTheFile) {
  const ConfigStore store(root_ / "configuration.json");
  const std::string document =
      R"({"devices": [{"id": "11111111-2222-4333-8444-555555555555", "sources": [null, {"kind": 1}]}]})";
  writeText(store.url, document);
  const auto result = store.load();
  // Both the null and the object with a numeric kind are dropped and counted, while the device
  // that held them is kept with no sources.
  EXPECT_EQ(result.skippedSources, 2);
  EXPECT_EQ(result.configuration.devices.at(0).sources.size(), 0U);
  EXPECT_EQ(contents(store.url), document);

  // The first text is malformed JSON; the second parses as JSON but is rejected as a
  // configuration.
  for (const std::string& damaged :
       {std::string("{\"devices\": [{]"), std::string(R"({"version": 2, "devices": []})")}) {
    writeText(store.url, damaged);
    EXPECT_THROW((void)store.load(), Error);
    EXPECT_EQ(contents(store.url), damaged);
  }
}

TEST_F(ConfigStoreTest, UnreadableFileIsAFileSystemError) {
  const ConfigStore store(root_ / "configuration.json");
  // A folder passes the existence check, so load goes on to read it and fails there instead of
  // returning the default.
  fs::create_directories(store.url);  // a folder where the file should be
  try {
    (void)store.load();
    FAIL();
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.path(), store.url);
    EXPECT_EQ(ConfigStore::describeLoadError(error), error.description());
    EXPECT_NE(error.description().find(store.url.string()), std::string::npos);
  }
}

TEST_F(ConfigStoreTest, SaveCreatesFoldersThenKeepsABackup) {
  const ConfigStore store(root_ / "a/b/c/configuration.json");
  const auto first = sampleConfiguration("First");
  store.save(first);
  EXPECT_EQ(store.load().configuration, first);
  // The first save finds no file to copy, so there is no backup yet.
  EXPECT_FALSE(fs::exists(store.backupURL()));
  const auto firstDocument = contents(store.url);

  const auto second = sampleConfiguration("Second");
  store.save(second);
  EXPECT_EQ(store.load().configuration, second);
  EXPECT_EQ(contents(store.backupURL()), firstDocument);

  store.save(sampleConfiguration("Third"));
  // Only one generation is kept: the third save replaces the backup of the first document with the
  // second.
  EXPECT_EQ(readConfiguration(contents(store.backupURL())), second);

  // Only the file and its backup are left: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(store.url.parent_path()), fs::directory_iterator()), 2);
  EXPECT_EQ(fs::status(store.url).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// A file an earlier version saved, before devices had an IO buffer size: it loads with none and a
// save writes it back byte for byte; an IO buffer size set afterwards is saved and read back.
TEST_F(ConfigStoreTest, AFileSavedBeforeIOBufferSizesIsWrittenBackByteForByte) {
  const auto saved = contents(fs::path(VELMO_CONFIGURATION_TESTDATA) / "saved-without-io-buffer-size.json");
  // Guards the sample itself: a missing file would read as empty and fail here, and the next check
  // makes sure the key is really absent.
  ASSERT_NE(saved.find("\"Desk Mix\""), std::string::npos);
  ASSERT_EQ(saved.find("bufferFrameSize"), std::string::npos);
  const ConfigStore store(root_ / "configuration.json");
  writeText(store.url, saved);
  auto loaded = store.load();
  ASSERT_EQ(loaded.configuration.devices.size(), 2U);
  for (const auto& device : loaded.configuration.devices) EXPECT_EQ(device.bufferFrameSize, std::nullopt);
  store.save(loaded.configuration);
  EXPECT_EQ(contents(store.url), saved);
  // Saving unchanged content still refreshes the backup, since save does not compare old and new.
  EXPECT_EQ(contents(store.backupURL()), saved);

  loaded.configuration.devices[0].bufferFrameSize = 64;
  store.save(loaded.configuration);
  const auto withPeriod = contents(store.url);
  // Includes the indentation and the following key, so it pins the position of the new key as well
  // as its value.
  EXPECT_NE(withPeriod.find("      \"bufferFrameSize\": 64,\n      \"channels\": 2,"), std::string::npos) << withPeriod;
  EXPECT_EQ(store.load().configuration, loaded.configuration);
  // Taking the size away again gives the earlier file back.
  loaded.configuration.devices[0].bufferFrameSize.reset();
  store.save(loaded.configuration);
  EXPECT_EQ(contents(store.url), saved);
}

TEST_F(ConfigStoreTest, FailedSaveLeavesTheOldFile) {
  const ConfigStore store(root_ / "configuration.json");
  store.save(sampleConfiguration("Kept"));
  const auto before = contents(store.url);

  auto bad = sampleConfiguration("Bad");
  bad.devices[0].sources[0].gain = NAN;
  EXPECT_THROW(store.save(bad), EncodingError);
  EXPECT_EQ(contents(store.url), before);
  // The document is encoded before anything touches the disk, so a gain that cannot be encoded
  // does not even refresh the backup.
  EXPECT_FALSE(fs::exists(store.backupURL()));

  // A file where the folder should be: directory creation fails.
  writeText(root_ / "blocked", "x");
  EXPECT_THROW(ConfigStore(root_ / "blocked/configuration.json").save(sampleConfiguration("X")), FileSystemError);
}

TEST_F(ConfigStoreTest, CrashDuringSaveLeavesOneWholeDocument) {
  const ConfigStore store(root_ / "configuration.json");
  // Long runs of different letters make a truncated or mixed file differ from both documents.
  const auto documentA = writeConfiguration(sampleConfiguration(std::string(20000, 'A')));
  const auto documentB = writeConfiguration(sampleConfiguration(std::string(20000, 'B')));
  // Puts a whole document in place first, so a kill during any later save still has a file to
  // leave behind.
  store.save(readConfiguration(documentA));

  for (int round = 0; round < 8; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      const auto a = readConfiguration(documentA);
      const auto b = readConfiguration(documentB);
      // The loop has no exit of its own; the child runs until the parent kills it.
      for (long i = 0;; ++i) {
        store.save(i % 2 == 0 ? b : a);
        // Signals after save number round + 1, so round 0 kills after at least one save and round
        // 7 after at least eight.
        if (i == round) (void)!write(ready[1], "x", 1);
      }
    }
    // With the parent's write end closed, read returns 0 if the child dies early, instead of
    // blocking forever.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);  // the child is now saving in a loop
    kill(child, SIGKILL);
    // Waits until the child is gone, so nothing can still replace the file while it is read.
    waitpid(child, nullptr, 0);
    close(ready[0]);
    const auto now = contents(store.url);
    EXPECT_TRUE(now == documentA || now == documentB) << "round " << round << ": " << now.size() << " bytes";
  }
}

TEST_F(ConfigStoreTest, MoveAsideStampsLocalTimeAndCounts) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not reread TZ by itself, so tzset has to follow each change.
  tzset();
  const ConfigStore store(root_ / "configuration.json");
  // 2026-03-04 05:06:07 UTC
  const auto date = std::chrono::system_clock::from_time_t(1772600767);
  writeText(store.url, "damaged 1");
  const auto first = store.moveAside(date);
  EXPECT_EQ(first, root_ / "configuration.unreadable-2026-03-04-050607.json");
  EXPECT_FALSE(fs::exists(store.url));
  EXPECT_EQ(contents(first), "damaged 1");

  writeText(store.url, "damaged 2");
  // The same date gives a name that is already occupied, so the counter moves to 2 and is
  // appended; the first file has no number.
  EXPECT_EQ(store.moveAside(date), root_ / "configuration.unreadable-2026-03-04-050607-2.json");
  writeText(store.url, "damaged 3");
  EXPECT_EQ(store.moveAside(date), root_ / "configuration.unreadable-2026-03-04-050607-3.json");
  EXPECT_EQ(contents(first), "damaged 1");

  setenv("TZ", "Asia/Kolkata", 1);  // UTC+05:30, so a local time different from UTC
  tzset();
  writeText(store.url, "damaged 4");
  // 05:06:07 plus 5:30 is 10:36:07, a free name, so no counter is added.
  EXPECT_EQ(store.moveAside(date), root_ / "configuration.unreadable-2026-03-04-103607.json");
  unsetenv("TZ");
  tzset();

  // The rename fails for a reason other than an existing target, which ends the counting loop with
  // an exception.
  EXPECT_THROW((void)store.moveAside(date), FileSystemError);  // nothing left to move
}

TEST_F(ConfigStoreTest, DescribesLoadErrorsInOneLine) {
  const ConfigStore store(root_ / "configuration.json");
  auto describe = [&](const std::string& document) {
    writeText(store.url, document);
    try {
      (void)store.load();
    } catch (const std::exception& error) {
      return ConfigStore::describeLoadError(error);
    }
    // Returned when nothing was thrown, so an unexpected success shows up as a readable mismatch.
    return std::string("(loaded)");
  };
  EXPECT_EQ(describe("{}"), "The file is damaged: No value for the key \"devices\".");
  EXPECT_EQ(describe(R"({"version": 4, "devices": []})"),
            "It was saved by a newer version of Velmo (format 4). Update Velmo to open it.");
  EXPECT_EQ(describe(R"({"devices": [{"id": "11111111-2222-4333-8444-555555555555", "channels": "two"}]})"),
            "The file is damaged at devices \u203A Index 0 \u203A channels: Expected an integer but found text.");
  // Searching backwards from position 0 tests only the start of the message, leaving the parser's
  // own detail free to vary.
  EXPECT_EQ(describe("not json").rfind("The file is damaged: The text is not valid JSON", 0), 0U);
  EXPECT_EQ(ConfigStore::describeLoadError(ConfigurationError::invalid("Bad")), "Bad");
  try {
    // Calls the JSON library directly to get its raw exception, which describeLoadError handles in
    // a branch of its own.
    const auto parsed = nlohmann::json::parse("[");
    ADD_FAILURE() << parsed.dump();
  } catch (const nlohmann::json::exception& error) {
    EXPECT_EQ(ConfigStore::describeLoadError(error), "The file is damaged.");
  }
}

}  // namespace
}  // namespace velmo
