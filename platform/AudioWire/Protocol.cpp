// The protocol table, and the requests, replies and notifications built and checked from it.

#include "AudioWire/Protocol.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

namespace platform::daemon {

namespace {

// The upper bound for integers that need only be non-negative, such as IDs, tokens and counts.
constexpr SInt64 maxSInt64 = std::numeric_limits<SInt64>::max();
/// The longest text a request carries.
constexpr std::size_t maxTextBytes = 4096;

// ---- the fields a message may carry (beside "v", "op", "id" and a reply's "status")

enum Field : unsigned {
  // requests
  fObject = 1U << 0,       // "obj": an object ID (UInt32)
  fAddress = 1U << 1,      // "sel", "scope", "elem": UInt32 each
  fQualifier = 1U << 2,    // "qual" (data) or "qualValue" (text); optional, not both
  fBufferSize = 1U << 3,   // "size": the caller's buffer, at most maxDataBytes
  fPayload = 1U << 4,      // "data" (data), and "value" (a property list) optional, only beside pointer-sized "data"
  fDescription = 1U << 5,  // "value": a dictionary
  fToken = 1U << 6,        // "token": a listener or an IO proc, not negative (also in replies)
  fText = 1U << 7,         // "text": text of at most maxTextBytes
  fCount = 1U << 8,        // "count": not negative; optional
  fArgument = 1U << 9,     // "arg": text of at most maxTextBytes; optional
  // replies
  fAnswer = 1U << 10,      // "answer": 0 or 1
  fDataSize = 1U << 11,    // "size": a UInt32
  fProperty = 1U << 12,    // "data" (at most the request's "size"), "value" (a property list) or "null" (1)
  fMade = 1U << 13,        // "object": the object made (UInt32)
  fSamples = 1U << 14,     // "data": whole float samples
  fCounts = 1U << 15,      // "taps", "aggregates", "ioProcs", "listeners", "clients", "dropped": not negative
  // Stands in the table only: replyFieldsOf swaps it for the bits of the chosen inspection, so the
  // readers and writers below have no case for it.
  fInspection = 1U << 16,  // the fields of the inspection that the request's "text" names (below)
  // notifications
  fAddresses = 1U << 17,  // "data": whole property addresses (AudioObjectPropertyAddress)
  // One past the last field's bit, where eachField stops. A new field takes this bit, and this one
  // moves up.
  fEnd = 1U << 18,
};

// ---- the table

struct Operation {
  // Must match the row's index, because operationOf finds a row by position.
  Op op;
  std::string_view name;
  unsigned request;  // the fields of its request
  unsigned reply;    // the fields of its reply when the status is 0
  bool descriptor;   // a file descriptor rides beside its successful reply
};

// Zero for a request or a reply means no fields beyond the common ones. The bits of a row drive
// encoding and decoding alike: destroyIOProc's request is 1 | 64 = 65, so "obj" and then "token"
// are written, and the same two are expected on reading.
constexpr std::array<Operation, opCount> operations{{
    {Op::hello, "hello", fText, 0, false},
    {Op::has, "has", fObject | fAddress, fAnswer, false},
    {Op::settable, "settable", fObject | fAddress, fAnswer, false},
    {Op::size, "size", fObject | fAddress | fQualifier, fDataSize, false},
    {Op::get, "get", fObject | fAddress | fQualifier | fBufferSize, fProperty, false},
    {Op::set, "set", fObject | fAddress | fQualifier | fPayload, 0, false},
    {Op::listen, "listen", fObject | fAddress, fToken, false},
    {Op::unlisten, "unlisten", fToken, 0, false},
    {Op::createTap, "createTap", fDescription, fMade, false},
    {Op::destroyTap, "destroyTap", fObject, 0, false},
    {Op::createAggregate, "createAggregate", fDescription, fMade, false},
    {Op::destroyAggregate, "destroyAggregate", fObject, 0, false},
    {Op::createIOProc, "createIOProc", fObject, fToken, true},
    {Op::destroyIOProc, "destroyIOProc", fObject | fToken, 0, false},
    {Op::start, "start", fObject | fToken, 0, false},
    {Op::stop, "stop", fObject | fToken, 0, false},
    {Op::inspect, "inspect", fText | fCount | fArgument, fInspection, false},
}};

/// What "inspect" looks at, by the request's "text", and the fields of its reply. The daemon
/// answers any other text with kAudioHardwareIllegalOperationError.
struct Inspection {
  std::string_view name;
  unsigned reply;
};

// Names are matched exactly. decodeRequest does not refuse an unknown one; it only leaves the
// successful reply without fields of its own.
constexpr std::array<Inspection, 4> inspections{{
    {"runIOCycles", 0},       // count: the cycles to run
    {"recording", fSamples},  // arg: an output device's UID; count: how many samples at most
    {"counts", fCounts},
    {"restart", 0},
}};

/// What the daemon tells a client unasked.
struct Notice {
  std::string_view name;
  unsigned fields;
};

// The order of the bits here has no effect: eachField goes from the lowest up, so "obj" is handled
// before "token".
constexpr Notice changed{"changed", fToken | fObject | fAddresses};

// Finds a misplaced row while compiling. A row left out at the end is caught as well: it is filled
// with zeros, so its `op` is the first operation's and does not match its index.
constexpr bool tableInOrder() {
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (operations[i].op != static_cast<Op>(i)) return false;
  }
  return true;
}
static_assert(tableInOrder(), "the table lists the operations in the order of Op");

// A value outside the table is a mistake in the calling program, not in a message, hence
// logic_error and not WireError.
const Operation& operationOf(Op op) {
  const auto index = static_cast<std::size_t>(op);
  if (index >= operations.size()) throw std::logic_error("not an operation");
  return operations[index];
}

/// The fields of the reply to `request` when its status is 0.
unsigned replyFieldsOf(const Request& request) {
  // For "inspect" with the text "recording", the bit 1 << 16 is removed and 1 << 14 (fSamples) put
  // in its place. With an unknown text nothing replaces it, so a successful reply may carry only
  // "v", "id" and "status". Encoder and decoder both come through here and agree as long as they
  // hold the same request.
  const unsigned fields = operationOf(request.op).reply;
  if ((fields & fInspection) == 0) return fields;
  const auto found = std::find_if(inspections.begin(), inspections.end(),
                                  [&](const Inspection& inspection) { return inspection.name == request.text; });
  return (fields & ~unsigned{fInspection}) | (found != inspections.end() ? found->reply : 0);
}

/// Each field of `fields` in the table's order, which is the order they are checked in.
template <typename Visit>
void eachField(unsigned fields, const Visit& visit) {
  // Goes from the lowest bit to the highest, so when several fields are wrong, the error names the
  // one that comes first in the enum.
  for (unsigned field = 1; field != fEnd; field <<= 1U) {
    if ((fields & field) != 0) visit(static_cast<Field>(field));
  }
}

bool isDictionary(CFTypeRef value) { return value != nullptr && CFGetTypeID(value) == CFDictionaryGetTypeID(); }

// Two empty references are equal, an empty and a full one are not. CFEqual compares contents, so
// separately decoded copies of one value match; it must not be given null.
bool sameValue(const cf::Ref<>& x, const cf::Ref<>& y) {
  if (!x || !y) return !x && !y;
  return CFEqual(x.get(), y.get()) != 0;
}

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// ---- reading one message

/// A message being read: each field by its name, checked for its type and range, and the names
/// asked for, so that `finish` finds a field that does not belong.
class Reading {
 public:
  explicit Reading(const Message& message) : message_(message) {}

