#pragma once

// The registry of running applications: which processes are applications, and their bundle
// identifiers. Answered from the emulated machine's description (its "applications").

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace platform {

class NSRunningApplication {
 public:
  /// The application running as `pid`, or null when that process is not an application. Any thread.
  static std::shared_ptr<NSRunningApplication> runningApplicationWithProcessIdentifier(pid_t pid);

  [[nodiscard]] pid_t processIdentifier() const { return pid_; }
  /// None when the application has no bundle identifier.
  [[nodiscard]] const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }

  NSRunningApplication(pid_t pid, std::optional<std::string> bundleIdentifier)
      : pid_(pid), bundleIdentifier_(std::move(bundleIdentifier)) {}

 private:
  pid_t pid_;
  std::optional<std::string> bundleIdentifier_;
};

}  // namespace platform
