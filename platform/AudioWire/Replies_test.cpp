// The daemon's replies and notifications, checked against the protocol table as requests are:
// every kind of reply survives encoding and decoding against the request it answers, and
// malformed replies and notifications are refused with a reason that names what is wrong.

#include <gtest/gtest.h>

#include <AudioWire/Protocol.hpp>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace platform::daemon {
namespace {

// Builds a request with the fixed id 77, the id that `base` gives its replies, so hand-built
// replies match unless a case changes it. `fill` runs last and may override anything; it is tested
// first because calling an empty std::function throws.
Request requestFor(Op op, const std::function<void(Request&)>& fill = {}) {
  Request request;
  request.op = op;
  request.id = 77;
  if (fill) fill(request);
  return request;
}

// The text names what is inspected, and the fields a reply may carry depend on it: "recording"
// takes `data`, "counts" takes six numbers, and "restart" refuses `data`. A reply to an inspection
// can therefore only be judged together with this text.
Request inspection(const char* what) {
  return requestFor(Op::inspect, [&](Request& r) { r.text = what; });
}

/// A get of a `size`-byte buffer.
Request getOf(UInt32 size) {
  // The size is what the decoder holds the reply's `data` against: five bytes in answer to
  // getOf(4) are refused.
  return requestFor(Op::get, [&](Request& r) {
    r.object = 2;
    r.size = size;
  });
}

/// A set of `size` plain bytes.
Request setOf(std::size_t size) {
  // The bytes all have one value because only their number matters to these tests.
  return requestFor(Op::set, [&](Request& r) {
    r.object = 2;
    r.data.assign(size, 0x5A);
  });
}

/// A set of pointer-sized bytes with the CF value they name.
Request valueSet() {
  // The plain bytes are exactly as long as a CF reference, and the value goes along beside them.
  Request request = setOf(sizeof(CFTypeRef));
  request.value = cf::Ref<>(cf::string("x").release());
  return request;
}

// Copies the id from the request, as the decoder refuses a reply whose id differs from it. Without
// `fill` the remaining fields keep their defaults, which is how "has: no" gets its false answer.
Reply replyTo(const Request& request, const std::function<void(Reply&)>& fill = {}) {
  Reply reply;
  reply.id = request.id;
  if (fill) fill(reply);
  return reply;
}

// Keeps each reply with its request, since both `encode` and `decodeReply` need the request to
// know which fields belong in the reply.
struct Answered {
  const char* what;
  Request request;
  Reply reply;
};

// Every kind of reply, each with telling values in the fields it carries.
std::vector<Answered> everyReply() {
  // An empty array needs no values pointer, so NULL with a count of 0 is valid here.
  const cf::Ref<> list(CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks));
  std::vector<Answered> replies;
  // The reply is made in a statement of its own before the request is moved into the vector,
  // because `replyTo` reads the request.
  const auto add = [&](const char* what, Request request, const std::function<void(Reply&)>& fill = {}) {
    Reply reply = replyTo(request, fill);
    replies.push_back({what, std::move(request), std::move(reply)});
  };
  add("hello", requestFor(Op::hello));
  add("has: yes", requestFor(Op::has), [](Reply& r) { r.answer = true; });
  add("has: no", requestFor(Op::has));
  add("settable", requestFor(Op::settable), [](Reply& r) { r.answer = true; });
  // The largest size that fits, 4294967295; the malformed cases below show that 4294967296 is
  // refused.
  add("size", requestFor(Op::size), [](Reply& r) { r.size = std::numeric_limits<UInt32>::max(); });
  add("get: bytes", getOf(8), [](Reply& r) { r.data = {1, 2, 3, 4, 5, 6, 7, 8}; });
  // Zero bytes is an answer in its own right. It must decode, whereas a reply to an 8-byte get
  // that holds neither `data`, `value` nor `null` is refused below.
  add("get: no bytes", getOf(0));
  add("get: a CF value", getOf(8), [&](Reply& r) { r.value = cf::Ref<>(cf::string("Speakers").release()); });
  add("get: a list", getOf(8), [&](Reply& r) { r.value = list; });
  // NULL has its own flag, so it can be told from a value and from bytes that happen to be zero.
  add("get: NULL", getOf(8), [](Reply& r) { r.null = true; });
  add("set: written", setOf(8));
  add("set: a CF value written", valueSet());
  add("set: refused", valueSet(), [](Reply& r) { r.status = kAudioHardwareIllegalOperationError; });
  // Tokens use the whole non-negative range of SInt64; a negative one is refused below.
  add("listen", requestFor(Op::listen), [](Reply& r) { r.token = std::numeric_limits<SInt64>::max(); });
  add("unlisten", requestFor(Op::unlisten));
  // The highest object id has to travel as 4294967295. Sent as a signed 32-bit number it would
  // arrive as -1, which is out of range for an object.
  add("createTap", requestFor(Op::createTap), [](Reply& r) { r.object = 0xFFFFFFFF; });
  add("destroyTap", requestFor(Op::destroyTap));
  add("createAggregate", requestFor(Op::createAggregate), [](Reply& r) { r.object = 12; });
  add("destroyAggregate", requestFor(Op::destroyAggregate));
  add("createIOProc", requestFor(Op::createIOProc), [](Reply& r) { r.token = 3; });
  add("destroyIOProc", requestFor(Op::destroyIOProc));
  add("start", requestFor(Op::start));
  add("stop", requestFor(Op::stop));
  add("inspect runIOCycles", inspection("runIOCycles"));
  // Eight bytes make two whole 4-byte samples. Three bytes, as in the malformed cases, are not
  // whole samples and are refused.
  add("inspect recording", inspection("recording"), [](Reply& r) { r.data = {0, 0, 0x80, 0x3F, 0, 0, 0, 0xBF}; });
  // Six different numbers, so a mix-up of two counts on one side of the wire shows as a
  // difference.
  add("inspect counts", inspection("counts"), [](Reply& r) { r.counts = {1, 2, 3, 4, 5, 6}; });
  add("inspect restart", inspection("restart"));
  // Decoding does not refuse an inspection it does not know; a successful reply without further
  // fields passes.
  add("inspect of something unknown", inspection("devices"));
  // A failed request is answered with its status alone, whatever its operation.
  add("has failed", requestFor(Op::has), [](Reply& r) { r.status = kAudioHardwareBadObjectError; });
  // The lowest OSStatus, -2147483648. At the other end, 2147483648 is one too many and is refused
  // below.
  add("get failed", getOf(8), [](Reply& r) { r.status = std::numeric_limits<OSStatus>::min(); });
  add("createIOProc failed", requestFor(Op::createIOProc), [](Reply& r) { r.status = -1; });
  add("inspect counts refused", inspection("counts"), [](Reply& r) { r.status = kAudioHardwareIllegalOperationError; });
  // ...and the reason when the daemon says why.
  add("createIOProc refused with its reason", requestFor(Op::createIOProc), [](Reply& r) {
    // The status must be a failure for the reason to be allowed: beside status 0 a `reason` is
    // refused as a field that does not belong.
    r.status = kAudioHardwareIllegalOperationError;
    r.reason = "user 1000 has 32 IO procs, the most one user may have";
  });
  return replies;
}

