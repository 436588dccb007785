#pragma once

// Information about this process and the machine it runs on, as NSProcessInfo gives it.

namespace platform {

class NSProcessInfo {
 public:
  /// The one instance of this process. Any thread.
  static NSProcessInfo& processInfo();

  /// Seconds since the machine started, read from the host clock (mach/mach_time.h): it steps
  /// with the manual clock of tests, together with dispatch time. Any thread.
  [[nodiscard]] double systemUptime() const;

 private:
  NSProcessInfo() = default;
};

}  // namespace platform
