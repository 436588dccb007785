#include "configuration/ConfigStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "Foundation/EmulatedMachine.hpp"
#include "Foundation/FileSystem.hpp"
#include "configuration/ConfigurationDocument.hpp"

namespace velmo {

namespace fs = std::filesystem;

FileSystemError::FileSystemError(const std::string& operation, fs::path path, std::error_code code)
    : Error("Could not " + operation + " \"" + path.string() + "\": " + code.message()),
      path_(std::move(path)),
      code_(code) {}

namespace {

fs::path applicationSupportDirectory() { return platform::applicationSupportDirectories().front(); }

bool fileExists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

/// The permission bits of the file at `path`, or none when it cannot be looked at.
std::optional<unsigned> permissionBits(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return static_cast<unsigned>(status.st_mode & 07777);
}

/// Creates `path` holding `bytes` with permissions `mode` in one step, and never over an existing
/// file: the bytes go to a temporary file in the same directory, are flushed to disk, and the
/// temporary file is renamed to `path` only if nothing is there; the directory entry is flushed
/// last. A crash at any moment leaves either no file at `path` or the whole one.
std::error_code createFileAtomically(const fs::path& path, const std::string& bytes, unsigned mode) {
  const auto lastError = [] { return std::error_code(errno, std::generic_category()); };
  const auto directory = path.parent_path();
  std::string temporary = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return lastError();
  std::error_code error;
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) error = lastError();
  for (std::size_t done = 0; !error && done < bytes.size();) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno != EINTR) error = lastError();
    if (written > 0) done += static_cast<std::size_t>(written);
  }
  if (!error && ::fsync(fd) != 0) error = lastError();
  if (::close(fd) != 0 && !error) error = lastError();
  if (!error) error = platform::renameWithoutReplacing(temporary, path);
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }
  const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd >= 0) {
    ::fsync(directoryFd);
    ::close(directoryFd);
  }
  return {};
}

/// Gives the legacy file to a default store that has none of its own yet. Failures are
/// ignored: the store then reads whatever is (or is not) at its location. The copy appears
/// whole or not at all, so an interrupted takeover is simply made again by the next load; a
/// file saved at the location meanwhile is never replaced.
void migrateLegacyFile(const fs::path& url) {
  const auto legacy = ConfigStore::legacyURL();
  if (!fileExists(legacy)) return;
  std::error_code error;
  fs::create_directories(url.parent_path(), error);
  if (error) return;
  std::string bytes;
  const auto mode = permissionBits(legacy);
  if (!mode || platform::readFile(legacy, bytes)) return;
  (void)createFileAtomically(url, bytes, *mode);
}

/// Makes the backup a copy of the file at `url`, replacing the previous backup in one step (the
/// same way the file itself is written), with the file's permissions. Failures are ignored: the
/// backup is a convenience and never stops a save, and a failed refresh keeps the old backup.
void refreshBackup(const fs::path& url, const fs::path& backup) {
  std::string bytes;
  const auto mode = permissionBits(url);
  if (!mode || platform::readFile(url, bytes)) return;
  (void)platform::writeFileAtomically(backup, bytes, *mode);
}

/// "yyyy-MM-dd-HHmmss" in the local time zone.
std::string timeStamp(std::chrono::system_clock::time_point date) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d-%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace

ConfigStore::ConfigStore() : url(defaultURL()) {}

ConfigStore::ConfigStore(fs::path url) : url(std::move(url)) {}

fs::path ConfigStore::defaultURL() {
  return applicationSupportDirectory() / "Zentari" / "Velmo" / "configuration.json";
}

fs::path ConfigStore::legacyURL() { return applicationSupportDirectory() / "DorvikLoop" / "configuration.json"; }

fs::path ConfigStore::backupURL() const {
  auto backup = url;
  backup += ".bak";
  return backup;
}

LoadResult ConfigStore::load() const {
  if (!fileExists(url)) {
    if (url.lexically_normal() == defaultURL().lexically_normal()) migrateLegacyFile(url);
    if (!fileExists(url)) return {defaultConfiguration(), 0};
  }
  std::string document;
  if (const auto error = platform::readFile(url, document)) throw FileSystemError("read", url, error);

  ReadingContext context;
  const auto notes = std::make_shared<DecodingNotes>();
  context.userInfo.emplace(decodingNotesKey, notes);
  auto configuration = readConfiguration(document, context);
  return {std::move(configuration), notes->skippedSources};
}

void ConfigStore::save(const LoopConfiguration& configuration) const {
  const std::string document = writeConfiguration(configuration);

  std::error_code error;
  fs::create_directories(url.parent_path(), error);
  if (error) throw FileSystemError("create the folder", url.parent_path(), error);

  if (fileExists(url)) refreshBackup(url, backupURL());

  if (const auto writeError = platform::writeFileAtomically(url, document))
    throw FileSystemError("write", url, writeError);
}

fs::path ConfigStore::moveAside(std::chrono::system_clock::time_point date) const {
  const std::string base = url.stem().string() + ".unreadable-" + timeStamp(date);
  const std::string extension = url.extension().string();  // with its full stop, or empty
  const auto directory = url.parent_path();

  const auto occupied = [](const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
  };
  // A name that exists is skipped; one taken between the check and the rename (by another
  // process) is detected by the rename itself, which never replaces an existing file.
  for (int counter = 1;; ++counter) {
    auto candidate = directory / base;
    if (counter > 1) candidate += "-" + std::to_string(counter);
    candidate += extension;
    if (occupied(candidate)) continue;
    const auto error = platform::renameWithoutReplacing(url, candidate);
    if (!error) return candidate;
    if (error != std::errc::file_exists) throw FileSystemError("move aside", url, error);
  }
}

std::string ConfigStore::describeLoadError(const std::exception& error) {
  if (const auto* configurationError = dynamic_cast<const ConfigurationError*>(&error)) {
    return configurationError->description();
  }
  if (const auto* formatError = dynamic_cast<const FormatError*>(&error)) {
    return FormatError::damagedText(formatError->path(), formatError->detail());
  }
  if (dynamic_cast<const nlohmann::json::exception*>(&error) != nullptr) return "The file is damaged.";
  return error.what();
}

}  // namespace velmo
