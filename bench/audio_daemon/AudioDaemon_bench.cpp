// What the audio daemon adds for a client process, beside the same work embedded, in one run.
//
// Two identical emulated machines on the manual IO clock (one simulated output device of 2
// channels at its 512-frame period): one is used embedded, the other is served by a
// DaemonServer in this process, to which this process connects as a client (RemoteService).
// The daemon's side runs in this process, but the client's IO proc thread, the shared-memory
// hand-off and the socket round trips are the real ones.
//
//   ioCycle/cycles_per_call:N  one IO cycle of the device running one IO proc that fills its
//     output with a constant: the embedded service's own IO proc against a client IO proc of the
//     served machine (the cycle goes to the client's thread and back through shared memory,
//     two futex wakes). `runIOCycles(N)` on each service; N = 1 includes the manual clock's
//     hand-off to the IO thread in every cycle, N = 64 spreads it over 64 cycles, leaving the
//     cycle itself.
//   flatArrayDecode/items:N  the decoding of one request message holding a flat array of N
//     numbers, against a copy of its bytes (x_copy): linear in the message's size.
//   propertyRead/devices, propertyRead/name  one getPropertyData of the system object's device
//     list (bytes) or of the device's name (a CFString, a property-list value on the wire):
//     the service itself against the same service through the daemon's socket.
//
//   clients/N  one IO cycle of the served machine with N client IO procs (N connections of this
//     process, each with its IO proc thread) against the same cycle with one: every client of a
//     cycle is woken at once and collected against one deadline, so x_one = N clients / 1 client
//     (target: at most 1.5 for 16). 64 cycles per call. Beside it, in the same run, the same
//     fan-out with nothing else in it: N bare threads of this process each woken through a futex
//     of its own, all at once, and each answer waited for (a short spin, then a futex wait), as
//     the daemon's IO thread does with its clients. added_ns = N clients - 1 client per cycle,
//     bare_added_ns = N threads - 1 thread: what the other N - 1 wake-ups alone cost; x_wakeups =
//     (1 client + bare_added_ns) / 1 client, the least x_one those wake-ups leave on this machine.
//   propertyRead/...  also against a bare round trip of a small message (64 bytes each way) over
//     a UNIX-domain stream socket between this process and a forked echo process:
//     x_socket = daemon / bare round trip (target: at most 2).
//   messageCodec/request, messageCodec/reply  what the two ends of a read of the device's name do
//     with its messages: the "get" request encoded and decoded (decodeRequest), and its reply (the
//     name, a CFString) encoded and decoded (decodeReply), against the CF stand-in's reading of the
//     same bytes alone (CFPropertyListCreateWithData through libplist, and CFRelease):
//     x_libplist = codec / library reading; codec_ns and libplist_ns beside it.
//
// The contenders run in alternating batches and each keeps its fastest batch. Counters:
// embedded_ns, daemon_ns (per cycle or read), x_embedded = daemon / embedded, added_ns =
// daemon - embedded; for the IO cycle also dropped = client cycles the daemon dropped (must be 0).

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <AudioDaemon/DaemonServer.hpp>
#include <AudioService/AudioService.hpp>
#include <AudioService/RemoteService.hpp>
#include <AudioWire/Wire.hpp>
#include <CoreFoundation/CFRef.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Batches.hpp"
#include "TestMachine.hpp"

