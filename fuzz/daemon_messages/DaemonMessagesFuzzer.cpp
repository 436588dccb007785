// Feeds arbitrary bytes to the audio daemon's request decoder, as a client's message would reach
// it. The decoder refuses the bytes with a WireError (and nothing else) or gives a request that
// encodes to a message decoding to an equal request. Bytes that pass the checks made before
// reading are read by the wire's own reader as the CF stand-in's reader (libplist) reads them: the
// same fields with equal values, or refused where the library reads no dictionary. The same bytes also go through a
// socket twice: framed as one message, which arrives whole, and as a raw stream whose frames (their lengths being
// whatever the bytes say) arrive or are refused with a WireError. Once everything is released no CF object is left
// alive.

#include <CoreFoundation/CFStandIn.h>
#include <sys/socket.h>
#include <unistd.h>
#include <AudioWire/Wire.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "FuzzCheck.hpp"

namespace {

using velmo::fuzz::check;
using velmo::fuzz::hasNUL;
using velmo::fuzz::holds;
using velmo::fuzz::isNaN;
using velmo::fuzz::violated;

using platform::daemon::Connection;
using platform::daemon::Message;
using platform::daemon::WireError;

void sameAsTheLibrary(std::span<const std::uint8_t> bytes) {
  std::optional<Message> message;
  try {
    message = Message::decode(bytes);
  } catch (const WireError& error) {
    // Refused before anything is read (size, form, nesting, expansion): not the reader's answer.
    const std::string reason = error.what();
    if (!reason.ends_with("is not a property list") && !reason.ends_with("is not a dictionary")) return;
  }
  const cf::Ref<CFDataRef> data(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
  const cf::Ref<> library(
      CFPropertyListCreateWithData(nullptr, data.get(), kCFPropertyListMutableContainers, nullptr, nullptr));
  const bool dictionary = library && CFGetTypeID(library.get()) == CFDictionaryGetTypeID();
  check(dictionary == message.has_value(), "a message is read where the library reads a dictionary, and only there");
  if (!message) return;
  const auto entries = library.as<CFDictionaryRef>();
  const auto count = static_cast<std::size_t>(CFDictionaryGetCount(entries));
  std::vector<const void*> keys(count);
  std::vector<const void*> values(count);
  CFDictionaryGetKeysAndValues(entries, keys.data(), values.data());
  check(message->fields().size() == count, "a message has the library's entries");
  for (std::size_t i = 0; i < count; ++i) {
    const auto& field = message->fields()[i];
    check(CFEqual(cf::string(field.name).get(), keys[i]) != 0, "in the library's order");  // NUL kept
    check(holds(values[i], isNaN) || CFEqual(message->value(field.name), values[i]) != 0,
          "each equal to the library's");
  }
}

void decodeAndReencode(std::span<const std::uint8_t> bytes) {
  platform::daemon::Request request;
  try {
    request = platform::daemon::decodeRequest(bytes);
  } catch (const WireError&) {
    return;
  }
  const bool unwritable = holds(request.value.get(), hasNUL) || holds(request.qualifierValue.get(), hasNUL);
  std::vector<UInt8> again;
  try {
    again = platform::daemon::encode(request).encode();
  } catch (const WireError&) {
    check(unwritable, "a request that was read can be written");
    return;
  }
  check(!unwritable, "text with a NUL is refused by the writer, never cut short");
  const auto back = platform::daemon::decodeRequest(again);
  check(holds(request.value.get(), isNaN) || back == request, "a written request reads back equal");
  check(back.op == request.op && back.id == request.id, "with its operation and id");
}

/// Writes `stream` into one end of a socket pair, closes it, and reads frames from the other end
/// until the stream ends or a frame is refused. The frames read are the ones in `expected`.
void throughSocket(const std::vector<UInt8>& stream, const std::vector<std::vector<UInt8>>* expected) {
  std::array<int, 2> fds{};
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) == 0, "a socket pair");
  std::size_t written = 0;
  while (written < stream.size()) {
    const ssize_t n = ::write(fds[0], stream.data() + written, stream.size() - written);
    check(n > 0, "the socket takes the stream");
    written += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  Connection reader(fds[1]);
  std::vector<UInt8> body;
  std::size_t frames = 0;
  try {
    while (reader.receiveFrame(body)) {
      if (expected != nullptr) {
        check(frames < expected->size() && body == (*expected)[frames], "each frame arrives whole");
      }
      ++frames;
      decodeAndReencode(body);
    }
  } catch (const WireError&) {
    check(expected == nullptr, "a well-framed stream is never refused");
    return;
  }
  check(expected == nullptr || frames == expected->size(), "every frame arrives");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const CFIndex liveBefore = VelmoCFGetLiveObjectCount();
  try {
    decodeAndReencode({bytes, size});
    sameAsTheLibrary({bytes, size});
    // The socket buffer holds a few hundred kilobytes; larger inputs are decoded only.
    if (size <= 64 * 1024) {
      const std::vector<UInt8> raw(bytes, bytes + size);
      throughSocket(raw, nullptr);
      const auto length = static_cast<UInt32>(size);
      std::vector<UInt8> framed{static_cast<UInt8>(length), static_cast<UInt8>(length >> 8),
                                static_cast<UInt8>(length >> 16), static_cast<UInt8>(length >> 24)};
      framed.insert(framed.end(), raw.begin(), raw.end());
      const std::vector<std::vector<UInt8>> one{raw};
      throughSocket(framed, &one);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "not a WireError: %s\n", error.what());
    std::abort();
  }
  check(VelmoCFGetLiveObjectCount() == liveBefore, "every object is released");
  return 0;
}
