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
#include <utility>

namespace platform::daemon {

Connection::Connection(int fd) : fd_(fd) {}

Connection::~Connection() {
  for (const int passed : passed_) ::close(passed);
  ::close(fd_);
}

std::unique_ptr<Connection> Connection::connectTo(const std::string& path,
                                                  std::optional<std::chrono::milliseconds> timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return nullptr;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (timeout) {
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
  const std::vector<UInt8> body = message.encode();
  const auto prefix = frameHeader(body.size());
  std::vector<UInt8> frame(prefix.begin(), prefix.end());
  frame.insert(frame.end(), body.begin(), body.end());

  const std::lock_guard lock(sendMutex_);
  std::size_t sent = 0;
  while (sent < frame.size()) {
    iovec part{frame.data() + sent, frame.size() - sent};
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

ssize_t Connection::receiveSome(void* buffer, std::size_t size, int flags) {
  for (;;) {
    iovec part{buffer, size};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 4)> control{};
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    const ssize_t read = ::recvmsg(fd_, &header, flags | MSG_CMSG_CLOEXEC);
    if (read < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
      if (errno == ECONNRESET) return 0;
      throw WireError(std::string("cannot read from the connection: ") + std::strerror(errno));
    }
    for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr; item = CMSG_NXTHDR(&header, item)) {
      if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(item) + i * sizeof(int), sizeof passed);
        passed_.push_back(passed);
      }
    }
    return read;
  }
}

bool Connection::readFully(void* buffer, std::size_t size, bool startsMessage,
                           const std::chrono::steady_clock::time_point* deadline, bool* timedOut) {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t got = 0;
  // With a deadline, every read is tried without blocking and waited for (until the deadline)
  // when nothing is there; the first read of a message waits first, as it rarely finds its bytes
  // already there, while a body is most often there with its length.
  bool wait = deadline != nullptr && startsMessage;
  while (got < size) {
    if (wait) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      const int count =
          left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX))) : 0;
      if (count < 0 && errno == EINTR) continue;
      if (count == 0) {
        *timedOut = true;
        return false;
      }
    }
    const ssize_t read = receiveSome(bytes + got, size - got, deadline != nullptr ? MSG_DONTWAIT : 0);
    if (read < 0) {  // nothing there yet
      wait = true;
      continue;
    }
    if (read == 0) {
      if (got == 0) return false;
      throw WireError("the connection ended inside a message");
    }
    got += static_cast<std::size_t>(read);
    wait = false;
  }
  return true;
}

bool Connection::receiveFrame(std::vector<UInt8>& body, int* passedFd) {
  return receiveFrame(body, passedFd, nullptr, nullptr);
}

bool Connection::receiveFrame(std::vector<UInt8>& body, int* passedFd,
                              const std::chrono::steady_clock::time_point* deadline, bool* timedOut) {
  if (passedFd != nullptr) *passedFd = -1;
  std::array<UInt8, 4> header{};
  if (!readFully(header.data(), header.size(), true, deadline, timedOut)) return false;
  const std::size_t length = frameLength(header);
  body.resize(length);
  if (length > 0 && !readFully(body.data(), body.size(), false, deadline, timedOut)) {
    if (timedOut != nullptr && *timedOut) return false;
    throw WireError("the connection ended inside a message");
  }
  if (!passed_.empty()) {
    if (passedFd != nullptr) {
      *passedFd = passed_.front();
      passed_.erase(passed_.begin());
    }
    for (const int extra : passed_) ::close(extra);
    passed_.clear();
  }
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

void Connection::shutdown() noexcept { ::shutdown(fd_, SHUT_RDWR); }

Connection::Peer Connection::peer() const {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    throw WireError(std::string("cannot read the peer's credentials: ") + std::strerror(errno));
  }
  return {credentials.pid, credentials.uid};
}

}  // namespace platform::daemon