  // Asking is enough to make the name belong, even when the field is absent. Optional fields
  // depend on this: they are asked for here and read only if present.
  bool has(std::string_view name) {
    asked(name);
    return message_.has(name);
  }
  // Both bounds are allowed values. An absent field, one of another type and one out of range each
  // get their own error, which is why `has` is asked first.
  SInt64 integer(std::string_view name, SInt64 low, SInt64 high) {
    if (!has(name)) throw WireError("field " + quoted(name) + " is missing");
    const auto value = message_.integer(name);
    if (!value) throw WireError("field " + quoted(name) + " is not an integer");
    if (*value < low || *value > high) {
      throw WireError("field " + quoted(name) + " is out of range: " + std::to_string(*value));
    }
    return *value;
  }
  UInt32 uint32(std::string_view name) {
    // The range check makes the cast exact.
    return static_cast<UInt32>(integer(name, 0, std::numeric_limits<UInt32>::max()));
  }
  // Returns a copy, so the result may outlive the message. An absent field and one of another type
  // give the same error; a caller that wants to tell them apart asks `has` first.
  std::vector<UInt8> data(std::string_view name) {
    asked(name);
    const auto bytes = message_.data(name);
    if (!bytes) throw WireError("field " + quoted(name) + " is not data");
    if (bytes->size() > maxDataBytes) throw WireError("field " + quoted(name) + " is too large");
    return {bytes->begin(), bytes->end()};
  }
  /// Text of at most maxTextBytes; none when absent or no text.
  std::optional<std::string> text(std::string_view name) {
    // The length is left to the callers: textField and the "arg" case compare it with
    // maxTextBytes, while "op" is only matched against known names.
    asked(name);
    return message_.text(name);
  }
  // The pointer is borrowed from the message and null when the field is absent. Whoever keeps it
  // must retain it.
  CFTypeRef value(std::string_view name) {
    asked(name);
    return message_.value(name);
  }
  /// The version, which must be this protocol's.
  void version() {
    // The full range is allowed here, so any other version is reported as a version that is not
    // spoken and not as a number out of range.
    const SInt64 version = integer("v", std::numeric_limits<SInt64>::min(), maxSInt64);
    if (version != protocolVersion) throw WireError("protocol version " + std::to_string(version) + " is not spoken");
  }
  /// WireError for the first field that was not asked for: it does not belong to what `owner()`
  /// names (made only then).
  template <typename Owner>
  void finish(const Owner& owner) const {
    // Must come after every field has been asked for, since a name not yet asked for counts as
    // foreign. For example, a "has" request with a "size" field is refused here, because none of
    // its fields asks for that name.
    const auto askedEnd = names_.begin() + static_cast<std::ptrdiff_t>(count_);
    for (const MessageField& field : message_.fields()) {
      if (std::find(names_.begin(), askedEnd, field.name) == askedEnd) {
        throw WireError("field " + quoted(field.name) + " does not belong to " + owner());
      }
    }
  }

