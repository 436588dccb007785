#include "AudioDaemon/DaemonServer.hpp"

#include <libproc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <AudioWire/SharedCycle.hpp>
#include <AudioWire/Wire.hpp>
#include <Dispatch/Dispatch.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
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

}  // namespace

struct DaemonServer::Client {
  std::unique_ptr<Connection> connection;
  Connection::Peer peer;
  std::string bundleID;
  bool greeted = false;
  bool addedProcess = false;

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

// The requests of one client, answered on its thread: one small function per operation, found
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
  };
  using Answer = Reply (Handler::*)(const Call&);

  static Reply status(OSStatus value) {
    Reply reply;
    reply.status = value;
    return reply;
  }

  /// The reply to one request; WireError when the client breaks the protocol.
  Reply answer(const Request& request, int& passFd);

  Reply hello(const Call& call) {
    if (client.greeted) throw WireError("a second hello");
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
      } else if (!CFPropertyListIsValid(value, kCFPropertyListBinaryFormat_v1_0)) {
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
        [self = self, token, object = request.object](UInt32 count, const AudioObjectPropertyAddress* changed) {
          const auto owner = self.lock();
          if (!owner) return;
          const Notification note{token, object, {changed, changed + count}};
          try {
            owner->connection->send(encode(note));
          } catch (const WireError&) {
            owner->connection->shutdown();  // a client that takes no notifications is let go
          }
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
    std::shared_ptr<SharedCycle> cycle;
    try {
      cycle = SharedCycle::create();
    } catch (const std::exception& error) {
      server.log("cannot make shared memory for an IO proc of process " + std::to_string(client.peer.pid) + ": " +
                 error.what());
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
    if (result != kAudioHardwareNoError) return status(result);
    Reply reply;
    reply.token = client.nextToken++;
    client.procs[reply.token] = {device, id, cycle};
    call.passFd = cycle->fd();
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

Reply Handler::answer(const Request& request, int& passFd) {
  // The greeting comes first and once, and is made as the daemon; every other call is made on
  // the service as the client's (another client's private objects do not exist for it there).
  std::optional<platform::CallerScope> caller;
  if (request.op != Op::hello) {
    if (!client.greeted) throw WireError("the first request must be hello");
    caller.emplace(client.peer.pid);
  }
  Qualifier qualifier;
  qualifierOf(request, qualifier);
  const Call call{request, qualifier, passFd};
  Reply reply = (this->*answers[static_cast<std::size_t>(request.op)].answer)(call);
  reply.id = request.id;
  return reply;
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
    std::cerr << "velmo-audiod: " << line << '\n';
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
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error(std::string("cannot make a socket: ") + std::strerror(errno));
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(listener_, 64) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(listener_);
    listener_ = -1;
    throw std::runtime_error("cannot listen on " + path.string() + ": " + reason);
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void DaemonServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    if (stopping_) {
      ::close(fd);
      return;
    }
    // A client that stops taking messages must not hold the daemon up.
    const timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    auto client = std::make_shared<Client>();
    client->connection = std::make_unique<Connection>(fd);
    try {
      client->peer = client->connection->peer();
    } catch (const WireError& reason) {
      log(reason.what());
      continue;
    }
    {
      const std::lock_guard lock(mutex_);
      clients_.push_back(client);
      ++active_;
    }
    std::thread([this, client] { serve(client); }).detach();
  }
}

void DaemonServer::serve(const std::shared_ptr<Client>& client) {
  Handler handler{*this, *service_, *client, *notifications_, client};
  std::vector<UInt8> body;
  try {
    for (;;) {
      int passed = -1;
      if (!client->connection->receiveFrame(body, &passed)) break;
      if (passed >= 0) {
        ::close(passed);
        throw WireError("a client passed a file descriptor");
      }
      const Request request = decodeRequest(body);
      int passFd = -1;
      const Reply reply = handler.answer(request, passFd);
      answered_.fetch_add(1, std::memory_order_relaxed);
      client->connection->send(encode(request, reply), passFd);
    }
  } catch (const std::exception& reason) {
    if (!stopping_) {
      log("process " + std::to_string(client->peer.pid) + ": " + reason.what() + "; its connection is closed");
    }
  }
  client->connection->shutdown();
  {
    const std::lock_guard lock(mutex_);
    std::erase(clients_, client);
  }
  cleanUp(*client);
  const std::lock_guard lock(mutex_);
  --active_;
  allGone_.notify_all();
}

void DaemonServer::cleanUp(Client& client) {
  const platform::CallerScope caller(client.peer.pid);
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
  if (stopping_.exchange(true)) return;
  if (listener_ >= 0) {
    ::shutdown(listener_, SHUT_RDWR);
  }
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
    std::error_code error;
    std::filesystem::remove(options_.socketPath, error);
  }
  std::unique_lock lock(mutex_);
  for (const auto& client : clients_) client->connection->shutdown();
  allGone_.wait(lock, [&] { return active_ == 0; });
}

std::size_t DaemonServer::clientCount() const {
  const std::lock_guard lock(mutex_);
  return clients_.size();
}

UInt64 DaemonServer::droppedCycles() const { return dropped_->load(std::memory_order_relaxed); }

UInt64 DaemonServer::requestsAnswered() const { return answered_.load(std::memory_order_relaxed); }

}  // namespace platform::daemon