namespace {

using platform::AudioService;
using platform::HardwareClient;
using platform::RemoteService;
using platform::daemon::DaemonServer;
using velmo::test_support::TestMachine;

constexpr const char* kDeviceUID = "spk";
constexpr float kLevel = 0.25F;
constexpr int kRounds = 200;
constexpr int kBatch = 64;  // cycles or reads per contender and round

AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

/// Fills every output buffer with a constant, and counts its calls.
AudioDeviceIOBlock constantOutput(std::atomic<UInt64>& calls) {
  return [&calls](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList* output,
                  const AudioTimeStamp*) {
    for (UInt32 i = 0; i < output->mNumberBuffers; ++i) {
      std::fill_n(static_cast<float*>(output->mBuffers[i].mData), output->mBuffers[i].mDataByteSize / sizeof(float),
                  kLevel);
    }
    calls.fetch_add(1, std::memory_order_relaxed);
  };
}

/// An embedded machine and a served one, with this process connected to the served one's daemon.
class Machines {
 public:
  Machines() : server_(served_, serverOptions(servedMachine_.root() / "socket")) {
    server_.start();
    remote_ = RemoteService::connect(servedMachine_.root() / "socket", "com.velmo.bench");
    if (!remote_) throw std::runtime_error("the daemon did not answer");
  }
  Machines(const Machines&) = delete;
  Machines& operator=(const Machines&) = delete;
  ~Machines() {
    for (const auto& [client, device, proc] : procs_) {
      client->stopIO(device, proc);
      client->destroyIOProc(device, proc);
    }
    remote_.reset();
    others_.clear();
    server_.stop();
  }

  AudioService& embedded() { return *embedded_; }
  AudioService& served() { return *served_; }
  RemoteService& remote() { return *remote_; }
  /// Another client connection of this process to the daemon, kept while the machines live.
  RemoteService& connectClient() {
    auto client = RemoteService::connect(servedMachine_.root() / "socket", "com.velmo.bench.client");
    if (!client) throw std::runtime_error("the daemon did not answer");
    others_.push_back(client);
    return *client;
  }
  DaemonServer& server() { return server_; }
  static AudioObjectID device(AudioService& service) {
    return service.inspection().deviceWithUID(kDeviceUID).value_or(0);
  }

  /// Creates and starts an IO proc on the device through `client`, which serves `service`.
  void startIOProc(HardwareClient& client, AudioService& service, AudioDeviceIOBlock block) {
    const AudioObjectID id = device(service);
    AudioDeviceIOProcID proc = nullptr;
    if (id == 0 || client.createIOProc(&proc, id, nullptr, std::move(block)) != 0) {
      throw std::runtime_error("no IO proc");
    }
    procs_.push_back({&client, id, proc});
    if (client.startIO(id, proc) != 0) throw std::runtime_error("the device did not start");
  }

 private:
  static DaemonServer::Options serverOptions(std::filesystem::path socketPath) {
    DaemonServer::Options options;
    options.socketPath = std::move(socketPath);
    options.manualClock = true;
    return options;
  }
  /// A machine with the speakers only, whose service this program calls directly or serves, never
  /// through the client API (not installed).
  static TestMachine::Options machine(std::string name) {
    platform::SimulatedDevice speaker{kDeviceUID, "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn,
                                      {},         {2},        48000};
    TestMachine::Options options{.ioClock = AudioService::IOClock::manual, .install = false, .name = std::move(name)};
    options.machine.devices = {speaker};
    options.machine.defaultOutputDevice = kDeviceUID;
    return options;
  }

