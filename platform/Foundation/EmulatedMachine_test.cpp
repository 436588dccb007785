/*
 * Checks how the environment decides the emulated root, the system paths and the application
 * support folder. Each case sets the variables through a guard object that puts the old values
 * back when it goes out of scope.
 */
#include "Foundation/EmulatedMachine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform {
namespace {

/// Sets or clears environment variables for one test and restores them afterwards.
class Environment {
 public:
  // Copies the old value into a string before the change, since setenv or unsetenv may invalidate
  // the pointer from getenv. A null value clears the variable.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~Environment() {
    // Goes backwards so that, for a name set twice, the oldest saved value is restored last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(EmulatedMachine, PathsLiveUnderTheRoot) {
  // A null entry means unset and "" means set but empty; both roots give "/". A relative data home
  // is ignored, so the last case falls back to the home folder under the root.
  const struct {
    const char* root;
    const char* dataHome;
    const char* home;
    std::filesystem::path expectedRoot, expectedPlugIns, expectedSupport;
  } cases[] = {
      {nullptr, "/data", "/home/u", "/", "/Library/Audio/Plug-Ins/HAL", "/data"},
      {"", nullptr, "/home/u", "/", "/Library/Audio/Plug-Ins/HAL", "/home/u/.local/share"},
      {"/tmp/m", "/data", "/home/u", "/tmp/m", "/tmp/m/Library/Audio/Plug-Ins/HAL", "/tmp/m/data"},
      {"/tmp/m/", nullptr, "/home/u", "/tmp/m/", "/tmp/m/Library/Audio/Plug-Ins/HAL", "/tmp/m/home/u/.local/share"},
      {"/tmp/m", "relative/ignored", "/home/u", "/tmp/m", "/tmp/m/Library/Audio/Plug-Ins/HAL",
       "/tmp/m/home/u/.local/share"},
  };
  for (const auto& c : cases) {
    // Made inside the loop, so each case is undone before the next begins.
    Environment environment;
    environment.set("EMULATED_MACHINE_ROOT", c.root);
    environment.set("XDG_DATA_HOME", c.dataHome);
    environment.set("HOME", c.home);
    EXPECT_EQ(emulatedMachineRoot(), c.expectedRoot) << (c.root ? c.root : "(unset)");
    EXPECT_EQ(systemPath("/Library/Audio/Plug-Ins/HAL"), c.expectedPlugIns);
    EXPECT_EQ(applicationSupportDirectories().front(), c.expectedSupport);
  }
}

TEST(EmulatedMachine, RelativeRootIsTakenAgainstTheWorkingDirectory) {
  Environment environment;
  environment.set("EMULATED_MACHINE_ROOT", "machine");
  EXPECT_EQ(emulatedMachineRoot(), std::filesystem::current_path() / "machine");
}

}  // namespace
}  // namespace platform
