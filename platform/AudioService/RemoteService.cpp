// The client side of the audio daemon: requests and replies over the daemon's socket, listener
// blocks on this process's queues, IO procs served from shared memory on threads of their own,
// and the connection made again when a daemon answers on the socket after the last one went away.

#include "AudioService/RemoteService.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <CoreFoundation/CFStandIn.h>
#include <AudioService/SimulatedMachine.hpp>
#include <AudioWire/SharedCycle.hpp>
#include <AudioWire/Wire.hpp>
#include <Dispatch/Dispatch.hpp>
#include <Foundation/EmulatedMachine.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "Listener.hpp"
#include "RealTimeScheduling.hpp"

namespace platform {

using daemon::Connection;
using daemon::Message;
using daemon::Notification;
using daemon::Op;
using daemon::Reply;
using daemon::Request;
using daemon::SharedCycle;
using daemon::WireError;

namespace {

using namespace std::chrono_literals;

// Set on the threads that run a remote IO proc, which may not call back into the HAL.
thread_local bool onRemoteIOThread = false;

// How long a call waits for the daemon's reply (RemoteService::setReplyTimeout); any thread.
std::atomic<std::chrono::milliseconds::rep> replyTimeoutMilliseconds{RemoteService::defaultReplyTimeout.count()};

// The reconnection's waits between attempts: doubled after each failed one, up to the longest.
constexpr std::chrono::milliseconds firstRetry = 50ms;
constexpr std::chrono::milliseconds longestRetry = 1s;

// How long after the last call the reader thread takes the socket back from the calls (a
// notification that comes meanwhile with no call waiting is read then).
constexpr std::chrono::milliseconds readerGrace = 2ms;

// The properties whose qualifier is a CFString (a UID or bundle ID to translate).
bool hasTextQualifier(AudioObjectPropertySelector selector) {
  switch (selector) {
    case kAudioHardwarePropertyTranslateUIDToDevice:
    case kAudioHardwarePropertyTranslateBundleIDToPlugIn:
    case 'uidt':  // a tap's UID
    case 'uidb':  // a box's UID
    case 'uidc':  // a clock device's UID
      return true;
    default:
      return false;
  }
}

/// One line on standard error, as the rest of the audio service reports what it cannot answer.
void logLine(const std::string& line) { std::fprintf(stderr, "audio service: %s\n", line.c_str()); }

std::string secondsText(std::chrono::milliseconds duration) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%g s", static_cast<double>(duration.count()) / 1000.0);
  return text.data();
}

/// Whether a listener hears that the service restarted: one of the system object's, for 'srst' or
/// for every property.
bool hearsRestart(const Listener& listener) {
  const auto selector = listener.address.mSelector;
  return listener.object == kAudioObjectSystemObject &&
         (selector == kAudioHardwarePropertyServiceRestarted || selector == kAudioObjectPropertySelectorWildcard);
}

/// Tells each listener that the service restarted, on its queue.
void announceRestart(std::vector<Listener> listeners) {
  static const AudioObjectPropertyAddress restarted{kAudioHardwarePropertyServiceRestarted,
                                                    kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  for (auto& entry : listeners) {
    DispatchQueue& queue = entry.queue != nullptr ? *entry.queue : DispatchQueue::global();
    queue.async([block = std::move(entry.block)] { (*block)(1, &restarted); });
  }
}

}  // namespace

struct RemoteService::Impl {
  /// One connection to one daemon, with the reader thread that takes its messages while no call
  /// waits for a reply. A session ends when the daemon goes away, breaks the protocol or does not
  /// answer in time; the next one is made by the reconnection.
  ///
  /// Who reads: a call reads the socket itself on its own thread while it waits for its reply
  /// (so a round trip wakes no other thread of this process), taking every message that comes
  /// before its reply as the reader would: other calls' replies to them, notifications to their
  /// listeners' queues. One thread reads at a time (`reading`); the others wait for their reply
  /// or for their turn to read. The reader thread reads only once no call has been in flight for
  /// `readerGrace`, so calls that follow each other closely keep the socket to themselves, and a
  /// call that comes while the reader thread waits on the socket asks it to leave (`wake`).
  struct Session {
    UInt64 generation = 0;  // counts the sessions of this client, from 1
    std::unique_ptr<Connection> connection;
    std::thread reader;
    int wake = -1;  // an eventfd: a call asks the reader thread to leave the socket to it
    // Guarded by Impl::mutex:
    bool alive = true;
    bool ended = false;        // a call met the end of the stream or a breach: the reader thread ends the session
    std::string breach;        // what broke the protocol, when that ended it
    bool reading = false;      // a thread reads the socket (the reader thread or a call)
    bool readerPolls = false;  // the reader thread waits on the socket
    std::size_t calls = 0;     // calls in flight
    std::chrono::steady_clock::time_point lastCall{};  // when the last call ended
    std::condition_variable readerTurn;                // for the reader thread: a call ended the session
    std::map<SInt64, SInt64> listenerIDs;              // the daemon's listener token → the registration's local id

