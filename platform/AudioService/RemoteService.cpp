// The client side of the audio daemon: requests and replies over the daemon's socket, listener
// blocks on this process's queues, and IO procs served from shared memory on threads of their own.

#include "AudioService/RemoteService.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <CoreFoundation/CFStandIn.h>
#include <AudioService/SimulatedMachine.hpp>
#include <AudioWire/SharedCycle.hpp>
#include <AudioWire/Wire.hpp>
#include <Dispatch/Dispatch.hpp>
#include <Foundation/EmulatedMachine.hpp>
#include <algorithm>
#include <condition_variable>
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

// Set on the threads that run a remote IO proc, which may not call back into the HAL.
thread_local bool onRemoteIOThread = false;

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

}  // namespace

struct RemoteService::Impl : std::enable_shared_from_this<Impl> {
  /// A request in flight: its reply is checked against it once in.
  struct Pending {
    Request request;
    std::optional<Reply> reply;
    int fd = -1;  // the descriptor beside the reply (createIOProc's shared memory)
  };
  struct RemoteProc {
    AudioObjectID device = 0;
    std::shared_ptr<SharedCycle> cycle;
    std::thread thread;
  };

  std::unique_ptr<Connection> connection;
  std::thread reader;

  mutable std::mutex mutex;  // guards everything below
  std::condition_variable replied;
  bool alive = true;
  bool shuttingDown = false;  // this process closes the connection: nobody is told
  SInt64 nextID = 1;
  std::map<SInt64, Pending> pending;  // requests in flight, by id: their replies once in
  std::map<SInt64, Listener> listeners;
  std::map<SInt64, std::unique_ptr<RemoteProc>> procs;

  ~Impl() {
    {
      const std::lock_guard lock(mutex);
      shuttingDown = true;
    }
    if (connection) connection->shutdown();
    if (reader.joinable()) reader.join();
    for (auto& [token, proc] : procs) {
      proc->cycle->close();
      if (proc->thread.joinable()) proc->thread.join();
    }
    for (auto& [id, waiting] : pending) {
      if (waiting.fd >= 0) ::close(waiting.fd);
    }
  }

  /// The reader thread: replies to their callers, notifications to the listeners' queues. A
  /// message that breaks the protocol ends the connection as the daemon's end does.
  void read() {
    try {
      for (;;) {
        int fd = -1;
        auto message = connection->receive(&fd);
        if (!message) break;
        take(*message, fd);
      }
    } catch (const WireError&) {
      connection->shutdown();  // the daemon broke the protocol: it cleans up after this client
    }
    std::vector<Listener> told;
    {
      const std::lock_guard lock(mutex);
      alive = false;
      replied.notify_all();
      if (!shuttingDown) {
        for (const auto& [token, entry] : listeners) {
          const auto selector = entry.address.mSelector;
          if (entry.object == kAudioObjectSystemObject && (selector == kAudioHardwarePropertyServiceRestarted ||
                                                           selector == kAudioObjectPropertySelectorWildcard)) {
            told.push_back(entry);
          }
        }
      }
    }
    // The daemon is gone: listeners of the service's restart hear of it, and their next calls
    // answer kAudioHardwareNotRunningError.
    const AudioObjectPropertyAddress restarted{kAudioHardwarePropertyServiceRestarted, kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};
    for (auto& entry : told) {
      DispatchQueue& queue = entry.queue != nullptr ? *entry.queue : DispatchQueue::global();
      queue.async([block = std::move(entry.block), restarted] { (*block)(1, &restarted); });
    }
  }

