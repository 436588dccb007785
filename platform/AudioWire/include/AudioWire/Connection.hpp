#pragma once

// One end of the audio daemon's connection: frames (Framing.hpp) over a UNIX-domain stream
// socket, the one file descriptor that may ride beside a frame (SCM_RIGHTS: an IO proc's shared
// memory, beside its createIOProc reply), and the peer's credentials as the kernel gives them
// (SO_PEERCRED), by which the daemon knows its clients.

#include <sys/types.h>

#include <AudioWire/Framing.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::daemon {

/// Framed messages over a stream socket, with a file descriptor passed beside a message. `send`
/// from any thread (serialised); `receive` and `waitForMessage` from one thread at a time (the
/// caller keeps them to one reader).
class Connection {
 public:
  /// Adopts a connected socket.
  explicit Connection(int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// A connection to the socket at `path`; null when nothing listens there. With a `timeout`,
  /// connecting and every later `send` give up after it (SO_SNDTIMEO), so a peer whose backlog is
  /// full or that stops taking messages holds the caller no longer than that.
  static std::unique_ptr<Connection> connectTo(const std::string& path,
                                               std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  /// Sends one message, with `passFd` beside it when it is not -1. WireError when the peer is gone.
  void send(const Message& message, int passFd = -1);
  /// The next message; none at the end of the stream. A file descriptor passed with it is given
  /// to `*passedFd` (the caller owns it) or closed when the caller does not take one. WireError
  /// on a frame that is too large or cut short, or a body that is no message.
  std::optional<Message> receive(int* passedFd = nullptr);
  /// The next frame's body, undecoded; false at the end of the stream. As `receive` otherwise.
  bool receiveFrame(std::vector<UInt8>& body, int* passedFd = nullptr);
  /// `receive`, waiting for each part of the message no later than `deadline`: none with
  /// `timedOut` set when it passed first. Part of a message may have been read then, so the
  /// stream is of no more use.
  std::optional<Message> receive(int* passedFd, std::chrono::steady_clock::time_point deadline, bool& timedOut);

  /// Waits, without reading, until a message (or the end of the stream) can be read or `wakeFd`
  /// (another descriptor, -1 for none) becomes readable. Whether the message can be read; false
  /// when `wakeFd` woke it.
  bool waitForMessage(int wakeFd);
  /// Ends both directions, so a `receive` blocked on another thread returns.
  void shutdown() noexcept;

  struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
  };
  /// The peer process's credentials, as the kernel saw them when it connected.
  [[nodiscard]] Peer peer() const;

 private:
  /// Room for what one read takes: a message of a few hundred bytes and whatever follows it.
  static constexpr std::size_t bufferBytes = std::size_t{16} * 1024;

  /// One blocking read of at most `size` bytes, keeping descriptors passed with them: the count,
  /// 0 at the end of the stream. With a deadline, -1 with `*timedOut` set once it passed first.
  ssize_t receiveSome(void* buffer, std::size_t size, const std::chrono::steady_clock::time_point* deadline,
                      bool* timedOut);
  bool receiveFrame(std::vector<UInt8>& body, int* passedFd, const std::chrono::steady_clock::time_point* deadline,
                    bool* timedOut);
  std::optional<Message> receive(int* passedFd, const std::chrono::steady_clock::time_point* deadline, bool& timedOut);
  /// The length of the message whole in the buffer (or of one whose length is over the limit).
  [[nodiscard]] std::optional<std::size_t> bufferedFrame() const;

  int fd_;
  std::mutex sendMutex_;
  // The reader's (one thread at a time):
  std::vector<UInt8> buffer_;  // bytes read and not yet handed out: [begin_, end_)
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  UInt64 received_ = 0;  // bytes read from the socket so far
  UInt64 handed_ = 0;    // bytes of the messages handed out so far: where the next one starts
  struct Passed {
    UInt64 upTo;  // where the read that brought it ended
    int fd;
  };
  std::vector<Passed> passed_;                   // descriptors received and not yet given out
  std::chrono::milliseconds receiveTimeout_{0};  // the socket's receive timeout (0: none)
};

}  // namespace platform::daemon