    Session() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {  // its reader is always joined first: by `end`, the reconnection or ~Impl
      if (wake >= 0) ::close(wake);
    }
  };
  /// A request in flight: its reply is checked against it once in.
  struct Pending {
    Request request;
    const Session* session = nullptr;  // where it was sent
    std::optional<Reply> reply;
    int fd = -1;  // the descriptor beside the reply (createIOProc's shared memory)
  };
  /// A listener of this process, kept across sessions and registered with each daemon in turn.
  struct Registration {
    Listener listener;
    UInt64 generation = 0;    // the session it was last registered with (0: none yet)
    bool registered = false;  // whether that daemon took it (the object may be gone there)
    SInt64 token = 0;         // that daemon's token for it
  };
  struct RemoteProc {
    AudioObjectID device = 0;
    SInt64 token = 0;       // the daemon's
    UInt64 generation = 0;  // the session whose daemon made it
    std::shared_ptr<SharedCycle> cycle;
    std::thread thread;
  };

  std::filesystem::path socketPath;
  std::string bundleID;

  mutable std::mutex mutex;                       // guards everything below
  std::condition_variable replied;                // a reply came in, or a session ended
  std::condition_variable wake;                   // for the reconnection: the session was lost, or this end shuts down
  bool shuttingDown = false;                      // this process closes the connection: nobody is told
  std::shared_ptr<Session> session;               // the current one; null while the daemon is lost
  std::shared_ptr<Session> connecting;            // the reconnection's attempt, not current yet
  std::vector<std::shared_ptr<Session>> retired;  // ended sessions whose readers are still to be joined
  UInt64 generations = 0;
  SInt64 nextID = 1;
  std::map<SInt64, Pending> pending;  // requests in flight, by id: their replies once in
  SInt64 nextListener = 1;
  std::map<SInt64, Registration> listeners;  // by local id
  std::uintptr_t nextProc = 1;
  std::map<std::uintptr_t, std::unique_ptr<RemoteProc>> procs;  // by local id, which is the AudioDeviceIOProcID
  std::map<AudioObjectID, UInt64> madeObjects;  // the taps and aggregates this client made, with their session
  std::thread reconnector;                      // started at the first loss

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    std::vector<std::shared_ptr<Session>> sessions;
    {
      const std::lock_guard lock(mutex);
      shuttingDown = true;
      if (session) sessions.push_back(session);
      if (connecting) connecting->connection->shutdown();
    }
    wake.notify_all();
    for (const auto& each : sessions) each->connection->shutdown();
    if (reconnector.joinable()) reconnector.join();
    {
      const std::lock_guard lock(mutex);
      for (auto& each : retired) sessions.push_back(std::move(each));
      retired.clear();
    }
    for (const auto& each : sessions) {
      if (each->reader.joinable()) each->reader.join();
    }
    for (auto& [id, proc] : procs) {
      proc->cycle->close();
      if (proc->thread.joinable()) proc->thread.join();
    }
    for (auto& [id, waiting] : pending) {
      if (waiting.fd >= 0) ::close(waiting.fd);
    }
  }

  static std::chrono::milliseconds replyTimeout() {
    return std::chrono::milliseconds(replyTimeoutMilliseconds.load(std::memory_order_relaxed));
  }

  // ---- Sessions

  /// A new session with the daemon at `socketPath`, greeted; none when nothing answers there, the
  /// daemon refuses the greeting or does not answer it in time. The session is not current yet.
  /// `quiet`: a failure is not logged (the reconnection tries again and again). Not the reader.
  std::shared_ptr<Session> open(bool quiet) {
    auto connection = Connection::connectTo(socketPath.string(), replyTimeout());
    if (!connection) return nullptr;
    auto opened = std::make_shared<Session>();
    opened->connection = std::move(connection);
    {
      const std::lock_guard lock(mutex);
      if (shuttingDown) return nullptr;
      opened->generation = ++generations;
      connecting = opened;
    }
    opened->reader = std::thread([this, raw = opened.get()] { read(*raw); });
    Request hello;
    hello.op = Op::hello;
    hello.text = bundleID;
    const auto reply = call(opened, std::move(hello), nullptr, replyTimeout(), quiet);
    if (statusOf(reply) != kAudioHardwareNoError) {
      if (reply && !quiet) logLine("the audio daemon at " + socketPath.string() + " refused this client");
      end(opened);
      return nullptr;
    }
    return opened;
  }

  /// Ends a session that is not current: its connection is shut down and its reader joined. Not
  /// the reader.
  void end(const std::shared_ptr<Session>& ended) {
    {
      const std::lock_guard lock(mutex);
      if (connecting == ended) connecting = nullptr;
    }
    ended->connection->shutdown();
    if (ended->reader.joinable()) ended->reader.join();
  }

  /// The current session; none while the daemon is lost.
  std::shared_ptr<Session> current() const {
    const std::lock_guard lock(mutex);
    return session;
  }

