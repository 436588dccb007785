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
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <map>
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

/// The IO period of a cycle, from its first buffer.
std::chrono::nanoseconds periodOf(const AudioBufferList* input, const AudioBufferList* output,
                                  Float64 sampleRate) noexcept {
  const AudioBufferList* list = output != nullptr && output->mNumberBuffers > 0 ? output : input;
  if (list == nullptr || list->mNumberBuffers == 0 || list->mBuffers[0].mNumberChannels == 0 || sampleRate <= 0) {
    return std::chrono::milliseconds(10);
  }
  const double frames = list->mBuffers[0].mDataByteSize / (4.0 * list->mBuffers[0].mNumberChannels);
  return std::chrono::nanoseconds(static_cast<SInt64>(frames / sampleRate * 1e9));
}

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

// The requests of one client, answered on its thread.
struct Handler {
  DaemonServer& server;
  AudioService& service;
  DaemonServer::Client& client;
  DispatchQueue& notifications;
  std::weak_ptr<DaemonServer::Client> self;

  [[nodiscard]] bool reachable(AudioObjectID object) const {
    const std::lock_guard lock(server.mutex_);
    return std::none_of(server.privateObjects_.begin(), server.privateObjects_.end(),
                        [&](const auto& item) { return item.object == object && item.owner != client.peer.pid; });
  }
  void keepPrivate(AudioObjectID object) {
    const std::lock_guard lock(server.mutex_);
    server.privateObjects_.push_back({object, client.peer.pid});
  }
  void forget(AudioObjectID object) {
    const std::lock_guard lock(server.mutex_);
    std::erase_if(server.privateObjects_, [&](const auto& item) { return item.object == object; });
  }

  /// The qualifier as the service takes it: the bytes, or a pointer to the CF value.
  struct Qualifier {
    const void* data = nullptr;
    UInt32 size = 0;
    CFTypeRef reference = nullptr;
  };
  static Qualifier qualifierOf(const Request& request, Qualifier& storage) {
    if (request.qualifierValue) {
      storage.reference = request.qualifierValue.get();
      storage.data = &storage.reference;
      storage.size = sizeof storage.reference;
    } else if (!request.qualifier.empty()) {
      storage.data = request.qualifier.data();
      storage.size = static_cast<UInt32>(request.qualifier.size());
    }
    return storage;
  }

