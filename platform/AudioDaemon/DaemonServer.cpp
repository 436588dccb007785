#include "AudioDaemon/DaemonServer.hpp"

#include <libproc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <AudioWire/SharedCycle.hpp>
#include <AudioWire/Wire.hpp>
#include <Dispatch/Dispatch.hpp>
#include <algorithm>
#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

namespace platform::daemon {

namespace {

/// The parent of a client process (the machine's process information); 1 when it is unknown.
pid_t parentOf(pid_t pid) {
  proc_bsdinfo info{};
  if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info)) return 1;
  return static_cast<pid_t>(info.pbi_ppid);
}

/// A client's IO proc as the service's IO engine sees it: each cycle is handed to the client's
/// region with those of the other clients at once, and collected against the cycle's deadline (on
/// the manual clock no later than `manualDeadline` after the hand-off). A cycle the client did not
/// answer in time has its output dropped and counted in `dropped`. The IO thread.
class ClientIOProc final : public HandOffIOProc {
 public:
  ClientIOProc(std::shared_ptr<SharedCycle> cycle, std::shared_ptr<std::atomic<UInt64>> dropped, bool manual,
               std::chrono::nanoseconds manualDeadline)
      : cycle_(std::move(cycle)), dropped_(std::move(dropped)), manual_(manual), manualDeadline_(manualDeadline) {}

  Outcome handOver(const AudioTimeStamp* now, const AudioBufferList* input, const AudioTimeStamp* inputTime,
                   const AudioBufferList* output, const AudioTimeStamp* outputTime) noexcept override {
    handedAt_ = std::chrono::steady_clock::now();
    switch (cycle_->handOver(now, input, inputTime, output, outputTime)) {
      case SharedCycle::Outcome::handed:
        return Outcome::handed;
      case SharedCycle::Outcome::closed:
        return Outcome::closed;
      default:  // still busy with an earlier cycle, or a cycle that does not fit the region
        dropped_->fetch_add(1, std::memory_order_relaxed);
        return Outcome::missed;
    }
  }

  Outcome collect(std::chrono::steady_clock::time_point deadline, AudioBufferList& output) noexcept override {
    if (manual_) deadline = std::min(deadline, handedAt_ + manualDeadline_);
    switch (cycle_->collect(deadline, &output, SharedCycle::Merge::add)) {
      case SharedCycle::Outcome::answered:
        return Outcome::answered;
      case SharedCycle::Outcome::closed:
        return Outcome::closed;
      default:
        dropped_->fetch_add(1, std::memory_order_relaxed);
        return Outcome::missed;
    }
  }

 private:
  std::shared_ptr<SharedCycle> cycle_;
  std::shared_ptr<std::atomic<UInt64>> dropped_;
  bool manual_;
  std::chrono::nanoseconds manualDeadline_;
  std::chrono::steady_clock::time_point handedAt_{};
};

std::string millisecondsText(std::chrono::milliseconds duration) { return std::to_string(duration.count()) + " ms"; }

/// How many connections over its cap one user may have waiting to be told so; more are closed
/// at once.
constexpr std::size_t maxRefusingPerUser = 8;
/// How many bytes of messages may wait for a client that does not read them.
constexpr std::size_t maxQueuedBytes = 8 * maxMessageBytes;
/// Up to this size, a greeted client's message is decoded on the event loop (to see whether it is
/// answered there).
constexpr std::size_t inlineMessageBytes = 4096;
/// Above this size, the memory of a message is given back to the system once it is answered.
constexpr std::size_t largeMessageBytes = 64 * 1024;
/// The pause before accepting again after the system refused a connection (no descriptors left).
constexpr std::chrono::milliseconds acceptPause{100};

}  // namespace

/// Hands work to the event loop from any thread, for as long as the loop runs: a listener's
/// notification may come from the notifications queue after the server has stopped.
class Poster {
 public:
  explicit Poster(asio::io_context& loop) : loop_(&loop) {}
  template <typename Work>
  void post(Work&& work) {
    const std::lock_guard lock(mutex_);
    if (loop_ != nullptr) asio::post(*loop_, std::forward<Work>(work));
  }
  void end() {
    const std::lock_guard lock(mutex_);
    loop_ = nullptr;
  }

 private:
  std::mutex mutex_;
  asio::io_context* loop_;  // guarded by mutex_; null once the loop ended
};

struct DaemonServer::Client {
  std::unique_ptr<Connection> connection;  // owns the socket; used for its peer and shutdown only
  Connection::Peer peer;
  std::string bundleID;
  bool greeted = false;
  bool addedProcess = false;
  /// Set at accept when the user is over its cap: the greeting is answered with it and the
  /// connection closed.
  std::string refusal;
  bool closeAfterReply = false;  // set by the worker with a refused greeting