 private:
  void asked(std::string_view name) {
    // One field is often asked for several times, by `has` and then by the reading itself. Storing
    // its name once keeps such repeats from using up the array.
    if (std::find(names_.begin(), names_.begin() + static_cast<std::ptrdiff_t>(count_), name) !=
        names_.begin() + static_cast<std::ptrdiff_t>(count_)) {
      return;
    }
    // The array's size must cover the names of the largest message. A table that outgrows it is a
    // mistake in the program, so this is no WireError.
    if (count_ == names_.size()) throw std::logic_error("a message is read by more names than the table has");
    names_[count_++] = name;
  }

  // Borrowed: the message must outlive the Reading.
  const Message& message_;
  // Views, not copies, so the names passed in must live as long as the Reading; the callers pass
  // string literals.
  std::array<std::string_view, 32> names_{};  // the names asked for, each once
  std::size_t count_ = 0;
};

// For text that must be there: absence, a wrong type and excess length are all errors.
std::string textField(Reading& in, std::string_view name) {
  const auto text = in.text(name);
  if (!text) throw WireError("field " + quoted(name) + " is missing or not text");
  if (text->size() > maxTextBytes) throw WireError("field " + quoted(name) + " is too long");
  return *text;
}

// ---- requests

void read(Field field, Reading& in, Request& request) {
  // Each case asks for the names that its bit stands for, and `write` below must use the same
  // ones. A bit newly given to a request in the table needs a case in both, or the default throws.
  switch (field) {
    case fObject:
      request.object = in.uint32("obj");
      return;
    case fAddress:
      request.address = {in.uint32("sel"), in.uint32("scope"), in.uint32("elem")};
      return;
    case fQualifier: {
      // Both names are asked for before either is read, so both count as known and giving both is
      // an error of its own. With neither, the request simply has no qualifier.
      const bool bytes = in.has("qual");
      const bool text = in.has("qualValue");
      if (bytes && text) throw WireError("both \"qual\" and \"qualValue\" are given");
      if (bytes) request.qualifier = in.data("qual");
      if (text) {
        const CFTypeRef value = in.value("qualValue");
        if (CFGetTypeID(value) != CFStringGetTypeID()) throw WireError("field \"qualValue\" is not text");
        // The request takes its own reference, since the message it was read from is gone when
        // decodeRequest returns.
        request.qualifierValue = cf::Ref<>::retained(value);
      }
      return;
    }
    case fBufferSize:
      // The size is kept with the request because decodeReply later measures the reply's "data"
      // against it.
      request.size = static_cast<UInt32>(in.integer("size", 0, static_cast<SInt64>(maxDataBytes)));
      return;
    case fPayload:
      // The caller's bytes, always; the CF value they name only when they are a reference.
      if (!in.has("data")) throw WireError("field \"data\" is missing");
      request.data = in.data("data");
      if (in.has("value")) {
        // A CF value stands for the reference that the data bytes hold in the caller, so the data
        // must be exactly one pointer long: 8 bytes on a 64-bit system.
        if (request.data.size() != sizeof(CFTypeRef)) {
          throw WireError("field \"value\" comes only beside pointer-sized \"data\"");
        }
        request.value = cf::Ref<>::retained(in.value("value"));
      }
      return;
    case fDescription:
      // isDictionary refuses null too, so an absent field is caught here and the next line has a
      // value to retain.
      if (!isDictionary(in.value("value"))) throw WireError("field \"value\" is missing or not a dictionary");
      request.value = cf::Ref<>::retained(in.value("value"));
      return;
    case fToken:
      request.token = in.integer("token", 0, maxSInt64);
      return;
    case fText:
      request.text = textField(in, "text");
      return;
    case fCount:
      // When absent, the member keeps its default, and that is no error.
      if (in.has("count")) request.count = in.integer("count", 0, maxSInt64);
      return;
    case fArgument:
      if (in.has("arg")) {
        const auto argument = in.text("arg");
        if (!argument || argument->size() > maxTextBytes) {
          throw WireError("field \"arg\" is not text of at most 4096 bytes");
        }
        request.argument = *argument;
      }
      return;
    default:
      throw std::logic_error("not a request field");
  }
}

// Writes the names that the matching `read` asks for. Ranges are not checked on this side: a
// negative token would be written and then refused by the reader.
void write(Field field, const Request& request, Message& out) {
  switch (field) {
    case fObject:
      out.set("obj", SInt64{request.object});
      return;
    case fAddress:
      out.set("sel", SInt64{request.address.mSelector})
          .set("scope", SInt64{request.address.mScope})
          .set("elem", SInt64{request.address.mElement});
      return;
    case fQualifier:
      // The CF value goes before the bytes, so at most one of the two fields is written; the
      // reader refuses both together. An empty qualifier is sent as no field.
      if (request.qualifierValue) {
        out.setValue("qualValue", request.qualifierValue.get());
      } else if (!request.qualifier.empty()) {
        out.setData("qual", request.qualifier.data(), request.qualifier.size());
      }
      return;
    case fBufferSize:
      out.set("size", SInt64{request.size});
      return;
    case fPayload:
      // Written even when empty, because the reader requires "data" to be there.
      out.setData("data", request.data.data(), request.data.size());
      if (request.value) out.setValue("value", request.value.get());
      return;
    case fDescription:
      // setValue skips null, so a request without a description is sent without "value", and the
      // reader refuses it.
      out.setValue("value", request.value.get());
      return;
    case fToken:
      out.set("token", request.token);
      return;
    case fText:
      out.set("text", request.text);
      return;
    case fCount:
      // Zero is sent as no field. The reader then leaves `count` at its default, so a request
      // survives the round trip only if that default is zero.
      if (request.count != 0) out.set("count", request.count);
      return;
    case fArgument:
      // Empty text is sent as no field, so an empty argument and none look the same to the
      // receiver.
      if (!request.argument.empty()) out.set("arg", request.argument);
      return;
    default:
      throw std::logic_error("not a request field");
  }
}

// ---- replies

void read(Field field, Reading& in, const Request& request, Reply& reply) {
  // The request is needed beside the reply because the room for a property's data is stated there
  // and not in the reply.
  switch (field) {
    case fAnswer:
      reply.answer = in.integer("answer", 0, 1) != 0;
      return;
    case fDataSize:
      reply.size = in.uint32("size");
      return;
    case fProperty: {
      // Counting the three asks for each name whatever the others give, so `finish` knows them
      // all, and two given together are refused just as none is.
      const int given = (in.has("data") ? 1 : 0) + (in.has("value") ? 1 : 0) + (in.has("null") ? 1 : 0);
      if (given != 1) throw WireError("exactly one of \"data\", \"value\" and \"null\" is needed");
      if (in.has("data")) {
        reply.data = in.data("data");
        // Keeps a reply from handing the caller more than it has room for: with a request size of
        // 4, a reply of 8 bytes is refused.
        if (reply.data.size() > request.size) {
          throw WireError("field \"data\" is larger than the request's buffer of " + std::to_string(request.size) +
                          " bytes");
        }
      } else if (in.has("value")) {
        reply.value = cf::Ref<>::retained(in.value("value"));
      } else {
        // The field's presence is the answer, so 1 is its one allowed value.
        reply.null = in.integer("null", 1, 1) != 0;
      }
      return;
    }
    case fToken:
      reply.token = in.integer("token", 0, maxSInt64);
      return;
    case fMade:
      reply.object = in.uint32("object");
      return;
    case fSamples:
      reply.data = in.data("data");
      // With 4-byte floats, 12 bytes are three samples and 10 bytes are refused.
      if (reply.data.size() % sizeof(float) != 0) throw WireError("field \"data\" is not whole samples");
      return;
    case fCounts:
      // The braces fill `counts` by position, so this order must follow its members. They are also
      // evaluated from left to right, so the first bad count in this order is the one reported.
      reply.counts = {in.integer("taps", 0, maxSInt64),    in.integer("aggregates", 0, maxSInt64),
                      in.integer("ioProcs", 0, maxSInt64), in.integer("listeners", 0, maxSInt64),
                      in.integer("clients", 0, maxSInt64), in.integer("dropped", 0, maxSInt64)};
      return;
    default:
      throw std::logic_error("not a reply field");
  }
}

// The counterpart of the reply's `read`: a reply bit in the table needs a case in both.
void write(Field field, const Reply& reply, Message& out) {
  switch (field) {
    case fAnswer:
      out.set("answer", SInt64{reply.answer ? 1 : 0});
      return;
    case fDataSize:
      out.set("size", SInt64{reply.size});
      return;
    case fProperty:
      // One branch runs, so exactly one of the three fields is written, as the reader demands. A
      // property with no bytes is sent as empty "data", which keeps it apart from "null".
      if (reply.value) {
        out.setValue("value", reply.value.get());
      } else if (reply.null) {
        out.set("null", SInt64{1});
      } else {
        out.setData("data", reply.data.data(), reply.data.size());
      }
      return;
    case fToken:
      out.set("token", reply.token);
      return;
    case fMade:
      out.set("object", SInt64{reply.object});
      return;
    case fSamples:
      out.setData("data", reply.data.data(), reply.data.size());
      return;
    case fCounts:
      out.set("taps", reply.counts.taps)
          .set("aggregates", reply.counts.aggregates)
          .set("ioProcs", reply.counts.ioProcs)
          .set("listeners", reply.counts.listeners)
          .set("clients", reply.counts.clients)
          .set("dropped", reply.counts.dropped);
      return;
    default:
      throw std::logic_error("not a reply field");
  }
}

// ---- notifications

void read(Field field, Reading& in, Notification& notification) {
  switch (field) {
    case fToken:
      notification.token = in.integer("token", 0, maxSInt64);
      return;
    case fObject:
      notification.object = in.uint32("obj");
      return;
    case fAddresses: {
      const auto bytes = in.data("data");
      // An address is three UInt32, 12 bytes: 36 bytes make three addresses, 30 are refused. An
      // empty list passes.
      if (bytes.size() % sizeof(AudioObjectPropertyAddress) != 0) {
        throw WireError("field \"data\" is not whole property addresses");
      }
      notification.addresses.resize(bytes.size() / sizeof(AudioObjectPropertyAddress));
      // The bytes are the structure's own memory layout and byte order, which both ends share on
      // one machine. The test keeps memcpy from being given the null pointers that empty vectors
      // may have.
      if (!bytes.empty()) std::memcpy(notification.addresses.data(), bytes.data(), bytes.size());
      return;
    }
    default:
      throw std::logic_error("not a notification field");
  }
}

void write(Field field, const Notification& notification, Message& out) {
  switch (field) {
    case fToken:
      out.set("token", notification.token);
      return;
    case fObject:
      out.set("obj", SInt64{notification.object});
      return;
    case fAddresses:
      // The size is in bytes, not addresses: two addresses are sent as 24 bytes.
      out.setData("data", notification.addresses.data(),
                  notification.addresses.size() * sizeof(AudioObjectPropertyAddress));
      return;
    default:
      throw std::logic_error("not a notification field");
  }
}

// Passing both ends of both lists makes lists of different length unequal. The addresses are
// compared by member because the C structure has no equality of its own.
bool sameAddresses(const std::vector<AudioObjectPropertyAddress>& a, const std::vector<AudioObjectPropertyAddress>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.mSelector == y.mSelector && x.mScope == y.mScope && x.mElement == y.mElement;
  });
}

}  // namespace

