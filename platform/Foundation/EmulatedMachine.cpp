#include "Foundation/EmulatedMachine.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {

namespace {

std::filesystem::path environmentPath(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only, no setenv in the system
  if (value == nullptr || *value == '\0') return {};
  std::filesystem::path path(value);
  return path.is_absolute() ? path : std::filesystem::path{};
}

std::filesystem::path homeDirectory() {
  if (auto home = environmentPath("HOME"); !home.empty()) return home;
  // Thread-safe user database look-up.
  struct passwd entry {};
  struct passwd* result = nullptr;
  std::string buffer(16384, '\0');
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return "/";
}

}  // namespace

std::filesystem::path emulatedMachineRoot() {
  auto root = environmentPath("EMULATED_MACHINE_ROOT");
  if (root.empty()) {
    // A relative setting is taken against the working directory, like any other path.
    const char* value = std::getenv("EMULATED_MACHINE_ROOT");  // NOLINT(concurrency-mt-unsafe)
    if (value != nullptr && *value != '\0') return std::filesystem::absolute(value).lexically_normal();
    return "/";
  }
  return root.lexically_normal();
}

std::filesystem::path systemPath(const std::filesystem::path& macPath) {
  const auto root = emulatedMachineRoot();
  if (root == "/") return macPath;
  return root / macPath.relative_path();
}

std::vector<std::filesystem::path> applicationSupportDirectories() {
  auto dataHome = environmentPath("XDG_DATA_HOME");
  if (dataHome.empty()) dataHome = homeDirectory() / ".local" / "share";
  return {systemPath(dataHome.lexically_normal())};
}

}  // namespace platform
