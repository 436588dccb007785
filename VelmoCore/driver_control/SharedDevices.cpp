/*
 * Keeps one JSON file of devices per user in a shared directory and merges them into a single
 * device list. publish first writes the caller's own record, then appends what otherUsersDevices
 * collects, skipping taken UIDs and stopping at the driver's limit. Another user's record counts
 * only after its file name, account, owner, age and format version have passed, and then its
 * devices are checked one by one. File reading, account lookup and the clock are callbacks held by
 * the object, so the merge rules can run on made-up data. When the directory cannot be used, the
 * caller's own devices still come back.
 */
#include "driver_control/SharedDevices.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Foundation/EmulatedMachine.hpp>
#include <Foundation/FileSystem.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "support/Text.hpp"

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t maxTextCharacters = 256;

// The buffer grows fourfold from 16384 to 16777216 bytes, which makes at most six tries.
bool userInDatabase(std::uint32_t user) {
  struct passwd entry {};
  struct passwd* result = nullptr;
  // An entry larger than the buffer gives ERANGE, which must not make the user look deleted.
  for (std::size_t size = 16384; size <= (std::size_t{1} << 24); size *= 4) {
    std::string buffer(size, '\0');
    const int error = getpwuid_r(user, &entry, buffer.data(), buffer.size(), &result);
    // getpwuid_r reports an unknown user as success with a null result, so both must be checked.
    // Any error other than ERANGE counts as no account.
    if (error != ERANGE) return error == 0 && result != nullptr;
  }
  return false;
}

/// The user id in a record file name, when the name is exactly "devices-<id>.json" with the id
/// written in canonical decimal.
std::optional<std::uint32_t> userOfRecordName(const std::string& name) {
  static constexpr std::string_view prefix = "devices-";
  static constexpr std::string_view suffix = ".json";
  // The length test keeps the subtraction below from wrapping and rejects "devices-.json", which
  // has no id at all.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  const std::string_view middle(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
  std::uint32_t user = 0;
  const auto [end, error] = std::from_chars(middle.data(), middle.data() + middle.size(), user);
  // Converting the number back and comparing rejects other spellings of the same id: "007" parses
  // as 7 but does not equal "7". An id beyond 32 bits already fails in from_chars.
  if (error != std::errc{} || end != middle.data() + middle.size() || std::to_string(user) != middle) {
    return std::nullopt;
  }
  return user;
}

// Any malformed part rejects the whole record: one device that fromJSON refuses discards its valid
// neighbours too. The version number is only read here; otherUsersDevices decides which one is
// accepted.
std::optional<SharedDevices::Record> decodeRecord(const std::string& data) {
  try {
    const auto document = nlohmann::json::parse(data);
    if (!document.is_object()) return std::nullopt;
    const auto version = document.find("version");
    const auto devices = document.find("devices");
    if (version == document.end() || !version->is_number_integer() || devices == document.end() ||
        !devices->is_array()) {
      return std::nullopt;
    }
    SharedDevices::Record record;
    record.version = version->get<std::int64_t>();
    for (const auto& device : *devices) record.devices.push_back(DriverDeviceSpec::fromJSON(device));
    return record;
  } catch (const std::exception&) {
    return std::nullopt;  // not JSON, or a device without its required members
  }
}

