// A daemon that stops answering or goes away under a client, in one process so that the thread
// sanitizer sees the client's reader, reconnection and calling threads at once: a call to a daemon
// that does not answer gives up within the reply bound with kAudioHardwareNotRunningError and a
// logged line; a daemon that stops serving is heard at once ('srst'), and when a daemon serves the
// socket again the client reconnects by itself, with every listener it still has registered
// there (those added while no daemon answered too) and none it removed meanwhile.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <AudioDaemon/DaemonServer.hpp>
#include <AudioService/AudioService.hpp>
#include <AudioService/RemoteService.hpp>
#include <AudioWire/Wire.hpp>
#include <CoreFoundation/CFRef.hpp>
#include <Dispatch/Dispatch.hpp>
#include <Foundation/FileSystem.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChangeCounter.hpp"
#include "InProcessDaemon.hpp"
#include "TestMachine.hpp"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using platform::AudioService;
using platform::RemoteService;
using platform::daemon::DaemonServer;
using test_support::TestMachine;
namespace wire = platform::daemon;

AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

/// Sets the reply bound of this process's connections for the object's lifetime.
class ScopedReplyTimeout {
 public:
  explicit ScopedReplyTimeout(std::chrono::milliseconds timeout) { RemoteService::setReplyTimeout(timeout); }
  ~ScopedReplyTimeout() { RemoteService::setReplyTimeout(old_); }
  ScopedReplyTimeout(const ScopedReplyTimeout&) = delete;
  ScopedReplyTimeout& operator=(const ScopedReplyTimeout&) = delete;

 private:
  std::chrono::milliseconds old_ = RemoteService::replyTimeout();
};

using test_support::ChangeCounter;

/// A daemon played by the test on `path` that takes one connection and reads every request on it
/// but answers only what it is told to: the greeting (when `greets`) and listener registrations.
/// Whatever else comes stays unanswered until the client closes the connection; with
/// `startsReplies`, the daemon sends the first bytes of a reply to it (its length and part of its
/// body) and never the rest.
class SilentDaemon {
 public:
  SilentDaemon(const std::filesystem::path& path, bool greets, bool startsReplies = false)
      : greets_(greets), startsReplies_(startsReplies) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentDaemon() {
    ::shutdown(listener_, SHUT_RDWR);  // an accept still waiting returns
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  SilentDaemon(const SilentDaemon&) = delete;
  SilentDaemon& operator=(const SilentDaemon&) = delete;

  /// The requests it took and left unanswered, by operation name, once the client has left.
  std::vector<std::string> unansweredAfterTheClientLeft() {
    thread_.join();
    return unanswered_;
  }

 private:
  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    wire::Connection connection(fd);
    try {
      std::vector<UInt8> body;
      while (connection.receiveFrame(body)) {
        const auto request = wire::decodeRequest(body);
        if ((request.op == wire::Op::hello && greets_) || request.op == wire::Op::listen) {
          wire::Reply reply;
          reply.id = request.id;
          reply.token = request.id;
          connection.send(wire::encode(request, reply));
        } else {
          unanswered_.emplace_back(wire::nameOf(request.op));
          if (startsReplies_) {
            wire::Reply reply;
            reply.id = request.id;
            const auto body = wire::encode(request, reply).encode();
            const auto header = wire::frameHeader(body.size());
            std::vector<UInt8> part(header.begin(), header.end());
            part.push_back(body.front());
            EXPECT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
          }
        }
      }
    } catch (const wire::WireError&) {
      // the client reset the connection
    }
  }

  bool greets_;
  bool startsReplies_;
  int listener_ = -1;
  std::thread thread_;
  std::vector<std::string> unanswered_;  // written by the daemon's thread, read after it is joined
};

