// The daemon's server and two client connections in one process, so the thread sanitizer sees
// every thread of both ends at once: the clients' reader threads, a client IO proc's thread fed
// through shared memory by the service's IO thread, listener delivery on a client's queue, and
// the clean-up of a client that goes away. The daemon's side of a client IO proc's cycle is
// checked by the real-time guard. And a daemon that breaks the protocol (played by the test) is
// left by its client as if it had gone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <AudioDaemon/DaemonServer.hpp>
#include <AudioService/AudioService.hpp>
#include <AudioService/RemoteService.hpp>
#include <AudioWire/Wire.hpp>
#include <Dispatch/Dispatch.hpp>
#include <Foundation/FileSystem.hpp>
#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "TestMachine.hpp"

namespace velmo {
namespace {

using platform::AudioService;
using platform::RemoteService;
using platform::daemon::DaemonServer;
using test_support::TestMachine;

AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

TEST(DaemonInProcess, AClientIOProcFeedsTheSpeakersAndAnotherClientHearsRestartsAndTheDaemonsEnd) {
  platform::MachineDescription machine;
  platform::SimulatedDevice speakers{"spk", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000};
  speakers.record.seconds = 1;
  machine.devices = {speakers};
  machine.defaultOutputDevice = "spk";
  // The daemon serves the service, so it is not installed in this process. A short root name: the
  // socket path under it must fit.
  const TestMachine testMachine(
      {.machine = machine, .ioClock = AudioService::IOClock::manual, .install = false, .name = "vdi"});
  const auto& service = testMachine.sharedService();
  DaemonServer::Options serverOptions;
  serverOptions.socketPath = testMachine.root() / "socket";
  serverOptions.manualClock = true;
  serverOptions.log = [](const std::string&) {};
  DaemonServer server(service, serverOptions);
  server.start();

  auto player = RemoteService::connect(serverOptions.socketPath, "com.example.player");
  auto watcher = RemoteService::connect(serverOptions.socketPath, "com.example.watcher");
  ASSERT_TRUE(player && watcher);

  // Shared with the listener's block, which may still run on its queue after removal.
  struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    bool restarted = false;
  };
  const auto heard = std::make_shared<Heard>();
  const auto queue = std::make_shared<platform::DispatchQueue>("daemon-in-process.watcher");
  const auto restart = global(kAudioHardwarePropertyServiceRestarted);
  auto block = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
      [heard](UInt32 count, const AudioObjectPropertyAddress* addresses) {
        const std::lock_guard lock(heard->mutex);
        for (UInt32 i = 0; i < count; ++i) {
          heard->restarted = heard->restarted || addresses[i].mSelector == kAudioHardwarePropertyServiceRestarted;
        }
        heard->changed.notify_all();
      });
  ASSERT_EQ(watcher->addListener(kAudioObjectSystemObject, restart, queue.get(), block), 0);

  const auto spk = service->inspection().deviceWithUID("spk");
  ASSERT_TRUE(spk);
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(player->createIOProc(&proc, *spk, nullptr,
                                 [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                    AudioBufferList* output, const AudioTimeStamp*) {
                                   auto* samples = static_cast<float*>(output->mBuffers[0].mData);
                                   const auto count = output->mBuffers[0].mDataByteSize / sizeof(float);
                                   for (std::size_t i = 0; i < count; ++i) samples[i] = 0.5F;
                                 }),
            0);
  ASSERT_EQ(player->startIO(*spk, proc), 0);
  service->inspection().runIOCycles(8);
  const auto played = service->inspection().recording("spk");
  ASSERT_GE(played.size(), 2U);
  EXPECT_EQ(played.back(), 0.5F);
  EXPECT_EQ(played[played.size() - 8 * 512 * 2], 0.5F);
  EXPECT_EQ(server.droppedCycles(), 0U);
  // Handing each cycle to the client and taking its answer back allocated nothing and took no
  // blocking lock on the IO thread (counted where the guard is linked).
  const auto guard = service->inspection().realTimeReport();
#ifdef VELMO_REAL_TIME_GUARD
  EXPECT_TRUE(guard.guarded);
#endif
  EXPECT_EQ(guard.cycles, 8U);
  EXPECT_EQ(guard.violations(), 0U);
  ASSERT_EQ(player->stopIO(*spk, proc), 0);
  ASSERT_EQ(player->destroyIOProc(*spk, proc), 0);

