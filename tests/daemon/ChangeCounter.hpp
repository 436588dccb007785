#pragma once
// Counts the changes a listener hears, for the daemon's tests. Shared with the listener's block,
// which may still run on its queue after the listener was removed.

#include <CoreAudio/AudioHardware.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace velmo::test_support {

struct ChangeCounter {
  std::mutex mutex;
  std::condition_variable changed;
  int changes = 0;

  static AudioObjectPropertyListenerBlock listenTo(const std::shared_ptr<ChangeCounter>& counter) {
    return std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
        [counter](UInt32, const AudioObjectPropertyAddress*) {
          const std::lock_guard lock(counter->mutex);
          ++counter->changes;
          counter->changed.notify_all();
        });
  }
  int seen() {
    const std::lock_guard lock(mutex);
    return changes;
  }
  /// Waits until more than `seen` changes were heard; false after a minute, which no healthy run
  /// comes near.
  [[nodiscard]] bool waitForMoreThan(int seen) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::minutes(1), [&] { return changes > seen; });
  }
};

}  // namespace velmo::test_support
