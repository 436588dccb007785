#pragma once

// Paths of the emulated machine held inside its root. Every path the platform resolves for the
// machine (the plug-in folder, the plug-in storage, the shared records, the daemon's socket and
// pid file, the machine description and the files it names: recordings, sound files) is a path
// of the machine, resolved under the root directory on this host: ".." never climbs above the
// root, and a symbolic link is followed only while it stays inside the root (a relative link, or
// an absolute one whose target on this host lies under the root). A path that would leave the
// root is refused with `PathOutsideRoot`, naming the member it came from.
//
// Opening goes through openat2(2) with RESOLVE_BENEATH from a descriptor of the root, so the
// kernel itself keeps the look-up beneath it even while the tree changes; where openat2 is not
// available (ENOSYS, or refused by a system-call filter) a walk of our own does the same one
// component at a time (each opened with O_NOFOLLOW, each link read and judged, ".." taken from
// the folders already walked, never from the file system). An absolute link, which
// RESOLVE_BENEATH refuses outright, is judged by the walk as well.
//
// With the root "/" (the default, and the identity on macOS) nothing can leave it: paths are
// used as they are.
//
// Threads: any thread. Not for the real-time path: they touch the file system.

#include <sys/types.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

/// A path of the emulated machine that leads out of its root.
class PathOutsideRoot : public std::runtime_error {
 public:
  /// "<member>: the path leaves the emulated machine's root".
  explicit PathOutsideRoot(std::string_view member);
};

/// An open file descriptor, closed when it goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  /// Gives the descriptor up to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

/// Whether `machinePath` climbs above the root by its ".." alone, whatever the file system holds
/// (a machine description names such a path: it is refused when the description is read).
[[nodiscard]] bool climbsOutOfRoot(const std::filesystem::path& machinePath);

/// Where `machinePath` (absolute on the machine; a relative one is taken from its root) lies on
/// this host under `root`: the part that exists with its links followed inside the root and
/// resolved away, then the part that does not exist yet. Throws `PathOutsideRoot` naming `member`
/// when ".." or a link leads out of the root, std::system_error naming it on a loop of links.
[[nodiscard]] std::filesystem::path resolveInRoot(const std::filesystem::path& root,
                                                  const std::filesystem::path& machinePath, std::string_view member);

/// Opens `machinePath` inside `root` with open(2)'s `flags` (O_CLOEXEC added) and `mode` for a
/// file it creates; with `makeFolders` the folders it lies in are made first (0755), inside the
/// root. Throws `PathOutsideRoot` naming `member` when the path leads out of the root, and
/// std::system_error naming it when it cannot be opened.
[[nodiscard]] FileDescriptor openInRoot(const std::filesystem::path& root, const std::filesystem::path& machinePath,
                                        std::string_view member, int flags, mode_t mode = 0644,
                                        bool makeFolders = false);

/// Tests: whether openInRoot tries openat2 first (the default) or walks at once, as on a kernel
/// without openat2.
void setOpenat2Enabled(bool enabled);

}  // namespace platform