  /// A session's reader thread: while no call reads, replies to their callers and notifications
  /// to the listeners' queues. A message that breaks the protocol ends the connection as the
  /// daemon's end does. When the current session ends, the daemon is lost: the listeners of the
  /// service's restart hear of it, the IO procs' threads end, and the reconnection begins.
  void read(Session& reading) {
    std::string breach;
    try {
      for (;;) {
        {
          std::unique_lock lock(mutex);
          if (!awaitReaderTurn(reading, lock)) {
            breach = reading.breach;
            break;
          }
          reading.reading = true;
          reading.readerPolls = true;
        }
        // A call that comes meanwhile wakes this thread to leave the socket to it.
        const bool ready = reading.connection->waitForMessage(reading.wake);
        std::optional<Message> message;
        int fd = -1;
        if (ready) {
          {
            const std::lock_guard lock(mutex);
            reading.readerPolls = false;
          }
          message = reading.connection->receive(&fd);
        } else {
          eventfd_t count = 0;
          (void)::eventfd_read(reading.wake, &count);
        }
        {
          const std::lock_guard lock(mutex);
          reading.reading = false;
          reading.readerPolls = false;
          replied.notify_all();
        }
        if (!ready) continue;
        if (!message) break;
        take(reading, *message, fd);
      }
    } catch (const WireError& error) {
      breach = error.what();
    }
    if (!breach.empty()) {
      bool told = false;
      {
        const std::lock_guard lock(mutex);
        told = !shuttingDown && reading.alive;
      }
      if (told) logLine("the audio daemon broke the protocol (" + breach + ")");
      reading.connection->shutdown();  // the daemon cleans up after this client
    }
    std::vector<Listener> told;
    bool lost = false;
    {
      const std::lock_guard lock(mutex);
      reading.alive = false;
      reading.reading = false;
      replied.notify_all();
      if (session.get() == &reading && !shuttingDown) {
        lost = true;
        retired.push_back(std::move(session));
        session = nullptr;
        for (const auto& [id, registration] : listeners) {
          if (hearsRestart(registration.listener)) told.push_back(registration.listener);
        }
        // The daemon's side of every IO proc is gone: their threads end, their IDs stay until
        // destroyed.
        for (const auto& [id, proc] : procs) {
          if (proc->generation == reading.generation) proc->cycle->close();
        }
        if (!reconnector.joinable()) reconnector = std::thread([this] { reconnect(); });
        wake.notify_all();
      }
    }
    if (!lost) return;
    logLine("the audio daemon at " + socketPath.string() +
            " went away; calls answer kAudioHardwareNotRunningError until a daemon answers there again");
    announceRestart(std::move(told));
  }