  ASSERT_EQ(player->restartService(), 0);
  {
    std::unique_lock lock(heard->mutex);
    heard->changed.wait(lock, [&] { return heard->restarted; });
  }
  EXPECT_EQ(watcher->removeListener(kAudioObjectSystemObject, restart, queue.get(), block), 0);

  // A client that goes away with an IO proc started has it destroyed by the daemon.
  const auto spkAfterRestart = service->inspection().deviceWithUID("spk");
  ASSERT_TRUE(spkAfterRestart);
  ASSERT_EQ(player->createIOProc(&proc, *spkAfterRestart, nullptr, {}), 0);
  ASSERT_EQ(player->startIO(*spkAfterRestart, proc), 0);
  service->inspection().runIOCycles(2);
  player.reset();
  // When the daemon stops, a client listening for the restart hears of it, and its calls then
  // answer that the hardware is not running.
  {
    const std::lock_guard lock(heard->mutex);
    heard->restarted = false;
  }
  ASSERT_EQ(watcher->addListener(kAudioObjectSystemObject, restart, queue.get(), block), 0);
  server.stop();
  {
    std::unique_lock lock(heard->mutex);
    heard->changed.wait(lock, [&] { return heard->restarted; });
  }
  EXPECT_FALSE(watcher->connected());
  AudioObjectID none = 0;
  UInt32 size = sizeof none;
  EXPECT_EQ(watcher->getPropertyData(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices), 0, nullptr, &size,
                                     &none),
            kAudioHardwareNotRunningError);
  watcher.reset();
  EXPECT_EQ(service->inspection().ioProcCount(), 0U);
  EXPECT_EQ(service->inspection().listenerCount(), 0U);
  EXPECT_EQ(server.clientCount(), 0U);
}

namespace wire = platform::daemon;

/// What a daemon that breaks the protocol sends for the request it answers: a message, and a
/// descriptor beside it or -1.
using Breach = std::function<wire::Message(const wire::Request&, int& passFd)>;

/// A daemon played by the test on `path`: it answers one client's greeting and listeners properly
/// (every listener is token 1), its first other request with `breach`, and then reads until the
/// client closes the connection.
class BrokenDaemon {
 public:
  BrokenDaemon(const std::filesystem::path& path, Breach breach) : breach_(std::move(breach)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~BrokenDaemon() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  BrokenDaemon(const BrokenDaemon&) = delete;
  BrokenDaemon& operator=(const BrokenDaemon&) = delete;

  /// Whether the client closed the connection after the breach; waits for the client to close it.
  bool clientLeft() {
    thread_.join();
    return left_;
  }

 private:
  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    wire::Connection connection(fd);
    try {
      std::vector<UInt8> body;
      wire::Request request;
      for (;;) {
        if (!connection.receiveFrame(body)) return;
        request = wire::decodeRequest(body);
        if (request.op != wire::Op::hello && request.op != wire::Op::listen) break;
        wire::Reply reply;
        reply.id = request.id;
        reply.token = 1;
        connection.send(wire::encode(request, reply));
      }
      int passFd = -1;
      const wire::Message breach = breach_(request, passFd);
      connection.send(breach, passFd);
      if (passFd >= 0) ::close(passFd);
      while (connection.receiveFrame(body)) {
      }
      left_ = true;
    } catch (const wire::WireError&) {
      left_ = true;  // the connection was reset
    }
  }

