#include "Foundation/PathsInRoot.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <system_error>
#include <vector>

namespace platform {

namespace fs = std::filesystem;

PathOutsideRoot::PathOutsideRoot(std::string_view member)
    : std::runtime_error(std::string(member) + ": the path leaves the emulated machine's root") {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

std::atomic<bool> openat2Enabled{true};

constexpr int maxLinks = 40;  // the kernel's own limit on links in one look-up

[[noreturn]] void failWith(int error, std::string_view member) {
  throw std::system_error(error, std::generic_category(), std::string(member));
}

/// A path's components from its root on, without empty ones and ".".
std::deque<std::string> componentsOf(const fs::path& path) {
  std::deque<std::string> parts;
  for (const auto& part : path.relative_path()) {
    auto text = part.string();
    if (!text.empty() && text != ".") parts.push_back(std::move(text));
  }
  return parts;
}

bool climbs(const std::deque<std::string>& parts) {
  std::size_t depth = 0;
  for (const auto& part : parts) {
    if (part != "..") {
      ++depth;
    } else if (depth == 0) {
      return true;
    } else {
      --depth;
    }
  }
  return false;
}

std::string joined(const std::deque<std::string>& parts) {
  std::string path;
  for (const auto& part : parts) path += (path.empty() ? "" : "/") + part;
  return path.empty() ? "." : path;
}

/// The root as a canonical host path, and a descriptor of it (none when it does not exist).
struct Root {
  fs::path path;
  FileDescriptor fd;
};

Root openRoot(const fs::path& root) {
  Root result;
  std::error_code error;
  result.path = fs::weakly_canonical(fs::absolute(root), error);
  if (error) result.path = fs::absolute(root).lexically_normal();
  if (!result.path.has_filename() && result.path.has_relative_path()) result.path = result.path.parent_path();
  result.fd = FileDescriptor(::open(result.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return result;
}

/// Walks a path from the root one component at a time: each opened without following a link,
/// each link read and judged, ".." taken from the folders walked so far.
class Walker {
 public:
  Walker(const Root& root, std::string_view member) : root_(root), member_(member) {}

  /// What a step found.
  enum class Step { entered, missing, notFolder };

  /// Takes the component `name`: ".." goes back to the folder before (never above the root), a
  /// link puts its target's components before `pending`, a folder is entered (made first when
  /// missing and `make`).
  Step step(const std::string& name, std::deque<std::string>& pending, bool make) {
    if (name == "..") {
      if (folders_.empty()) throw PathOutsideRoot(member_);
      folders_.pop_back();
      names_.pop_back();
      return Step::entered;
    }
    for (;;) {
      FileDescriptor entry(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!entry) {
        if (errno == ENOENT && make) {
          if (::mkdirat(current(), name.c_str(), 0755) != 0 && errno != EEXIST) failWith(errno, member_);
          continue;
        }
        if (errno == ENOENT) return Step::missing;
        failWith(errno, member_);
      }
      struct stat info {};
      if (::fstat(entry.get(), &info) != 0) failWith(errno, member_);
      if (S_ISLNK(info.st_mode)) {
        follow(entry.get(), pending);
        return Step::entered;
      }
      if (!S_ISDIR(info.st_mode)) return Step::notFolder;
      folders_.push_back(std::move(entry));
      names_.push_back(name);
      return Step::entered;
    }
  }

  /// Makes and enters every folder of `parts`.
  void makeFolders(std::deque<std::string> parts) {
    while (!parts.empty()) {
      const auto name = parts.front();
      parts.pop_front();
      if (step(name, parts, true) == Step::notFolder) failWith(ENOTDIR, member_);
    }
  }

  /// The host path of `pending`: the part that exists walked, the rest as it stands.
  fs::path resolve(std::deque<std::string> pending) {
    std::vector<std::string> tail;
    while (!pending.empty()) {
      const auto name = pending.front();
      pending.pop_front();
      if (step(name, pending, false) == Step::entered) continue;
      // Missing, or a file: nothing beyond it is looked up on this host, so no link can lead
      // anywhere from there; ".." takes back what was named.
      tail.push_back(name);
      for (const auto& rest : pending) {
        if (rest != "..") {
          tail.push_back(rest);
        } else if (!tail.empty()) {
          tail.pop_back();
        } else if (!folders_.empty()) {
          folders_.pop_back();
          names_.pop_back();
        } else {
          throw PathOutsideRoot(member_);
        }
      }
      break;
    }
    fs::path path = root_.path;
    for (const auto& name : names_) path /= name;
    for (const auto& name : tail) path /= name;
    return path;
  }

  /// Opens `pending` with `flags`: its folders walked (made when `make`), its last component
  /// opened without following a link, a link there judged and followed.
  FileDescriptor open(std::deque<std::string> pending, int flags, mode_t mode, bool make) {
    for (;;) {
      if (pending.empty()) {
        // The path ends in a folder already entered (the root, or "..").
        FileDescriptor fd(::openat(current(), ".", flags | O_CLOEXEC, mode));
        if (!fd) failWith(errno, member_);
        return fd;
      }
      const auto name = pending.front();
      pending.pop_front();
      if (!pending.empty() || name == "..") {
        switch (step(name, pending, make)) {
          case Step::entered:
            continue;
          case Step::missing:
            failWith(ENOENT, member_);
          case Step::notFolder:
            failWith(ENOTDIR, member_);
        }
      }
      FileDescriptor fd(::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
      if (fd) return fd;
      if (errno != ELOOP) failWith(errno, member_);
      FileDescriptor link(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat info {};
      if (!link || ::fstat(link.get(), &info) != 0 || !S_ISLNK(info.st_mode)) failWith(ELOOP, member_);
      follow(link.get(), pending);
    }
  }

 private:
  [[nodiscard]] int current() const { return folders_.empty() ? root_.fd.get() : folders_.back().get(); }

  /// Follows the link open as `link`: a relative target goes on from the folder the link is in,
  /// an absolute one from the root, when it lies under the root on this host.
  void follow(int link, std::deque<std::string>& pending) {
    if (++links_ > maxLinks) failWith(ELOOP, member_);
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(link, "", target.data(), target.size());
    if (length < 0) failWith(errno, member_);
    target.resize(static_cast<std::size_t>(length));
    const fs::path targetPath(target);
    auto parts = componentsOf(targetPath);
    if (targetPath.is_absolute()) {
      const auto inside = targetPath.lexically_normal().lexically_relative(root_.path);
      if (inside.empty() || *inside.begin() == "..") throw PathOutsideRoot(member_);
      folders_.clear();
      names_.clear();
      parts = componentsOf(inside);
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }

  const Root& root_;
  std::string_view member_;
  std::vector<FileDescriptor> folders_;  // the folders entered below the root
  std::vector<std::string> names_;       // their names
  int links_ = 0;
};

}  // namespace

bool climbsOutOfRoot(const fs::path& machinePath) { return climbs(componentsOf(machinePath)); }

fs::path resolveInRoot(const fs::path& root, const fs::path& machinePath, std::string_view member) {
  const auto parts = componentsOf(machinePath);
  if (climbs(parts)) throw PathOutsideRoot(member);
  const Root opened = openRoot(root);
  if (opened.path == "/") return fs::path("/") / machinePath.relative_path();
  // Nothing lies under a root that does not exist, so nothing there can lead out.
  if (!opened.fd) return (opened.path / joined(parts)).lexically_normal();
  return Walker(opened, member).resolve(parts);
}

FileDescriptor openInRoot(const fs::path& root, const fs::path& machinePath, std::string_view member, int flags,
                          mode_t mode, bool makeFolders) {
  auto parts = componentsOf(machinePath);
  if (climbs(parts)) throw PathOutsideRoot(member);
  Root opened = openRoot(root);
  if (!opened.fd && makeFolders) {
    std::error_code error;
    fs::create_directories(opened.path, error);
    opened = openRoot(root);
  }
  if (!opened.fd) failWith(errno, member);
  if (makeFolders && parts.size() > 1) {
    auto folders = parts;
    folders.pop_back();
    Walker(opened, member).makeFolders(std::move(folders));
  }
  if (opened.path == "/") {
    FileDescriptor fd(::open(("/" + joined(parts)).c_str(), flags | O_CLOEXEC, mode));
    if (!fd) failWith(errno, member);
    return fd;
  }
  if (openat2Enabled.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, opened.fd.get(), joined(parts).c_str(), &how, sizeof how);
    if (fd >= 0) return FileDescriptor(static_cast<int>(fd));
    // Without openat2 (ENOSYS, or a filter's EPERM), and for what RESOLVE_BENEATH refuses
    // outright (EXDEV: ".." or any absolute link; ELOOP), the walk decides.
    if (errno != ENOSYS && errno != EPERM && errno != EXDEV && errno != ELOOP && errno != E2BIG) {
      failWith(errno, member);
    }
  }
  return Walker(opened, member).open(std::move(parts), flags, mode, false);
}

void setOpenat2Enabled(bool enabled) { openat2Enabled.store(enabled, std::memory_order_relaxed); }

}  // namespace platform