std::string trimmingSpacesAndTabs(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Trimming serves only to detect a blank name; an accepted device keeps its name with the
// surrounding spaces.
bool isUsable(const DriverDeviceSpec& spec) {
  return !spec.uid.empty() && text::characterCount(spec.uid) <= maxTextCharacters &&
         text::characterCount(spec.name) <= maxTextCharacters && !trimmingSpacesAndTabs(spec.name).empty() &&
         spec.channels >= 1 && spec.channels <= DriverClient::maxChannels;
}

/// Creates the missing directories of `directory`, outermost first, each with mode 1777.
/// Gives whether the directory exists afterwards.
bool createSharedDirectory(const fs::path& directory) {
  std::error_code error;
  if (fs::is_directory(directory, error)) return true;
  std::vector<fs::path> missing;
  fs::path path = directory;
  if (!path.has_filename()) path = path.parent_path();  // "…/Velmo/" names "…/Velmo"
  // The root directory has a single path element, so the climb ends before it.
  for (; std::distance(path.begin(), path.end()) >= 2; path = path.parent_path()) {
    // The status is taken without following links, so even a dangling link counts as present and
    // ends the climb.
    if (fs::exists(fs::symlink_status(path, error))) break;
    missing.push_back(path);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // The mode given to mkdir is reduced by the umask, so the final 1777 has to be set separately.
    // Its sticky bit keeps users from removing or renaming each other's records in a directory
    // that everyone can write to.
    if (::mkdir(it->c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;  // another process made it first; its mode is its own
      return false;
    }
    ::chmod(it->c_str(), 01777);  // a failure here leaves a usable, if private, directory
  }
  // EEXIST may also have come from something that is not a directory, so the outcome is checked
  // once more.
  return fs::is_directory(directory, error);
}

}  // namespace

fs::path SharedDevices::recordsDirectory() { return platform::systemPath(defaultDirectory, "the shared records"); }

SharedDevices::SharedDevices(fs::path directory, std::uint32_t user)
    : SharedDevices(std::move(directory), user, &SharedDevices::readRecordFile, &userInDatabase,
                    [] { return std::chrono::system_clock::now(); }) {}

SharedDevices::SharedDevices(fs::path directory, std::uint32_t user,
                             std::function<std::optional<FileRecord>(const fs::path&)> read,
                             std::function<bool(std::uint32_t)> userExists, std::function<Date()> now)
    : directory(std::move(directory)),
      user(user),
      read(std::move(read)),
      userExists(std::move(userExists)),
      now(std::move(now)) {}

// Must stay in step with userOfRecordName, or otherUsersDevices stops finding the records written
// under this name.
std::string SharedDevices::recordFileName(std::uint32_t user) { return "devices-" + std::to_string(user) + ".json"; }

// The own record is written even when ownSpecs is empty, which replaces an earlier list. Starting
// the set of seen UIDs with the own ones lets them win over equal UIDs from other users.
std::vector<DriverDeviceSpec> SharedDevices::publish(const std::vector<DriverDeviceSpec>& ownSpecs) const {
  writeOwnRecord(ownSpecs);
  std::set<std::string> seen;
  for (const auto& spec : ownSpecs) seen.insert(spec.uid);
  auto result = ownSpecs;
  for (const auto& spec : otherUsersDevices()) {
    // Only additions are limited. With a limit of 32 and 30 own devices, two more fit; with 40 own
    // devices none are added, but all 40 remain.
    if (static_cast<std::int64_t>(result.size()) < DriverClient::maxDevices && seen.insert(spec.uid).second) {
      result.push_back(spec);
    }
  }
  return result;
}

void SharedDevices::writeOwnRecord(const std::vector<DriverDeviceSpec>& specs) const {
  if (!createSharedDirectory(directory)) return;
  nlohmann::json devices = nlohmann::json::array();
  for (auto spec : specs) {
    // The spec is a copy, so the caller keeps its sample rate.
    spec.sampleRate.reset();
    devices.push_back(spec.toJSON());
  }
  std::string document;
  try {
    document = nlohmann::json{{"version", 1}, {"devices", std::move(devices)}}.dump(2);
  } catch (const nlohmann::json::exception&) {
    return;  // text that is not UTF-8 cannot be recorded
  }
  // The directory is writable by everyone: the record goes through a temporary file created
  // exclusively there, gets its mode on the descriptor, and is renamed over whatever has the
  // record's name (a planted link is replaced, never followed).
  (void)platform::writeFileAtomically(directory / recordFileName(user), document, 0644);
}

std::vector<DriverDeviceSpec> SharedDevices::otherUsersDevices() const {
  std::vector<std::uint32_t> users;
  std::error_code error;
  // The overloads taking an error code are used because a missing or unreadable directory must not
  // throw.
  for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
    if (const auto id = userOfRecordName(entry->path().filename().string()); id && *id != user) users.push_back(*id);
  }
  if (error) users.clear();  // a listing that failed part way is no listing
  // Directory order is unspecified. Sorting makes the result repeatable and lets the lower user id
  // win when publish meets the same UID twice.
  std::sort(users.begin(), users.end());

  const Date cutoff = now() - maxRecordAge;
  std::vector<DriverDeviceSpec> devices;
  for (const std::uint32_t other : users) {
    if (!userExists(other)) continue;
    const auto file = read(directory / recordFileName(other));
    // Everyone can create files in the directory, so a record counts only when its owner is the
    // user in its name. A file exactly maxRecordAge old still passes.
    if (!file || file->owner != other || file->modified < cutoff) continue;
    const auto record = decodeRecord(file->data);
    if (!record || record->version != 1) continue;
    // The cut comes before the filter, so unusable entries use up places among those examined.
    const std::size_t count = std::min<std::size_t>(record->devices.size(), DriverClient::maxDevices);
    std::copy_if(record->devices.begin(), record->devices.begin() + static_cast<std::ptrdiff_t>(count),
                 std::back_inserter(devices), isUsable);
  }
  return devices;
}

std::optional<SharedDevices::FileRecord> SharedDevices::readRecordFile(const fs::path& url) {
  // O_NOFOLLOW makes a link at the last component fail, and O_NONBLOCK keeps a FIFO without a
  // writer from blocking the open.
  const int fd = ::open(url.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat status {};
  // The descriptor is examined rather than the path, so the type, size and owner belong to the
  // very file that is read.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > maxRecordBytes) return std::nullopt;
  // One byte more than the limit is allowed for, so a file that grew after fstat is noticed and
  // refused instead of being cut short.
  std::string data(static_cast<std::size_t>(maxRecordBytes) + 1, '\0');
  std::size_t total = 0;
  while (total < data.size()) {
    const ssize_t count = ::read(fd, data.data() + total, data.size() - total);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) break;
    total += static_cast<std::size_t>(count);
  }
  if (total > static_cast<std::size_t>(maxRecordBytes)) return std::nullopt;
  data.resize(total);
  return FileRecord{status.st_uid, std::chrono::system_clock::from_time_t(status.st_mtime), std::move(data)};
}

}  // namespace velmo
