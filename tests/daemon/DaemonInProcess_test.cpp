// The daemon's server and two client connections in one process, so the thread sanitizer sees
// every thread of both ends at once: the clients' reader threads, a client IO proc's thread fed
// through shared memory by the service's IO thread, listener delivery on a client's queue, and
// the clean-up of a client that goes away. The daemon's side of a client IO proc's cycle is
// checked by the real-time guard. A property write through the daemon is one request and answers
// what the service answers in its own process. And a daemon that breaks the protocol (played by
// the test) is left by its client as if it had gone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <ZentariAudioEngine/DriverContract.h>
#include <AudioDaemon/DaemonServer.hpp>
#include <AudioService/AudioService.hpp>
#include <AudioService/RemoteService.hpp>
#include <AudioWire/Wire.hpp>
#include <CoreFoundation/CFRef.hpp>
#include <Dispatch/Dispatch.hpp>
#include <Foundation/FileSystem.hpp>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ChangeCounter.hpp"
#include "InProcessDaemon.hpp"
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
  auto serverOptions = test_support::inProcessDaemonOptions(testMachine);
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

/// The bytes a caller hands to a write of `value`.
template <typename T>
std::vector<UInt8> bytesOf(const T& value) {
  const auto bytes = std::as_bytes(std::span<const T, 1>(&value, 1));
  const auto* first = reinterpret_cast<const UInt8*>(bytes.data());
  return {first, first + bytes.size()};
}

/// The driver's device list of one device with this UID.
cf::Ref<CFArrayRef> deviceListOf(const std::string& uid) {
  const cf::Ref<CFMutableDictionaryRef> entry(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  const SInt32 channels = 2;
  CFDictionarySetValue(entry.get(), CFSTR(ZENTARI_KEY_UID), cf::string(uid).get());
  CFDictionarySetValue(entry.get(), CFSTR(ZENTARI_KEY_NAME), cf::string("Calls").get());
  CFDictionarySetValue(entry.get(), CFSTR(ZENTARI_KEY_CHANNELS),
                       cf::Ref<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberSInt32Type, &channels)).get());
  const void* entries[] = {entry.get()};
  return cf::Ref<CFArrayRef>(CFArrayCreate(nullptr, entries, 1, &kCFTypeArrayCallBacks));
}

/// The UID of the first device in the driver's list, as the service reads it.
std::string firstListedUID(AudioService& service, AudioObjectID plugIn) {
  CFTypeRef list = nullptr;
  UInt32 size = sizeof list;
  if (service.getPropertyData(plugIn, global(zentari::deviceListSelector), 0, nullptr, &size, &list) != 0) return {};
  const cf::Ref<> owned(list);
  if (CFGetTypeID(list) != CFArrayGetTypeID() || CFArrayGetCount(static_cast<CFArrayRef>(list)) == 0) return {};
  const auto* first = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(list), 0));
  return cf::text(CFDictionaryGetValue(first, CFSTR(ZENTARI_KEY_UID)));
}

