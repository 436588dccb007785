#include "configuration/ConfigWatcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <Dispatch/Dispatch.hpp>
#include <Dispatch/DispatchSource.hpp>

#include <cerrno>
#include <system_error>
#include <utility>

namespace velmo {

namespace fs = std::filesystem;

ConfigWatcher::ConfigWatcher(fs::path file, SettledHandler onSettled, ErrorHandler onError,
                             std::chrono::nanoseconds settleTime)
    : file_(std::move(file)), onSettled_(std::move(onSettled)), onError_(std::move(onError)), settleTime_(settleTime) {
  try {
    watch();
  } catch (...) {
    stop();  // closes what was opened: the destructor does not run
    throw;
  }
}

ConfigWatcher::~ConfigWatcher() { stop(); }

void ConfigWatcher::stop() {
  if (pending_) pending_->cancel();
  pending_.reset();
  if (fileSource_) fileSource_->cancel();
  if (folderSource_) folderSource_->cancel();
  fileSource_.reset();
  folderSource_.reset();
  if (fileDescriptor_ >= 0) close(fileDescriptor_);
  if (folderDescriptor_ >= 0) close(folderDescriptor_);
  fileDescriptor_ = folderDescriptor_ = -1;
}

// The folder is watched once; the file is watched afresh each time, since the name may now belong
// to another file than the one watched before.
void ConfigWatcher::watch() {
  const fs::path folder = file_.parent_path();
  if (!folderSource_) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    folderDescriptor_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderDescriptor_ < 0) {
      const std::error_code error(errno, std::generic_category());
      if (onError_) onError_(FileSystemError("watch the folder", folder, error));
    } else {
      folderSource_ = platform::DispatchSource::fileSystemObject(folderDescriptor_, platform::DispatchSource::write,
                                                                 platform::DispatchQueue::main());
      folderSource_->setEventHandler([this] { changed(); });
      folderSource_->resume();
    }
  }
  if (fileSource_) fileSource_->cancel();
  fileSource_.reset();
  if (fileDescriptor_ >= 0) close(fileDescriptor_);
  fileDescriptor_ = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fileDescriptor_ < 0) return;  // no file yet: the folder's watch sees it come
  fileSource_ = platform::DispatchSource::fileSystemObject(
      fileDescriptor_,
      platform::DispatchSource::write | platform::DispatchSource::deleted | platform::DispatchSource::renamed,
      platform::DispatchQueue::main());
  fileSource_->setEventHandler([this] { changed(); });
  fileSource_->resume();
}

// Each change starts the settle time again.
void ConfigWatcher::changed() {
  if (pending_) pending_->cancel();
  pending_ = std::make_shared<platform::DispatchWorkItem>([this] { settled(); });
  platform::DispatchQueue::main().asyncAfter(platform::DispatchTime::now() + settleTime_, pending_);
}

void ConfigWatcher::settled() {
  pending_.reset();
  watch();
  if (onSettled_) onSettled_();
}

}  // namespace velmo