// Each reply goes to bytes and back and must equal the one it began as.
TEST(WireReply, EveryKindOfReplySurvivesEncodingAndDecodingAgainstItsRequest) {
  for (const auto& answered : everyReply()) {
    SCOPED_TRACE(answered.what);
    const std::vector<UInt8> bytes = encode(answered.request, answered.reply).encode();
    const Reply decoded = decodeReply(answered.request, bytes);
    EXPECT_TRUE(decoded == answered.reply);
    // Encoding the decoded reply again compares the wire form as well, which would reveal a
    // difference that Reply's own comparison overlooks. It relies on `encode` giving the same
    // bytes for equal replies.
    EXPECT_EQ(encode(answered.request, decoded).encode(), bytes);
  }
}

// A reply built field by field, so a case can give what `encode` never writes.
struct Refused {
  const char* what;
  Request request;
  // Receives an empty message and has to supply everything, including `v`, `id` and `status`; most
  // cases do that by assigning `base()` first.
  std::function<void(Message&)> fill;
  const char* reason;  // a part of the WireError's text naming the fault
};

// The three fields common to all replies, with valid values. A later `set` of the same name
// replaces the value, which is how cases swap in a wrong version or id. The status is an SInt64 so
// that a case can pass one too large for an OSStatus.
Message base(SInt64 status = 0) {
  Message message;
  message.set("v", protocolVersion).set("id", SInt64{77}).set("status", status);
  return message;
}

