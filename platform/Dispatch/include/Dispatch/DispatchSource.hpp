#pragma once

// Dispatch sources: events of the system delivered as work on a queue. Two kinds, as the
// platform has them: a file-system object source (a file or directory, given by an open file
// descriptor, reports writes, deletion, renaming and so on; on inotify here) and a signal source
// (a process signal, taken from the signal's default action, reported as it arrives).
//
// A source is made suspended: set its handlers, then `resume()`. Events that arrive while a
// delivery is pending coalesce: the handler runs once and `data()` gives every event since the
// last run (the event flags of a file-system source, the number of signals of a signal source).
// `cancel()` stops delivery; the cancel handler then runs on the queue, after any event handler
// already running. The source keeps no reference to the file descriptor after cancellation ends;
// closing it is the caller's, in the cancel handler or after.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "Dispatch/Dispatch.hpp"

namespace platform {

class DispatchSource {
 public:
  /// Events of a file-system object source (the platform's vnode flags).
  enum FileSystemEvent : std::uint64_t {
    deleted = 0x1,   ///< the object was deleted
    write = 0x2,     ///< its contents changed (for a directory: an entry was added, removed or renamed)
    extend = 0x4,    ///< it grew
    attrib = 0x8,    ///< its metadata changed
    renamed = 0x20,  ///< it was renamed or moved
  };

  /// A source for the file or directory open as `descriptor`, reporting the events of `mask`.
  /// Throws std::system_error when the object cannot be watched.
  static std::shared_ptr<DispatchSource> fileSystemObject(int descriptor, std::uint64_t mask, DispatchQueue& queue);
  /// A source for the process signal `number`: from now on the signal no longer ends the process
  /// (or does what it was set to do), it is delivered here. One source per signal at a time.
  static std::shared_ptr<DispatchSource> signal(int number, DispatchQueue& queue);

  ~DispatchSource();
  DispatchSource(const DispatchSource&) = delete;
  DispatchSource& operator=(const DispatchSource&) = delete;

  /// Before `resume`.
  void setEventHandler(std::function<void()> handler);
  void setCancelHandler(std::function<void()> handler);
  /// Starts delivering events. Once.
  void resume();
  /// Stops delivering events; the cancel handler runs on the queue. Any thread, more than once.
  void cancel();
  [[nodiscard]] bool isCancelled() const;
  /// In the event handler: what arrived since the last run.
  [[nodiscard]] std::uint64_t data() const;

  struct State;

 private:
  explicit DispatchSource(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform
