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
// Threads: `start` and `stop` from one controlling thread. One thread accepts, one thread per
// client reads and answers its requests in order.

#include <sys/types.h>

#include <AudioService/AudioService.hpp>
#include <Dispatch/Dispatch.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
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

 private:
  void acceptLoop();
  void serve(const std::shared_ptr<Client>& client);
  void cleanUp(Client& client);
  void log(const std::string& line) const;

  std::shared_ptr<AudioService> service_;
  Options options_;
  int listener_ = -1;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<std::atomic<UInt64>> dropped_ = std::make_shared<std::atomic<UInt64>>(0);
  std::atomic<UInt64> answered_{0};  // counted before each reply is sent

  std::unique_ptr<DispatchQueue> notifications_;  // the listeners' changes, in order, to every client
  bool manualClock_ = false;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable allGone_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::size_t active_ = 0;  // client threads still running

  friend struct Handler;
};

}  // namespace platform::daemon
