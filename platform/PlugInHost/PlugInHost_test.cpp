#include "PlugInHost/PlugInHost.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <vector>

#include "Foundation/FileSystem.hpp"

namespace platform {
namespace {

std::ptrdiff_t threadCount() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

TEST(PlugInHost, RestartsLeaveNoThreadsBehind) {
  TemporaryFolder folder("velmo-plugin-host");
  const auto plugIns = folder.path() / "HAL";
  std::filesystem::create_directories(plugIns);
  // The first host starts the process's dispatch pool, which stays for the life of the process.
  PlugInHost(plugIns, folder.path() / "Data").drain();
  const auto before = threadCount();
  // Each restart is a new host; the audio service keeps the old ones, whose plug-ins stay mapped.
  std::vector<std::unique_ptr<PlugInHost>> hosts;
  for (int restart = 0; restart < 5; ++restart) {
    hosts.push_back(std::make_unique<PlugInHost>(plugIns, folder.path() / "Data"));
    hosts.back()->drain();
    EXPECT_EQ(threadCount(), before) << "after restart " << restart;
  }
  hosts.clear();
  EXPECT_EQ(threadCount(), before);
}

}  // namespace
}  // namespace platform