  Message answer(const Request& request, int& passFd) {
    Message reply;
    reply.set("v", protocolVersion).set("id", request.id);
    const auto status = [&](OSStatus value) -> Message& { return reply.set("status", SInt64{value}); };
    if (request.op == Op::hello) {
      if (client.greeted) throw WireError("a second hello");
      client.greeted = true;
      client.bundleID = request.text;
      if (!service.inspection().processWithPID(client.peer.pid)) {
        service.machineControl().addProcess(
            {client.peer.pid, client.bundleID, parentOf(client.peer.pid), false, false});
        client.addedProcess = true;
      }
      status(0).set("pid", SInt64{getpid()});
      return reply;
    }
    if (!client.greeted) throw WireError("the first request must be hello");

    const CallerScope caller(client.peer.pid);
    const bool objectCall = request.op != Op::unlisten && request.op != Op::createTap &&
                            request.op != Op::createAggregate && request.op != Op::inspect;
    if (objectCall && !reachable(request.object)) {
      if (request.op == Op::has) return status(0).set("answer", SInt64{0});
      return status(kAudioHardwareBadObjectError);
    }
    Qualifier storage;
    const Qualifier qualifier = qualifierOf(request, storage);
    switch (request.op) {
      case Op::hello:
        break;
      case Op::has:
        return status(0).set("answer", SInt64{service.hasProperty(request.object, request.address)});
      case Op::settable: {
        Boolean settable = 0;
        const OSStatus result = service.isPropertySettable(request.object, request.address, &settable);
        return status(result).set("answer", SInt64{settable});
      }
      case Op::kind:
        return status(0).set("answer",
                             SInt64{service.daemonHooks().hasCFValue(request.object, request.address) ? 1 : 0});
      case Op::size: {
        UInt32 size = 0;
        const OSStatus result =
            service.getPropertyDataSize(request.object, request.address, qualifier.size, qualifier.data, &size);
        return status(result).set("size", SInt64{size});
      }
      case Op::get: {
        std::vector<UInt8> buffer(std::max<std::size_t>(request.size, sizeof(CFTypeRef)));
        UInt32 size = request.size;
        bool isCFValue = false;
        const OSStatus result = service.daemonHooks().getPropertyValue(request.object, request.address, qualifier.size,
                                                                       qualifier.data, &size, buffer.data(), isCFValue);
        if (result != kAudioHardwareNoError) return status(result);
        if (isCFValue) {
          CFTypeRef value = nullptr;
          std::memcpy(&value, buffer.data(), sizeof value);
          const cf::Ref<> owned(value);
          if (!owned) return status(0).set("null", SInt64{1});
          if (!CFPropertyListIsValid(value, kCFPropertyListBinaryFormat_v1_0)) {
            return status(kAudioHardwareIllegalOperationError);
          }
          return status(0).setValue("value", value);
        }
        return status(0).setData("data", buffer.data(), size);
      }
      case Op::set: {
        if (request.value) {
          const CFTypeRef value = request.value.get();
          return status(service.setPropertyData(request.object, request.address, qualifier.size, qualifier.data,
                                                UInt32{sizeof value}, &value));
        }
        return status(service.setPropertyData(request.object, request.address, qualifier.size, qualifier.data,
                                              static_cast<UInt32>(request.data.size()), request.data.data()));
      }
      case Op::listen: {
        const SInt64 token = client.nextToken++;
        auto block = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
            [self = self, token, object = request.object](UInt32 count, const AudioObjectPropertyAddress* changed) {
              const auto owner = self.lock();
              if (!owner) return;
              Message note;
              note.set("v", protocolVersion).set("op", "changed").set("token", token).set("obj", SInt64{object});
              note.setData("data", changed, count * sizeof(AudioObjectPropertyAddress));
              try {
                owner->connection->send(note);
              } catch (const WireError&) {
                owner->connection->shutdown();  // a client that takes no notifications is let go
              }
            });
        const OSStatus result = service.addListener(request.object, request.address, &notifications, block);
        if (result == kAudioHardwareNoError) client.listeners[token] = {request.object, request.address, block};
        return status(result).set("token", token);
      }
      case Op::unlisten: {
        const auto found = client.listeners.find(request.token);
        if (found == client.listeners.end()) return status(kAudioHardwareIllegalOperationError);
        const OSStatus result =
            service.removeListener(found->second.object, found->second.address, &notifications, found->second.block);
        client.listeners.erase(found);
        return status(result);
      }
      case Op::createTap: {
        const auto description = tapDescriptionFrom(request.value.get());
        if (!description) return status(kAudioHardwareIllegalOperationError);
        AudioObjectID tap = 0;
        const OSStatus result = service.createProcessTap(*description, &tap);
        if (result == kAudioHardwareNoError) {
          client.taps.insert(tap);
          if (description->isPrivate()) keepPrivate(tap);
        }
        return status(result).set("object", SInt64{tap});
      }
      case Op::destroyTap: {
        const OSStatus result = service.destroyProcessTap(request.object);
        if (result == kAudioHardwareNoError) {
          client.taps.erase(request.object);
          forget(request.object);
        }
        return status(result);
      }
      case Op::createAggregate: {
        AudioObjectID device = 0;
        const OSStatus result =
            service.createAggregateDevice(static_cast<CFDictionaryRef>(request.value.get()), &device);
        if (result == kAudioHardwareNoError) {
          client.aggregates.insert(device);
          const auto info = service.inspection().aggregate(device);
          if (info && info->isPrivate) keepPrivate(device);
        }
        return status(result).set("object", SInt64{device});
      }
      case Op::destroyAggregate: {
        const OSStatus result = service.destroyAggregateDevice(request.object);
        if (result == kAudioHardwareNoError) {
          client.aggregates.erase(request.object);
          forget(request.object);
        }
        return status(result);
      }
      case Op::createIOProc:
        return createIOProc(request, reply, passFd);
      case Op::destroyIOProc: {
        const auto found = client.procs.find(request.token);
        if (found == client.procs.end() || found->second.device != request.object) {
          return status(kAudioHardwareBadObjectError);
        }
        const OSStatus result = service.destroyIOProc(found->second.device, found->second.id);
        found->second.cycle->close();
        client.procs.erase(found);
        return status(result);
      }
      case Op::start:
      case Op::stop: {
        AudioDeviceIOProcID proc = nullptr;
        if (request.token != 0) {
          const auto found = client.procs.find(request.token);
          if (found == client.procs.end() || found->second.device != request.object) {
            return status(kAudioHardwareBadObjectError);
          }
          proc = found->second.id;
        }
        return status(request.op == Op::start ? service.startIO(request.object, proc)
                                              : service.stopIO(request.object, proc));
      }
      case Op::inspect:
        return inspect(request, reply);
    }
    return status(kAudioHardwareIllegalOperationError);
  }

  Message& createIOProc(const Request& request, Message& reply, int& passFd) {
    std::shared_ptr<SharedCycle> cycle;
    try {
      cycle = SharedCycle::create();
    } catch (const std::exception& error) {
      server.log("cannot make shared memory for an IO proc of process " + std::to_string(client.peer.pid) + ": " +
                 error.what());
      return reply.set("status", SInt64{kAudioHardwareUnspecifiedError});
    }
    Float64 sampleRate = 0;
    UInt32 size = sizeof sampleRate;
    const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
    if (service.getPropertyData(request.object, rate, 0, nullptr, &size, &sampleRate) != kAudioHardwareNoError) {
      sampleRate = 48000;
    }
    const auto manual = server.manualClock_;
    const auto manualDeadline = server.options_.manualDeadline;
    AudioDeviceIOBlock block = [cycle, dropped = server.dropped_, manual, manualDeadline, sampleRate](
                                   const AudioTimeStamp* now, const AudioBufferList* input,
                                   const AudioTimeStamp* inputTime, AudioBufferList* output,
                                   const AudioTimeStamp* outputTime) {
      const auto timeout = manual ? manualDeadline : periodOf(input, output, sampleRate);
      const auto outcome = cycle->run(now, input, inputTime, output, outputTime, timeout);
      if (outcome != SharedCycle::Outcome::answered && outcome != SharedCycle::Outcome::closed) {
        dropped->fetch_add(1, std::memory_order_relaxed);
      }
    };
    AudioDeviceIOProcID id = nullptr;
    const OSStatus result = service.createIOProc(&id, request.object, nullptr, std::move(block));
    if (result != kAudioHardwareNoError) return reply.set("status", SInt64{result});
    const SInt64 token = client.nextToken++;
    client.procs[token] = {request.object, id, cycle};
    passFd = cycle->fd();
    return reply.set("status", SInt64{0}).set("token", token);
  }

  Message& inspect(const Request& request, Message& reply) {
    const auto status = [&](OSStatus value) -> Message& { return reply.set("status", SInt64{value}); };
    if (client.peer.uid != geteuid() && client.peer.uid != 0) return status(kAudioHardwareIllegalOperationError);
    if (request.text == "runIOCycles") {
      service.inspection().runIOCycles(static_cast<UInt64>(request.count));
      return status(0);
    }
    if (request.text == "recording") {
      const auto samples = service.inspection().recording(request.argument);
      const std::size_t wanted = std::min<std::size_t>(
          {samples.size(), static_cast<std::size_t>(request.count), maxDataBytes / sizeof(float) - 1024});
      return status(0).setData("data", samples.data() + (samples.size() - wanted), wanted * sizeof(float));
    }
    if (request.text == "counts") {
      return status(0)
          .set("taps", static_cast<SInt64>(service.inspection().liveTapCount()))
          .set("aggregates", static_cast<SInt64>(service.inspection().liveAggregateCount()))
          .set("ioProcs", static_cast<SInt64>(service.inspection().ioProcCount()))
          .set("listeners", static_cast<SInt64>(service.inspection().listenerCount()))
          .set("clients", static_cast<SInt64>(server.clientCount()))
          .set("dropped", static_cast<SInt64>(server.droppedCycles()));
    }
    if (request.text == "restart") {
      service.machineControl().restart();
      return status(0);
    }
    return status(kAudioHardwareIllegalOperationError);
  }
};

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
      const Message reply = handler.answer(request, passFd);
      client->connection->send(reply, passFd);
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
  const CallerScope caller(client.peer.pid);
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
  {
    const std::lock_guard lock(mutex_);
    std::erase_if(privateObjects_, [&](const auto& item) { return item.owner == client.peer.pid; });
  }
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

}  // namespace platform::daemon
