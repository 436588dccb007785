#include "Foundation/EmulatedMachine.hpp"

#include "Foundation/PathsInRoot.hpp"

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

std::filesystem::path systemPath(const std::filesystem::path& macPath, std::string_view member) {
  const auto root = emulatedMachineRoot();
  if (root == "/") return macPath;
  return resolveInRoot(root, macPath, member.empty() ? std::string_view(macPath.native()) : member);
}

std::vector<std::filesystem::path> applicationSupportDirectories() {
  auto dataHome = environmentPath("XDG_DATA_HOME");
  if (dataHome.empty()) dataHome = homeDirectory() / ".local" / "share";
  // The user's own folder, not one of the machine's: mapped under the root as it stands.
  const auto root = emulatedMachineRoot();
  if (root == "/") return {dataHome.lexically_normal()};
  return {root / dataHome.lexically_normal().relative_path()};
}

}  // namespace platform