  // ---- the event loop's: touched on the loop thread only
  std::unique_ptr<asio::posix::stream_descriptor> socket;
  std::unique_ptr<asio::steady_timer> deadline;        // the greeting's, then each message's
  bool armed = false;                                  // `deadline` runs
  std::chrono::steady_clock::time_point messageBegan;  // a greeted client's message: when its first byte came
  std::unique_ptr<asio::steady_timer> sendDeadline;    // while messages wait for the client
  std::array<UInt8, 4> header{};
  std::size_t headerRead = 0;
  std::size_t bodyLength = 0;
  std::vector<UInt8> body;  // grows with what arrives, never ahead of it
  // A greeted client's bytes read beyond the message they came with (the next messages, or part
  // of one): taken before the socket is read again. At most one read's worth.
  std::vector<UInt8> ahead;
  std::size_t aheadTaken = 0;
  bool busy = false;  // a request is being answered on a worker
  bool closed = false;
  bool closing = false;    // closes once what waits has been sent
  bool writing = false;    // waiting for the socket to take more
  bool sendTimed = false;  // sendDeadline runs: the client has taken nothing since it was set
  struct Outgoing {
    std::vector<UInt8> frame;
    int fd = -1;                          // passed with the frame's first byte
    std::shared_ptr<const void> fdOwner;  // keeps `fd` open until it is sent
    std::size_t sent = 0;
  };
  std::deque<Outgoing> outgoing;
  std::size_t queuedBytes = 0;

  struct ListenerEntry {
    AudioObjectID object = 0;
    AudioObjectPropertyAddress address{};
    AudioObjectPropertyListenerBlock block;
  };
  struct Proc {
    AudioObjectID device = 0;
    AudioDeviceIOProcID id = nullptr;
    std::shared_ptr<SharedCycle> cycle;
  };
  // Touched by the client's own thread only.
  SInt64 nextToken = 1;
  std::map<SInt64, ListenerEntry> listeners;
  std::map<SInt64, Proc> procs;
  std::set<AudioObjectID> taps;
  std::set<AudioObjectID> aggregates;
};

/// A message as a frame: its length, then its bytes.
std::vector<UInt8> framed(const Message& message) { return message.frame(); }

/// The loop's poster (below).
std::shared_ptr<Poster> posterOf(DaemonServer::Loop& loop);
/// Event loop thread: queues a frame for `client` (and a descriptor passed with its first byte).
void sendOn(DaemonServer::Loop& loop, const std::shared_ptr<DaemonServer::Client>& client, std::vector<UInt8> frame,
            int fd, std::shared_ptr<const void> fdOwner);

// The requests of one client, answered on a worker thread, one at a time: one small function per operation, found
// in `answers` (below) by the request's operation.
struct Handler {
  DaemonServer& server;
  AudioService& service;
  DaemonServer::Client& client;
  DispatchQueue& notifications;
  std::weak_ptr<DaemonServer::Client> self;

  /// The qualifier as the service takes it: the bytes, or a pointer to the CF value.
  struct Qualifier {
    const void* data = nullptr;
    UInt32 size = 0;
    CFTypeRef reference = nullptr;
  };
  static void qualifierOf(const Request& request, Qualifier& qualifier) {
    if (request.qualifierValue) {
      qualifier.reference = request.qualifierValue.get();
      qualifier.data = &qualifier.reference;
      qualifier.size = sizeof qualifier.reference;
    } else if (!request.qualifier.empty()) {
      qualifier.data = request.qualifier.data();
      qualifier.size = static_cast<UInt32>(request.qualifier.size());
    }
  }

  /// What an operation's function is given: the request, its qualifier, and where to put the
  /// file descriptor that rides beside the reply.
  struct Call {
    const Request& request;
    const Qualifier& qualifier;
    int& passFd;
    std::shared_ptr<const void>& passFdOwner;  // keeps `passFd` open until the reply is sent
  };
  using Answer = Reply (Handler::*)(const Call&);

  static Reply status(OSStatus value) {
    Reply reply;
    reply.status = value;
    return reply;
  }

  /// The reply to one request; WireError when the client breaks the protocol.
  Reply answer(const Request& request, int& passFd, std::shared_ptr<const void>& passFdOwner);

  Reply hello(const Call& call) {
    if (client.greeted) throw WireError("a second hello");
    if (!client.refusal.empty()) {
      // Over its user's cap: told why, and the connection is closed once the reply is sent.
      Reply refused = status(kAudioHardwareIllegalOperationError);
      refused.reason = client.refusal;
      client.closeAfterReply = true;
      return refused;
    }
    client.greeted = true;
    client.bundleID = call.request.text;
    if (!service.inspection().processWithPID(client.peer.pid)) {
      service.machineControl().addProcess({client.peer.pid, client.bundleID, parentOf(client.peer.pid), false, false});
      client.addedProcess = true;
    }
    return status(kAudioHardwareNoError);
  }

  Reply has(const Call& call) {
    Reply reply;
    reply.answer = service.hasProperty(call.request.object, call.request.address) != 0;
    return reply;
  }

  Reply settable(const Call& call) {
    Boolean settable = 0;
    Reply reply = status(service.isPropertySettable(call.request.object, call.request.address, &settable));
    reply.answer = settable != 0;
    return reply;
  }

  Reply size(const Call& call) {
    UInt32 size = 0;
    Reply reply = status(service.getPropertyDataSize(call.request.object, call.request.address, call.qualifier.size,
                                                     call.qualifier.data, &size));
    reply.size = size;
    return reply;
  }

  Reply get(const Call& call) {
    const Request& request = call.request;
    std::vector<UInt8> buffer(std::max<std::size_t>(request.size, sizeof(CFTypeRef)));
    UInt32 size = request.size;
    bool isCFValue = false;
    const OSStatus result = service.daemonHooks().getPropertyValue(
        request.object, request.address, call.qualifier.size, call.qualifier.data, &size, buffer.data(), isCFValue);
    if (result != kAudioHardwareNoError) return status(result);
    Reply reply;
    if (isCFValue) {
      CFTypeRef value = nullptr;
      std::memcpy(&value, buffer.data(), sizeof value);
      cf::Ref<> owned(value);
      if (!owned) {
        reply.null = true;
      } else if (!isPropertyList(value)) {
        return status(kAudioHardwareIllegalOperationError);
      }
      reply.value = std::move(owned);
      return reply;
    }
    buffer.resize(std::min<std::size_t>(size, buffer.size()));
    reply.data = std::move(buffer);
    return reply;
  }