  /// The reader thread, holding `lock`: waits until it may read, that is until no call has been
  /// in flight for `readerGrace` and nobody reads; false when a call ended the session instead.
  /// It looks again after each grace while calls go on, so that no call has to wake it.
  bool awaitReaderTurn(Session& reading, std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (reading.ended) return false;
      const auto now = std::chrono::steady_clock::now();
      if (reading.calls > 0 || reading.reading) {
        reading.readerTurn.wait_until(lock, now + readerGrace);
        continue;
      }
      const auto turn = reading.lastCall + readerGrace;
      if (now >= turn) return true;
      reading.readerTurn.wait_until(lock, turn);
    }
  }

  /// One message from the daemon, checked against the protocol: a notification, or the reply to
  /// a request in flight with the descriptor (`fd`, -1 for none) that came beside it. WireError
  /// when it breaks the protocol (the descriptor is closed then).
  void take(Session& from, const Message& message, int fd) {
    struct Closer {
      int& fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};
    if (daemon::isNotification(message)) {
      const auto notification = daemon::decodeNotification(message);
      if (fd >= 0) throw WireError("a descriptor came beside a notification");
      deliver(from, notification);
      return;
    }
    const auto id = message.integer("id");
    const std::lock_guard lock(mutex);
    const auto waiting = id ? pending.find(*id) : pending.end();
    if (waiting == pending.end() || waiting->second.session != &from) {
      throw WireError("a reply answers no request in flight");
    }
    auto reply = daemon::decodeReply(waiting->second.request, message);
    const bool descriptor =
        daemon::passesDescriptor(waiting->second.request.op) && reply.status == kAudioHardwareNoError;
    if (descriptor != (fd >= 0)) {
      throw WireError(std::string(descriptor ? "no descriptor came beside" : "a descriptor came beside") +
                      " the reply to \"" + std::string(daemon::nameOf(waiting->second.request.op)) + "\"");
    }
    waiting->second.reply = std::move(reply);
    waiting->second.fd = std::exchange(fd, -1);
    replied.notify_all();
  }

  void deliver(const Session& from, const Notification& notification) {
    Listener entry;
    {
      const std::lock_guard lock(mutex);
      const auto id = from.listenerIDs.find(notification.token);
      if (id == from.listenerIDs.end()) return;  // removed meanwhile
      const auto found = listeners.find(id->second);
      if (found == listeners.end()) return;
      entry = found->second.listener;
    }
    DispatchQueue& queue = entry.queue != nullptr ? *entry.queue : DispatchQueue::global();
    queue.async([block = std::move(entry.block), addresses = notification.addresses] {
      (*block)(static_cast<UInt32>(addresses.size()), addresses.data());
    });
  }

  /// Sends `request` in session `to` and waits up to `timeout` for its reply, checked against it;
  /// none when the session has ended (the daemon went away or broke the protocol), the request
  /// could not be sent, or no reply came in time. While it waits it reads the socket itself when
  /// no other thread does (see Session). A daemon that does not answer in time is taken for gone:
  /// the session ends, which `quiet` keeps from being logged as a timeout. A descriptor passed
  /// with the reply is given to `*fd` (the caller owns it) or closed.
  std::optional<Reply> call(const std::shared_ptr<Session>& to, Request request, int* fd,
                            std::chrono::milliseconds timeout, bool quiet = false) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Pending* waiting = nullptr;
    SInt64 id = 0;
    bool askReader = false;
    {
      const std::lock_guard lock(mutex);
      if (!to->alive || to->ended) return std::nullopt;
      id = nextID++;
      request.id = id;
      // The entry stays where it is until this call erases it; its request is only read.
      waiting = &pending.emplace(id, Pending{std::move(request), to.get(), std::nullopt, -1}).first->second;
      ++to->calls;
      askReader = to->readerPolls;
    }
    if (askReader) (void)::eventfd_write(to->wake, 1);
    std::unique_lock lock(mutex, std::defer_lock);
    const auto leave = [&] {  // holding `lock`
      --to->calls;
      to->lastCall = std::chrono::steady_clock::now();
    };
    try {
      to->connection->send(daemon::encode(waiting->request));
    } catch (const WireError&) {
      lock.lock();
      pending.erase(id);
      leave();
      // Part of the frame may have gone out: the stream is of no more use, and the reader thread
      // ends the session (calls that keep coming must not keep it from doing so).
      to->ended = true;
      to->readerTurn.notify_all();
      lock.unlock();
      to->connection->shutdown();
      return std::nullopt;
    }
    lock.lock();
    bool timedOut = false;
    for (;;) {
      if (waiting->reply.has_value() || !to->alive || to->ended) break;
      if (!to->reading) {
        to->reading = true;
        lock.unlock();
        const auto outcome = readOne(*to, deadline);
        lock.lock();
        to->reading = false;
        replied.notify_all();
        if (outcome == ReadOutcome::ended) {
          to->readerTurn.notify_all();  // the reader thread ends the session
        } else if (outcome == ReadOutcome::timedOut) {
          timedOut = !waiting->reply.has_value();
          break;
        }
        continue;
      }
      if (replied.wait_until(lock, deadline) == std::cv_status::timeout) {
        timedOut = !(waiting->reply.has_value() || !to->alive || to->ended);
        if (timedOut) break;
      }
    }
    leave();
    if (timedOut) {
      const Op op = waiting->request.op;
      pending.erase(id);
      to->ended = true;  // the reader thread ends the session
      to->readerTurn.notify_all();
      lock.unlock();
      if (!quiet) {
        logLine("the audio daemon did not answer \"" + std::string(daemon::nameOf(op)) + "\" within " +
                secondsText(timeout) +
                "; its connection is closed, and calls answer kAudioHardwareNotRunningError until a daemon answers "
                "again");
      }
      to->connection->shutdown();
      return std::nullopt;
    }
    std::optional<Reply> reply = std::move(waiting->reply);
    const int passed = waiting->fd;
    pending.erase(id);
    lock.unlock();
    if (fd != nullptr) {
      *fd = passed;
    } else if (passed >= 0) {
      ::close(passed);
    }
    return reply;
  }

  enum class ReadOutcome { message, timedOut, ended };
  /// A call's turn at reading: one message of session `from`, taken as the reader thread takes
  /// it, waited for no later than `deadline`. At the end of the stream or on a breach, the session
  /// is marked ended (the reader thread ends it, and logs the breach). Holding the read turn, not
  /// the mutex.
  ReadOutcome readOne(Session& from, std::chrono::steady_clock::time_point deadline) {
    std::string breach;
    try {
      int fd = -1;
      bool timedOut = false;
      const auto message = from.connection->receive(&fd, deadline, timedOut);
      if (timedOut) return ReadOutcome::timedOut;
      if (message) {
        take(from, *message, fd);
        return ReadOutcome::message;
      }
    } catch (const WireError& error) {
      breach = error.what();
    }
    const std::lock_guard lock(mutex);
    from.ended = true;
    from.breach = breach;
    return ReadOutcome::ended;
  }

  /// `call` in the current session with the reply bound; none while the daemon is lost.
  std::optional<Reply> call(Request request, int* fd = nullptr) {
    const auto to = current();
    if (!to) return std::nullopt;
    return call(to, std::move(request), fd, replyTimeout());
  }

  /// Waits until session `to` has ended; after a call that got no reply, its reader ends it soon.
  void waitForEnd(const Session& to) {
    std::unique_lock lock(mutex);
    replied.wait(lock, [&] { return !to.alive; });
  }

  /// Sends a request that creates an object (a tap, an aggregate device) and gives its ID.
  OSStatus createObject(Request request, AudioObjectID* object) {
    const auto to = current();
    if (!to) return kAudioHardwareNotRunningError;
    const auto reply = call(to, std::move(request), nullptr, replyTimeout());
    const OSStatus status = statusOf(reply);
    if (status != kAudioHardwareNoError) return status;
    *object = reply->object;
    const std::lock_guard lock(mutex);
    madeObjects[reply->object] = to->generation;
    return status;
  }

  /// Destroys a tap or aggregate device. One this client made with a daemon that has gone since
  /// is gone with it: its ID is not sent to the daemon of today, where it may name another object.
  OSStatus destroyObject(Op op, AudioObjectID object) {
    std::shared_ptr<Session> to;
    {
      const std::lock_guard lock(mutex);
      to = session;
      if (!to) return kAudioHardwareNotRunningError;
      const auto made = madeObjects.find(object);
      if (made != madeObjects.end() && made->second != to->generation) {
        madeObjects.erase(made);
        return kAudioHardwareBadObjectError;
      }
    }
    Request request;
    request.op = op;
    request.object = object;
    const OSStatus status = statusOf(call(to, std::move(request), nullptr, replyTimeout()));
    if (status == kAudioHardwareNoError) {
      const std::lock_guard lock(mutex);
      const auto made = madeObjects.find(object);
      if (made != madeObjects.end() && made->second == to->generation) madeObjects.erase(made);
    }
    return status;
  }

  /// The reply's status; kAudioHardwareNotRunningError when there is none.
  static OSStatus statusOf(const std::optional<Reply>& reply) {
    return reply ? reply->status : kAudioHardwareNotRunningError;
  }

  /// The session and daemon token of IO proc `id` on `device`, or the status to answer instead:
  /// kAudioHardwareBadObjectError for an IO proc this client does not have (as the service answers)
  /// or one that went away with its daemon, kAudioHardwareNotRunningError while the daemon is lost.
  OSStatus procSession(AudioObjectID device, std::uintptr_t id, std::shared_ptr<Session>& to, SInt64& token) const {
    const std::lock_guard lock(mutex);
    const auto found = procs.find(id);
    if (found == procs.end() || found->second->device != device) return kAudioHardwareBadObjectError;
    if (!session) return kAudioHardwareNotRunningError;
    if (found->second->generation != session->generation) return kAudioHardwareBadObjectError;
    to = session;
    token = found->second->token;
    return kAudioHardwareNoError;
  }

  // ---- Listeners

  static Request listenRequest(const Listener& listener) {
    Request request;
    request.op = Op::listen;
    request.object = listener.object;
    request.address = listener.address;
    return request;
  }

  static Request unlistenRequest(SInt64 token) {
    Request request;
    request.op = Op::unlisten;
    request.token = token;
    return request;
  }

  /// Registers the listener `id` with the current daemon. While the daemon is lost, it stays
  /// with this client and the reconnection registers it with the next daemon; so does a session
  /// that ends meanwhile.
  OSStatus registerListener(SInt64 id) {
    for (;;) {
      std::shared_ptr<Session> to;
      Listener listener;
      {
        const std::lock_guard lock(mutex);
        const auto found = listeners.find(id);
        if (found == listeners.end()) return kAudioHardwareNoError;  // removed meanwhile by another thread
        to = session;
        if (!to) return kAudioHardwareNoError;                                         // kept for the next daemon
        if (found->second.generation == to->generation) return kAudioHardwareNoError;  // the reconnection did
        listener = found->second.listener;
      }
      const auto reply = call(to, listenRequest(listener), nullptr, replyTimeout());
      if (!reply) {
        waitForEnd(*to);
        continue;  // the next daemon, or none yet
      }
      std::optional<SInt64> stale;
      {
        const std::lock_guard lock(mutex);
        const auto found = listeners.find(id);
        if (reply->status != kAudioHardwareNoError) {
          if (found != listeners.end() && found->second.generation != to->generation) listeners.erase(found);
          return reply->status;
        }
        if (found != listeners.end() && session == to && found->second.generation != to->generation) {
          found->second.generation = to->generation;
          found->second.registered = true;
          found->second.token = reply->token;
          to->listenerIDs[reply->token] = id;
          return kAudioHardwareNoError;
        }
        if (found == listeners.end() || (session == to && found->second.generation == to->generation)) {
          stale = reply->token;  // removed meanwhile, or registered twice
        }
      }
      if (stale) {
        (void)call(to, unlistenRequest(*stale), nullptr, replyTimeout());
        return kAudioHardwareNoError;
      }
      // The session ended before the registration was recorded: register with the next one.
      waitForEnd(*to);
    }
  }

  // ---- Reconnection

  /// The reconnection's thread (an ordinary one): after each loss, tries the socket with waits
  /// that double from `firstRetry` to `longestRetry`, until a daemon answers or this end shuts
  /// down.
  void reconnect() {
    auto delay = firstRetry;
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return shuttingDown || !session; });
      if (shuttingDown) return;
      auto ended = std::exchange(retired, {});
      lock.unlock();
      for (const auto& each : ended) {
        if (each->reader.joinable()) each->reader.join();
      }
      ended.clear();
      lock.lock();
      if (wake.wait_for(lock, delay, [&] { return shuttingDown; })) return;
      delay = std::min(delay * 2, longestRetry);
      lock.unlock();
      const bool back = reopen();
      lock.lock();
      if (back) delay = firstRetry;
    }
  }

  /// One attempt: a new session with the daemon on the socket, every listener registered with
  /// it, then made current and the restart announced. Whether it succeeded.
  bool reopen() {
    std::error_code error;
    if (!std::filesystem::exists(socketPath, error)) return false;
    const auto opened = open(true);
    if (!opened) return false;
    std::vector<Listener> told;
    for (;;) {
      std::vector<std::pair<SInt64, Listener>> todo;
      {
        const std::lock_guard lock(mutex);
        if (shuttingDown || !opened->alive) break;
        for (const auto& [id, registration] : listeners) {
          if (registration.generation != opened->generation) todo.emplace_back(id, registration.listener);
        }
        if (todo.empty()) {
          session = opened;
          connecting = nullptr;
          for (const auto& [id, registration] : listeners) {
            if (hearsRestart(registration.listener)) told.push_back(registration.listener);
          }
          break;
        }
      }
      std::vector<SInt64> stale;
      bool failed = false;
      for (const auto& [id, listener] : todo) {
        const auto reply = call(opened, listenRequest(listener), nullptr, replyTimeout(), true);
        if (!reply) {
          failed = true;
          break;
        }
        const std::lock_guard lock(mutex);
        const auto found = listeners.find(id);
        if (found != listeners.end() && found->second.generation != opened->generation) {
          found->second.generation = opened->generation;
          found->second.registered = reply->status == kAudioHardwareNoError;
          found->second.token = found->second.registered ? reply->token : 0;
          if (found->second.registered) opened->listenerIDs[reply->token] = id;
        } else if (reply->status == kAudioHardwareNoError) {
          stale.push_back(reply->token);  // removed meanwhile
        }
      }
      for (const SInt64 token : stale) (void)call(opened, unlistenRequest(token), nullptr, replyTimeout(), true);
      if (failed) {
        waitForEnd(*opened);
        break;
      }
    }
    {
      const std::lock_guard lock(mutex);
      if (session != opened) {
        // Shut down, or the daemon went again before the listeners were registered.
        told.clear();
      }
    }
    if (current() != opened) {
      end(opened);
      return false;
    }
    logLine("reconnected to the audio daemon at " + socketPath.string() +
            "; listeners are registered again, IO procs, taps and aggregate devices made before are gone");
    announceRestart(std::move(told));
    return true;
  }
};

