// Feeds arbitrary bytes to the shared-record reader as the record of another user (fresh, owned
// by that user) and checks what comes out:
//   - every device taken is usable (UID of 1 to 256 characters, a name that is not blank,
//     1 to 64 channels), and at most 32 come from the one record;
//   - the merged list of `publish` starts with the own devices unchanged, has unique UIDs and
//     holds at most 32 devices, each added one taken from the other users' records;
//   - the devices taken, written as a record of their own and read back through the file reader
//     by another user, come back the same without their sample rates.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "driver_control/SharedDevices.hpp"
#include "support/Text.hpp"

#include "FuzzCheck.hpp"

using namespace velmo;
namespace fs = std::filesystem;

namespace {

using velmo::fuzz::check;
using velmo::fuzz::violated;

constexpr std::uint32_t ownUser = 500;
constexpr std::uint32_t fuzzedUser = 501;
constexpr std::uint32_t otherUser = 502;

fs::path listedFolder;     // empty record files named for users 501 and 502; the reader is injected
fs::path roundTripFolder;  // one record written and read back through the file system

const std::string otherRecord = R"({"version": 1, "devices": [{"uid": "B", "name": "Other B", "channels": 2},)"
                                R"( {"uid": "X", "name": "Other X", "channels": 8}]})";

/// A folder for the target's files: memory-backed where the system has one, since the writes
/// under test sync to disk and would otherwise dominate each input.
fs::path scratchFolder() {
  std::error_code error;
  if (fs::is_directory("/dev/shm", error) && access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

bool usable(const DriverDeviceSpec& spec) {
  const auto blank = spec.name.find_first_not_of(" \t") == std::string::npos;
  return !spec.uid.empty() && text::characterCount(spec.uid) <= 256 && text::characterCount(spec.name) <= 256 &&
         !blank && spec.channels >= 1 && spec.channels <= 64;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const auto make = [](const char* name) {
    std::string pattern = (scratchFolder() / name).string();
    if (mkdtemp(pattern.data()) == nullptr) violated("mkdtemp");
    return fs::path(pattern);
  };
  static const fs::path listed = make("velmo-records-fuzz-XXXXXX");
  static const fs::path roundTrip = make("velmo-records-roundtrip-XXXXXX");
  listedFolder = listed;
  roundTripFolder = roundTrip;
  for (const auto user : {fuzzedUser, otherUser}) std::ofstream(listed / SharedDevices::recordFileName(user));
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(listed, ignored);
    fs::remove_all(roundTrip, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string record(reinterpret_cast<const char*>(bytes), size);
  const auto now = SharedDevices::Date(std::chrono::seconds(1'800'000'000));

  // The fuzzed record alone: what the reader takes from it.
  const auto readFuzzed = [&](const fs::path& path) -> std::optional<SharedDevices::FileRecord> {
    if (path.filename() == SharedDevices::recordFileName(fuzzedUser))
      return SharedDevices::FileRecord{fuzzedUser, now, record};
    return std::nullopt;
  };
  const SharedDevices alone(
      listedFolder, ownUser, readFuzzed, [](std::uint32_t) { return true; }, [&] { return now; });
  const auto taken = alone.otherUsersDevices();
  check(taken.size() <= 32, "at most 32 devices from one record");
  for (const auto& spec : taken) check(usable(spec), "only usable devices are taken");

  // Merged with the own devices and a second user's record.
  const auto readBoth = [&](const fs::path& path) -> std::optional<SharedDevices::FileRecord> {
    if (path.filename() == SharedDevices::recordFileName(otherUser))
      return SharedDevices::FileRecord{otherUser, now, otherRecord};
    return readFuzzed(path);
  };
  const SharedDevices merging(
      listedFolder, ownUser, readBoth, [](std::uint32_t) { return true; }, [&] { return now; });
  std::vector<DriverDeviceSpec> own{{"A", "Own A", 2, 48000.0}, {"X", "Own X", 4, std::nullopt}};
  const auto others = merging.otherUsersDevices();
  check(others.size() >= taken.size() && std::equal(taken.begin(), taken.end(), others.begin()),
        "the lower user's devices come first");
  std::vector<DriverDeviceSpec> merged = own;
  std::set<std::string> seen{"A", "X"};
  for (const auto& spec : others) {
    if (merged.size() < 32 && seen.insert(spec.uid).second) merged.push_back(spec);
  }
  // publish writes the own record into the listed folder; the file is not read back (own user).
  const auto published = merging.publish(own);
  fs::remove(listedFolder / SharedDevices::recordFileName(ownUser));
  check(published.size() <= 32, "at most 32 merged devices");
  check(std::equal(own.begin(), own.end(), published.begin()), "the own devices first, unchanged");
  std::set<std::string> uids;
  for (const auto& spec : published) check(uids.insert(spec.uid).second, "unique UIDs in the merged list");
  check(published == merged, "the merged list is the own devices, then the others' new UIDs in order");

  // Round trip: the taken devices as a record of their own, read back by another user (the file
  // reader's buffer is large, so an input that gave nothing skips it).
  if (taken.empty()) return 0;
  const std::uint32_t writer = getuid();
  const auto recordPath = roundTripFolder / SharedDevices::recordFileName(writer);
  fs::remove(recordPath);
  const SharedDevices writing(roundTripFolder, writer);
  writing.writeOwnRecord(taken);
  check(fs::exists(recordPath), "the record is written");
  const SharedDevices reading(
      roundTripFolder, writer + 1, &SharedDevices::readRecordFile, [](std::uint32_t) { return true; },
      [] { return std::chrono::system_clock::now(); });
  auto expected = taken;
  for (auto& spec : expected) spec.sampleRate.reset();
  check(reading.otherUsersDevices() == expected, "a written record reads back to the same devices");
  return 0;
}