  Reply set(const Call& call) {
    const Request& request = call.request;
    // A property whose data is a CF value takes pointer-sized bytes as a reference: the value that
    // came beside them is written as this process's reference. Without one (the client's bytes
    // named no live property-list value) a NULL reference is written, which the service refuses
    // as it refuses one from its own process (kAudioHardwareIllegalOperationError), after the
    // checks every write goes through. Bytes of another size go as they are, refused by size.
    // Every other property gets the bytes, and a value sent beside them is not looked at.
    if (request.data.size() == sizeof(CFTypeRef) && service.daemonHooks().hasCFValue(request.object, request.address)) {
      const CFTypeRef value = request.value.get();
      return status(service.setPropertyData(request.object, request.address, call.qualifier.size, call.qualifier.data,
                                            UInt32{sizeof value}, &value));
    }
    return status(service.setPropertyData(request.object, request.address, call.qualifier.size, call.qualifier.data,
                                          static_cast<UInt32>(request.data.size()), request.data.data()));
  }

  Reply listen(const Call& call) {
    const Request& request = call.request;
    const SInt64 token = client.nextToken++;
    auto block = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
        [self = self, poster = posterOf(*server.loop_), loop = server.loop_.get(), token, object = request.object](
            UInt32 count, const AudioObjectPropertyAddress* changed) {
          if (self.expired()) return;
          const Notification note{token, object, {changed, changed + count}};
          std::vector<UInt8> frame;
          try {
            frame = framed(encode(note));
          } catch (const WireError&) {
            return;
          }
          // Queued on the event loop behind what is already on its way to the client; the loop
          // runs (and `loop` lives) for as long as the poster takes work.
          poster->post([self, loop, frame = std::move(frame)]() mutable {
            if (const auto owner = self.lock()) sendOn(*loop, owner, std::move(frame), -1, nullptr);
          });
        });
    Reply reply = status(service.addListener(request.object, request.address, &notifications, block));
    if (reply.status == kAudioHardwareNoError) client.listeners[token] = {request.object, request.address, block};
    reply.token = token;
    return reply;
  }

  Reply unlisten(const Call& call) {
    const auto found = client.listeners.find(call.request.token);
    if (found == client.listeners.end()) return status(kAudioHardwareIllegalOperationError);
    const OSStatus result =
        service.removeListener(found->second.object, found->second.address, &notifications, found->second.block);
    client.listeners.erase(found);
    return status(result);
  }

  Reply createTap(const Call& call) {
    const auto description = tapDescriptionFrom(call.request.value.get());
    if (!description) return status(kAudioHardwareIllegalOperationError);
    AudioObjectID tap = 0;
    Reply reply = status(service.createProcessTap(*description, &tap));
    if (reply.status == kAudioHardwareNoError) client.taps.insert(tap);
    reply.object = tap;
    return reply;
  }

  Reply destroyTap(const Call& call) {
    const AudioObjectID tap = call.request.object;
    const OSStatus result = service.destroyProcessTap(tap);
    if (result == kAudioHardwareNoError) client.taps.erase(tap);
    return status(result);
  }

  Reply createAggregate(const Call& call) {
    AudioObjectID device = 0;
    Reply reply =
        status(service.createAggregateDevice(static_cast<CFDictionaryRef>(call.request.value.get()), &device));
    if (reply.status == kAudioHardwareNoError) client.aggregates.insert(device);
    reply.object = device;
    return reply;
  }

  Reply destroyAggregate(const Call& call) {
    const AudioObjectID device = call.request.object;
    const OSStatus result = service.destroyAggregateDevice(device);
    if (result == kAudioHardwareNoError) client.aggregates.erase(device);
    return status(result);
  }

  Reply createIOProc(const Call& call) {
    const AudioObjectID device = call.request.object;
    {
      const std::lock_guard lock(server.mutex_);
      auto& user = server.users_[client.peer.uid];
      if (user.ioProcs >= server.options_.maxIOProcsPerUser) {
        Reply refused = status(kAudioHardwareIllegalOperationError);
        refused.reason = "user " + std::to_string(client.peer.uid) + " has " + std::to_string(user.ioProcs) +
                         " IO procs, the most one user may have";
        return refused;
      }
      ++user.ioProcs;  // given back below when none is made
    }
    const auto giveBack = [&] {
      const std::lock_guard lock(server.mutex_);
      --server.users_[client.peer.uid].ioProcs;
    };
    std::shared_ptr<SharedCycle> cycle;
    try {
      // On the manual clock the service's IO thread keeps the ordinary class, and so does the
      // client's thread that it waits for.
      cycle = SharedCycle::create(SharedCycle::defaultCapacity, !server.manualClock_);
    } catch (const std::exception& error) {
      server.log("cannot make shared memory for an IO proc of process " + std::to_string(client.peer.pid) + ": " +
                 error.what());
      giveBack();
      return status(kAudioHardwareUnspecifiedError);
    }
    Float64 sampleRate = 0;
    UInt32 size = sizeof sampleRate;
    const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
    if (service.getPropertyData(device, rate, 0, nullptr, &size, &sampleRate) != kAudioHardwareNoError) {
      sampleRate = 48000;
    }
    auto proxy =
        std::make_shared<ClientIOProc>(cycle, server.dropped_, server.manualClock_, server.options_.manualDeadline);
    AudioDeviceIOProcID id = nullptr;
    const OSStatus result = service.daemonHooks().createHandOffIOProc(&id, device, std::move(proxy));
    if (result != kAudioHardwareNoError) {
      giveBack();
      return status(result);
    }
    Reply reply;
    reply.token = client.nextToken++;
    client.procs[reply.token] = {device, id, cycle};
    call.passFd = cycle->fd();
    call.passFdOwner = cycle;
    return reply;
  }

  Reply destroyIOProc(const Call& call) {
    const auto found = client.procs.find(call.request.token);
    if (found == client.procs.end() || found->second.device != call.request.object) {
      return status(kAudioHardwareBadObjectError);
    }
    const OSStatus result = service.destroyIOProc(found->second.device, found->second.id);
    found->second.cycle->close();
    client.procs.erase(found);
    {
      const std::lock_guard lock(server.mutex_);
      --server.users_[client.peer.uid].ioProcs;
    }
    return status(result);
  }

  /// The client's IO proc a request names by its token (null for token 0: the device alone);
  /// none when the client has no such IO proc on the request's device.
  std::optional<AudioDeviceIOProcID> procOf(const Request& request) const {
    if (request.token == 0) return AudioDeviceIOProcID{nullptr};
    const auto found = client.procs.find(request.token);
    if (found == client.procs.end() || found->second.device != request.object) return std::nullopt;
    return found->second.id;
  }

  Reply start(const Call& call) {
    const auto proc = procOf(call.request);
    return status(proc ? service.startIO(call.request.object, *proc) : kAudioHardwareBadObjectError);
  }

  Reply stop(const Call& call) {
    const auto proc = procOf(call.request);
    return status(proc ? service.stopIO(call.request.object, *proc) : kAudioHardwareBadObjectError);
  }

  Reply inspect(const Call& call) {
    const Request& request = call.request;
    if (client.peer.uid != geteuid() && client.peer.uid != 0) return status(kAudioHardwareIllegalOperationError);
    Reply reply;
    if (request.text == "runIOCycles") {
      service.inspection().runIOCycles(static_cast<UInt64>(request.count));
    } else if (request.text == "recording") {
      const auto samples = service.inspection().recording(request.argument);
      const std::size_t wanted = std::min<std::size_t>(
          {samples.size(), static_cast<std::size_t>(request.count), maxDataBytes / sizeof(float) - 1024});
      const auto* first = reinterpret_cast<const UInt8*>(samples.data() + (samples.size() - wanted));
      reply.data.assign(first, first + wanted * sizeof(float));
    } else if (request.text == "counts") {
      reply.counts = {static_cast<SInt64>(service.inspection().liveTapCount()),
                      static_cast<SInt64>(service.inspection().liveAggregateCount()),
                      static_cast<SInt64>(service.inspection().ioProcCount()),
                      static_cast<SInt64>(service.inspection().listenerCount()),
                      static_cast<SInt64>(server.clientCount()),
                      static_cast<SInt64>(server.droppedCycles())};
    } else if (request.text == "restart") {
      service.machineControl().restart();
    } else {
      return status(kAudioHardwareIllegalOperationError);
    }
    return reply;
  }
};