std::string_view nameOf(Op op) { return operationOf(op).name; }

bool namesObject(Op op) { return (operationOf(op).request & fObject) != 0; }

// The descriptor travels beside the frame and not in it, so encoding and decoding a message do not
// look at this. Whoever sends or receives the reply must ask here and handle the descriptor.
bool passesDescriptor(Op op) { return operationOf(op).descriptor; }

// ---- requests

bool operator==(const Request& a, const Request& b) {
  // CF values are compared by content, not by pointer, so a decoded request can equal the one it
  // was encoded from.
  return a.op == b.op && a.id == b.id && a.object == b.object && a.address.mSelector == b.address.mSelector &&
         a.address.mScope == b.address.mScope && a.address.mElement == b.address.mElement &&
         a.qualifier == b.qualifier && sameValue(a.qualifierValue, b.qualifierValue) && a.size == b.size &&
         a.data == b.data && sameValue(a.value, b.value) && a.token == b.token && a.text == b.text &&
         a.argument == b.argument && a.count == b.count;
}

// Reads what all requests share first, then the fields that the operation's row lists, and last
// refuses any others. The Request owns copies or references of what it holds, so neither `bytes`
// nor the message needs to live on.
Request decodeRequest(std::span<const UInt8> bytes) {
  const Message message = Message::decode(bytes);
  Reading in(message);
  // The version comes first, so that a message of another version is refused for that reason
  // before its fields are judged by this table.
  in.version();
  const auto opName = in.text("op");
  if (!opName) throw WireError("field \"op\" is missing or not text");
  const auto found = std::find_if(operations.begin(), operations.end(),
                                  [&](const Operation& operation) { return operation.name == *opName; });
  if (found == operations.end()) throw WireError("unknown operation " + quoted(*opName));

  Request request;
  request.op = found->op;
  request.id = in.integer("id", 0, maxSInt64);
  eachField(found->request, [&](Field field) { read(field, in, request); });
  in.finish([&] { return quoted(*opName); });
  return request;
}