  /// One message from the daemon, checked against the protocol: a notification, or the reply to
  /// a request in flight with the descriptor (`fd`, -1 for none) that came beside it. WireError
  /// when it breaks the protocol (the descriptor is closed then).
  void take(const Message& message, int fd) {
    struct Closer {
      int& fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};
    if (daemon::isNotification(message)) {
      const auto notification = daemon::decodeNotification(message);
      if (fd >= 0) throw WireError("a descriptor came beside a notification");
      deliver(notification);
      return;
    }
    const auto id = message.integer("id");
    const std::lock_guard lock(mutex);
    const auto waiting = id ? pending.find(*id) : pending.end();
    if (waiting == pending.end()) throw WireError("a reply answers no request in flight");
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

  void deliver(const Notification& notification) {
    Listener entry;
    {
      const std::lock_guard lock(mutex);
      const auto found = listeners.find(notification.token);
      if (found == listeners.end()) return;  // removed meanwhile
      entry = found->second;
    }
    DispatchQueue& queue = entry.queue != nullptr ? *entry.queue : DispatchQueue::global();
    queue.async([block = std::move(entry.block), addresses = notification.addresses] {
      (*block)(static_cast<UInt32>(addresses.size()), addresses.data());
    });
  }

  /// Sends `request` and waits for its reply, checked against it; none when the daemon is gone
  /// (or broke the protocol). A descriptor passed with the reply is given to `*fd` (the caller
  /// owns it) or closed.
  std::optional<Reply> call(Request request, int* fd = nullptr) {
    Pending* waiting = nullptr;
    SInt64 id = 0;
    {
      const std::lock_guard lock(mutex);
      if (!alive) return std::nullopt;
      id = nextID++;
      request.id = id;
      // The entry stays where it is until this call erases it; its request is only read.
      waiting = &pending.emplace(id, Pending{std::move(request), std::nullopt, -1}).first->second;
    }
    try {
      connection->send(daemon::encode(waiting->request));
    } catch (const WireError&) {
      const std::lock_guard lock(mutex);
      pending.erase(id);
      return std::nullopt;
    }
    std::unique_lock lock(mutex);
    replied.wait(lock, [&] { return waiting->reply.has_value() || !alive; });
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

  /// Sends a request that creates an object (a tap, an aggregate device) and gives its ID.
  OSStatus createObject(Request request, AudioObjectID* object) {
    const auto reply = call(std::move(request));
    const OSStatus status = statusOf(reply);
    if (status == kAudioHardwareNoError) *object = reply->object;
    return status;
  }

  /// The reply's status; kAudioHardwareNotRunningError when there is none.
  static OSStatus statusOf(const std::optional<Reply>& reply) {
    return reply ? reply->status : kAudioHardwareNotRunningError;
  }
};

RemoteService::RemoteService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RemoteService::~RemoteService() = default;

std::filesystem::path RemoteService::defaultSocketPath() { return systemPath("/var/run/velmo-audiod/socket"); }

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
  auto connection = Connection::connectTo(socketPath.string());
  if (!connection) return nullptr;
  auto impl = std::make_shared<Impl>();
  impl->connection = std::move(connection);
  impl->reader = std::thread([raw = impl.get()] { raw->read(); });
  Request hello;
  hello.op = Op::hello;
  hello.text = bundleID;
  const auto reply = impl->call(std::move(hello));
  if (Impl::statusOf(reply) != kAudioHardwareNoError) return nullptr;  // Impl's destructor ends the reader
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

/// The daemon's token of an IO proc, which is its ID in this process.
SInt64 tokenOf(AudioDeviceIOProcID proc) { return static_cast<SInt64>(reinterpret_cast<std::uintptr_t>(proc)); }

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
    if (value && CFPropertyListIsValid(value.get(), kCFPropertyListBinaryFormat_v1_0)) request.value = std::move(value);
  }
  return Impl::statusOf(impl_->call(std::move(request)));
}

OSStatus RemoteService::addListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    DispatchQueue* queue, AudioObjectPropertyListenerBlock block) {
  VELMO_REFUSE_ON_IO_THREAD();
  const auto reply = impl_->call(propertyRequest(Op::listen, object, address, 0, nullptr));
  const OSStatus status = Impl::statusOf(reply);
  if (status != kAudioHardwareNoError) return status;
  const std::lock_guard lock(impl_->mutex);
  impl_->listeners[reply->token] = {object, address, queue, std::move(block)};
  return kAudioHardwareNoError;
}

OSStatus RemoteService::removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       DispatchQueue* queue, const AudioObjectPropertyListenerBlock& block) {
  VELMO_REFUSE_ON_IO_THREAD();
  SInt64 token = 0;
  {
    const std::lock_guard lock(impl_->mutex);
    const auto found = std::find_if(impl_->listeners.begin(), impl_->listeners.end(), [&](const auto& item) {
      return item.second.isRegistration(object, address, queue, block);
    });
    if (found == impl_->listeners.end()) return kAudioHardwareIllegalOperationError;
    token = found->first;
    impl_->listeners.erase(found);
  }
  return Impl::statusOf(impl_->call(objectRequest(Op::unlisten, 0, token)));
}