namespace {

struct AnswerOf {
  Op op;
  Handler::Answer answer;
};

/// Each operation's function, in the order of Op.
constexpr std::array<AnswerOf, opCount> answers{{
    {Op::hello, &Handler::hello},
    {Op::has, &Handler::has},
    {Op::settable, &Handler::settable},
    {Op::size, &Handler::size},
    {Op::get, &Handler::get},
    {Op::set, &Handler::set},
    {Op::listen, &Handler::listen},
    {Op::unlisten, &Handler::unlisten},
    {Op::createTap, &Handler::createTap},
    {Op::destroyTap, &Handler::destroyTap},
    {Op::createAggregate, &Handler::createAggregate},
    {Op::destroyAggregate, &Handler::destroyAggregate},
    {Op::createIOProc, &Handler::createIOProc},
    {Op::destroyIOProc, &Handler::destroyIOProc},
    {Op::start, &Handler::start},
    {Op::stop, &Handler::stop},
    {Op::inspect, &Handler::inspect},
}};

constexpr bool answersInOrder() {
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].op != static_cast<Op>(i)) return false;
  }
  return true;
}
static_assert(answersInOrder(), "every operation has its function, in the order of Op");

}  // namespace

Reply Handler::answer(const Request& request, int& passFd, std::shared_ptr<const void>& passFdOwner) {
  // The greeting comes first and once, and is made as the daemon; every other call is made on
  // the service as the client's (another client's private objects do not exist for it there).
  std::optional<platform::CallerScope> caller;
  if (request.op != Op::hello) {
    if (!client.greeted) throw WireError("the first request must be hello");
    caller.emplace(client.peer.pid);
  }
  Qualifier qualifier;
  qualifierOf(request, qualifier);
  const Call call{request, qualifier, passFd, passFdOwner};
  Reply reply = (this->*answers[static_cast<std::size_t>(request.op)].answer)(call);
  reply.id = request.id;
  return reply;
}

// ---- the event loop