// Gives a Message, not bytes, so that the sender can frame it. An invalid `op` throws logic_error
// from nameOf.
Message encode(const Request& request) {
  Message message;
  message.set("v", protocolVersion).set("op", nameOf(request.op)).set("id", request.id);
  eachField(operationOf(request.op).request, [&](Field field) { write(field, request, message); });
  return message;
}

// ---- replies

bool operator==(const Reply& a, const Reply& b) {
  return a.id == b.id && a.status == b.status && a.answer == b.answer && a.size == b.size && a.data == b.data &&
         sameValue(a.value, b.value) && a.null == b.null && a.token == b.token && a.object == b.object &&
         a.counts == b.counts && a.reason == b.reason;
}

// A reply does not name its operation, so the request says which fields to expect. The ID is
// compared before any of them is read, as another request's reply would be judged by the wrong
// row.
Reply decodeReply(const Request& request, const Message& message) {
  Reading in(message);
  in.version();
  Reply reply;
  reply.id = in.integer("id", 0, maxSInt64);
  if (reply.id != request.id) {
    throw WireError("reply " + std::to_string(reply.id) + " answers no request " + std::to_string(request.id));
  }
  // The bounds are those of OSStatus itself, so the cast loses nothing and negative statuses pass.
  reply.status = static_cast<OSStatus>(
      in.integer("status", std::numeric_limits<OSStatus>::min(), std::numeric_limits<OSStatus>::max()));
  if (reply.status == kAudioHardwareNoError) {
    eachField(replyFieldsOf(request), [&](Field field) { read(field, in, request, reply); });
    in.finish([&] { return "the reply to " + quoted(nameOf(request.op)); });
  } else {
    // A failed reply carries none of the operation's fields, only an optional "reason". One that
    // has "data" beside a non-zero status is refused by `finish`.
    if (in.has("reason")) reply.reason = textField(in, "reason");
    in.finish(
        [&] { return "a reply to " + quoted(nameOf(request.op)) + " of status " + std::to_string(reply.status); });
  }
  return reply;
}