  struct Proc {
    HardwareClient* client;
    AudioObjectID device;
    AudioDeviceIOProcID proc;
  };
  TestMachine embeddedMachine_{machine("velmo-embedded")};
  TestMachine servedMachine_{machine("velmo-ad")};  // short: the socket path must fit sun_path
  std::shared_ptr<AudioService> embedded_ = embeddedMachine_.sharedService();
  std::shared_ptr<AudioService> served_ = servedMachine_.sharedService();
  DaemonServer server_;
  std::shared_ptr<RemoteService> remote_;
  std::vector<std::shared_ptr<RemoteService>> others_;
  std::vector<Proc> procs_;
};

void report(benchmark::State& state, double embeddedBest, double daemonBest) {
  state.counters["embedded_ns"] = embeddedBest * 1e9;
  state.counters["daemon_ns"] = daemonBest * 1e9;
  state.counters["added_ns"] = (daemonBest - embeddedBest) * 1e9;
  state.counters["x_embedded"] = daemonBest / embeddedBest;
}

void ioCycle(benchmark::State& state) {
  const auto perCall = static_cast<UInt64>(state.range(0));
  const int calls = static_cast<int>(kBatch / perCall);
  std::atomic<UInt64> embeddedCalls{0};  // outlive the IO procs that count into them
  std::atomic<UInt64> clientCalls{0};
  Machines machines;
  machines.startIOProc(machines.embedded(), machines.embedded(), constantOutput(embeddedCalls));
  machines.startIOProc(machines.remote(), machines.served(), constantOutput(clientCalls));

  auto embeddedCall = [&] { machines.embedded().inspection().runIOCycles(perCall); };
  auto daemonCall = [&] { machines.served().inspection().runIOCycles(perCall); };
  UInt64 cycles = 0;
  for (int i = 0; i < 8; ++i) {  // warm up: first cycles map the buffers
    embeddedCall();
    daemonCall();
    cycles += perCall;
  }

  double embeddedBest = std::numeric_limits<double>::infinity();
  double daemonBest = embeddedBest;
  for (auto _ : state) {  // one round: a batch of each contender
    embeddedBest = std::min(embeddedBest, velmo::bench::secondsPerCycle(embeddedCall, calls) / perCall);
    const double daemon = velmo::bench::secondsPerCycle(daemonCall, calls) / perCall;
    daemonBest = std::min(daemonBest, daemon);
    cycles += kBatch;
    state.SetIterationTime(daemon);
  }
  // Every cycle reached both IO procs, and the client answered each within its deadline.
  if (embeddedCalls != cycles || clientCalls != cycles || machines.server().droppedCycles() != 0) {
    state.SkipWithError("an IO proc missed cycles");
    return;
  }
  report(state, embeddedBest, daemonBest);
  state.counters["dropped"] = static_cast<double>(machines.server().droppedCycles());
}

BENCHMARK(ioCycle)->ArgName("cycles_per_call")->Arg(1)->Arg(kBatch)->UseManualTime()->Iterations(kRounds);

/// The wake-ups of a cycle with N clients and nothing else: N threads, each asleep on a futex of
/// its own; a cycle wakes all of them, then waits for each one's answer, spinning up to 20 µs
/// before it sleeps on it (the shared cycle's hand-off, without the audio).
class FanOut {
 public:
  explicit FanOut(std::size_t count) : slots_(count) {
    for (auto& slot : slots_) {
      threads_.emplace_back([&slot, this] { serve(slot); });
    }
  }
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;
  ~FanOut() {
    quit_.store(true);
    for (auto& slot : slots_) {
      slot.request.fetch_add(1);
      wake(slot.request);
    }
    for (auto& thread : threads_) thread.join();
  }

  void cycle() {
    ++cycle_;
    for (auto& slot : slots_) {
      slot.request.store(cycle_);
      wake(slot.request);
    }
    for (auto& slot : slots_) {
      const auto spinEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (slot.done.load(std::memory_order_acquire) != cycle_ && std::chrono::steady_clock::now() < spinEnd) {
      }
      for (;;) {
        slot.collecting.store(1);
        const UInt32 done = slot.done.load();
        if (done == cycle_) break;
        wait(slot.done, done);
      }
      slot.collecting.store(0, std::memory_order_relaxed);
    }
  }