// Everything below runs on the loop thread unless it says otherwise. A connection is read only
// while no request of it is being answered, so a client's requests are answered one at a time and
// in order, and a client that sends faster than it is answered is simply not read.
struct DaemonServer::Loop {
  DaemonServer& server;
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::shared_ptr<Poster> poster = std::make_shared<Poster>(context);
  asio::thread_pool workers;
  std::thread thread;
  asio::posix::stream_descriptor listener{context};
  asio::steady_timer acceptPauser{context};
  UInt64 acceptFailures = 0;  // in a row
  std::array<UInt8, 64 * 1024> scratch{};

  Loop(DaemonServer& owner, std::size_t workerCount) : server(owner), workers(std::max<std::size_t>(workerCount, 1)) {}

  void run(int listenerFd) {
    listener.assign(listenerFd);
    waitForConnections();
    thread = std::thread([this] { context.run(); });
  }

  // ---- accepting

  void waitForConnections() {
    listener.async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& error) {
      if (!error && !server.stopping_) acceptAll();
    });
  }

  void acceptAll() {
    // A turn takes a few connections, then lets the others' work run.
    for (int taken = 0; taken < 32; ++taken) {
      const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        if (acceptFailures > 0) {
          server.log("accepting connections again, after " + std::to_string(acceptFailures) + " refusals");
          acceptFailures = 0;
        }
        admit(fd);
        continue;
      }
      const int reason = errno;
      if (reason == EINTR || reason == ECONNABORTED) continue;
      if (reason == EAGAIN || reason == EWOULDBLOCK) {
        waitForConnections();
        return;
      }
      // No descriptors (EMFILE, ENFILE), no buffers or memory (ENOBUFS, ENOMEM), or anything else:
      // the connection stays queued, and accepting resumes after a pause, once connections that
      // time out or end have given some back.
      if (acceptFailures++ == 0) {
        server.log(std::string("cannot accept a connection: ") + std::strerror(reason) + "; trying again every " +
                   millisecondsText(acceptPause));
      }
      acceptPauser.expires_after(acceptPause);
      acceptPauser.async_wait([this](const asio::error_code& error) {
        if (!error && !server.stopping_) acceptAll();
      });
      return;
    }
    asio::post(context, [this] {
      if (!server.stopping_) acceptAll();
    });
  }

  void admit(int fd) {
    auto client = std::make_shared<Client>();
    client->connection = std::make_unique<Connection>(fd);
    try {
      client->peer = client->connection->peer();
    } catch (const WireError& reason) {
      server.log(reason.what());
      return;
    }
    const uid_t uid = client->peer.uid;
    {
      const std::lock_guard lock(server.mutex_);
      auto& user = server.users_[uid];
      if (user.connections >= server.options_.maxConnectionsPerUser) {
        if (user.refusing >= maxRefusingPerUser) {
          if (!user.floodLogged) {
            server.log("user " + std::to_string(uid) + " is over its " +
                       std::to_string(server.options_.maxConnectionsPerUser) +
                       " connections: its further connections are closed at once");
            user.floodLogged = true;
          }
          return;  // the connection closes with its Client
        }
        ++user.refusing;
        client->refusal = "user " + std::to_string(uid) + " has " + std::to_string(user.connections) +
                          " connections, the most one user may have";
      } else {
        ++user.connections;
        user.floodLogged = false;
      }
      server.clients_.push_back(client);
      ++server.active_;
    }
    try {
      client->socket = std::make_unique<asio::posix::stream_descriptor>(context, fd);
    } catch (const std::system_error& error) {
      server.log("cannot watch the connection of process " + std::to_string(client->peer.pid) + ": " + error.what());
      client->socket.reset();
      client->closed = true;
      finish(client);
      return;
    }
    client->deadline = std::make_unique<asio::steady_timer>(context);
    client->sendDeadline = std::make_unique<asio::steady_timer>(context);
    arm(client, server.options_.greetingTimeout);
    read(client);
  }

  // ---- timeouts

  /// Closes the connection unless disarmed within `timeout`.
  void arm(const std::shared_ptr<Client>& client, std::chrono::milliseconds timeout) {
    armAt(client, std::chrono::steady_clock::now() + timeout);
  }

  void armAt(const std::shared_ptr<Client>& client, std::chrono::steady_clock::time_point deadline) {
    client->armed = true;
    client->deadline->expires_at(deadline);
    client->deadline->async_wait([this, client](const asio::error_code& error) {
      // A deadline that expired as its message became whole (now being answered, by a worker that
      // may be setting `greeted`) came in time.
      if (error || client->closed || client->busy) return;
      if (client->greeted) {
        close(client,
              "sent part of a message and not the rest within " + millisecondsText(server.options_.messageTimeout));
      } else {
        close(client, "sent no greeting within " + millisecondsText(server.options_.greetingTimeout));
      }
    });
  }

  static void disarm(const std::shared_ptr<Client>& client) {
    if (!client->armed) return;
    client->armed = false;
    client->deadline->cancel();
  }

  // ---- reading

  /// Whether the message being read is whole.
  static bool whole(const Client& client) {
    return client.headerRead == client.header.size() && client.body.size() == client.bodyLength;
  }

  /// Takes `count` bytes of the stream for the message being read, no more than it still needs:
  /// how many it took. Closes the client for a length it refuses.
  std::size_t take(const std::shared_ptr<Client>& client, const UInt8* bytes, std::size_t count) {
    std::size_t taken = 0;
    while (taken < count && !client->closed && !whole(*client)) {
      if (client->headerRead < client->header.size()) {
        // A greeted client's message is timed from its first byte (the greeting from the
        // accept): the timer is set only when the message is not whole by the time the socket
        // runs dry (most come in one piece).
        if (client->headerRead == 0 && client->greeted) client->messageBegan = std::chrono::steady_clock::now();
        const std::size_t part = std::min(count - taken, client->header.size() - client->headerRead);
        std::memcpy(client->header.data() + client->headerRead, bytes + taken, part);
        client->headerRead += part;
        taken += part;
        if (client->headerRead < client->header.size()) break;
        try {
          client->bodyLength = frameLength(client->header);
        } catch (const WireError& error) {
          close(client, error.what());
          break;
        }
        if (!client->greeted && client->bodyLength > maxGreetingBytes) {
          // Nothing beyond a greeting is read before the greeting.
          close(client, "a greeting of " + std::to_string(client->bodyLength) + " bytes is larger than " +
                            std::to_string(maxGreetingBytes));
          break;
        }
        client->body.clear();
        client->body.reserve(std::min(client->bodyLength, scratch.size()));
        continue;
      }
      const std::size_t part = std::min(count - taken, client->bodyLength - client->body.size());
      client->body.insert(client->body.end(), bytes + taken, bytes + taken + part);
      taken += part;
    }
    return taken;
  }

  void read(const std::shared_ptr<Client>& client) {
    while (!client->closed && !client->busy && !client->closing) {
      if (whole(*client)) {
        // Answered here, the client's next request is waited for through the loop: the socket
        // is most often empty by now (a read would only say so), the loop reports it when it is
        // not, and the other connections' work runs in between (a client that sends many
        // requests at once never holds the loop, nor makes it recurse). Bytes already read
        // beyond it are taken in a later turn of the loop.
        if (dispatch(client)) {
          if (client->aheadTaken < client->ahead.size()) {
            asio::post(context, [this, client] { read(client); });
          } else {
            awaitRead(client);
          }
        }
        return;
      }
      if (client->aheadTaken < client->ahead.size()) {
        client->aheadTaken +=
            take(client, client->ahead.data() + client->aheadTaken, client->ahead.size() - client->aheadTaken);
        if (client->aheadTaken == client->ahead.size()) {
          client->ahead.clear();
          client->aheadTaken = 0;
        }
        continue;
      }
      // A greeted client's bytes are read as they come, the next message's with this one's (most
      // often its length and body in one read); a greeting's no further than it goes.
      const bool inHeader = client->headerRead < client->header.size();
      const std::size_t wanted = client->greeted ? scratch.size()
                                 : inHeader      ? client->header.size() - client->headerRead
                                                 : std::min(client->bodyLength - client->body.size(), scratch.size());
      iovec part{scratch.data(), wanted};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 4)> control{};
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      const ssize_t got = ::recvmsg(client->socket->native_handle(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      const int reason = errno;
      bool passed = false;
      for (cmsghdr* item = CMSG_FIRSTHDR(&message); got >= 0 && item != nullptr; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(item) + i * sizeof(int), sizeof fd);
          ::close(fd);
          passed = true;
        }
      }
      if (passed) {
        close(client, "a client passed a file descriptor");
        return;
      }
      if (got < 0) {
        if (reason == EINTR) continue;
        if (reason == EAGAIN || reason == EWOULDBLOCK) {
          if (client->greeted && client->headerRead > 0 && !client->armed) {
            armAt(client, client->messageBegan + server.options_.messageTimeout);
          }
          awaitRead(client);
          return;
        }
        close(client, reason == ECONNRESET ? std::string()
                                           : std::string("cannot read from the connection: ") + std::strerror(reason));
        return;
      }
      if (got == 0) {
        const bool inside = client->headerRead > 0;
        close(client, inside ? "the connection ended inside a message" : std::string());
        return;
      }
      const auto count = static_cast<std::size_t>(got);
      const std::size_t taken = take(client, scratch.data(), count);
      if (taken < count && !client->closed) client->ahead.assign(scratch.data() + taken, scratch.data() + count);
    }
  }

  /// Reads `client` again once its socket has something (or at once, when it has already).
  void awaitRead(const std::shared_ptr<Client>& client) {
    client->socket->async_wait(asio::posix::stream_descriptor::wait_read,
                               [this, client](const asio::error_code& error) {
                                 if (!error) read(client);
                               });
  }

  // ---- answering

  struct Answered {
    std::vector<UInt8> frame;
    int fd = -1;
    std::shared_ptr<const void> fdOwner;
    std::string error;  // the client broke the protocol
  };

  /// The answer to one request of `client` (decoded, or decoded here from `body`).
  Answered answer(const std::shared_ptr<Client>& client, std::optional<Request> decoded, std::span<const UInt8> body) {
    Answered answered;
    try {
      Handler handler{server, *server.service_, *client, *server.notifications_, client};
      const Request request = decoded ? std::move(*decoded) : decodeRequest(body);
      const Reply reply = handler.answer(request, answered.fd, answered.fdOwner);
      answered.frame = framed(encode(request, reply));
      server.answered_.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::exception& reason) {
      answered = {};
      answered.error = reason.what();
    }
    return answered;
  }

  /// Whether a greeted client's request is answered on the loop itself: a small one that asks
  /// about a property or a listener, which the service answers without waiting for anything (a
  /// write may wait for a device's reconfiguration, and the others for IO), saving the round
  /// trip two hand-offs between threads. Everything else goes to a worker.
  static bool answeredInline(const Request& request) {
    switch (request.op) {
      case Op::has:
      case Op::settable:
      case Op::size:
      case Op::get:
      case Op::listen:
      case Op::unlisten:
        return true;
      default:
        return false;
    }
  }

  /// Answers the whole request of `client` that was read: here when it is answered on the loop
  /// (true once the reply is on its way and the client may be read again), else on a worker
  /// (false; the loop reads the client again once the worker settled it).
  bool dispatch(const std::shared_ptr<Client>& client) {
    disarm(client);
    client->busy = true;
    client->headerRead = 0;
    std::optional<Request> decoded;
    if (client->greeted && client->body.size() <= inlineMessageBytes) {
      try {
        decoded = decodeRequest(client->body);
      } catch (const WireError& reason) {
        Answered refused;
        refused.error = reason.what();
        return settled(client, refused);
      }
      if (answeredInline(*decoded)) {
        client->body.clear();  // a small message's room serves the next one
        Answered answered = answer(client, std::move(decoded), {});
        return settled(client, answered);
      }
    }
    std::vector<UInt8> body = std::move(client->body);
    client->body = {};  // a large message's memory goes with it
    asio::post(workers, [this, client, decoded = std::move(decoded), body = std::move(body)]() mutable {
      // Worker thread: the client's only request in flight.
      Answered answered = answer(client, std::move(decoded), body);
#ifdef __GLIBC__
      // A large message's values were many small blocks: the C library keeps freed ones for
      // itself unless asked to give them back.
      if (body.size() > largeMessageBytes) ::malloc_trim(0);
#endif
      asio::post(context, [this, client, answered = std::move(answered)]() mutable {
        if (settled(client, answered)) read(client);
      });
    });
    return false;
  }

  /// Ends the answering of `client`'s request: its reply is queued for sending (or the client
  /// closed, when it broke the protocol or was closed meanwhile). Whether it may be read again.
  bool settled(const std::shared_ptr<Client>& client, Answered& answered) {
    client->busy = false;
    if (client->closed) {
      finish(client);
      return false;
    }
    if (!answered.error.empty()) {
      close(client, answered.error);
      return false;
    }
    send(client, std::move(answered.frame), answered.fd, std::move(answered.fdOwner));
    if (client->closeAfterReply) {
      server.log("process " + std::to_string(client->peer.pid) + " refused: " + client->refusal);
      client->closing = true;
      if (client->outgoing.empty()) close(client, {});
      return false;
    }
    return !client->closed;
  }

  // ---- writing

  void send(const std::shared_ptr<Client>& client, std::vector<UInt8> frame, int fd,
            std::shared_ptr<const void> fdOwner) {
    if (client->closed) return;
    client->queuedBytes += frame.size();
    client->outgoing.push_back({std::move(frame), fd, std::move(fdOwner), 0});
    if (client->queuedBytes > maxQueuedBytes) {
      close(client, "takes no messages: " + std::to_string(client->queuedBytes) + " bytes wait for it");
      return;
    }
    if (!client->writing) write(client);
  }

  void write(const std::shared_ptr<Client>& client) {
    while (!client->closed && !client->outgoing.empty()) {
      auto& next = client->outgoing.front();
      iovec part{next.frame.data() + next.sent, next.frame.size() - next.sent};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
      if (next.sent == 0 && next.fd >= 0) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* item = CMSG_FIRSTHDR(&message);
        item->cmsg_level = SOL_SOCKET;
        item->cmsg_type = SCM_RIGHTS;
        item->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(item), &next.fd, sizeof next.fd);
      }
      const ssize_t written = ::sendmsg(client->socket->native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (written < 0) {
        const int reason = errno;
        if (reason == EINTR) continue;
        if (reason == EAGAIN || reason == EWOULDBLOCK) {
          client->writing = true;
          if (!client->sendTimed) timeSend(client);
          client->socket->async_wait(asio::posix::stream_descriptor::wait_write,
                                     [this, client](const asio::error_code& error) {
                                       if (error) return;
                                       client->writing = false;
                                       write(client);
                                     });
          return;
        }
        close(client, {});  // the client is gone
        return;
      }
      // Progress: the client takes messages.
      if (client->sendTimed) {
        client->sendDeadline->cancel();
        client->sendTimed = false;
      }
      next.sent += static_cast<std::size_t>(written);
      if (next.sent == next.frame.size()) {
        client->queuedBytes -= next.frame.size();
        client->outgoing.pop_front();
      }
    }
    client->writing = false;
    if (client->closing && client->outgoing.empty()) close(client, {});
  }

  void timeSend(const std::shared_ptr<Client>& client) {
    client->sendTimed = true;
    client->sendDeadline->expires_after(server.options_.sendTimeout);
    client->sendDeadline->async_wait([this, client](const asio::error_code& error) {
      if (error || client->closed || !client->sendTimed) return;
      close(client, "took no messages for " + millisecondsText(server.options_.sendTimeout));
    });
  }

  // ---- closing

  /// Ends the connection (logging `reason` unless it is empty or the daemon stops) and cleans up
  /// after the client once no request of it is being answered.
  void close(const std::shared_ptr<Client>& client, const std::string& reason) {
    if (client->closed) return;
    client->closed = true;
    {
      const std::lock_guard lock(server.mutex_);
      std::erase(server.clients_, client);
    }
    if (!reason.empty() && !server.stopping_) {
      server.log("process " + std::to_string(client->peer.pid) + ": " + reason + "; its connection is closed");
    }
    client->connection->shutdown();
    if (client->deadline) client->deadline->cancel();
    if (client->sendDeadline) client->sendDeadline->cancel();
    if (client->socket) client->socket->cancel();
    if (!client->busy) finish(client);
  }

  /// Cleans up after a closed client on a worker (the service's calls may block), then lets its
  /// socket go here.
  void finish(const std::shared_ptr<Client>& client) {
    asio::post(workers, [this, client] {
      server.cleanUp(*client);
      asio::post(context, [this, client] {
        client->outgoing.clear();
        if (client->socket) (void)client->socket->release();  // the Connection closes it
        client->socket.reset();
        client->deadline.reset();
        client->sendDeadline.reset();
        const std::lock_guard lock(server.mutex_);
        auto& user = server.users_[client->peer.uid];
        if (!client->refusal.empty()) {
          --user.refusing;
        } else {
          --user.connections;
        }
        if (user.connections == 0 && user.refusing == 0 && user.ioProcs == 0) server.users_.erase(client->peer.uid);
        --server.active_;
        server.allGone_.notify_all();
      });
    });
  }
};