OSStatus RemoteService::createProcessTap(const CATapDescription& description, AudioObjectID* tap) {
  VELMO_REFUSE_ON_IO_THREAD();
  Request request = objectRequest(Op::createTap);
  request.value = tapDescriptionDictionary(description);
  return impl_->createObject(std::move(request), tap);
}

OSStatus RemoteService::destroyProcessTap(AudioObjectID tap) {
  VELMO_REFUSE_ON_IO_THREAD();
  return Impl::statusOf(impl_->call(objectRequest(Op::destroyTap, tap)));
}

OSStatus RemoteService::createAggregateDevice(CFDictionaryRef description, AudioObjectID* device) {
  VELMO_REFUSE_ON_IO_THREAD();
  if (description == nullptr || CFGetTypeID(description) != CFDictionaryGetTypeID() ||
      !CFPropertyListIsValid(description, kCFPropertyListBinaryFormat_v1_0)) {
    return kAudioHardwareIllegalOperationError;
  }
  Request request = objectRequest(Op::createAggregate);
  request.value = cf::Ref<>::retained(description);
  return impl_->createObject(std::move(request), device);
}

OSStatus RemoteService::destroyAggregateDevice(AudioObjectID device) {
  VELMO_REFUSE_ON_IO_THREAD();
  return Impl::statusOf(impl_->call(objectRequest(Op::destroyAggregate, device)));
}

OSStatus RemoteService::createIOProc(AudioDeviceIOProcID* outID, AudioObjectID device, DispatchQueue* /*queue*/,
                                     AudioDeviceIOBlock block) {
  VELMO_REFUSE_ON_IO_THREAD();
  int fd = -1;
  const auto reply = impl_->call(objectRequest(Op::createIOProc, device), &fd);
  const OSStatus status = Impl::statusOf(reply);
  if (status != kAudioHardwareNoError) return status;  // a successful reply came with its shared memory
  const SInt64 token = reply->token;
  auto proc = std::make_unique<Impl::RemoteProc>();
  proc->device = device;
  try {
    proc->cycle = SharedCycle::attach(fd);
  } catch (const std::exception&) {
    impl_->call(objectRequest(Op::destroyIOProc, device, token));
    return kAudioHardwareIllegalOperationError;
  }
  proc->thread = std::thread([cycle = proc->cycle, block = std::move(block)] {
    onRemoteIOThread = true;
    // The daemon's IO thread waits for this one within the cycle: the same scheduling class.
    (void)promoteToRealTime();
    while (cycle->serveNext(block)) {
    }
  });
  const std::lock_guard lock(impl_->mutex);
  impl_->procs[token] = std::move(proc);
  *outID = reinterpret_cast<AudioDeviceIOProcID>(static_cast<std::uintptr_t>(token));  // tokenOf's inverse
  return kAudioHardwareNoError;
}

OSStatus RemoteService::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc) {
  VELMO_REFUSE_ON_IO_THREAD();
  const SInt64 token = tokenOf(proc);
  const OSStatus status = Impl::statusOf(impl_->call(objectRequest(Op::destroyIOProc, device, token)));
  if (status != kAudioHardwareNoError && status != kAudioHardwareNotRunningError) return status;
  std::unique_ptr<Impl::RemoteProc> gone;
  {
    const std::lock_guard lock(impl_->mutex);
    const auto found = impl_->procs.find(token);
    if (found == impl_->procs.end() || found->second->device != device) return status;
    gone = std::move(found->second);
    impl_->procs.erase(found);
  }
  gone->cycle->close();
  gone->thread.join();
  return status;
}

OSStatus RemoteService::startIO(AudioObjectID device, AudioDeviceIOProcID proc) {
  VELMO_REFUSE_ON_IO_THREAD();
  return Impl::statusOf(impl_->call(objectRequest(Op::start, device, tokenOf(proc))));
}

OSStatus RemoteService::stopIO(AudioObjectID device, AudioDeviceIOProcID proc) {
  VELMO_REFUSE_ON_IO_THREAD();
  return Impl::statusOf(impl_->call(objectRequest(Op::stop, device, tokenOf(proc))));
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
  return Impl::statusOf(impl_->call(inspection("runIOCycles", static_cast<SInt64>(cycles))));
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
  return impl_->alive;
}

#undef VELMO_REFUSE_ON_IO_THREAD

}  // namespace platform