// Writes the six counts as 1 each, leaving out the one named in `without`; when no name is given,
// all six are written.
void counts(Message& m, const char* without = "") {
  for (const char* name : {"taps", "aggregates", "ioProcs", "listeners", "clients", "dropped"}) {
    if (std::string_view(name) != without) m.set(name, SInt64{1});
  }
}

TEST(WireReply, MalformedRepliesAreRefusedWithTheirReason) {
  const double half = 0.5;
  // A floating-point CFNumber, to show that a number of the wrong kind is refused instead of
  // rounded. `real` has to outlive the table, because the case captures it by reference and reads
  // it only when the loop calls `fill`.
  const cf::Ref<> real(CFNumberCreate(nullptr, kCFNumberFloat64Type, &half));
  const Request has = requestFor(Op::has);
  // A case breaks one rule and keeps the rest of the reply acceptable, so the expected reason can
  // only come from that rule. The texts are fixed: "protocol version 3" is `protocolVersion + 1`
  // with the version at 2, so raising the version means changing this text here and in the
  // notification cases.
  const std::vector<Refused> cases{
      {"another version", has, [](Message& m) { m = base().set("v", protocolVersion + 1).set("answer", 1); },
       "protocol version 3"},
      {"no version", has, [](Message& m) { m = Message().set("id", SInt64{77}).set("status", 0).set("answer", 1); },
       "\"v\" is missing"},
      {"no id", has, [](Message& m) { m = Message().set("v", protocolVersion).set("status", 0).set("answer", 1); },
       "\"id\" is missing"},
      {"the id of another request", has, [](Message& m) { m = base().set("id", SInt64{78}).set("answer", 1); },
       "reply 78 answers no request 77"},
      {"no status", has, [](Message& m) { m = Message().set("v", protocolVersion).set("id", 77).set("answer", 1); },
       "\"status\" is missing"},
      {"status as text", has, [](Message& m) { m = base().set("status", "0").set("answer", 1); },
       "\"status\" is not an integer"},
      {"status beyond an OSStatus", has, [](Message& m) { m = base(SInt64{1} << 31); },
       "\"status\" is out of range: 2147483648"},
      {"an answer missing", has, [](Message& m) { m = base(); }, "\"answer\" is missing"},
      {"an answer of 2", has, [](Message& m) { m = base().set("answer", 2); }, "\"answer\" is out of range: 2"},
      {"an answer as a real", has, [&](Message& m) { m = base().setValue("answer", real.get()); },
       "\"answer\" is not an integer"},
      {"a field of another operation", has, [](Message& m) { m = base().set("answer", 1).set("token", 1); },
       "\"token\" does not belong to the reply to \"has\""},
      {"an operation in a reply", has, [](Message& m) { m = base().set("answer", 1).set("op", "has"); },
       "\"op\" does not belong to the reply to \"has\""},
      {"a field beside a failed status", requestFor(Op::settable), [](Message& m) { m = base(-1).set("answer", 0); },
       "\"answer\" does not belong to a reply to \"settable\" of status -1"},
      {"a reason that is no text", requestFor(Op::settable), [](Message& m) { m = base(-1).set("reason", 7); },
       "\"reason\" is missing or not text"},
      {"a reason beside success", requestFor(Op::settable),
       [](Message& m) { m = base().set("answer", 0).set("reason", "x"); },
       "\"reason\" does not belong to the reply to \"settable\""},
      {"a negative size", requestFor(Op::size), [](Message& m) { m = base().set("size", -1); },
       "\"size\" is out of range: -1"},
      {"a size beyond UInt32", requestFor(Op::size), [](Message& m) { m = base().set("size", SInt64{1} << 32); },
       "\"size\" is out of range: 4294967296"},
      {"get with nothing", getOf(8), [](Message& m) { m = base(); }, "exactly one of \"data\", \"value\" and \"null\""},
      {"get with data and null", getOf(8), [](Message& m) { m = base().setData("data", "ab", 2).set("null", 1); },
       "exactly one of \"data\", \"value\" and \"null\""},
      {"get with data and a value", getOf(8),
       [](Message& m) { m = base().setData("data", "ab", 2).set("value", "ab"); },
       "exactly one of \"data\", \"value\" and \"null\""},
      {"get with a null of 0", getOf(8), [](Message& m) { m = base().set("null", 0); }, "\"null\" is out of range: 0"},
      {"get with data as text", getOf(8), [](Message& m) { m = base().set("data", "abc"); }, "\"data\" is not data"},
      {"get with more data than the buffer", getOf(4), [](Message& m) { m = base().setData("data", "abcde", 5); },
       "\"data\" is larger than the request's buffer of 4 bytes"},
      // A write is answered with its status alone: the daemon never asks for more.
      {"set of pointer-sized bytes asking for the value", setOf(sizeof(CFTypeRef)),
       [](Message& m) { m = base().set("needsValue", 1); }, "\"needsValue\" does not belong to the reply to \"set\""},
      {"set of a value answered with data", valueSet(), [](Message& m) { m = base().setData("data", "ab", 2); },
       "\"data\" does not belong to the reply to \"set\""},
      {"listen without a token", requestFor(Op::listen), [](Message& m) { m = base(); }, "\"token\" is missing"},
      {"listen with a negative token", requestFor(Op::listen), [](Message& m) { m = base().set("token", -3); },
       "\"token\" is out of range: -3"},
      {"createTap without the tap", requestFor(Op::createTap), [](Message& m) { m = base(); }, "\"object\" is missing"},
      {"createAggregate with a negative object", requestFor(Op::createAggregate),
       [](Message& m) { m = base().set("object", -1); }, "\"object\" is out of range: -1"},
      {"a recording of part of a sample", inspection("recording"),
       [](Message& m) { m = base().setData("data", "abc", 3); }, "\"data\" is not whole samples"},
      {"counts without one", inspection("counts"),
       [](Message& m) {
         // Assigning `base()` replaces the whole message, so it has to come before the counts are
         // added.
         m = base();
         counts(m, "dropped");
       },
       "\"dropped\" is missing"},
      {"a negative count", inspection("counts"),
       [](Message& m) {
         m = base();
         counts(m);
         // Set after `counts`, so that -1 replaces the 1 written there.
         m.set("taps", -1);
       },
       "\"taps\" is out of range: -1"},
      {"data from an inspection that gives none", inspection("restart"),
       [](Message& m) { m = base().setData("data", "abcd", 4); },
       "\"data\" does not belong to the reply to \"inspect\""},
  };
  for (const Refused& refused : cases) {
    SCOPED_TRACE(refused.what);
    Message message;
    refused.fill(message);
    // Encoding happens outside the try block, so an error from building the bytes cannot pass for
    // a refusal by `decodeReply`.
    const std::vector<UInt8> bytes = message.encode();
    try {
      (void)decodeReply(refused.request, bytes);
      // Reached only when decoding threw nothing, which means the malformed reply got through.
      ADD_FAILURE() << "accepted";
    } catch (const WireError& error) {
      // Looks for a part of the text, so the words around it may change freely. An exception of
      // another type is not caught here and fails the test.
      EXPECT_NE(std::string(error.what()).find(refused.reason), std::string::npos) << error.what();
    }
  }
}