std::shared_ptr<Poster> posterOf(DaemonServer::Loop& loop) { return loop.poster; }

void sendOn(DaemonServer::Loop& loop, const std::shared_ptr<DaemonServer::Client>& client, std::vector<UInt8> frame,
            int fd, std::shared_ptr<const void> fdOwner) {
  loop.send(client, std::move(frame), fd, std::move(fdOwner));
}

DaemonServer::DaemonServer(std::shared_ptr<AudioService> service, Options options)
    : service_(std::move(service)),
      options_(std::move(options)),
      notifications_(std::make_unique<DispatchQueue>("velmo-audiod.notifications")),
      manualClock_(options_.manualClock) {}

DaemonServer::~DaemonServer() { stop(); }

void DaemonServer::log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    // One write, so that lines from the loop and the workers never interleave.
    std::cerr << ("velmo-audiod: " + line + '\n') << std::flush;
  }
}

void DaemonServer::start() {
  const auto& path = options_.socketPath;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof address.sun_path) {
    throw std::runtime_error("the socket path " + path.string() + " is too long for a UNIX-domain socket");
  }
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) throw std::runtime_error("cannot make " + path.parent_path().string() + ": " + error.message());
  if (std::filesystem::exists(path, error)) {
    if (Connection::connectTo(path.string())) {
      throw std::runtime_error("another audio daemon answers on " + path.string());
    }
    std::filesystem::remove(path, error);  // stale: its daemon is gone
  }
  std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) throw std::runtime_error(std::string("cannot make a socket: ") + std::strerror(errno));
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(listener_, 64) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(listener_);
    listener_ = -1;
    throw std::runtime_error("cannot listen on " + path.string() + ": " + reason);
  }
  loop_ = std::make_unique<Loop>(*this, options_.workerThreads);
  loop_->run(listener_);
}

