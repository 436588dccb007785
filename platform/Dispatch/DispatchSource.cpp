// Dispatch sources (Dispatch/DispatchSource.hpp): each source has a reader thread that waits
// with poll() on its event descriptor (an inotify instance, or the read end of its signal's
// pipe) and on an eventfd that cancel() writes. Events are accumulated and handed to the queue as
// one delivery at a time, so that a burst coalesces.

#include "Dispatch/DispatchSource.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace platform {

namespace {

std::system_error systemError(const std::string& what) { return {errno, std::generic_category(), what}; }

// ---- Signals: a handler that writes to the signal's pipe (async-signal-safe), read by the source.

struct SignalSlot {
  int readEnd = -1;
  int writeEnd = -1;
  struct sigaction previous {};
  bool taken = false;
};

std::array<SignalSlot, NSIG>& signalSlots() {
  static std::array<SignalSlot, NSIG> slots;
  return slots;
}
std::mutex& signalMutex() {
  static std::mutex mutex;
  return mutex;
}

extern "C" void writeSignalToPipe(int number) {
  const int saved = errno;
  const char byte = 1;
  if (number > 0 && number < NSIG) (void)::write(signalSlots()[number].writeEnd, &byte, 1);
  errno = saved;
}

/// The platform's file-system events for one inotify event on the object open as `descriptor`.
/// An event that names an entry (`child`) is about a directory's entry: only entries added,
/// removed or renamed change the directory; changes inside an entry's file are not the
/// directory's. A file that lost its last link is deleted, even while it stays open.
std::uint64_t translate(std::uint32_t mask, bool child, int descriptor) {
  std::uint64_t events = 0;
  if ((mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0) events |= DispatchSource::write;
  if (child) return events;
  if ((mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0) events |= DispatchSource::write;
  if ((mask & IN_MODIFY) != 0) events |= DispatchSource::extend;
  if ((mask & IN_ATTRIB) != 0) {
    events |= DispatchSource::attrib;
    struct stat status {};
    if (fstat(descriptor, &status) == 0 && status.st_nlink == 0) events |= DispatchSource::deleted;
  }
  if ((mask & IN_DELETE_SELF) != 0) events |= DispatchSource::deleted;
  if ((mask & IN_MOVE_SELF) != 0) events |= DispatchSource::renamed;
  return events;
}

}  // namespace

struct DispatchSource::State : std::enable_shared_from_this<State> {
  enum class Kind { file, signal };
  Kind kind = Kind::file;
  DispatchQueue* queue = nullptr;
  int descriptor = -1;    // the watched object (file sources)
  int eventReadEnd = -1;  // inotify instance, or the signal's pipe
  int wake = -1;          // eventfd: cancel
  int signalNumber = 0;
  std::uint64_t mask = 0;  // file sources: the events wanted

  std::function<void()> onEvent;
  std::function<void()> onCancel;
  std::atomic<std::uint64_t> pending{0};
  std::atomic<bool> deliveryQueued{false};
  std::atomic<bool> resumed{false};
  std::atomic<bool> cancelled{false};
  std::uint64_t data = 0;  // the queue's: what the running delivery reports
  std::thread reader;
  std::once_flag cancelOnce;

  ~State() {
    if (eventReadEnd >= 0 && kind == Kind::file) close(eventReadEnd);
    if (wake >= 0) close(wake);
  }

  void add(std::uint64_t events) {
    if (events == 0) return;
    if (kind == Kind::signal) {
      pending.fetch_add(events);
    } else {
      pending.fetch_or(events);
    }
    if (deliveryQueued.exchange(true)) return;
    queue->async([self = shared_from_this()] { self->deliver(); });
  }

  void deliver() {
    deliveryQueued.store(false);
    const std::uint64_t events = pending.exchange(0);
    if (events == 0 || cancelled.load()) return;
    data = events;
    if (onEvent) onEvent();
  }

  void read() {
    for (;;) {
      std::array<pollfd, 2> waits{{{eventReadEnd, POLLIN, 0}, {wake, POLLIN, 0}}};
      if (poll(waits.data(), waits.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((waits[1].revents & POLLIN) != 0) return;
      if ((waits[0].revents & POLLIN) == 0) continue;
      alignas(inotify_event) std::array<char, 4096> buffer{};
      const ssize_t length = ::read(eventReadEnd, buffer.data(), buffer.size());
      if (length <= 0) continue;
      if (kind == Kind::signal) {
        add(static_cast<std::uint64_t>(length));
        continue;
      }
      std::uint64_t events = 0;
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
        events |= translate(event->mask, event->len > 0, descriptor);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      add(events & mask);
    }
  }

  void cancel() {
    std::call_once(cancelOnce, [this] {
      cancelled.store(true);
      const std::uint64_t one = 1;
      (void)::write(wake, &one, sizeof one);
      if (reader.joinable()) reader.join();
      if (kind == Kind::signal) {
        const std::lock_guard lock(signalMutex());
        auto& slot = signalSlots()[signalNumber];
        sigaction(signalNumber, &slot.previous, nullptr);
        slot.taken = false;
      }
      if (onCancel) queue->async([handler = onCancel] { handler(); });
    });
  }
};

DispatchSource::DispatchSource(std::shared_ptr<State> state) : state_(std::move(state)) {}

DispatchSource::~DispatchSource() { state_->cancel(); }

std::shared_ptr<DispatchSource> DispatchSource::fileSystemObject(int descriptor, std::uint64_t mask,
                                                                 DispatchQueue& queue) {
  auto state = std::make_shared<State>();
  state->kind = State::Kind::file;
  state->queue = &queue;
  state->descriptor = descriptor;
  state->mask = mask;
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor), error);
  if (error) throw std::system_error(error, "cannot watch file descriptor " + std::to_string(descriptor));
  state->eventReadEnd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (state->eventReadEnd < 0) throw systemError("inotify_init1");
  constexpr std::uint32_t watched = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  if (inotify_add_watch(state->eventReadEnd, path.c_str(), watched) < 0)
    throw systemError("cannot watch " + path.string());
  state->wake = eventfd(0, EFD_CLOEXEC);
  if (state->wake < 0) throw systemError("eventfd");
  return std::shared_ptr<DispatchSource>(new DispatchSource(std::move(state)));
}

std::shared_ptr<DispatchSource> DispatchSource::signal(int number, DispatchQueue& queue) {
  if (number <= 0 || number >= NSIG) throw std::system_error(EINVAL, std::generic_category(), "signal number");
  auto state = std::make_shared<State>();
  state->kind = State::Kind::signal;
  state->queue = &queue;
  state->signalNumber = number;
  state->wake = eventfd(0, EFD_CLOEXEC);
  if (state->wake < 0) throw systemError("eventfd");
  const std::lock_guard lock(signalMutex());
  auto& slot = signalSlots()[number];
  if (slot.taken) throw std::system_error(EBUSY, std::generic_category(), "a source already takes this signal");
  if (slot.readEnd < 0) {
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) throw systemError("pipe2");
    slot.readEnd = ends[0];
    slot.writeEnd = ends[1];
  }
  struct sigaction action {};
  action.sa_handler = writeSignalToPipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(number, &action, &slot.previous) != 0) throw systemError("sigaction");
  slot.taken = true;
  state->eventReadEnd = slot.readEnd;
  return std::shared_ptr<DispatchSource>(new DispatchSource(std::move(state)));
}

void DispatchSource::setEventHandler(std::function<void()> handler) { state_->onEvent = std::move(handler); }

void DispatchSource::setCancelHandler(std::function<void()> handler) { state_->onCancel = std::move(handler); }

void DispatchSource::resume() {
  if (state_->resumed.exchange(true) || state_->cancelled.load()) return;
  state_->reader = std::thread([state = state_.get()] { state->read(); });
}

void DispatchSource::cancel() { state_->cancel(); }

bool DispatchSource::isCancelled() const { return state_->cancelled.load(); }

std::uint64_t DispatchSource::data() const { return state_->data; }

}  // namespace platform