// Bytes that cannot be parsed at all must also end in a WireError, so callers need to catch only
// that type for both decoders.
TEST(WireReply, BytesThatAreNoMessageAreRefused) {
  const std::vector<UInt8> text{'h', 'e', 'l', 'l', 'o'};
  EXPECT_THROW((void)decodeReply(requestFor(Op::hello), text), WireError);
  EXPECT_THROW((void)decodeNotification(text), WireError);
}

TEST(WireNotification, ANotificationSurvivesEncodingAndDecodingAndIsToldFromAReply) {
  // One notification carries two addresses; the other carries none and has the highest token and
  // object id, so an empty list and both upper limits are covered.
  const std::vector<Notification> notifications{
      {1, kAudioObjectSystemObject, {{'dev#', 'glob', 0}, {'srst', 'glob', 0}}},
      {std::numeric_limits<SInt64>::max(), 0xFFFFFFFF, {}},
  };
  for (const auto& notification : notifications) {
    const Message message = encode(notification);
    // Works on a Message before it is known which decoder fits, so it has to say yes here and no
    // to the reply below.
    EXPECT_TRUE(isNotification(message));
    const std::vector<UInt8> bytes = message.encode();
    const Notification decoded = decodeNotification(bytes);
    EXPECT_TRUE(decoded == notification);
    EXPECT_EQ(encode(decoded).encode(), bytes);
  }
  const Request has = requestFor(Op::has);
  EXPECT_FALSE(isNotification(encode(has, replyTo(has))));
}

