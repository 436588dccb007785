#pragma once

// On whose behalf a thread's calls into the audio service are made. The audio daemon answers
// each client process on a thread of its own and marks that thread with the client's pid for the
// length of a request; without a mark the caller is this process. The caller decides which
// private taps and aggregates a call sees, and is the client pid that plug-ins are given.

#include <sys/types.h>

namespace platform {

class CallerScope {
 public:
  /// Marks the calling thread as calling for `caller` while the scope lives. Any thread.
  explicit CallerScope(pid_t caller) noexcept;
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

  /// The process the calling thread calls for now. Any thread.
  [[nodiscard]] static pid_t callerPID() noexcept;

 private:
  pid_t previous_;
};

}  // namespace platform
