#include "configuration/ConfigStore.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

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

/// Gives the legacy file to a default store that has none of its own yet. Failures are
/// ignored: the store then reads whatever is (or is not) at its location.
void migrateLegacyFile(const fs::path& url) {
  const auto legacy = ConfigStore::legacyURL();
  if (!fileExists(legacy)) return;
  std::error_code error;
  fs::create_directories(url.parent_path(), error);
  if (error) return;
  fs::copy_file(legacy, url, fs::copy_options::none, error);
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

  if (fileExists(url)) {
    // The backup is a convenience: failing to refresh it does not stop the save.
    const auto backup = backupURL();
    fs::remove(backup, error);
    fs::copy_file(url, backup, fs::copy_options::none, error);
  }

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