// The client gives up on a daemon that does not answer within the reply bound, whether it greets
// or not, and whether it sends nothing or part of a reply (the call reads its reply itself, and
// waits for no part of it past the bound): the call answers kAudioHardwareNotRunningError, no
// sooner than the bound, a line on standard error names what went unanswered, and the connection
// is closed as when the daemon goes (the restart is announced to a listener).
TEST(DaemonDeathInProcess, ACallToADaemonThatDoesNotAnswerFailsWithinTheReplyBound) {
  const ScopedReplyTimeout bound(200ms);
  const auto queue = std::make_shared<platform::DispatchQueue>("daemon-death.silent");
  const auto restart = global(kAudioHardwarePropertyServiceRestarted);
  const struct {
    const char* what;
    bool greets;
    bool startsReplies;
  } cases[] = {
      {"a daemon that never greets", false, false},
      {"a daemon that greets, then stops answering", true, false},
      {"a daemon that greets, then sends part of a reply and stops", true, true},
  };
  for (const auto& [what, greets, startsReplies] : cases) {
    SCOPED_TRACE(what);
    const platform::TemporaryFolder folder("vds");
    SilentDaemon daemon(folder.path() / "socket", greets, startsReplies);
    const auto restarts = std::make_shared<ChangeCounter>();
    const auto block = ChangeCounter::listenTo(restarts);

    ::testing::internal::CaptureStderr();
    const auto began = std::chrono::steady_clock::now();
    auto client = RemoteService::connect(folder.path() / "socket", "com.example.client");
    OSStatus status = kAudioHardwareNoError;
    if (client) {
      ASSERT_EQ(client->addListener(kAudioObjectSystemObject, restart, queue.get(), block), 0);
      AudioObjectID devices[8] = {};
      UInt32 size = sizeof devices;
      const auto called = std::chrono::steady_clock::now();
      status = client->getPropertyData(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices), 0, nullptr,
                                       &size, devices);
      EXPECT_GE(std::chrono::steady_clock::now() - called, 200ms);
    }
    const auto waited = std::chrono::steady_clock::now() - began;
    const std::string logged = ::testing::internal::GetCapturedStderr();

    EXPECT_LT(waited, 20s) << "the bound is 0.2 s";
    const std::string unanswered = greets ? "get" : "hello";
    EXPECT_NE(logged.find("the audio daemon did not answer \"" + unanswered + "\" within 0.2 s"), std::string::npos)
        << logged;
    if (!greets) {
      EXPECT_FALSE(client) << "no connection to a daemon that never greets";
      continue;
    }
    ASSERT_TRUE(client);
    EXPECT_EQ(status, kAudioHardwareNotRunningError);
    EXPECT_TRUE(restarts->waitForMoreThan(0));
    EXPECT_FALSE(client->connected());
    client.reset();
    EXPECT_EQ(daemon.unansweredAfterTheClientLeft(), std::vector<std::string>{"get"});
  }
}

