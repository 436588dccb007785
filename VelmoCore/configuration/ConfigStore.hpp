#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "configuration/Configuration.hpp"

namespace velmo {

/// A file-system operation that failed, with the path it was about.
class FileSystemError : public Error {
 public:
  FileSystemError(const std::string& operation, std::filesystem::path path, std::error_code code);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::error_code code() const { return code_; }

 private:
  std::filesystem::path path_;
  std::error_code code_;
};

/// What `ConfigStore::load` gives: the configuration and the number of sources dropped
/// because they could not be read.
struct LoadResult {
  LoopConfiguration configuration;
  std::int64_t skippedSources = 0;
};

/// Owns the configuration file on disk. A plain value: all state is the file's location. Any
/// thread; other processes may save the same file at once (configuration/README.md).
struct ConfigStore {
  std::filesystem::path url;

  /// A store at `defaultURL()`.
  ConfigStore();
  explicit ConfigStore(std::filesystem::path url);

  /// <application support>/Zentari/Velmo/configuration.json
  static std::filesystem::path defaultURL();
  /// <application support>/DorvikLoop/configuration.json, taken over by the default store.
  static std::filesystem::path legacyURL();
  /// The store's file with the further extension "bak".
  [[nodiscard]] std::filesystem::path backupURL() const;

  /// Reads the configuration; the default configuration when there is no file. Throws
  /// `FileSystemError`, `FormatError` or `ConfigurationError`. Never changes the file.
  [[nodiscard]] LoadResult load() const;

  /// Writes the configuration atomically, keeping the previous file as the backup. Throws
  /// `EncodingError` (nothing on disk changes) or `FileSystemError`.
  void save(const LoopConfiguration& configuration) const;

  /// Renames the file to "<name>.unreadable-<yyyy-MM-dd-HHmmss>[-N].<ext>" (local time of
  /// `date`) in the same directory and gives the new location. Throws `FileSystemError`.
  [[nodiscard]] std::filesystem::path moveAside(std::chrono::system_clock::time_point date) const;

  /// A one-line message for users about an error that `load` threw.
  static std::string describeLoadError(const std::exception& error);

  friend bool operator==(const ConfigStore&, const ConfigStore&) = default;
};

}  // namespace velmo