void DaemonServer::cleanUp(Client& client) {
  const platform::CallerScope caller(client.peer.pid);
  {
    // Given back first, so that once the service counts the IO procs gone, the user may make more.
    const std::lock_guard lock(mutex_);
    users_[client.peer.uid].ioProcs -= client.procs.size();
  }
  for (auto& [token, proc] : client.procs) {
    service_->destroyIOProc(proc.device, proc.id);
    proc.cycle->close();
  }
  client.procs.clear();
  for (const auto& [token, listener] : client.listeners) {
    service_->removeListener(listener.object, listener.address, notifications_.get(), listener.block);
  }
  client.listeners.clear();
  for (const AudioObjectID aggregate : client.aggregates) service_->destroyAggregateDevice(aggregate);
  for (const AudioObjectID tap : client.taps) service_->destroyProcessTap(tap);
  if (client.addedProcess) service_->machineControl().removeProcess(client.peer.pid);
}

void DaemonServer::stop() {
  if (stopping_.exchange(true) || !loop_) return;
  // The loop stops accepting and ends every connection; each client's cleanup follows on a worker.
  bool listening = true;
  asio::post(loop_->context, [this, &listening] {
    loop_->acceptPauser.cancel();
    ::close(loop_->listener.release());
    std::vector<std::shared_ptr<Client>> clients;
    {
      const std::lock_guard lock(mutex_);
      clients = clients_;
      listening = false;
      allGone_.notify_all();
    }
    for (const auto& client : clients) loop_->close(client, {});
  });
  {
    std::unique_lock lock(mutex_);
    allGone_.wait(lock, [&] { return !listening && active_ == 0; });
  }
  listener_ = -1;
  std::error_code error;
  std::filesystem::remove(options_.socketPath, error);
  loop_->poster->end();
  loop_->work.reset();
  loop_->context.stop();
  if (loop_->thread.joinable()) loop_->thread.join();
  loop_->workers.join();
  loop_.reset();
}

std::size_t DaemonServer::clientCount() const {
  const std::lock_guard lock(mutex_);
  return clients_.size();
}

UInt64 DaemonServer::droppedCycles() const { return dropped_->load(std::memory_order_relaxed); }

UInt64 DaemonServer::requestsAnswered() const { return answered_.load(std::memory_order_relaxed); }

}  // namespace platform::daemon