// A daemon that stops serving under a client and serves the socket again: the client hears the
// restart at once, its calls answer kAudioHardwareNotRunningError while another thread keeps
// calling, and when the daemon serves again the client reconnects by itself, announces the restart
// again and has every listener it still has registered there: those from before the loss, one
// added meanwhile, not one removed meanwhile; they fire for the service's changes. An aggregate
// device it made before is answered as gone.
TEST(DaemonDeathInProcess, AClientReconnectsWhenADaemonServesTheSocketAgain) {
  platform::MachineDescription machine;
  machine.devices = {{"spk", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000},
                     {"hp", "Headphones", "model.hp", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000}};
  // The daemon serves the service, so it is not installed in this process. A short root name: the
  // socket path under it must fit.
  const TestMachine testMachine(
      {.machine = machine, .ioClock = AudioService::IOClock::manual, .install = false, .name = "vdr"});
  const auto& service = testMachine.sharedService();
  auto serverOptions = test_support::inProcessDaemonOptions(testMachine);
  auto server = std::make_unique<DaemonServer>(service, serverOptions);
  server->start();
  auto client = RemoteService::connect(serverOptions.socketPath, "com.example.client");
  ASSERT_TRUE(client);

  const auto queue = std::make_shared<platform::DispatchQueue>("daemon-death.listeners");
  const auto restarts = std::make_shared<ChangeCounter>();
  const auto devices = std::make_shared<ChangeCounter>();
  const auto plugIns = std::make_shared<ChangeCounter>();
  const auto taps = std::make_shared<ChangeCounter>();
  const auto restartBlock = ChangeCounter::listenTo(restarts);
  const auto devicesBlock = ChangeCounter::listenTo(devices);
  const auto plugInsBlock = ChangeCounter::listenTo(plugIns);
  const auto tapsBlock = ChangeCounter::listenTo(taps);
  const auto restart = global(kAudioHardwarePropertyServiceRestarted);
  const auto deviceList = global(kAudioHardwarePropertyDevices);
  ASSERT_EQ(client->addListener(kAudioObjectSystemObject, restart, queue.get(), restartBlock), 0);
  ASSERT_EQ(client->addListener(kAudioObjectSystemObject, deviceList, queue.get(), devicesBlock), 0);
  const cf::Ref<CFMutableDictionaryRef> description(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(description.get(), cf::string(kAudioAggregateDeviceNameKey).get(), cf::string("Mine").get());
  CFDictionarySetValue(description.get(), cf::string(kAudioAggregateDeviceUIDKey).get(),
                       cf::string("com.example.mine").get());
  AudioObjectID aggregate = 0;
  ASSERT_EQ(client->createAggregateDevice(description.get(), &aggregate), 0);

  // Another thread calls all along: whatever it gets is an answer or kAudioHardwareNotRunningError.
  std::atomic<bool> calling{true};
  std::atomic<int> unexpected{0};
  std::thread caller([&] {
    while (calling.load()) {
      UInt32 size = 0;
      const OSStatus status = client->getPropertyDataSize(kAudioObjectSystemObject, deviceList, 0, nullptr, &size);
      if (status != kAudioHardwareNoError && status != kAudioHardwareNotRunningError) ++unexpected;
      std::this_thread::sleep_for(1ms);  // paces the calls; nothing waits on it
    }
  });

  server->stop();
  ASSERT_TRUE(restarts->waitForMoreThan(0));
  EXPECT_FALSE(client->connected());
  UInt32 size = 0;
  EXPECT_EQ(client->getPropertyDataSize(kAudioObjectSystemObject, deviceList, 0, nullptr, &size),
            kAudioHardwareNotRunningError);
  EXPECT_EQ(client->destroyAggregateDevice(aggregate), kAudioHardwareNotRunningError);
  // Listeners added while no daemon answers are kept for the next one; one removed meanwhile is not.
  const auto plugInList = global(kAudioHardwarePropertyPlugInList);
  const auto tapList = global(kAudioHardwarePropertyTapList);
  EXPECT_EQ(client->addListener(kAudioObjectSystemObject, plugInList, queue.get(), plugInsBlock), 0);
  EXPECT_EQ(client->addListener(kAudioObjectSystemObject, tapList, queue.get(), tapsBlock), 0);
  EXPECT_EQ(client->removeListener(kAudioObjectSystemObject, tapList, queue.get(), tapsBlock),
            kAudioHardwareNotRunningError);
  EXPECT_EQ(service->inspection().listenerCount(), 0U) << "the stopped daemon removed the client's listeners";

  server = std::make_unique<DaemonServer>(service, serverOptions);
  server->start();
  ASSERT_TRUE(restarts->waitForMoreThan(1));
  EXPECT_TRUE(client->connected());
  EXPECT_EQ(client->getPropertyDataSize(kAudioObjectSystemObject, deviceList, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 2 * sizeof(AudioObjectID));
  calling = false;
  caller.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(service->inspection().listenerCount(), 3U) << "'srst', 'dev#' and 'plg#', registered again";

  // The listener from before the loss fires for the service's changes.
  const int seen = devices->seen();
  ASSERT_TRUE(service->machineControl().unplugDevice("hp"));
  EXPECT_TRUE(devices->waitForMoreThan(seen));
  // The aggregate went with the daemon that made it; its ID is not sent to this one.
  EXPECT_EQ(client->destroyAggregateDevice(aggregate), kAudioHardwareBadObjectError);
  EXPECT_EQ(service->inspection().liveAggregateCount(), 0U);

  for (const auto& [address, block] :
       {std::pair{restart, restartBlock}, std::pair{deviceList, devicesBlock}, std::pair{plugInList, plugInsBlock}}) {
    EXPECT_EQ(client->removeListener(kAudioObjectSystemObject, address, queue.get(), block), 0);
  }
  EXPECT_EQ(service->inspection().listenerCount(), 0U);
  client.reset();
  server->stop();
}

}  // namespace
}  // namespace velmo
