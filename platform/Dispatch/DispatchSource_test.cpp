// File-system object sources and signal sources, delivering on the main queue: which events a
// file and its directory report for an in-place write, an atomic replacement and a deletion; a
// signal that no longer ends the process; coalescing; and cancellation.

#include "Dispatch/DispatchSource.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace platform {
namespace {

namespace fs = std::filesystem;

/// A folder of its own, removed afterwards.
struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "velmo-source-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(path); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
};

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

/// Everything a source delivered, and how often its handler ran.
struct Heard {
  std::uint64_t events = 0;
  int runs = 0;
  bool cancelled = false;
};

std::shared_ptr<DispatchSource> watch(int descriptor, Heard& heard) {
  auto source = DispatchSource::fileSystemObject(
      descriptor, DispatchSource::write | DispatchSource::deleted | DispatchSource::renamed, DispatchQueue::main());
  source->setEventHandler([&heard, raw = source.get()] {
    heard.events |= raw->data();
    ++heard.runs;
  });
  source->setCancelHandler([&heard] { heard.cancelled = true; });
  source->resume();
  return source;
}

TEST(DispatchSource, FileAndDirectoryReportWritesReplacementsAndDeletion) {
  const Folder folder;
  const auto file = folder.path / "configuration.json";
  writeFile(file, "{}");
  const int fileDescriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const int folderDescriptor = open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fileDescriptor, 0);
  ASSERT_GE(folderDescriptor, 0);
  Heard fileHeard;
  Heard folderHeard;
  auto fileSource = watch(fileDescriptor, fileHeard);
  auto folderSource = watch(folderDescriptor, folderHeard);

  // A new entry changes the folder.
  writeFile(folder.path / "other.log", "");
  const int otherDescriptor = open((folder.path / "other.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_TRUE(runMainQueueUntil([&] { return (folderHeard.events & DispatchSource::write) != 0; }));
  folderHeard = {};

  // Written in place: the file reports a write; the folder's entries did not change, so the
  // folder reports nothing (not even for a write to another of its files).
  writeFile(file, "{\"version\": 1}");
  ASSERT_EQ(write(otherDescriptor, "x", 1), 1);
  close(otherDescriptor);
  ASSERT_TRUE(runMainQueueUntil([&] { return (fileHeard.events & DispatchSource::write) != 0; }));
  EXPECT_EQ(folderHeard.runs, 0);

  // Replaced atomically (a new file renamed over it): the old file is deleted, the folder changed.
  writeFile(folder.path / "configuration.json.new", "{\"version\": 2}");
  fs::rename(folder.path / "configuration.json.new", file);
  ASSERT_TRUE(runMainQueueUntil([&] { return (fileHeard.events & DispatchSource::deleted) != 0; }));
  ASSERT_TRUE(runMainQueueUntil([&] { return (folderHeard.events & DispatchSource::write) != 0; }));

  // Cancelled: the cancel handler runs on the queue, and nothing is delivered any more.
  fileSource->cancel();
  folderSource->cancel();
  ASSERT_TRUE(runMainQueueUntil([&] { return fileHeard.cancelled && folderHeard.cancelled; }));
  const int runs = folderHeard.runs;
  fs::remove(file);
  drainMainQueue();
  EXPECT_EQ(folderHeard.runs, runs);
  close(fileDescriptor);
  close(folderDescriptor);
}

TEST(DispatchSource, SignalIsDeliveredInsteadOfEndingTheProcessAndBurstsCoalesce) {
  auto source = DispatchSource::signal(SIGUSR1, DispatchQueue::main());
  EXPECT_THROW(DispatchSource::signal(SIGUSR1, DispatchQueue::main()), std::system_error);
  std::uint64_t signals = 0;
  int runs = 0;
  source->setEventHandler([&] {
    signals += source->data();
    ++runs;
  });
  source->resume();
  // Three signals before the main queue runs: one delivery may carry all of them.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(raise(SIGUSR1), 0);
  ASSERT_TRUE(runMainQueueUntil([&] { return signals == 3; }));
  EXPECT_LE(runs, 3);
  source->cancel();
  // The signal is free again for another source.
  auto again = DispatchSource::signal(SIGUSR1, DispatchQueue::main());
  again->cancel();
}

TEST(DispatchSource, AnObjectThatCannotBeWatchedIsRefused) {
  EXPECT_THROW(DispatchSource::fileSystemObject(-1, DispatchSource::write, DispatchQueue::main()), std::system_error);
}

}  // namespace
}  // namespace platform
