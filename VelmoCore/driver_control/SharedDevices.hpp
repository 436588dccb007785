#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver_control/DriverClient.hpp"

namespace velmo {

/// Per-user records of published devices in a directory every user can read, so that one
/// user's device list for the driver keeps the devices of the machine's other users.
///
/// Nothing here fails: every file-system problem is swallowed. Any thread; calls on one value
/// are not synchronised with each other.
struct SharedDevices {
  using Date = std::chrono::system_clock::time_point;

  /// What the reader gives for a record file: its owner, modification time and content.
  struct FileRecord {
    std::uint32_t owner = 0;
    Date modified;
    std::string data;
  };

  /// One user's record: format version 1 and the user's own devices.
  struct Record {
    std::int64_t version = 1;
    std::vector<DriverDeviceSpec> devices;
  };

  static inline const std::filesystem::path defaultDirectory = "/Users/Shared/Zentari/Velmo";
  /// `defaultDirectory` on this machine (mapped into the emulated machine's root; throws
  /// platform::PathOutsideRoot when a link on the way leads out of it).
  static std::filesystem::path recordsDirectory();
  static constexpr std::chrono::seconds maxRecordAge{2592000};  // 30 days
  static constexpr std::int64_t maxRecordBytes = 262144;

  std::filesystem::path directory;
  std::uint32_t user = 0;
  std::function<std::optional<FileRecord>(const std::filesystem::path&)> read;
  std::function<bool(std::uint32_t)> userExists;
  std::function<Date()> now;

  /// With the default callbacks: the record reader, the user database, the system clock.
  SharedDevices(std::filesystem::path directory, std::uint32_t user);
  SharedDevices(std::filesystem::path directory, std::uint32_t user,
                std::function<std::optional<FileRecord>(const std::filesystem::path&)> read,
                std::function<bool(std::uint32_t)> userExists, std::function<Date()> now);

  /// "devices-" + the user id in decimal + ".json"
  static std::string recordFileName(std::uint32_t user);

  /// Records `ownSpecs` and gives the list for the driver: the own specs first, complete, then
  /// other users' recent devices (lower user ids first) whose UIDs are not taken yet, while the
  /// list holds fewer than `DriverClient::maxDevices`.
  std::vector<DriverDeviceSpec> publish(const std::vector<DriverDeviceSpec>& ownSpecs) const;

  /// Writes this user's record (without sample rates), creating the directory with mode 1777
  /// when it is missing; the record file gets mode 644.
  void writeOwnRecord(const std::vector<DriverDeviceSpec>& specs) const;

  /// The valid devices of every other existing user's recent record that this user can trust.
  [[nodiscard]] std::vector<DriverDeviceSpec> otherUsersDevices() const;

  /// Reads a record file through a descriptor opened without following a link at the last
  /// component, and only when it is a regular file of at most `maxRecordBytes` bytes.
  static std::optional<FileRecord> readRecordFile(const std::filesystem::path& url);
};

}  // namespace velmo
