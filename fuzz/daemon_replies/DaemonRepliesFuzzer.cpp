// Feeds arbitrary bytes to the audio daemon's reply and notification decoders, as they reach a
// client's reader thread. The first byte picks what the bytes after it answer: one of the
// requests in `questions` (every operation, the sizes and payloads its checks depend on, every
// inspection), or, past them, nothing (the bytes are taken as a notification). The decoder
// refuses the bytes with a WireError (anything else is a finding) or gives a reply that honours
// its request and encodes to a message decoding to an equal reply (a notification likewise).
// Once everything is released no CF object is left alive.

#include <CoreFoundation/CFStandIn.h>
#include <AudioWire/Protocol.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <vector>

#include "FuzzCheck.hpp"

namespace {

using velmo::fuzz::check;
using velmo::fuzz::hasNUL;
using velmo::fuzz::holds;
using velmo::fuzz::isNaN;

using platform::daemon::Message;
using platform::daemon::Notification;
using platform::daemon::Op;
using platform::daemon::Reply;
using platform::daemon::Request;
using platform::daemon::WireError;

/// The requests a reply may answer, in the order of make_seeds.py's QUESTIONS (a seed's first
/// byte is its index here); every one has id 7.
std::vector<Request> questions() {
  std::vector<Request> all;
  const auto add = [&](Op op, const std::function<void(Request&)>& fill = {}) {
    Request request;
    request.op = op;
    request.id = 7;
    if (fill) fill(request);
    all.push_back(std::move(request));
  };
  add(Op::hello);
  add(Op::has);
  add(Op::settable);
  add(Op::size);
  add(Op::get, [](Request& r) { r.size = 0; });
  add(Op::get, [](Request& r) { r.size = 8; });
  add(Op::get, [](Request& r) { r.size = static_cast<UInt32>(platform::daemon::maxDataBytes); });
  add(Op::set, [](Request& r) { r.data.assign(sizeof(CFTypeRef), 1); });
  add(Op::set, [](Request& r) { r.data.assign(4, 1); });
  add(Op::set, [](Request& r) {
    r.data.assign(sizeof(CFTypeRef), 1);
    r.value = cf::Ref<>(cf::string("x").release());
  });
  add(Op::listen);
  add(Op::unlisten);
  add(Op::createTap);
  add(Op::destroyTap);
  add(Op::createAggregate);
  add(Op::destroyAggregate);
  add(Op::createIOProc);
  add(Op::destroyIOProc);
  add(Op::start);
  add(Op::stop);
  for (const char* what : {"runIOCycles", "recording", "counts", "restart", "devices"}) {
    add(Op::inspect, [&](Request& r) { r.text = what; });
  }
  return all;
}

/// What the table promises of a reply beside its fields' types and ranges.
void checkHonours(const Request& request, const Reply& reply) {
  check(reply.id == request.id, "a reply answers its request");
  if (reply.status != kAudioHardwareNoError) {
    Reply statusAlone;
    statusAlone.id = reply.id;
    statusAlone.status = reply.status;
    statusAlone.reason = reply.reason;
    check(reply == statusAlone, "a failed request is answered with its status alone (and why, when said)");
    return;
  }
  if (request.op == Op::get) {
    const int given = (reply.value ? 1 : 0) + (reply.null ? 1 : 0);
    check(given <= 1 && (given == 0 || reply.data.empty()), "a property is given one way");
    check(reply.data.size() <= request.size, "no more bytes than the buffer asked for");
  }
  if (request.op == Op::set) {
    Reply written;
    written.id = reply.id;
    check(reply == written, "a write is answered with its status alone");
  }
  if (request.op == Op::inspect && request.text == "recording") {
    check(reply.data.size() % sizeof(float) == 0, "a recording is whole samples");
  }
}

void tryReply(const Request& request, std::span<const std::uint8_t> bytes) {
  Reply reply;
  try {
    reply = platform::daemon::decodeReply(request, bytes);
  } catch (const WireError&) {
    return;
  }
  checkHonours(request, reply);
  const bool unwritable = holds(reply.value.get(), hasNUL);
  std::vector<UInt8> again;
  try {
    again = encode(request, reply).encode();
  } catch (const WireError&) {
    check(unwritable, "a reply that was read can be written");
    return;
  }
  check(!unwritable, "text with a NUL is refused by the writer, never cut short");
  const Reply back = platform::daemon::decodeReply(request, again);
  check(holds(reply.value.get(), isNaN) || back == reply, "a written reply reads back equal");
  check(back.status == reply.status, "with its status");
}

void tryNotification(std::span<const std::uint8_t> bytes) {
  Notification notification;
  try {
    notification = platform::daemon::decodeNotification(bytes);
  } catch (const WireError&) {
    return;
  }
  const std::vector<UInt8> again = encode(notification).encode();
  check(platform::daemon::decodeNotification(again) == notification, "a written notification reads back equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  static const std::vector<Request> asked = questions();
  const CFIndex liveBefore = VelmoCFGetLiveObjectCount();
  try {
    const std::span<const std::uint8_t> message(bytes + 1, size - 1);
    if (bytes[0] < asked.size()) {
      tryReply(asked[bytes[0]], message);
    } else {
      tryNotification(message);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "not a WireError: %s\n", error.what());
    std::abort();
  }
  check(VelmoCFGetLiveObjectCount() == liveBefore, "every object is released");
  return 0;
}
