#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

/// Replaces the file at `path` with `bytes` in one step: the bytes go to a uniquely named
/// temporary file in the same directory, are flushed to disk, and the temporary file is
/// renamed over `path`; the directory entry is flushed last. A reader, or a crash at any
/// moment, sees either the old file or the new one in full. A new file gets mode 0644; an
/// existing file keeps its permission bits. On failure the old file is untouched and the
/// temporary file is removed.
std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

/// Reads the whole file at `path` into `bytes`.
std::error_code readFile(const std::filesystem::path& path, std::string& bytes);

}  // namespace platform