RemoteService::RemoteService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RemoteService::~RemoteService() = default;

std::filesystem::path RemoteService::defaultSocketPath() { return systemPath("/var/run/velmo-audiod/socket"); }

void RemoteService::setReplyTimeout(std::chrono::milliseconds timeout) {
  replyTimeoutMilliseconds.store(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1),
                                 std::memory_order_relaxed);
}

std::chrono::milliseconds RemoteService::replyTimeout() { return Impl::replyTimeout(); }

std::shared_ptr<RemoteService> RemoteService::shared() {
  static std::mutex mutex;
  static bool tried = false;
  static std::shared_ptr<RemoteService> instance;
  const std::lock_guard lock(mutex);
  if (!tried) {
    tried = true;
    const auto path = defaultSocketPath();
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
      const auto application = SimulatedMachine::current()->application(getpid());
      instance = connect(path, application ? application->bundleID : std::string());
    }
  }
  return instance;
}

std::shared_ptr<RemoteService> RemoteService::connect(const std::filesystem::path& socketPath,
                                                      const std::string& bundleID) {
  auto impl = std::make_shared<Impl>();
  impl->socketPath = socketPath;
  impl->bundleID = bundleID;
  const auto opened = impl->open(false);
  if (!opened) return nullptr;  // Impl's destructor ends what was begun
  {
    const std::lock_guard lock(impl->mutex);
    if (!opened->alive) {
      impl->connecting = nullptr;
      impl->retired.push_back(opened);  // joined by the destructor
      return nullptr;
    }
    impl->session = opened;
    impl->connecting = nullptr;
  }
  return std::shared_ptr<RemoteService>(new RemoteService(std::move(impl)));
}

