// The connection: frames over a UNIX-domain stream socket, a file descriptor passed beside a
// frame (SCM_RIGHTS), and the peer's credentials (SO_PEERCRED).

#include "AudioWire/Connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace platform::daemon {

// The connection owns the descriptor from here on and closes it when destroyed, so the caller must
// not close it too.
Connection::Connection(int fd) : fd_(fd) {}

Connection::~Connection() {
  for (const auto& passed : passed_) ::close(passed.fd);
  ::close(fd_);
}

// Gives null when the path is too long or the socket cannot be made or connected; no exception
// tells these apart.
std::unique_ptr<Connection> Connection::connectTo(const std::string& path,
                                                  std::optional<std::chrono::milliseconds> timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero: where sun_path has 108 bytes, 107 are the most
  // that fit.
  if (path.size() >= sizeof address.sun_path) return nullptr;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (timeout) {
    // A limit of zero would mean waiting without end, so anything below 1 ms becomes 1 ms. 1500 ms
    // becomes 1 s and 500000 us. The limit stays on the socket and so holds for later sends too.
    const auto count = std::max<std::chrono::milliseconds::rep>(timeout->count(), 1);
    const timeval limit{static_cast<time_t>(count / 1000), static_cast<suseconds_t>((count % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<Connection>(fd);
}

void Connection::send(const Message& message, int passFd) {
  const std::vector<UInt8> frame = message.frame();

  const std::lock_guard lock(sendMutex_);
  std::size_t sent = 0;
  while (sent < frame.size()) {
    iovec part{const_cast<UInt8*>(frame.data()) + sent, frame.size() - sent};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    if (sent == 0 && passFd >= 0) {
      header.msg_control = control.data();
      header.msg_controllen = control.size();
      cmsghdr* item = CMSG_FIRSTHDR(&header);
      item->cmsg_level = SOL_SOCKET;
      item->cmsg_type = SCM_RIGHTS;
      item->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(item), &passFd, sizeof passFd);
    }
    const ssize_t written = ::sendmsg(fd_, &header, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw WireError(std::string("the connection is gone: ") + std::strerror(errno));
    }
    sent += static_cast<std::size_t>(written);
  }
}

ssize_t Connection::receiveSome(void* buffer, std::size_t size, const std::chrono::steady_clock::time_point* deadline,
                                bool* timedOut) {
  for (;;) {
    if (deadline != nullptr) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        *timedOut = true;
        return -1;
      }
      // A blocking read that gives up no later than the deadline: the socket's receive timeout,
      // kept while it ends between seven eighths of the time left and the deadline (calls with the
      // same reply bound keep it; a read it ends early waits for the rest below).
      if (receiveTimeout_.count() == 0 || receiveTimeout_ > left || receiveTimeout_ < left - left / 8) {
        const timeval limit{static_cast<time_t>(left.count() / 1000),
                            static_cast<suseconds_t>((left.count() % 1000) * 1000)};
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0) receiveTimeout_ = left;
      }
    }
    iovec part{buffer, size};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 4)> control{};
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    const ssize_t read = ::recvmsg(fd_, &header, MSG_CMSG_CLOEXEC);
    if (read < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The receive timeout ran out (or the socket does not block): wait for the socket, no
        // later than the deadline, and look again.
        int wait = -1;
        if (deadline != nullptr) {
          const auto now = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
          if (now.count() <= 0) {
            *timedOut = true;
            return -1;
          }
          wait = static_cast<int>(std::min<std::int64_t>(now.count(), INT_MAX));
        }
        pollfd ready{fd_, POLLIN, 0};
        (void)::poll(&ready, 1, wait);
        continue;
      }
      if (errno == ECONNRESET) return 0;
      throw WireError(std::string("cannot read from the connection: ") + std::strerror(errno));
    }
    received_ += static_cast<UInt64>(read);
    for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr; item = CMSG_NXTHDR(&header, item)) {
      if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(item) + i * sizeof(int), sizeof passed);
        // The sender passes a descriptor with the first byte of its frame, and the system ends a
        // read with the bytes that carried descriptors: they belong to the last frame that starts
        // in this read, the one that reaches up to where it ended.
        passed_.push_back({received_, passed});
      }
    }
    return read;
  }
}

std::optional<std::size_t> Connection::bufferedFrame() const {
  const std::size_t buffered = end_ - begin_;
  if (buffered < 4) return std::nullopt;
  std::array<UInt8, 4> header{};
  std::memcpy(header.data(), buffer_.data() + begin_, header.size());
  const UInt32 length =
      UInt32{header[0]} | (UInt32{header[1]} << 8) | (UInt32{header[2]} << 16) | (UInt32{header[3]} << 24);
  // A length over the limit is whole enough: its reading says what is wrong.
  if (length > maxMessageBytes || buffered - 4 >= length) return length;
  return std::nullopt;
}