// A call reads its own reply on its own thread while no other thread reads, and takes whatever
// comes before it as the reader thread would: from eight threads at once, every read answers what
// the service holds while the service announces changes to a listener of the same client, and
// every change is heard exactly once, those that came while calls read and one that comes once
// the calls have ended (read by the reader thread).
TEST(DaemonInProcess, CallsFromManyThreadsReadTheirRepliesWhileNotificationsArrive) {
  platform::MachineDescription machine;
  machine.devices = {{"spk", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000}};
  // The daemon serves the service, so it is not installed in this process; a short root name, so
  // that the socket path under it fits.
  const TestMachine testMachine(
      {.machine = machine, .ioClock = AudioService::IOClock::manual, .install = false, .name = "vdc"});
  const auto& service = testMachine.sharedService();
  auto serverOptions = test_support::inProcessDaemonOptions(testMachine);
  DaemonServer server(service, serverOptions);
  server.start();
  auto client = RemoteService::connect(serverOptions.socketPath, "com.example.reader");
  ASSERT_TRUE(client);
  const auto spk = service->inspection().deviceWithUID("spk");
  ASSERT_TRUE(spk);

  const auto heard = std::make_shared<test_support::ChangeCounter>();
  const auto queue = std::make_shared<platform::DispatchQueue>("daemon-in-process.processes");
  const auto processes = global(kAudioHardwarePropertyProcessObjectList);
  const auto block = test_support::ChangeCounter::listenTo(heard);
  ASSERT_EQ(client->addListener(kAudioObjectSystemObject, processes, queue.get(), block), 0);

  constexpr int threads = 8;
  constexpr int readsEach = 150;
  constexpr int changes = 100;  // a process added, then removed, 50 times
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < threads; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < readsEach; ++i) {
        if ((i + t) % 2 == 0) {
          AudioObjectID devices[4] = {};
          UInt32 size = sizeof devices;
          if (client->getPropertyData(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices), 0, nullptr,
                                      &size, devices) != 0 ||
              size != sizeof(AudioObjectID) || devices[0] != *spk) {
            ++wrong;
          }
          continue;
        }
        CFStringRef name = nullptr;
        UInt32 size = sizeof name;
        if (client->getPropertyData(*spk, global(kAudioObjectPropertyName), 0, nullptr, &size, &name) != 0 ||
            name == nullptr) {
          ++wrong;
          continue;
        }
        if (CFEqual(name, CFSTR("Speakers")) == 0) ++wrong;
        CFRelease(name);
      }
    });
  }
  for (int i = 0; i < changes / 2; ++i) {
    service->machineControl().addProcess({50'000 + i, "com.example.short", 1, false, false});
    service->machineControl().removeProcess(50'000 + i);
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(server.requestsAnswered(), static_cast<UInt64>(threads * readsEach));
  ASSERT_TRUE(heard->waitForMoreThan(changes - 1));
  // No call is in flight now: the reader thread takes the next one.
  service->machineControl().addProcess({60'000, "com.example.later", 1, false, false});
  ASSERT_TRUE(heard->waitForMoreThan(changes));
  EXPECT_EQ(heard->seen(), changes + 1) << "each change heard once";
  EXPECT_TRUE(client->connected());
  EXPECT_EQ(client->removeListener(kAudioObjectSystemObject, processes, queue.get(), block), 0);
  client.reset();
  server.stop();
}

/// A service with the freshly built driver and no hardware, served by a daemon in this process,
/// and a client connected to it.
struct ServedDriver {
  // The daemon serves the service, so it is not installed in this process; a short root name, so
  // that the socket path under it fits.
  TestMachine machine{{.driver = true, .ioClock = AudioService::IOClock::manual, .install = false, .name = "vdw"}};
  std::shared_ptr<AudioService> service = machine.sharedService();
  DaemonServer::Options serverOptions = test_support::inProcessDaemonOptions(machine);
  std::unique_ptr<DaemonServer> server;
  std::shared_ptr<RemoteService> client;
  AudioObjectID plugIn = 0;
  AudioObjectID loopback = 0;

  ServedDriver() {
    server = std::make_unique<DaemonServer>(service, serverOptions);
    server->start();
    client = RemoteService::connect(serverOptions.socketPath, "com.example.writer");
    const auto bundleID = cf::string(std::string(zentari::bundleID));
    const CFStringRef bundle = bundleID.get();
    UInt32 size = sizeof plugIn;
    service->getPropertyData(kAudioObjectSystemObject, global(kAudioHardwarePropertyTranslateBundleIDToPlugIn),
                             sizeof(CFTypeRef), &bundle, &size, &plugIn);
    loopback = service->inspection().deviceWithUID(std::string(zentari::defaultDeviceUID)).value_or(0);
    rateBlock = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
        [changes = rateChanges](UInt32, const AudioObjectPropertyAddress*) {
          const std::lock_guard lock(changes->mutex);
          ++changes->count;
          changes->changed.notify_all();
        });
    service->addListener(loopback, rateAddress, queue.get(), rateBlock);
  }
  ~ServedDriver() {
    service->removeListener(loopback, rateAddress, queue.get(), rateBlock);
    client.reset();
    server->stop();
  }
  ServedDriver(const ServedDriver&) = delete;
  ServedDriver& operator=(const ServedDriver&) = delete;

  /// The changes of the loopback device's rate heard so far.
  [[nodiscard]] int rateChangesHeard() const {
    const std::lock_guard lock(rateChanges->mutex);
    return rateChanges->count;
  }
  /// The loopback device's rate, as the service reads it, once more than `heard` changes of it
  /// were heard (a rate is changed by the driver as a configuration change, after the write).
  [[nodiscard]] Float64 rateAfterChange(int heard) const {
    {
      std::unique_lock lock(rateChanges->mutex);
      rateChanges->changed.wait(lock, [&] { return rateChanges->count > heard; });
    }
    return rate();
  }
  [[nodiscard]] Float64 rate() const {
    Float64 now = 0;
    UInt32 size = sizeof now;
    EXPECT_EQ(service->getPropertyData(loopback, rateAddress, 0, nullptr, &size, &now), 0);
    return now;
  }

 private:
  struct Changes {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
  };
  // Shared with the listener's block, which may still run on its queue after removal.
  std::shared_ptr<Changes> rateChanges = std::make_shared<Changes>();
  std::shared_ptr<platform::DispatchQueue> queue = std::make_shared<platform::DispatchQueue>("daemon-in-process.rate");
  AudioObjectPropertyAddress rateAddress = global(kAudioDevicePropertyNominalSampleRate);
  AudioObjectPropertyListenerBlock rateBlock;
};

// A property write through the daemon is one request whatever its bytes, and answers what the
// same write to the service in the daemon's own process answers. Pointer-sized bytes are a CF
// reference only for a property whose data is a CF value, and only when they hold the address of
// a live property-list object of the client: then its value crosses in that request and is
// written. Plain bytes of that size (a Float64, even one that holds a live object's address) are
// written as bytes; a NULL reference, a reference to what is no property list and an address that
// names no CF object are refused as the service refuses a NULL or non-property-list reference;
// bytes of another size for a CF value are refused by their size. (A released object's address
// would do only until the allocator hands its memory to another object, which the daemon's threads
// in this process may do at any time; that the registry forgets a released object is the CF
// stand-in's own test.)
TEST(DaemonInProcess, APropertyWriteIsOneRequestAndAnswersAsTheServiceItself) {
  ServedDriver served;
  ASSERT_TRUE(served.client);
  ASSERT_NE(served.plugIn, 0U);
  ASSERT_NE(served.loopback, 0U);
  AudioService& service = *served.service;

  const auto calls = deviceListOf("com.example.calls");
  const cf::Ref<CFUUIDRef> uuid(CFUUIDCreateFromString(nullptr, CFSTR("443abab8-e7b3-491a-b985-beb9187030db")));
  const void* uuids[] = {uuid.get()};
  const cf::Ref<CFArrayRef> notAPropertyList(CFArrayCreate(nullptr, uuids, 1, &kCFTypeArrayCallBacks));
  const CFTypeRef null = nullptr;
  const std::array<std::byte, 64> noObject{};  // memory of this test's own, never a CF object

  const auto rate = global(kAudioDevicePropertyNominalSampleRate);
  const auto frameSize = global(kAudioDevicePropertyBufferFrameSize);
  const auto list = global(zentari::deviceListSelector);
  const struct {
    const char* what;
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    std::vector<UInt8> bytes;
    OSStatus status;
    Float64 rateAfter;        // the loopback device's rate after the daemon's write (0: not looked at)
    std::string listedAfter;  // the first UID in the driver's list after the daemon's write
    bool embeddedToo;         // also written to the service itself, which follows a reference it is given
  } writes[] = {
      {"a Float64 rate", served.loopback, rate, bytesOf(Float64{44100.0}), kAudioHardwareNoError, 44100.0,
       std::string(zentari::defaultDeviceUID), true},
      {"a Float64 rate the device has not", served.loopback, rate, bytesOf(Float64{12345.0}),
       kAudioDeviceUnsupportedFormatError, 44100.0, std::string(zentari::defaultDeviceUID), true},
      {"a live list's address as a rate", served.loopback, rate, bytesOf(calls.get()),
       kAudioDeviceUnsupportedFormatError, 44100.0, std::string(zentari::defaultDeviceUID), true},
      // The IO period the service keeps for a device, within the range the device takes.
      {"an IO buffer size", served.loopback, frameSize, bytesOf(UInt32{64}), kAudioHardwareNoError, 0,
       std::string(zentari::defaultDeviceUID), false},
      {"an IO buffer size outside the device's range", served.loopback, frameSize, bytesOf(UInt32{8}),
       kAudioHardwareIllegalOperationError, 0, std::string(zentari::defaultDeviceUID), true},
      {"a short IO buffer size", served.loopback, frameSize, bytesOf(UInt16{64}), kAudioHardwareBadPropertySizeError, 0,
       std::string(zentari::defaultDeviceUID), true},
      // The list replaces the loopback device.
      {"a device list", served.plugIn, list, bytesOf(calls.get()), kAudioHardwareNoError, 0, "com.example.calls", true},
      {"a NULL reference", served.plugIn, list, bytesOf(null), kAudioHardwareIllegalOperationError, 0,
       "com.example.calls", true},
      {"a reference to what is no property list", served.plugIn, list, bytesOf(notAPropertyList.get()),
       kAudioHardwareIllegalOperationError, 0, "com.example.calls", true},
      {"an address that names no CF object", served.plugIn, list, bytesOf(static_cast<const void*>(noObject.data())),
       kAudioHardwareIllegalOperationError, 0, "com.example.calls", false},
      {"4 bytes for a device list", served.plugIn, list, bytesOf(UInt32{7}), kAudioHardwareBadPropertySizeError, 0,
       "com.example.calls", true},
  };
  for (const auto& write : writes) {
    SCOPED_TRACE(write.what);
    const auto size = static_cast<UInt32>(write.bytes.size());
    const UInt64 before = served.server->requestsAnswered();
    const int heard = served.rateChangesHeard();
    const OSStatus status =
        served.client->setPropertyData(write.object, write.address, 0, nullptr, size, write.bytes.data());
    EXPECT_EQ(status, write.status);
    EXPECT_EQ(served.server->requestsAnswered() - before, 1U);
    EXPECT_EQ(firstListedUID(service, served.plugIn), write.listedAfter);
    if (write.rateAfter != 0) {
      EXPECT_EQ(status == kAudioHardwareNoError ? served.rateAfterChange(heard) : served.rate(), write.rateAfter);
    }
    if (write.embeddedToo) {
      EXPECT_EQ(service.setPropertyData(write.object, write.address, 0, nullptr, size, write.bytes.data()),
                write.status);
    }
    if (write.address.mSelector == kAudioDevicePropertyBufferFrameSize) {
      // The client reads back what the daemon's service holds, and the range it was held to.
      UInt32 frames = 0;
      UInt32 framesSize = sizeof frames;
      EXPECT_EQ(served.client->getPropertyData(write.object, frameSize, 0, nullptr, &framesSize, &frames), 0);
      EXPECT_EQ(frames, 64U);
      AudioValueRange range{};
      UInt32 rangeSize = sizeof range;
      const auto sizes = global(kAudioDevicePropertyBufferFrameSizeRange);
      EXPECT_EQ(served.client->getPropertyData(write.object, sizes, 0, nullptr, &rangeSize, &range), 0);
      EXPECT_EQ(rangeSize, sizeof range);
      EXPECT_EQ(range.mMinimum, 15.0);
      EXPECT_EQ(range.mMaximum, 4096.0);
    }
  }
}

// What the client never sends, the daemon takes safely: a value beside the bytes of a property
// whose data is no CF value is not looked at (the bytes are the rate written), and the bytes
// beside a value for a property whose data is a CF value are never followed (the value is
// written).
TEST(DaemonInProcess, TheDaemonWritesTheBytesOrTheValueByTheProperty) {
  ServedDriver served;
  ASSERT_TRUE(served.client);
  ASSERT_NE(served.plugIn, 0U);
  ASSERT_NE(served.loopback, 0U);
  const auto connection = wire::Connection::connectTo(served.serverOptions.socketPath.string());
  ASSERT_TRUE(connection);
  SInt64 id = 0;
  const auto call = [&](wire::Request request) {
    request.id = ++id;
    connection->send(wire::encode(request));
    const auto message = connection->receive();
    if (!message) throw wire::WireError("the daemon closed the connection");
    return wire::decodeReply(request, *message);
  };
  wire::Request hello;
  hello.op = wire::Op::hello;
  hello.text = "com.example.raw";
  ASSERT_EQ(call(hello).status, kAudioHardwareNoError);

  const auto stream = deviceListOf("com.example.stream");
  wire::Request rate;
  rate.op = wire::Op::set;
  rate.object = served.loopback;
  rate.address = global(kAudioDevicePropertyNominalSampleRate);
  rate.data = bytesOf(Float64{44100.0});
  rate.value = cf::Ref<>::retained(stream.get());
  const int heard = served.rateChangesHeard();
  ASSERT_EQ(call(rate).status, kAudioHardwareNoError);
  EXPECT_EQ(served.rateAfterChange(heard), 44100.0);

  wire::Request list;
  list.op = wire::Op::set;
  list.object = served.plugIn;
  list.address = global(zentari::deviceListSelector);
  list.data.assign(sizeof(CFTypeRef), 0x41);
  list.value = cf::Ref<>::retained(stream.get());
  EXPECT_EQ(call(list).status, kAudioHardwareNoError);
  EXPECT_EQ(firstListedUID(*served.service, served.plugIn), "com.example.stream");
}

// A client may send requests without waiting for each reply, its greeting among them: the daemon
// reads the greeting alone, takes the bytes that come with a later message as the messages after
// it, and answers every request once and in order, those answered on its loop and those answered
// by a worker alike.
TEST(DaemonInProcess, RequestsSentAtOnceAreEachAnsweredInOrder) {
  ServedDriver served;
  ASSERT_TRUE(served.client);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, served.serverOptions.socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  wire::Connection connection(fd);

  std::vector<wire::Request> requests;
  wire::Request hello;
  hello.op = wire::Op::hello;
  hello.text = "com.example.eager";
  requests.push_back(hello);
  for (int i = 0; i < 60; ++i) {
    wire::Request request;
    request.op = i % 3 == 2 ? wire::Op::inspect : wire::Op::get;  // a worker's, or the loop's
    request.text = request.op == wire::Op::inspect ? "counts" : "";
    const bool name = i % 3 == 1;
    request.object = name ? served.loopback : AudioObjectID{kAudioObjectSystemObject};
    request.address = global(name ? AudioObjectPropertySelector{kAudioObjectPropertyName}
                                  : AudioObjectPropertySelector{kAudioHardwarePropertyDevices});
    request.size = 64;
    requests.push_back(request);
  }
  std::vector<UInt8> stream;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    requests[i].id = static_cast<SInt64>(i + 1);
    const auto frame = wire::encode(requests[i]).frame();
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  ASSERT_EQ(::send(fd, stream.data(), stream.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stream.size()));

  for (const auto& request : requests) {
    SCOPED_TRACE(request.id);
    const auto message = connection.receive();
    ASSERT_TRUE(message) << "the daemon closed the connection";
    const auto reply = wire::decodeReply(request, *message);  // checks the id: in order
    EXPECT_EQ(reply.status, kAudioHardwareNoError);
    if (request.op == wire::Op::get && request.object == served.loopback) {
      ASSERT_TRUE(reply.value);
      EXPECT_EQ(cf::text(reply.value.get()), std::string(zentari::defaultDeviceName));
    }
    if (request.op == wire::Op::inspect) {
      EXPECT_EQ(reply.counts.clients, 2);
    }
  }
}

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
