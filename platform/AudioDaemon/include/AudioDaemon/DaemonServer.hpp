#pragma once

// The audio daemon's server: one audio service answering every client process of the emulated
// machine over a UNIX-domain socket (the wire format: AudioWire/Wire.hpp).
//
// Each connection is one client process, known by the credentials the kernel gives for the
// socket (never by what it claims): it becomes a process object of the machine (its pid, and
// the bundle ID it says in its greeting) for as long as it stays connected. Its calls run on the
// service as its calls (private aggregates are its own), its listeners' changes are sent to it
// in order, and its IO procs run in its own process through shared memory (SharedCycle). Private
// taps and aggregates are reachable only by the process that made them. When the client
// disconnects or dies, everything it made (taps, aggregates, IO procs, listeners) is destroyed.
// A malformed or oversized message closes that client's connection with a logged reason; the
// other clients go on. Inspection requests (running manual IO cycles, recordings, counts, a
// service restart) are answered only for the daemon's own user.
//
// The socket is open to every local user, so no client can exhaust the daemon: a connection must
// greet within `greetingTimeout` (and its greeting be small), a message once begun must arrive
// whole within `messageTimeout`, one user has at most `maxConnectionsPerUser` connections and
// `maxIOProcsPerUser` IO procs (more are refused with a reason), a client that takes no messages
// for `sendTimeout` is let go, and when the process runs out of descriptors it logs it and tries
// to accept again after a pause, never giving up.
//
// Threads: `start` and `stop` from one controlling thread. One event-loop thread accepts, reads,
// writes and times every connection, and answers small requests about properties and listeners;
// the others are answered on a fixed pool of `workerThreads` (a write, a creation, IO or an
// inspection may wait), each client's one at a time and in order. The real-time hand-off
// to client IO procs runs on the service's IO threads, untouched by either.

#include <sys/types.h>

#include <AudioService/AudioService.hpp>
#include <Dispatch/Dispatch.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::daemon {

class DaemonServer {
 public:
  struct Options {
    std::filesystem::path socketPath;
    /// Whether the service runs the manual IO clock.
    bool manualClock = false;
    /// How long a client IO proc may take for a cycle on the manual IO clock (a test steps the
    /// machine and expects every client's answer); on the real-time clock a client has the
    /// device's IO period.
    std::chrono::nanoseconds manualDeadline = std::chrono::seconds(2);
    /// Where one line goes for each client whose connection is closed for breaking the protocol
    /// (and for shared memory the system refuses).
    std::function<void(const std::string&)> log;
    /// How long a new connection has to send its greeting (hello) whole.
    std::chrono::milliseconds greetingTimeout = std::chrono::seconds(5);
    /// How long a greeted client has to finish a message once its first byte came. A greeted
    /// client may stay silent between messages for as long as it likes (it may be listening).
    std::chrono::milliseconds messageTimeout = std::chrono::seconds(10);
    /// How long a client may take no messages while the daemon has some for it.
    std::chrono::milliseconds sendTimeout = std::chrono::seconds(2);
    /// The connections one user (by the peer's uid) may hold at once.
    std::size_t maxConnectionsPerUser = 64;
    /// The IO procs one user's clients may hold at once (each has its own shared memory).
    std::size_t maxIOProcsPerUser = 32;
    /// The threads that answer requests.
    std::size_t workerThreads = 4;
  };

  DaemonServer(std::shared_ptr<AudioService> service, Options options);
  ~DaemonServer();
  DaemonServer(const DaemonServer&) = delete;
  DaemonServer& operator=(const DaemonServer&) = delete;

  /// Listens on the socket (replacing a stale one nobody answers on) and starts accepting.
  /// std::runtime_error when another daemon answers there or the socket cannot be made.
  void start();
  /// Stops accepting, ends every connection (destroying what its client made) and waits.
  void stop();

  [[nodiscard]] std::size_t clientCount() const;
  /// Client IO proc cycles whose output was dropped: deadline missed, client still busy with an
  /// earlier cycle, or a cycle too large for the shared memory.
  [[nodiscard]] UInt64 droppedCycles() const;
  /// Requests answered since start, every client's: the daemon's round trips (what a client's
  /// call costs, counted by the tests).
  [[nodiscard]] UInt64 requestsAnswered() const;

  struct Client;
  struct Loop;

 private:
  void cleanUp(Client& client);
  void log(const std::string& line) const;

  std::shared_ptr<AudioService> service_;
  Options options_;
  int listener_ = -1;
  std::unique_ptr<Loop> loop_;  // the event loop and the workers, while started
  std::atomic<bool> stopping_{false};
  std::shared_ptr<std::atomic<UInt64>> dropped_ = std::make_shared<std::atomic<UInt64>>(0);
  std::atomic<UInt64> answered_{0};  // counted before each reply is sent

  std::unique_ptr<DispatchQueue> notifications_;  // the listeners' changes, in order, to every client
  bool manualClock_ = false;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable allGone_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::size_t active_ = 0;  // connections accepted and not yet cleaned up after
  struct User {
    std::size_t connections = 0;  // open connections within the cap
    std::size_t refusing = 0;     // connections over the cap, waiting to be told so
    std::size_t ioProcs = 0;
    bool floodLogged = false;  // connections closed at once were logged since the user was last under its cap
  };
  std::map<uid_t, User> users_;  // guarded by mutex_

  friend struct Handler;
};

}  // namespace platform::daemon