bool Connection::receiveFrame(std::vector<UInt8>& body, int* passedFd) {
  return receiveFrame(body, passedFd, nullptr, nullptr);
}

bool Connection::receiveFrame(std::vector<UInt8>& body, int* passedFd,
                              const std::chrono::steady_clock::time_point* deadline, bool* timedOut) {
  if (passedFd != nullptr) *passedFd = -1;
  // The length, and most often the whole message with it, in one read: what the socket has, up
  // to the buffer's room (a message that follows stays in the buffer for the next call).
  while (end_ - begin_ < 4) {
    if (begin_ == end_) {
      begin_ = 0;
      end_ = 0;
    } else if (buffer_.size() - end_ < 4) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.empty()) buffer_.resize(bufferBytes);
    const ssize_t got = receiveSome(buffer_.data() + end_, buffer_.size() - end_, deadline, timedOut);
    if (got < 0) return false;  // the deadline passed
    if (got == 0) {
      if (begin_ == end_) return false;
      throw WireError("the connection ended inside a message");
    }
    end_ += static_cast<std::size_t>(got);
  }
  std::array<UInt8, 4> header{};
  std::memcpy(header.data(), buffer_.data() + begin_, header.size());
  const std::size_t length = frameLength(header);
  const UInt64 frameEnd = handed_ + header.size() + length;
  body.resize(length);
  const std::size_t buffered = std::min(length, end_ - begin_ - header.size());
  if (buffered > 0) std::memcpy(body.data(), buffer_.data() + begin_ + header.size(), buffered);
  begin_ += header.size() + buffered;
  // The rest of a message larger than what came with its length, straight into the body.
  for (std::size_t got = buffered; got < length;) {
    const ssize_t read = receiveSome(body.data() + got, length - got, deadline, timedOut);
    if (read < 0) return false;  // the deadline passed inside the message
    if (read == 0) throw WireError("the connection ended inside a message");
    got += static_cast<std::size_t>(read);
  }
  handed_ = frameEnd;
  // The descriptors that came with this message: the first is given, any others closed.
  std::size_t taken = 0;
  while (taken < passed_.size() && passed_[taken].upTo <= frameEnd) {
    if (taken == 0 && passedFd != nullptr) {
      *passedFd = passed_[taken].fd;
    } else {
      ::close(passed_[taken].fd);
    }
    ++taken;
  }
  passed_.erase(passed_.begin(), passed_.begin() + static_cast<std::ptrdiff_t>(taken));
  return true;
}

std::optional<Message> Connection::receive(int* passedFd) {
  bool timedOut = false;
  return receive(passedFd, nullptr, timedOut);
}

std::optional<Message> Connection::receive(int* passedFd, std::chrono::steady_clock::time_point deadline,
                                           bool& timedOut) {
  return receive(passedFd, &deadline, timedOut);
}

std::optional<Message> Connection::receive(int* passedFd, const std::chrono::steady_clock::time_point* deadline,
                                           bool& timedOut) {
  timedOut = false;
  std::vector<UInt8> body;
  if (!receiveFrame(body, passedFd, deadline, &timedOut)) return std::nullopt;
  try {
    return Message::decode(body);
  } catch (...) {
    if (passedFd != nullptr && *passedFd >= 0) ::close(std::exchange(*passedFd, -1));
    throw;
  }
}

bool Connection::waitForMessage(int wakeFd) {
  if (bufferedFrame()) return true;  // read with the one before it
  for (;;) {
    std::array<pollfd, 2> ready{pollfd{fd_, POLLIN, 0}, pollfd{wakeFd, POLLIN, 0}};
    const int count = ::poll(ready.data(), wakeFd >= 0 ? 2 : 1, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      return true;  // the read that follows says what is wrong
    }
    if (wakeFd >= 0 && (ready[1].revents & POLLIN) != 0) return false;
    if (ready[0].revents != 0) return true;
  }
}

// Wakes a thread blocked in a read, which then sees the end of the stream. The descriptor stays
// open until destruction, so its number cannot be reused under that thread.
void Connection::shutdown() noexcept { ::shutdown(fd_, SHUT_RDWR); }

// The kernel recorded these credentials when the connection was made; they do not follow later
// changes in the peer.
Connection::Peer Connection::peer() const {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    throw WireError(std::string("cannot read the peer's credentials: ") + std::strerror(errno));
  }
  return {credentials.pid, credentials.uid};
}

}  // namespace platform::daemon