Reply decodeReply(const Request& request, std::span<const UInt8> bytes) {
  // The temporary message lasts until the call returns, and the Reply holds its own copies and
  // references, so nothing in it points back to the message.
  return decodeReply(request, Message::decode(bytes));
}

// Must be given the request that is being answered: its operation, and for "inspect" its text,
// choose the fields written. When the status is an error, whatever else the reply holds is left
// out and only the reason is sent.
Message encode(const Request& request, const Reply& reply) {
  Message message;
  message.set("v", protocolVersion).set("id", reply.id).set("status", SInt64{reply.status});
  if (reply.status == kAudioHardwareNoError) {
    eachField(replyFieldsOf(request), [&](Field field) { write(field, reply, message); });
  } else if (!reply.reason.empty()) {
    message.set("reason", std::string_view(reply.reason).substr(0, maxTextBytes));
  }
  return message;
}

// ---- notifications

bool operator==(const Notification& a, const Notification& b) {
  return a.token == b.token && a.object == b.object && sameAddresses(a.addresses, b.addresses);
}

// Tells a notification from a reply, since a reply carries no "op". A request carries one as well,
// so this serves only for messages that come from the daemon.
bool isNotification(const Message& message) { return message.has("op"); }

// A notification has no "id", as nothing answers it, and `finish` refuses one that carries it. The
// name is checked before the fields, because `changed` describes only its own.
Notification decodeNotification(const Message& message) {
  Reading in(message);
  in.version();
  const auto name = in.text("op");
  if (!name) throw WireError("field \"op\" is missing or not text");
  if (*name != changed.name) throw WireError("unknown notification " + quoted(*name));
  Notification notification;
  eachField(changed.fields, [&](Field field) { read(field, in, notification); });
  in.finish([] { return "the notification " + quoted(changed.name); });
  return notification;
}

Notification decodeNotification(std::span<const UInt8> bytes) { return decodeNotification(Message::decode(bytes)); }

// Takes its fields from the same `changed` entry as the decoder, so a field added there reaches
// both sides, given a case in `read` and `write`.
Message encode(const Notification& notification) {
  Message message;
  message.set("v", protocolVersion).set("op", changed.name);
  eachField(changed.fields, [&](Field field) { write(field, notification, message); });
  return message;
}

}  // namespace platform::daemon