  Breach breach_;
  int listener_ = -1;
  std::thread thread_;
  bool left_ = false;  // written by the daemon's thread, read after it is joined
};

/// A reply to `request` with status 0 and no field yet, built field by field so that a case can
/// give what the encoder never writes.
wire::Message replyTo(const wire::Request& request) {
  wire::Message message;
  message.set("v", wire::protocolVersion).set("id", request.id).set("status", SInt64{0});
  return message;
}

// A reply or notification that fails the protocol's checks is a daemon breaking the protocol: the
// call waiting for it answers kAudioHardwareNotRunningError, as every later call does, the client
// closes the connection (so the daemon cleans up after it), and the listeners of the service's
// restart hear of it, as when the daemon goes away.
TEST(DaemonInProcess, AClientLeavesADaemonThatBreaksTheProtocolAsIfItHadGone) {
  const struct {
    const char* what;
    Breach breach;
  } cases[] = {
      {"a status that is no integer",
       [](const wire::Request& request, int&) { return replyTo(request).set("status", "0"); }},
      {"an answer without its field", [](const wire::Request& request, int&) { return replyTo(request); }},
      {"a field of another operation",
       [](const wire::Request& request, int&) { return replyTo(request).set("answer", 1).set("token", 4); }},
      {"a reply to no request in flight",
       [](const wire::Request& request, int&) { return replyTo(request).set("answer", 1).set("id", request.id + 9); }},
      {"a descriptor beside a reply that takes none",
       [](const wire::Request& request, int& passFd) {
         std::array<int, 2> pipe{};
         EXPECT_EQ(::pipe2(pipe.data(), O_CLOEXEC), 0);
         ::close(pipe[0]);
         passFd = pipe[1];
         return replyTo(request).set("answer", 1);
       }},
      {"a notification of part of an address",
       [](const wire::Request&, int&) {
         wire::Message note;
         note.set("v", wire::protocolVersion).set("op", "changed").set("token", 1).set("obj", 1);
         return note.setData("data", "abcde", 5);
       }},
      {"another protocol version",
       [](const wire::Request& request, int&) {
         return replyTo(request).set("answer", 1).set("v", wire::protocolVersion + 1);
       }},
  };
  const auto restart = global(kAudioHardwarePropertyServiceRestarted);
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    platform::TemporaryFolder folder("vdb");
    BrokenDaemon daemon(folder.path() / "socket", item.breach);
    auto client = RemoteService::connect(folder.path() / "socket", "com.example.client");
    ASSERT_TRUE(client);
    struct Heard {
      std::mutex mutex;
      std::condition_variable changed;
      bool restarted = false;
    };
    const auto heard = std::make_shared<Heard>();
    const auto queue = std::make_shared<platform::DispatchQueue>("daemon-in-process.broken");
    auto block = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
        [heard](UInt32, const AudioObjectPropertyAddress*) {
          const std::lock_guard lock(heard->mutex);
          heard->restarted = true;
          heard->changed.notify_all();
        });
    ASSERT_EQ(client->addListener(kAudioObjectSystemObject, restart, queue.get(), block), 0);
    Boolean settable = 1;
    ASSERT_EQ(client->isPropertySettable(kAudioObjectSystemObject, restart, &settable), kAudioHardwareNotRunningError);
    EXPECT_EQ(settable, 1) << "nothing is taken from a reply that breaks the protocol";
    {
      std::unique_lock lock(heard->mutex);
      heard->changed.wait(lock, [&] { return heard->restarted; });
    }
    EXPECT_TRUE(daemon.clientLeft());
    EXPECT_FALSE(client->connected());
    EXPECT_EQ(client->isPropertySettable(kAudioObjectSystemObject, restart, &settable), kAudioHardwareNotRunningError);
    EXPECT_EQ(client->removeListener(kAudioObjectSystemObject, restart, queue.get(), block),
              kAudioHardwareNotRunningError);
  }
}

}  // namespace
}  // namespace velmo