namespace {

Request propertyRequest(Op op, AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                        const void* qualifier) {
  Request request;
  request.op = op;
  request.object = object;
  request.address = address;
  if (qualifier != nullptr && qualifierSize > 0) {
    CFTypeRef text = nullptr;
    if (hasTextQualifier(address.mSelector) && qualifierSize == sizeof text) std::memcpy(&text, qualifier, sizeof text);
    if (text != nullptr && CFGetTypeID(text) == CFStringGetTypeID()) {
      request.qualifierValue = cf::Ref<>::retained(text);
    } else {
      const auto* bytes = static_cast<const UInt8*>(qualifier);
      request.qualifier.assign(bytes, bytes + qualifierSize);
    }
  }
  return request;
}

/// A request of an operation that names at most an object and a listener or IO proc.
Request objectRequest(Op op, AudioObjectID object = 0, SInt64 token = 0) {
  Request request;
  request.op = op;
  request.object = object;
  request.token = token;
  return request;
}

/// The local ID of an IO proc, which is its AudioDeviceIOProcID.
std::uintptr_t localIDOf(AudioDeviceIOProcID proc) { return reinterpret_cast<std::uintptr_t>(proc); }

}  // namespace

#define VELMO_REFUSE_ON_IO_THREAD() \
  if (onRemoteIOThread) return kAudioHardwareIllegalOperationError

Boolean RemoteService::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  if (onRemoteIOThread) return 0;
  const auto reply = impl_->call(propertyRequest(Op::has, object, address, 0, nullptr));
  return Impl::statusOf(reply) == kAudioHardwareNoError && reply->answer ? 1 : 0;
}

OSStatus RemoteService::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           Boolean* settable) {
  VELMO_REFUSE_ON_IO_THREAD();
  const auto reply = impl_->call(propertyRequest(Op::settable, object, address, 0, nullptr));
  const OSStatus status = Impl::statusOf(reply);
  if (status == kAudioHardwareNoError) *settable = reply->answer ? 1 : 0;
  return status;
}

OSStatus RemoteService::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            UInt32 qualifierSize, const void* qualifier, UInt32* dataSize) {
  VELMO_REFUSE_ON_IO_THREAD();
  const auto reply = impl_->call(propertyRequest(Op::size, object, address, qualifierSize, qualifier));
  const OSStatus status = Impl::statusOf(reply);
  if (status != kAudioHardwareNoError) return status;
  // Data larger than a message carries cannot be read through the daemon.
  if (reply->size > daemon::maxDataBytes) return kAudioHardwareNotRunningError;
  *dataSize = reply->size;
  return kAudioHardwareNoError;
}

OSStatus RemoteService::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize, void* data) {
  VELMO_REFUSE_ON_IO_THREAD();
  auto request = propertyRequest(Op::get, object, address, qualifierSize, qualifier);
  request.size = std::min<UInt32>(*ioDataSize, static_cast<UInt32>(daemon::maxDataBytes));
  const auto reply = impl_->call(std::move(request));
  const OSStatus status = Impl::statusOf(reply);
  if (status != kAudioHardwareNoError) return status;
  if (reply->value || reply->null) {
    // A CF value: this process gets an object of its own.
    if (*ioDataSize < sizeof(CFTypeRef)) return kAudioHardwareBadPropertySizeError;
    const CFTypeRef value = reply->value ? CFRetain(reply->value.get()) : nullptr;
    std::memcpy(data, &value, sizeof value);
    *ioDataSize = sizeof value;
    return kAudioHardwareNoError;
  }
  // Plain bytes, no more than the buffer asked for (the reply was checked against the request).
  if (!reply->data.empty()) std::memcpy(data, reply->data.data(), reply->data.size());
  *ioDataSize = static_cast<UInt32>(reply->data.size());
  return kAudioHardwareNoError;
}