TEST(WireNotification, MalformedNotificationsAreRefusedWithTheirReason) {
  // Builds a valid notification holding one address of three 32-bit fields, 12 bytes in all. The
  // 13 bytes in the case below are therefore one address and a stray byte.
  const auto changed = [] {
    Message message;
    const AudioObjectPropertyAddress address{'dev#', 'glob', 0};
    message.set("v", protocolVersion).set("op", "changed").set("token", 1).set("obj", 1);
    message.setData("data", &address, sizeof address);
    return message;
  };
  // Unlike `Refused::fill`, `change` is given a complete, valid notification and alters or adds a
  // single field.
  const struct {
    const char* what;
    std::function<void(Message&)> change;
    const char* reason;
  } cases[] = {
      {"another version", [](Message& m) { m.set("v", protocolVersion + 1); }, "protocol version 3"},
      {"an unknown notification", [](Message& m) { m.set("op", "moved"); }, "unknown notification \"moved\""},
      {"a name that is no text", [](Message& m) { m.set("op", 1); }, "\"op\" is missing or not text"},
      {"a negative token", [](Message& m) { m.set("token", -1); }, "\"token\" is out of range: -1"},
      {"an object beyond UInt32", [](Message& m) { m.set("obj", SInt64{1} << 32); }, "\"obj\" is out of range"},
      {"part of an address", [](Message& m) { m.setData("data", "abcdefghijklm", 13); },
       "\"data\" is not whole property addresses"},
      {"addresses as text", [](Message& m) { m.set("data", "dev#"); }, "\"data\" is not data"},
      {"an id", [](Message& m) { m.set("id", 1); }, "\"id\" does not belong to the notification \"changed\""},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.what);
    // Every case starts from a fresh message, so one case's change cannot carry over into the
    // next.
    Message message = changed();
    refused.change(message);
    try {
      (void)decodeNotification(message.encode());
      ADD_FAILURE() << "accepted";
    } catch (const WireError& error) {
      EXPECT_NE(std::string(error.what()).find(refused.reason), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace platform::daemon