 private:
  struct alignas(64) Slot {
    std::atomic<UInt32> request{0};
    std::atomic<UInt32> done{0};
    std::atomic<UInt32> collecting{0};
  };
  static void wake(std::atomic<UInt32>& word) {
    syscall(SYS_futex, reinterpret_cast<UInt32*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
  static void wait(std::atomic<UInt32>& word, UInt32 seen) {
    syscall(SYS_futex, reinterpret_cast<UInt32*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  }
  void serve(Slot& slot) {
    UInt32 served = 0;
    for (;;) {
      const UInt32 request = slot.request.load(std::memory_order_acquire);
      if (request == served) {
        wait(slot.request, served);
        continue;
      }
      if (quit_.load()) return;
      served = request;
      slot.done.store(served);
      if (slot.collecting.load() != 0) wake(slot.done);
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;
  std::atomic<bool> quit_{false};
  UInt32 cycle_ = 0;
};

/// One cycle of the served machine with N client IO procs against the same with one client.
void clients(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::atomic<UInt64> oneCalls{0};
  std::atomic<UInt64> manyCalls{0};
  Machines one;
  Machines many;
  one.startIOProc(one.remote(), one.served(), constantOutput(oneCalls));
  many.startIOProc(many.remote(), many.served(), constantOutput(manyCalls));
  for (std::size_t i = 1; i < count; ++i) {
    many.startIOProc(many.connectClient(), many.served(), constantOutput(manyCalls));
  }
  auto oneCall = [&] { one.served().inspection().runIOCycles(kBatch); };
  auto manyCall = [&] { many.served().inspection().runIOCycles(kBatch); };
  FanOut bareOne(1);
  FanOut bareMany(count);
  auto bareOneCall = [&] { bareOne.cycle(); };
  auto bareManyCall = [&] { bareMany.cycle(); };
  for (int i = 0; i < 4; ++i) {
    oneCall();
    manyCall();
  }
  double oneBest = std::numeric_limits<double>::infinity();
  double manyBest = oneBest;
  double bareOneBest = oneBest;
  double bareManyBest = oneBest;
  for (auto _ : state) {
    oneBest = std::min(oneBest, velmo::bench::secondsPerCycle(oneCall, 1) / kBatch);
    const double cycle = velmo::bench::secondsPerCycle(manyCall, 1) / kBatch;
    manyBest = std::min(manyBest, cycle);
    bareOneBest = std::min(bareOneBest, velmo::bench::secondsPerCycle(bareOneCall, kBatch));
    bareManyBest = std::min(bareManyBest, velmo::bench::secondsPerCycle(bareManyCall, kBatch));
    state.SetIterationTime(cycle);
  }
  const UInt64 dropped = one.server().droppedCycles() + many.server().droppedCycles();
  state.counters["one_ns"] = oneBest * 1e9;
  state.counters["many_ns"] = manyBest * 1e9;
  state.counters["x_one"] = manyBest / oneBest;
  state.counters["bare_one_ns"] = bareOneBest * 1e9;
  state.counters["bare_many_ns"] = bareManyBest * 1e9;
  state.counters["added_ns"] = (manyBest - oneBest) * 1e9;
  state.counters["bare_added_ns"] = (bareManyBest - bareOneBest) * 1e9;
  state.counters["x_wakeups"] = (oneBest + bareManyBest - bareOneBest) / oneBest;
  state.counters["dropped"] = static_cast<double>(dropped);
  if (manyCalls != count * many.served().inspection().realTimeReport().cycles || dropped != 0) {
    state.SkipWithError("a client IO proc missed cycles");
  }
}

BENCHMARK(clients)->ArgName("clients")->Arg(4)->Arg(16)->UseManualTime()->Iterations(kRounds / 4);

/// A forked process that echoes what it reads on its end of a UNIX-domain stream socket pair.
class EchoProcess {
 public:
  static constexpr std::size_t messageBytes = 64;
  EchoProcess() {
    int ends[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(ends[0]);
      char buffer[messageBytes];
      for (;;) {
        std::size_t got = 0;
        while (got < messageBytes) {
          const ssize_t n = ::read(ends[1], buffer + got, messageBytes - got);
          if (n <= 0) _exit(0);
          got += static_cast<std::size_t>(n);
        }
        if (::write(ends[1], buffer, messageBytes) != static_cast<ssize_t>(messageBytes)) _exit(0);
      }
    }
    ::close(ends[1]);
    fd_ = ends[0];
  }
  EchoProcess(const EchoProcess&) = delete;
  EchoProcess& operator=(const EchoProcess&) = delete;
  ~EchoProcess() {
    ::close(fd_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  /// One message there and back; false when the echo failed.
  bool roundTrip() {
    char buffer[messageBytes] = {1};
    if (::write(fd_, buffer, messageBytes) != static_cast<ssize_t>(messageBytes)) return false;
    std::size_t got = 0;
    while (got < messageBytes) {
      const ssize_t n = ::read(fd_, buffer + got, messageBytes - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return buffer[0] == 1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

enum class Property { devices, name };

/// One read of the property through `client`; false when it answers other than expected.
bool read(HardwareClient& client, Property property, AudioObjectID device) {
  if (property == Property::devices) {
    AudioObjectID devices[8] = {};
    UInt32 size = sizeof devices;
    const auto where = global(kAudioHardwarePropertyDevices);
    return client.getPropertyData(kAudioObjectSystemObject, where, 0, nullptr, &size, devices) == 0 &&
           size == sizeof(AudioObjectID) && devices[0] == device;
  }
  CFStringRef name = nullptr;
  UInt32 size = sizeof name;
  const auto where = global(kAudioObjectPropertyName);
  if (client.getPropertyData(device, where, 0, nullptr, &size, &name) != 0 || name == nullptr) return false;
  const bool right = CFEqual(name, CFSTR("Speakers")) != 0;
  CFRelease(name);
  return right;
}

void propertyRead(benchmark::State& state, Property property) {
  Machines machines;
  EchoProcess echo;
  const AudioObjectID device = Machines::device(machines.served());
  bool right = true;
  auto embeddedRead = [&] { right = read(machines.served(), property, device) && right; };
  auto daemonRead = [&] { right = read(machines.remote(), property, device) && right; };
  auto bareRoundTrip = [&] { right = echo.roundTrip() && right; };
  embeddedRead();
  daemonRead();
  bareRoundTrip();

  double embeddedBest = std::numeric_limits<double>::infinity();
  double daemonBest = embeddedBest;
  double socketBest = embeddedBest;
  for (auto _ : state) {
    embeddedBest = std::min(embeddedBest, velmo::bench::secondsPerCycle(embeddedRead, kBatch));
    socketBest = std::min(socketBest, velmo::bench::secondsPerCycle(bareRoundTrip, kBatch));
    const double daemon = velmo::bench::secondsPerCycle(daemonRead, kBatch);
    daemonBest = std::min(daemonBest, daemon);
    state.SetIterationTime(daemon);
  }
  if (!right) {
    state.SkipWithError("a read answered other than the machine holds");
    return;
  }
  report(state, embeddedBest, daemonBest);
  state.counters["socket_ns"] = socketBest * 1e9;
  state.counters["x_socket"] = daemonBest / socketBest;
}

BENCHMARK_CAPTURE(propertyRead, devices, Property::devices)->UseManualTime()->Iterations(kRounds);
BENCHMARK_CAPTURE(propertyRead, name, Property::name)->UseManualTime()->Iterations(kRounds);

/// A "createTap" request whose description holds one flat array of `count` distinct numbers.
std::vector<UInt8> flatArrayRequest(SInt64 count) {
  const cf::Ref<CFMutableArrayRef> numbers(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  for (SInt64 i = 0; i < count; ++i) {
    CFArrayAppendValue(numbers.get(), cf::Ref<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberSInt64Type, &i)).get());
  }
  const cf::Ref<CFMutableDictionaryRef> description(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(description.get(), CFSTR("processes"), numbers.get());
  platform::daemon::Request request;
  request.op = platform::daemon::Op::createTap;
  request.id = 1;
  request.value = cf::Ref<>::retained(description.get());
  return platform::daemon::encode(request).encode();
}

// The daemon's decoding of one message holding a flat array of N numbers, against a copy of the
// same bytes (the baseline): x_copy per length shows the decoding grows with the message's size
// alone (about the same ratio at 10000 and 40000 items), not with its square.
void flatArrayDecode(benchmark::State& state) {
  const auto bytes = flatArrayRequest(state.range(0));
  std::vector<UInt8> copy(bytes.size());
  bool decoded = true;
  auto decode = [&] { decoded = platform::daemon::decodeRequest(bytes).value && decoded; };
  auto baseline = [&] {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
  };
  double decodeBest = std::numeric_limits<double>::infinity();
  double copyBest = decodeBest;
  for (auto _ : state) {
    copyBest = std::min(copyBest, velmo::bench::secondsPerCycle(baseline, 64));
    const double seconds = velmo::bench::secondsPerCycle(decode, 1);
    decodeBest = std::min(decodeBest, seconds);
    state.SetIterationTime(seconds);
  }
  if (!decoded) {
    state.SkipWithError("the message was not read");
    return;
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["decode_ns"] = decodeBest * 1e9;
  state.counters["copy_ns"] = copyBest * 1e9;
  state.counters["x_copy"] = decodeBest / copyBest;
}

BENCHMARK(flatArrayDecode)->ArgName("items")->Arg(10000)->Arg(40000)->UseManualTime()->Iterations(10);

/// The "get" request of a device's name, as RemoteService sends it.
platform::daemon::Request nameRequest() {
  platform::daemon::Request request;
  request.op = platform::daemon::Op::get;
  request.id = 6401;
  request.object = 41;
  request.address = global(kAudioObjectPropertyName);
  request.size = sizeof(CFStringRef);
  return request;
}

enum class Side { request, reply };

// One side of a read of the device's name: its message encoded and decoded, against the CF
// stand-in's reading of the same bytes alone (CFPropertyListCreateWithData, through libplist).
void messageCodec(benchmark::State& state, Side side) {
  const platform::daemon::Request request = nameRequest();
  platform::daemon::Reply reply;
  reply.id = request.id;
  reply.value = cf::Ref<>(cf::string("Speakers").release());
  const std::vector<UInt8> bytes = side == Side::request ? platform::daemon::encode(request).encode()
                                                         : platform::daemon::encode(request, reply).encode();
  const cf::Ref<CFDataRef> data(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
  bool right = true;
  auto codec = [&] {
    if (side == Side::request) {
      const auto written = platform::daemon::encode(request).encode();
      right = platform::daemon::decodeRequest(written) == request && right;
    } else {
      const auto written = platform::daemon::encode(request, reply).encode();
      right = platform::daemon::decodeReply(request, written) == reply && right;
    }
  };
  auto library = [&] {
    CFPropertyListRef list =
        CFPropertyListCreateWithData(nullptr, data.get(), kCFPropertyListMutableContainers, nullptr, nullptr);
    right = list != nullptr && right;
    if (list != nullptr) CFRelease(list);
  };
  double codecBest = std::numeric_limits<double>::infinity();
  double libraryBest = codecBest;
  for (auto _ : state) {
    libraryBest = std::min(libraryBest, velmo::bench::secondsPerCycle(library, kBatch));
    const double seconds = velmo::bench::secondsPerCycle(codec, kBatch);
    codecBest = std::min(codecBest, seconds);
    state.SetIterationTime(seconds);
  }
  if (!right) {
    state.SkipWithError("a message read back other than it was written");
    return;
  }
  state.counters["codec_ns"] = codecBest * 1e9;
  state.counters["libplist_ns"] = libraryBest * 1e9;
  state.counters["x_libplist"] = codecBest / libraryBest;
}

BENCHMARK_CAPTURE(messageCodec, request, Side::request)->UseManualTime()->Iterations(kRounds);
BENCHMARK_CAPTURE(messageCodec, reply, Side::reply)->UseManualTime()->Iterations(kRounds);

}  // namespace

BENCHMARK_MAIN();
