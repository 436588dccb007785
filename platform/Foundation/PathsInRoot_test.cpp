#include "Foundation/PathsInRoot.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "Foundation/FileSystem.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string readAll(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t count = 0; (count = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, count);
  return text;
}

/// A machine root beside a folder outside it, with a file in each.
class PathsInRootTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    setOpenat2Enabled(GetParam());
    fs::create_directories(root_);
    writeText(outside_ / "secret.txt", "host");
    writeText(root_ / "Music/a.txt", "inside");
  }
  void TearDown() override { setOpenat2Enabled(true); }

  TemporaryFolder folder_{"velmo-paths"};
  const fs::path root_ = fs::weakly_canonical(folder_.path()) / "root";
  const fs::path outside_ = fs::weakly_canonical(folder_.path()) / "outside";
};

// One row per way out of the root: `..`, and links (absolute and relative, on the way and at the
// end) that lead out. Each is refused by the look-up, by a read and by a write that makes its
// folders, naming the member, and nothing outside is touched.
TEST_P(PathsInRootTest, APathThatLeavesTheRootIsRefusedNamingItsMember) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* path;
  };
  const std::vector<Case> cases{
      {"'..' above the root", [] {}, "/../outside/secret.txt"},
      {"'..' further down", [] {}, "/Recordings/../../outside/secret.txt"},
      {"'..' alone", [] {}, ".."},
      {"a folder linked out by an absolute link", [&] { fs::create_directory_symlink(outside_, root_ / "Recordings"); },
       "/Recordings/secret.txt"},
      {"a folder linked out by a relative link",
       [&] { fs::create_directory_symlink("../outside", root_ / "Recordings"); }, "/Recordings/secret.txt"},
      {"a link deeper down climbing out",
       [&] {
         fs::create_directories(root_ / "Users/Shared");
         fs::create_directory_symlink("../../..", root_ / "Users/Shared/Zentari");
       },
       "/Users/Shared/Zentari/outside/secret.txt"},
      {"the file itself linked out", [&] { fs::create_symlink(outside_ / "secret.txt", root_ / "Music/b.txt"); },
       "/Music/b.txt"},
      {"a link to the root's own name beside it",
       [&] { fs::create_directory_symlink(root_.string() + "-other", root_ / "Recordings"); },
       "/Recordings/secret.txt"},
  };
  fs::create_directories(root_.string() + "-other");
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    fs::remove_all(root_ / "Recordings");
    fs::remove_all(root_ / "Users");
    fs::remove(root_ / "Music/b.txt");
    item.arrange();
    const auto refused = [&](const std::function<void()>& call) {
      try {
        call();
        ADD_FAILURE() << "not refused";
      } catch (const PathOutsideRoot& error) {
        EXPECT_EQ(std::string(error.what()), "record.file: the path leaves the emulated machine's root");
      }
    };
    refused([&] { (void)resolveInRoot(root_, item.path, "record.file"); });
    refused([&] { (void)openInRoot(root_, item.path, "record.file", O_RDONLY); });
    refused([&] { (void)openInRoot(root_, item.path, "record.file", O_WRONLY | O_CREAT | O_TRUNC, 0644, true); });
    EXPECT_EQ(contents(outside_ / "secret.txt"), "host");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
  }
  EXPECT_TRUE(climbsOutOfRoot("/../x"));
  EXPECT_TRUE(climbsOutOfRoot("a/../../x"));
  EXPECT_FALSE(climbsOutOfRoot("/a/../x"));
  EXPECT_FALSE(climbsOutOfRoot("/Recordings/spk.wav"));
}

// Links that stay inside the root keep working, relative or absolute, and so does '..' that
// stays inside; what does not exist yet resolves to where it will be made.
TEST_P(PathsInRootTest, LinksAndDotsThatStayInsideTheRootAreFollowed) {
  fs::create_directory_symlink("Music", root_ / "Sounds");         // relative
  fs::create_directory_symlink(root_ / "Music", root_ / "Tunes");  // absolute, inside
  fs::create_symlink("Music/a.txt", root_ / "link.txt");           // a file, relative
  fs::create_directories(root_ / "Deep/Er");
  fs::create_directory_symlink("../../Music", root_ / "Deep/Er/Up");  // climbs, but not out
  struct Case {
    const char* path;
    const char* resolved;  // under the root
  };
  const std::vector<Case> cases{
      {"/Music/a.txt", "Music/a.txt"},           {"Sounds/a.txt", "Music/a.txt"},
      {"/Tunes/a.txt", "Music/a.txt"},           {"/link.txt", "Music/a.txt"},
      {"/Deep/Er/Up/a.txt", "Music/a.txt"},      {"/Recordings/../Music/a.txt", "Music/a.txt"},
      {"/Sounds/../Music/a.txt", "Music/a.txt"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.path);
    EXPECT_EQ(resolveInRoot(root_, item.path, "signal.file"), root_ / item.resolved);
    if (std::string_view(item.path).find("Recordings") == std::string_view::npos) {
      const auto fd = openInRoot(root_, item.path, "signal.file", O_RDONLY);
      EXPECT_EQ(readAll(fd.get()), "inside");
    }
  }
  // Missing folders are made inside the root, through a link that stays inside.
  EXPECT_EQ(resolveInRoot(root_, "/Sounds/New/b.wav", "record.file"), root_ / "Music/New/b.wav");
  {
    const auto fd = openInRoot(root_, "/Sounds/New/b.wav", "record.file", O_WRONLY | O_CREAT | O_TRUNC, 0644, true);
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), "made", 4), 4);
  }
  EXPECT_EQ(contents(root_ / "Music/New/b.wav"), "made");
  // A dangling link inside the root: the file is made where it points, inside.
  fs::create_symlink("Music/c.txt", root_ / "c.txt");
  { const auto fd = openInRoot(root_, "/c.txt", "record.file", O_WRONLY | O_CREAT | O_TRUNC, 0644); }
  EXPECT_TRUE(fs::is_regular_file(root_ / "Music/c.txt"));
}

TEST_P(PathsInRootTest, ALoopOfLinksAndAMissingFileAreErrorsNamingTheMember) {
  fs::create_symlink("b", root_ / "a");
  fs::create_symlink("a", root_ / "b");
  try {
    (void)openInRoot(root_, "/a", "signal.file", O_RDONLY);
    ADD_FAILURE() << "a loop opened";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(std::string(error.what()).rfind("signal.file", 0), 0U) << error.what();
  }
  try {
    (void)openInRoot(root_, "/Music/missing.wav", "signal.file", O_RDONLY);
    ADD_FAILURE() << "a missing file opened";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(std::string(error.what()).rfind("signal.file", 0), 0U) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(OpenatTwoAndTheWalk, PathsInRootTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

TEST(PathsInRoot, TheRootSlashUsesPathsAsTheyAre) {
  EXPECT_EQ(resolveInRoot("/", "/var/run/x", "the socket"), "/var/run/x");
  EXPECT_THROW((void)resolveInRoot("/", "/../etc", "the socket"), PathOutsideRoot);
}

}  // namespace
}  // namespace platform
