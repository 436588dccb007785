#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

/// Replaces the file at `path` with `bytes` in one step: the bytes go to a temporary file created
/// exclusively (never through a link) under a random name in the same directory, are flushed to
/// disk, and the temporary file is renamed over `path`; the directory entry is flushed last. A
/// reader, or a crash at any moment, sees either the old file or the new one in full. The file
/// gets `mode`, set on the descriptor before the rename; without one, a new file gets 0644 and
/// an existing file keeps its permission bits. On failure the old file is untouched and the
/// temporary file is removed.
std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                    std::optional<unsigned> mode = std::nullopt);

/// Renames `from` to `to` only if nothing exists at `to`; an existing entry there, even one
/// created a moment earlier by another process, gives `errc::file_exists` and nothing changes.
std::error_code renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

/// Reads the whole file at `path` into `bytes`.
std::error_code readFile(const std::filesystem::path& path, std::string& bytes);

/// A folder of its own under the system's temporary directory ("<prefix>-XXXXXX", created
/// with mode 0700), removed with everything in it when the object goes away. Throws
/// std::system_error when the folder cannot be created.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(std::string_view prefix = "velmo");
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace platform
