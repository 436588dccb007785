/*
 * Wraps POSIX file calls so that a file is replaced, read or renamed with failures returned as
 * error codes, and provides a temporary folder that removes itself. An atomic write fills a
 * temporary file next to the target, flushes and closes it, and only then renames it over the
 * target.
 */
#include "Foundation/FileSystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

// Call this right after the failed call, before anything else can change errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

/// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  /// Closes now and reports the result, which for a written file can carry a late write error.
  std::error_code close() {
    // The member is cleared before closing, so the destructor does not close the same number
    // again, even when this close fails.
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : lastError();
  }

 private:
  int fd_;
};

// write may take fewer bytes than offered, so the loop drops what was written and offers the rest.
// An interrupted call is simply repeated.
std::error_code writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::error_code writeTemporary(int fd, const std::filesystem::path& path, std::string_view bytes,
                               std::optional<unsigned> requestedMode) {
  mode_t mode = 0644;
  struct stat existing {};
  if (requestedMode) {
    mode = static_cast<mode_t>(*requestedMode);
  } else if (::stat(path.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  }
  // mkostemp creates the file with mode 0600, and fchmod, unlike a mode given to open, is not
  // reduced by the umask.
  if (::fchmod(fd, mode) != 0) return lastError();
  if (auto error = writeAll(fd, bytes)) return error;
  if (::fsync(fd) != 0) return lastError();
  return {};
}

}  // namespace

std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                    std::optional<unsigned> mode) {
  const auto directory = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  // Uses the target's own directory because rename cannot cross file systems. For "a/b.txt" the
  // pattern is "a/.b.txt.XXXXXX", and mkostemp overwrites the six X in place.
  std::string temporary = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
  Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) return lastError();

  std::error_code error = writeTemporary(file.get(), path, bytes, mode);
  // Closes even after a failed write, and keeps the earlier error when both fail.
  if (auto closeError = file.close(); !error) error = closeError;
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = lastError();
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }
  // Make the rename itself durable.
  const Descriptor directoryFile(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result is not reported, because the new file is already in place by now.
  if (directoryFile.get() >= 0) ::fsync(directoryFile.get());
  return {};
}

std::error_code readFile(const std::filesystem::path& path, std::string& bytes) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return lastError();
  // Cleared only once the file is open, so a failed open leaves the caller's string as it was. A
  // read error later leaves the part read so far.
  bytes.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (count == 0) return {};
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
}

std::error_code renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only EINVAL leads to the fallback; other errors, such as an existing target, go straight to
  // the caller.
  if (errno != EINVAL) return lastError();
  // A file system without the flag: a hard link fails on an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return lastError();
  if (::unlink(from.c_str()) != 0) return lastError();
  return {};
}

TemporaryFolder::TemporaryFolder(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
  // mkdtemp writes the chosen name into the pattern, which then becomes the path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(lastError(), "create a temporary folder");
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace platform
