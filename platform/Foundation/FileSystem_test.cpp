/*
 * Runs the atomic write, the whole-file read and the non-replacing rename against real files in a
 * temporary folder. Each call gives a value that tests false on success, so ASSERT_FALSE means it
 * worked. Besides contents and permissions, the tests count the folder's entries, which shows up
 * any temporary file left over.
 */
#include "Foundation/FileSystem.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

class FileSystemTest : public ::testing::Test {
 protected:
  TemporaryFolder folder_{"velmo-fs"};
  // Bound to the path inside folder_, so folder_ has to be declared before it.
  const fs::path& directory_ = folder_.path();
};

TEST_F(FileSystemTest, AtomicWriteReplacesAndKeepsPermissions) {
  const auto path = directory_ / "file.json";
  ASSERT_FALSE(writeFileAtomically(path, "first"));
  std::string bytes;
  ASSERT_FALSE(readFile(path, bytes));
  EXPECT_EQ(bytes, "first");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, static_cast<fs::perms>(0644));

  // Differs from the 0644 of a new file, so the check below can tell kept permissions from default
  // ones.
  fs::permissions(path, static_cast<fs::perms>(0600));
  ASSERT_FALSE(writeFileAtomically(path, std::string(1 << 20, 'x')));
  ASSERT_FALSE(readFile(path, bytes));
  EXPECT_EQ(bytes.size(), 1U << 20);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, static_cast<fs::perms>(0600));
  EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), 1);
}

TEST_F(FileSystemTest, FailedWriteLeavesNothingBehind) {
  const auto path = directory_ / "file.json";
  ASSERT_FALSE(writeFileAtomically(path, "old"));
  fs::create_directories(directory_ / "folder");
  // Renaming a file over a non-empty folder fails after the temporary file was written.
  std::ofstream(directory_ / "folder" / "inside") << "x";
  EXPECT_TRUE(writeFileAtomically(directory_ / "folder", "new"));
  // Here the parent folder is missing.
  EXPECT_TRUE(writeFileAtomically(directory_ / "missing" / "file.json", "new"));
  std::string bytes;
  ASSERT_FALSE(readFile(path, bytes));
  EXPECT_EQ(bytes, "old");
  // The two entries are file.json and folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), 2);
  EXPECT_TRUE(readFile(directory_ / "missing", bytes));
}

TEST_F(FileSystemTest, RenameWithoutReplacingKeepsAnExistingTarget) {
  const auto from = directory_ / "damaged.json";
  const auto taken = directory_ / "taken.json";
  std::ofstream(from) << "damaged";
  std::ofstream(taken) << "earlier copy";
  // The link's target does not exist, yet its name is taken: an existence check that follows links
  // would call it free.
  fs::create_symlink(directory_ / "nowhere", directory_ / "dangling");

  EXPECT_EQ(renameWithoutReplacing(from, taken), std::errc::file_exists);
  EXPECT_EQ(renameWithoutReplacing(from, directory_ / "dangling"), std::errc::file_exists);
  std::string bytes;
  ASSERT_FALSE(readFile(taken, bytes));
  EXPECT_EQ(bytes, "earlier copy");
  ASSERT_FALSE(readFile(from, bytes));
  EXPECT_EQ(bytes, "damaged");

  EXPECT_FALSE(renameWithoutReplacing(from, directory_ / "free.json"));
  EXPECT_FALSE(fs::exists(from));
  ASSERT_FALSE(readFile(directory_ / "free.json", bytes));
  EXPECT_EQ(bytes, "damaged");
}

}  // namespace
}  // namespace platform