OSStatus RemoteService::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                        const void* data) {
  VELMO_REFUSE_ON_IO_THREAD();
  // One request: the caller's bytes, and, when they are pointer-sized and hold the address of a
  // live CF object of this process that is a property list, that value beside them. The bytes are
  // compared with the live objects' addresses and followed only when they are one (the object is
  // retained under the lock that keeps it alive), so plain bytes of that size (a Float64, a
  // UInt64) are safe. The daemon takes the value only for a property whose data is a CF value, and
  // the bytes for any other.
  if (dataSize > daemon::maxDataBytes) return kAudioHardwareBadPropertySizeError;
  auto request = propertyRequest(Op::set, object, address, qualifierSize, qualifier);
  const auto* bytes = static_cast<const UInt8*>(data);
  request.data.assign(bytes, bytes + dataSize);
  if (dataSize == sizeof(CFTypeRef)) {
    const void* named = nullptr;
    std::memcpy(static_cast<void*>(&named), data, sizeof named);
    cf::Ref<> value(VelmoCFRetainIfObject(named));
    if (value && daemon::isPropertyList(value.get())) request.value = std::move(value);
  }
  return Impl::statusOf(impl_->call(std::move(request)));
}

OSStatus RemoteService::addListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    DispatchQueue* queue, AudioObjectPropertyListenerBlock block) {
  VELMO_REFUSE_ON_IO_THREAD();
  SInt64 id = 0;
  {
    const std::lock_guard lock(impl_->mutex);
    id = impl_->nextListener++;
    impl_->listeners[id].listener = Listener{object, address, queue, std::move(block)};
  }
  return impl_->registerListener(id);
}

OSStatus RemoteService::removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       DispatchQueue* queue, const AudioObjectPropertyListenerBlock& block) {
  VELMO_REFUSE_ON_IO_THREAD();
  std::shared_ptr<Impl::Session> to;
  std::optional<SInt64> token;
  {
    const std::lock_guard lock(impl_->mutex);
    const auto found = std::find_if(impl_->listeners.begin(), impl_->listeners.end(), [&](const auto& item) {
      return item.second.listener.isRegistration(object, address, queue, block);
    });
    if (found == impl_->listeners.end()) return kAudioHardwareIllegalOperationError;
    to = impl_->session;
    const auto& registration = found->second;
    if (to && registration.generation == to->generation && registration.registered) {
      token = registration.token;
      to->listenerIDs.erase(registration.token);
    }
    impl_->listeners.erase(found);
  }
  // Gone from this client either way; the daemon of today is told when it has the listener.
  if (!to) return kAudioHardwareNotRunningError;
  if (!token) return kAudioHardwareNoError;
  return Impl::statusOf(impl_->call(to, objectRequest(Op::unlisten, 0, *token), nullptr, Impl::replyTimeout()));
}

OSStatus RemoteService::createProcessTap(const CATapDescription& description, AudioObjectID* tap) {
  VELMO_REFUSE_ON_IO_THREAD();
  Request request = objectRequest(Op::createTap);
  request.value = tapDescriptionDictionary(description);
  return impl_->createObject(std::move(request), tap);
}

OSStatus RemoteService::destroyProcessTap(AudioObjectID tap) {
  VELMO_REFUSE_ON_IO_THREAD();
  return impl_->destroyObject(Op::destroyTap, tap);
}

OSStatus RemoteService::createAggregateDevice(CFDictionaryRef description, AudioObjectID* device) {
  VELMO_REFUSE_ON_IO_THREAD();
  if (description == nullptr || CFGetTypeID(description) != CFDictionaryGetTypeID() ||
      !daemon::isPropertyList(description)) {
    return kAudioHardwareIllegalOperationError;
  }
  Request request = objectRequest(Op::createAggregate);
  request.value = cf::Ref<>::retained(description);
  return impl_->createObject(std::move(request), device);
}

OSStatus RemoteService::destroyAggregateDevice(AudioObjectID device) {
  VELMO_REFUSE_ON_IO_THREAD();
  return impl_->destroyObject(Op::destroyAggregate, device);
}

OSStatus RemoteService::createIOProc(AudioDeviceIOProcID* outID, AudioObjectID device, DispatchQueue* /*queue*/,
                                     AudioDeviceIOBlock block) {
  VELMO_REFUSE_ON_IO_THREAD();
  const auto to = impl_->current();
  if (!to) return kAudioHardwareNotRunningError;
  int fd = -1;
  const auto reply = impl_->call(to, objectRequest(Op::createIOProc, device), &fd, Impl::replyTimeout());
  const OSStatus status = Impl::statusOf(reply);
  if (status != kAudioHardwareNoError) return status;  // a successful reply came with its shared memory
  auto proc = std::make_unique<Impl::RemoteProc>();
  proc->device = device;
  proc->token = reply->token;
  proc->generation = to->generation;
  try {
    proc->cycle = SharedCycle::attach(fd);
  } catch (const std::exception&) {
    impl_->call(to, objectRequest(Op::destroyIOProc, device, reply->token), nullptr, Impl::replyTimeout());
    return kAudioHardwareIllegalOperationError;
  }
  proc->thread = std::thread([cycle = proc->cycle, block = std::move(block)] {
    onRemoteIOThread = true;
    // The daemon's IO thread waits for this one within the cycle: the same scheduling class
    // (real-time priority on the daemon's real-time clock, the ordinary class on its manual one).
    if (cycle->realTime()) (void)promoteToRealTime();
    while (cycle->serveNext(block)) {
    }
  });
  const std::lock_guard lock(impl_->mutex);
  // A daemon that went away meanwhile took the IO proc with it: its thread ends at once.
  if (!to->alive) proc->cycle->close();
  const std::uintptr_t id = impl_->nextProc++;
  impl_->procs[id] = std::move(proc);
  *outID = reinterpret_cast<AudioDeviceIOProcID>(id);  // localIDOf's inverse
  return kAudioHardwareNoError;
}

