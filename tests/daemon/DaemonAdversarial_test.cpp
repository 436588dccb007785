// velmo-audiod against hostile local clients (its socket is open to every user): connections that
// never greet or trickle their bytes past a low limit of descriptors leave it answering a good
// client; one user's connections and IO procs are capped, the ones over the cap refused with a
// reason; and messages that would cost the reader far more than their size are refused at once,
// the daemon's memory staying where it was. The daemon runs as a child process, so that the limit
// of descriptors set for it binds it alone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <AudioService/RemoteService.hpp>
#include <AudioWire/Wire.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BackgroundProcess.hpp"
#include "TestMachine.hpp"

namespace velmo {
namespace {

namespace fs = std::filesystem;
namespace wire = platform::daemon;
using platform::RemoteService;
using test_support::Process;
using test_support::TestMachine;

const std::string machine = R"({
  "devices": [{"uid": "spk", "name": "Desk Speakers", "modelUID": "model.spk", "transportType": "bltn",
               "outputStreams": [2]}],
  "defaultOutputDevice": "spk"
})";

/// A connection to the daemon's socket, not yet saying anything; -1 when the daemon's queue of
/// connections is full (the socket does not block: the test must not wait on the daemon).
int connectQuietly(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Waits until the daemon closes `fd` (reading whatever it sends); false when it has not after
/// `guard` (a failure guard, far beyond what a healthy daemon needs).
bool closedByDaemon(int fd, std::chrono::seconds guard = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + guard;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    std::array<char, 4096> bytes{};
    const ssize_t got = ::recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

std::vector<UInt8> frame(const std::vector<UInt8>& body) {
  const auto header = wire::frameHeader(body.size());
  std::vector<UInt8> bytes(header.begin(), header.end());
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

std::vector<UInt8> helloFrame(const std::string& bundleID = "com.example.hostile") {
  wire::Request hello;
  hello.op = wire::Op::hello;
  hello.id = 1;
  hello.text = bundleID;
  return frame(wire::encode(hello).encode());
}

void sendAll(int fd, const std::vector<UInt8>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd ready{fd, POLLOUT, 0};
    ::poll(&ready, 1, 10'000);
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0 && errno != EAGAIN) return;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
}

/// A binary property list of `objects` as written (each a marker and its contents), whose
/// references are one byte: any object may be referred to any number of times.
std::vector<UInt8> binaryList(const std::vector<std::vector<UInt8>>& objects) {
  std::vector<UInt8> bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<UInt64> offsets;
  for (const auto& object : objects) {
    offsets.push_back(bytes.size());
    bytes.insert(bytes.end(), object.begin(), object.end());
  }
  const UInt64 table = bytes.size();
  for (const UInt64 offset : offsets) {
    for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<UInt8>(offset >> (8 * i)));
  }
  bytes.insert(bytes.end(), {0, 0, 0, 0, 0, 0, 4, 1});
  for (const UInt64 value : {UInt64{objects.size()}, UInt64{0}, table}) {
    for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<UInt8>(value >> (8 * i)));
  }
  return bytes;
}

/// A short ASCII string object. Laid out with a copy into a buffer of its final size: g++ 12 at -O2
/// takes an insert into a one-byte vector for an out-of-bounds copy.
std::vector<UInt8> ascii(std::string_view text) {
  std::vector<UInt8> out(1 + text.size());
  out[0] = static_cast<UInt8>(0x50 | text.size());
  std::memcpy(out.data() + 1, text.data(), text.size());
  return out;
}

/// A "createTap" request (id 2) whose value is `value` (object 8 on, referring to objects by number).
std::vector<UInt8> createTapWith(const std::vector<std::vector<UInt8>>& value) {
  std::vector<std::vector<UInt8>> objects{{0xD4, 1, 2, 3, 4, 5, 6, 7, 8},
                                          ascii("v"),
                                          ascii("op"),
                                          ascii("id"),
                                          ascii("value"),
                                          {0x10, static_cast<UInt8>(wire::protocolVersion)},
                                          ascii("createTap"),
                                          {0x10, 2}};
  objects.insert(objects.end(), value.begin(), value.end());
  return binaryList(objects);
}

/// `levels` arrays, each holding the next twice: 2^levels copies of the last once read.
std::vector<UInt8> sharedReferences(UInt8 levels) {
  std::vector<std::vector<UInt8>> arrays;
  for (UInt8 level = 0; level < levels; ++level) {
    const auto next = static_cast<UInt8>(8 + level + 1);
    arrays.push_back({0xA2, next, next});
  }
  arrays.push_back({0x10, 7});
  return createTapWith(arrays);
}

/// One array of `count` references to the same number.
std::vector<UInt8> flatArray(UInt32 count) {
  std::vector<UInt8> array{0xAF, 0x12};
  for (int i = 3; i >= 0; --i) array.push_back(static_cast<UInt8>(count >> (8 * i)));
  array.insert(array.end(), count, 9);
  return createTapWith({array, {0x10, 7}});
}

/// A number from /proc/PID/status ("VmRSS" in kB, "Threads"), or the count of its descriptors.
long statusOf(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

long descriptorsOf(pid_t pid) {
  std::error_code error;
  const auto entries = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
  return error ? -1 : static_cast<long>(std::distance(fs::begin(entries), fs::end(entries)));
}

class AdversarialDaemon : public ::testing::Test {
 protected:
  void SetUp() override { machine_.describe(machine); }

  void TearDown() override {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      EXPECT_EQ(daemon_->wait(), 0);
    }
  }

  [[nodiscard]] fs::path socketPath() const { return machine_.root() / "var/run/velmo-audiod/socket"; }

  /// Starts velmo-audiod on the manual IO clock with these options and waits until it serves.
  void startDaemon(const std::vector<std::string>& options, rlim_t descriptorLimit = 0) {
    std::vector<std::string> arguments{"--io-clock", "manual"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    daemon_ = std::make_unique<Process>(VELMO_AUDIOD_PATH, arguments,
                                        std::vector<std::string>{machine_.rootVariable(), "HOME=/nonexistent"},
                                        fs::path(), descriptorLimit);
    const auto line = daemon_->readErrorLine();
    ASSERT_NE(line.find("serving"), std::string::npos) << line;
  }

  /// The daemon's next log line that holds `text`; empty when its log ends first.
  std::string logged(const std::string& text) {
    for (;;) {
      const auto line = daemon_->readErrorLine();
      if (line.empty() || line.find(text) != std::string::npos) return line;
    }
  }

  /// A raw connection that has greeted the daemon.
  std::unique_ptr<wire::Connection> greeted() {
    auto connection = wire::Connection::connectTo(socketPath().string());
    if (!connection) return nullptr;
    wire::Request hello;
    hello.op = wire::Op::hello;
    hello.id = 1;
    hello.text = "com.example.raw";
    const auto reply = call(*connection, hello);
    return reply.status == kAudioHardwareNoError ? std::move(connection) : nullptr;
  }

  /// A connection's socket that has greeted the daemon (its reply read); -1 when it was refused.
  int greetedSocket() {
    const int fd = connectQuietly(socketPath());
    if (fd < 0) return -1;
    sendAll(fd, helloFrame());
    // The reply: a frame whose length comes first.
    std::vector<UInt8> bytes;
    while (bytes.size() < 4 || bytes.size() < 4 + wire::frameLength({bytes[0], bytes[1], bytes[2], bytes[3]})) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 20'000) <= 0) break;
      std::array<UInt8, 256> chunk{};
      const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
      if (got == 0) break;
      if (got > 0) bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    }
    wire::Request hello;
    hello.op = wire::Op::hello;
    hello.id = 1;
    if (bytes.size() < 4 || wire::decodeReply(hello, std::span<const UInt8>(bytes).subspan(4)).status != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  /// Asks the daemon's counts on `connection` until the service holds `ioProcs` IO procs; false
  /// when it never does within a failure guard of twenty seconds.
  static bool untilIOProcs(wire::Connection& connection, SInt64 ioProcs) {
    wire::Request counts;
    counts.op = wire::Op::inspect;
    counts.text = "counts";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      ++counts.id;
      if (call(connection, counts).counts.ioProcs == ioProcs) return true;
    }
    return false;
  }

  /// Sends `request` and reads its reply (with the descriptor beside it, if any).
  static wire::Reply call(wire::Connection& connection, const wire::Request& request, int* fd = nullptr) {
    connection.send(wire::encode(request));
    const auto message = connection.receive(fd);
    if (!message) throw wire::WireError("the daemon closed the connection");
    return wire::decodeReply(request, *message);
  }

  TestMachine machine_{{.startService = false, .name = "vq"}};
  std::unique_ptr<Process> daemon_;
};

// Descriptors run out: a hundred connections that never greet, and a few that trickle a greeting
// or a message a byte at a time, are more than the daemon may open. It says so, keeps accepting
// as the timeouts shed them, and then answers a good client at once. Its threads stay as many as
// before: no thread per connection.
TEST_F(AdversarialDaemon, IdleAndTricklingConnectionsPastTheDescriptorLimitLeaveTheDaemonAnswering) {
  constexpr rlim_t limit = 64;
  startDaemon({"--greeting-timeout", "150", "--message-timeout", "150"}, limit);
  const pid_t pid = daemon_->pid();
  const long threadsBefore = statusOf(pid, "Threads");
  ASSERT_LT(descriptorsOf(pid), static_cast<long>(limit) - 16) << "room for a few connections below the limit";

  // Two clients that greet and then trickle a message; four that trickle their greeting.
  std::vector<int> greetedTrickling;
  for (int i = 0; i < 2; ++i) {
    greetedTrickling.push_back(greetedSocket());
    ASSERT_GE(greetedTrickling.back(), 0);
  }
  std::vector<int> trickling;
  for (int i = 0; i < 4; ++i) trickling.push_back(connectQuietly(socketPath()));
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    const int fd = connectQuietly(socketPath());
    if (fd >= 0) idle.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    const auto greeting = helloFrame();
    wire::Request has;
    has.op = wire::Op::has;
    has.id = 2;
    const auto message = frame(wire::encode(has).encode());
    for (std::size_t at = 0; !done; at = (at + 1) % greeting.size()) {
      for (const int fd : trickling) (void)::send(fd, &greeting[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (const int fd : greetedTrickling) {
        (void)::send(fd, &message[at % message.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto refused = logged("cannot accept a connection");
  EXPECT_NE(refused.find("Too many open files"), std::string::npos) << refused;
  const long threadsUnderAttack = statusOf(pid, "Threads");
  // Every connection the daemon took is shed by its timeout, those it could not take at first too.
  for (const int fd : idle) EXPECT_TRUE(closedByDaemon(fd));
  for (const int fd : trickling) EXPECT_TRUE(closedByDaemon(fd));
  for (const int fd : greetedTrickling) EXPECT_TRUE(closedByDaemon(fd));
  done = true;
  trickler.join();
  for (const int fd : idle) ::close(fd);
  for (const int fd : trickling) ::close(fd);
  for (const int fd : greetedTrickling) ::close(fd);

  const auto start = std::chrono::steady_clock::now();
  const auto good = RemoteService::connect(socketPath(), "com.example.good");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(good);
  EXPECT_LT(took, std::chrono::seconds(1));
  const auto counts = good->counts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->clients, 1U);
  EXPECT_LE(threadsUnderAttack, threadsBefore + 1) << "a thread per connection";
}

// One user holds at most --max-connections connections and --max-io-procs IO procs, whichever of
// its processes holds them: one more is refused with a reason (the connection then closed), and a
// connection or IO proc that goes gives its place back.
TEST_F(AdversarialDaemon, OneUsersConnectionsAndIOProcsAreCappedAndTheOnesOverRefusedWithAReason) {
  startDaemon({"--max-connections", "3", "--max-io-procs", "2"});
  const std::string user = std::to_string(::geteuid());
  std::vector<std::unique_ptr<wire::Connection>> connections;
  for (int i = 0; i < 3; ++i) {
    connections.push_back(greeted());
    ASSERT_TRUE(connections.back());
  }

  // The fourth connection's greeting is refused with the reason, and the connection closed.
  auto over = wire::Connection::connectTo(socketPath().string());
  ASSERT_TRUE(over);
  wire::Request hello;
  hello.op = wire::Op::hello;
  hello.id = 1;
  hello.text = "com.example.over";
  const auto refusal = call(*over, hello);
  EXPECT_EQ(refusal.status, kAudioHardwareIllegalOperationError);
  EXPECT_EQ(refusal.reason, "user " + user + " has 3 connections, the most one user may have");
  EXPECT_FALSE(over->receive()) << "the refused connection is closed";
  EXPECT_NE(logged("refused").find("has 3 connections"), std::string::npos);
  EXPECT_FALSE(RemoteService::connect(socketPath(), "com.example.also-over"));

  // IO procs: two, on two connections, and no third on either.
  wire::Request list;
  list.op = wire::Op::get;
  list.id = 2;
  list.object = kAudioObjectSystemObject;
  list.address = {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  list.size = sizeof(AudioObjectID);
  const auto devices = call(*connections[0], list);
  ASSERT_EQ(devices.status, kAudioHardwareNoError);
  ASSERT_EQ(devices.data.size(), sizeof(AudioObjectID));
  AudioObjectID speakers = 0;
  std::memcpy(&speakers, devices.data.data(), sizeof speakers);
  wire::Request create;
  create.op = wire::Op::createIOProc;
  create.object = speakers;
  const auto createOn = [&](wire::Connection& connection, SInt64 id) {
    create.id = id;
    int fd = -1;
    auto reply = call(connection, create, &fd);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(fd >= 0, reply.status == kAudioHardwareNoError) << "the shared memory comes with the IO proc alone";
    return reply;
  };
  const auto first = createOn(*connections[0], 3);
  ASSERT_EQ(first.status, kAudioHardwareNoError);
  ASSERT_EQ(createOn(*connections[1], 3).status, kAudioHardwareNoError);
  for (auto* connection : {connections[0].get(), connections[2].get()}) {
    const auto third = createOn(*connection, 4);
    EXPECT_EQ(third.status, kAudioHardwareIllegalOperationError);
    EXPECT_EQ(third.reason, "user " + user + " has 2 IO procs, the most one user may have");
  }
  // A destroyed IO proc gives its place back, and so does a connection that ends.
  wire::Request destroy;
  destroy.op = wire::Op::destroyIOProc;
  destroy.id = 5;
  destroy.object = speakers;
  destroy.token = first.token;
  ASSERT_EQ(call(*connections[0], destroy).status, kAudioHardwareNoError);
  EXPECT_EQ(createOn(*connections[2], 6).status, kAudioHardwareNoError);
  connections[1].reset();  // with its IO proc, destroyed once the daemon sees the connection end
  ASSERT_TRUE(untilIOProcs(*connections[2], 1));
  EXPECT_EQ(createOn(*connections[2], 7).status, kAudioHardwareNoError);
  connections[2].reset();  // with its two
  ASSERT_TRUE(untilIOProcs(*connections[0], 0));
  const auto again = RemoteService::connect(socketPath(), "com.example.again");
  ASSERT_TRUE(again);
  const auto counts = again->counts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->clients, 2U);
  EXPECT_EQ(counts->ioProcs, 0U);
}

// Messages whose reading would cost far more than their size are refused before they are read,
// each closing its connection with its reason, and the daemon's memory is back where it was: a
// greeting announcing a megabyte (nothing beyond a greeting is read before it), and after a
// greeting a couple of hundred bytes of arrays each holding the next twice, and one array of a
// quarter of a million references to one number.
TEST_F(AdversarialDaemon, CostlyMessagesAreRefusedAtOnceAndTheMemoryStaysWhereItWas) {
  startDaemon({});
  const pid_t pid = daemon_->pid();
  // Warm up: a client greets and asks once, as every client does.
  {
    const auto warm = RemoteService::connect(socketPath(), "com.example.warm");
    ASSERT_TRUE(warm);
    ASSERT_TRUE(warm->counts());
  }
  const long before = statusOf(pid, "VmRSS");
  ASSERT_GT(before, 0);

  const auto oversized = [] {
    auto bytes = frame(std::vector<UInt8>(16, 0));
    const auto header = wire::frameHeader(wire::maxMessageBytes);
    std::copy(header.begin(), header.end(), bytes.begin());
    return bytes;
  }();
  const struct {
    const char* what;
    bool greetFirst;
    std::vector<UInt8> bytes;
    const char* reason;
  } cases[] = {
      {"a greeting of a megabyte", false, oversized, "a greeting of 1048576 bytes is larger than 8192"},
      {"arrays each holding the next twice, 60 levels", true, frame(sharedReferences(60)),
       "holds more than 65536 values once its references are followed"},
      {"one array of 250000 references to one number", true, frame(flatArray(250000)),
       "holds more than 65536 values once its references are followed"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    ASSERT_LE(item.bytes.size(), wire::maxMessageBytes + 4);
    const int fd = item.greetFirst ? greetedSocket() : connectQuietly(socketPath());
    ASSERT_GE(fd, 0);
    sendAll(fd, item.bytes);
    EXPECT_TRUE(closedByDaemon(fd));
    ::close(fd);
    const auto line = logged("its connection is closed");
    EXPECT_NE(line.find(item.reason), std::string::npos) << line;
  }
  const auto after = RemoteService::connect(socketPath(), "com.example.after");
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->counts());
  const long grown = statusOf(pid, "VmRSS") - before;
  EXPECT_LT(grown, 32 * 1024) << "kB";
}

}  // namespace
}  // namespace velmo
