#pragma once

// Watches the configuration file for changes from anywhere (an editor, velmoctl, another front
// end) and reports each burst of them once the file has stayed quiet for the settle time: an
// editor's save is often several writes and renames.
//
// It watches the file's folder (a save replaces the file by renaming a new one over it, and a
// file that does not exist yet appears there) and the file itself (an editor may write it in
// place). When a burst has settled it watches the file again, so that the watch follows the file
// that now carries the name, and then calls the handler. Dispatch file-system sources deliver
// the changes on the main queue; the settle time is the main queue's delayed execution, so tests
// step it with the manual dispatch clock.
//
// Threads: main thread only. Every callback runs on the main queue, and the watcher's release
// (or `stop`) cancels them all, so they may reach their owner through a plain pointer.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "configuration/ConfigStore.hpp"

namespace platform {
class DispatchSource;
class DispatchWorkItem;
}  // namespace platform

namespace velmo {

class ConfigWatcher {
 public:
  /// How long the file must stay quiet after a change before the handler runs.
  static constexpr std::chrono::milliseconds defaultSettleTime{300};

  /// Called on the main queue once a burst of changes has settled.
  using SettledHandler = std::function<void()>;
  /// Called when the file's folder cannot be watched: the error names the folder and says why.
  /// Changes are then seen only through the file's own watch, and every later settle tries the
  /// folder again.
  using ErrorHandler = std::function<void(const FileSystemError&)>;

  /// Begins watching `file`, creating its folder when there is none. `onError` runs from here
  /// already when the folder cannot be watched. Throws `std::system_error` when the platform
  /// refuses a watch on a folder or file that it could open. Main thread.
  ConfigWatcher(std::filesystem::path file, SettledHandler onSettled, ErrorHandler onError,
                std::chrono::nanoseconds settleTime = defaultSettleTime);
  /// Stops watching, as `stop()`. Main thread.
  ~ConfigWatcher();
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

  /// Ends the watch and cancels a pending settle: no handler runs after this. Main thread.
  void stop();

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }
  /// A change was seen and the handler waits for the file to settle. Main thread.
  [[nodiscard]] bool changePending() const { return pending_ != nullptr; }

 private:
  void watch();
  void changed();
  void settled();

  std::filesystem::path file_;
  SettledHandler onSettled_;
  ErrorHandler onError_;
  std::chrono::nanoseconds settleTime_;

  int folderDescriptor_ = -1;
  int fileDescriptor_ = -1;
  std::shared_ptr<platform::DispatchSource> folderSource_;
  std::shared_ptr<platform::DispatchSource> fileSource_;
  std::shared_ptr<platform::DispatchWorkItem> pending_;
};

}  // namespace velmo
