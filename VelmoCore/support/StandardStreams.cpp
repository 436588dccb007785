/*
 * Sets stdout's buffering through stdio, but writes stderr straight to its descriptor.
 */
#include "support/StandardStreams.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velmo {

void makeStandardOutputLineBuffered() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

void writeToStandardError(std::string_view message) {
  const char* next = message.data();
  std::size_t remaining = message.size();
  while (remaining > 0) {
    const ssize_t written = ::write(STDERR_FILENO, next, remaining);
    if (written < 0) {
      // Interrupted before any byte was written, so next and remaining still hold.
      if (errno == EINTR) continue;
      return;
    }
    // After 3 of 10 bytes, the next call starts at offset 3 with 7 left.
    next += written;
    remaining -= static_cast<std::size_t>(written);
  }
}

}  // namespace velmo