OSStatus RemoteService::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc) {
  VELMO_REFUSE_ON_IO_THREAD();
  const std::uintptr_t id = localIDOf(proc);
  std::shared_ptr<Impl::Session> to;
  SInt64 token = 0;
  {
    const std::lock_guard lock(impl_->mutex);
    const auto found = impl_->procs.find(id);
    if (found == impl_->procs.end() || found->second->device != device) return kAudioHardwareBadObjectError;
    // An IO proc of a daemon that went away went with it: only this process's side is left.
    if (impl_->session && found->second->generation == impl_->session->generation) to = impl_->session;
    token = found->second->token;
  }
  OSStatus status = kAudioHardwareNoError;
  if (to) {
    status =
        Impl::statusOf(impl_->call(to, objectRequest(Op::destroyIOProc, device, token), nullptr, Impl::replyTimeout()));
    if (status == kAudioHardwareNotRunningError) status = kAudioHardwareNoError;  // gone with its daemon
    if (status != kAudioHardwareNoError) return status;
  }
  std::unique_ptr<Impl::RemoteProc> gone;
  {
    const std::lock_guard lock(impl_->mutex);
    const auto found = impl_->procs.find(id);
    if (found == impl_->procs.end()) return kAudioHardwareBadObjectError;  // destroyed meanwhile by another thread
    gone = std::move(found->second);
    impl_->procs.erase(found);
  }
  gone->cycle->close();
  gone->thread.join();
  return status;
}

OSStatus RemoteService::startIO(AudioObjectID device, AudioDeviceIOProcID proc) {
  VELMO_REFUSE_ON_IO_THREAD();
  std::shared_ptr<Impl::Session> to;
  SInt64 token = 0;
  if (const OSStatus refused = impl_->procSession(device, localIDOf(proc), to, token)) {
    return refused;
  }
  return Impl::statusOf(impl_->call(to, objectRequest(Op::start, device, token), nullptr, Impl::replyTimeout()));
}

OSStatus RemoteService::stopIO(AudioObjectID device, AudioDeviceIOProcID proc) {
  VELMO_REFUSE_ON_IO_THREAD();
  std::shared_ptr<Impl::Session> to;
  SInt64 token = 0;
  if (const OSStatus refused = impl_->procSession(device, localIDOf(proc), to, token)) {
    return refused;
  }
  return Impl::statusOf(impl_->call(to, objectRequest(Op::stop, device, token), nullptr, Impl::replyTimeout()));
}

namespace {

Request inspection(std::string what, SInt64 count = 0, std::string argument = {}) {
  Request request;
  request.op = Op::inspect;
  request.text = std::move(what);
  request.count = count;
  request.argument = std::move(argument);
  return request;
}

}  // namespace

OSStatus RemoteService::runIOCycles(UInt64 cycles) {
  VELMO_REFUSE_ON_IO_THREAD();
  const auto to = impl_->current();
  if (!to) return kAudioHardwareNotRunningError;
  // The daemon answers once the cycles are done: the reply bound holds for each of them.
  const auto each = Impl::replyTimeout();
  const auto limit = each * static_cast<std::chrono::milliseconds::rep>(std::min<UInt64>(cycles, 1'000'000) + 1);
  return Impl::statusOf(impl_->call(to, inspection("runIOCycles", static_cast<SInt64>(cycles)), nullptr, limit));
}

std::vector<float> RemoteService::recording(const std::string& uid, std::size_t samples) {
  const auto reply = impl_->call(inspection("recording", static_cast<SInt64>(samples), uid));
  if (Impl::statusOf(reply) != kAudioHardwareNoError) return {};
  std::vector<float> result(reply->data.size() / sizeof(float));
  if (!result.empty()) std::memcpy(result.data(), reply->data.data(), result.size() * sizeof(float));
  return result;
}

std::optional<RemoteService::Counts> RemoteService::counts() {
  const auto reply = impl_->call(inspection("counts"));
  if (Impl::statusOf(reply) != kAudioHardwareNoError) return std::nullopt;
  const auto& counts = reply->counts;
  const auto count = [](SInt64 value) { return static_cast<std::size_t>(value); };
  return Counts{count(counts.taps),      count(counts.aggregates), count(counts.ioProcs),
                count(counts.listeners), count(counts.clients),    count(counts.dropped)};
}

OSStatus RemoteService::restartService() { return Impl::statusOf(impl_->call(inspection("restart"))); }

bool RemoteService::connected() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->session && impl_->session->alive;
}

#undef VELMO_REFUSE_ON_IO_THREAD

}  // namespace platform
