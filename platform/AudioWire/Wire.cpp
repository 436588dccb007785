/*
 * Turns requests into property-list messages and messages into length-prefixed frames on a Unix
 * stream socket, and back again. A request goes out through encode, which fills a Message by the
 * operation's row in one table, and Connection::send, which frames the bytes; incoming bytes go
 * through receiveFrame to either Message::decode or decodeRequest. That same table drives both
 * directions, so a field added to an operation must be handled in encode and in decodeRequest
 * alike. Bad input is reported by throwing WireError, while an orderly end of the connection is an
 * empty result. File descriptors that arrive with a frame wait in passed_ until that frame is
 * complete.
 */
#include "AudioWire/Wire.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace platform::daemon {

namespace {

cf::Ref<CFStringRef> key(std::string_view name) { return cf::string(name); }

// ---- the operations and the fields each takes

enum Field : unsigned {
  // One bit for each group of fields, so a table row is an OR of them: fObject | fAddress is 1 | 2
  // = 3, and each bit is tested on its own. fData accepts a property-list value of whatever type,
  // whereas fValue insists on a dictionary; both end up in the request's value.
  fObject = 1U << 0,
  fAddress = 1U << 1,
  fQualifier = 1U << 2,  // "qual" or "qualValue", optional
  fSize = 1U << 3,
  fData = 1U << 4,   // "data" or "value", one of them
  fValue = 1U << 5,  // "value", a dictionary
  fToken = 1U << 6,
  fText = 1U << 7,
  fCount = 1U << 8,     // optional
  fArgument = 1U << 9,  // "arg", optional text
};

// One row of the operation table: the enumerator, its name on the wire, and the fields a request
// of that kind carries.
struct OpInfo {
  Op op;
  std::string_view name;
  unsigned fields;
};

// decodeRequest searches this by name and infoOf by enumerator, so both must be unique. A new
// operation needs a row here and a larger array size.
constexpr std::array<OpInfo, 18> operations{{
    {Op::hello, "hello", fText},
    {Op::has, "has", fObject | fAddress},
    {Op::settable, "settable", fObject | fAddress},
    {Op::size, "size", fObject | fAddress | fQualifier},
    {Op::get, "get", fObject | fAddress | fQualifier | fSize},
    {Op::set, "set", fObject | fAddress | fQualifier | fData},
    {Op::kind, "kind", fObject | fAddress},
    {Op::listen, "listen", fObject | fAddress},
    {Op::unlisten, "unlisten", fToken},
    {Op::createTap, "createTap", fValue},
    {Op::destroyTap, "destroyTap", fObject},
    {Op::createAggregate, "createAggregate", fValue},
    {Op::destroyAggregate, "destroyAggregate", fObject},
    {Op::createIOProc, "createIOProc", fObject},
    {Op::destroyIOProc, "destroyIOProc", fObject | fToken},
    {Op::start, "start", fObject | fToken},
    {Op::stop, "stop", fObject | fToken},
    {Op::inspect, "inspect", fText | fCount | fArgument},
}};

// The search result is dereferenced directly, so op must have a row in the table.
const OpInfo& infoOf(Op op) {
  return *std::find_if(operations.begin(), operations.end(), [op](const OpInfo& info) { return info.op == op; });
}

// The null test comes first because CFGetTypeID needs an object; a missing field therefore counts
// as not a dictionary.
bool isDictionary(CFTypeRef value) { return value != nullptr && CFGetTypeID(value) == CFDictionaryGetTypeID(); }

// Tells a missing field, a wrong type and a value outside low..high apart, so the error names the
// actual cause. Both bounds are inclusive.
SInt64 integerField(const Message& message, std::string_view name, SInt64 low, SInt64 high) {
  if (!message.has(name)) throw WireError("field \"" + std::string(name) + "\" is missing");
  const auto value = message.integer(name);
  if (!value) throw WireError("field \"" + std::string(name) + "\" is not an integer");
  if (*value < low || *value > high) {
    throw WireError("field \"" + std::string(name) + "\" is out of range: " + std::to_string(*value));
  }
  return *value;
}

// The range is checked on the 64-bit value before the cast, so 4294967296 is refused instead of
// wrapping round to 0.
UInt32 uint32Field(const Message& message, std::string_view name) {
  return static_cast<UInt32>(integerField(message, name, 0, std::numeric_limits<UInt32>::max()));
}

// Returns a copy, because message.data only gives a view into bytes the message owns, and the
// request outlives the message.
std::vector<UInt8> dataField(const Message& message, std::string_view name) {
  const auto bytes = message.data(name);
  if (!bytes) throw WireError("field \"" + std::string(name) + "\" is not data");
  if (bytes->size() > maxDataBytes) throw WireError("field \"" + std::string(name) + "\" is too large");
  return {bytes->begin(), bytes->end()};
}

// ---- nesting

/// How deep the containers of a message may nest. The property-list reader recurses once per
/// level, so a message of deeply nested containers would exhaust the reading thread's stack.
constexpr std::size_t maxNesting = 256;

/// The deepest nesting of containers in a binary property list, measured without recursion, or
/// `maxNesting + 1` once it is deeper; none when the bytes are no well-formed binary property
/// list or a container holds itself.
std::optional<std::size_t> nestingOf(std::span<const UInt8> bytes) {
  const std::size_t size = bytes.size();
  // The smallest size considered is the 8-byte header plus the 32-byte trailer. This is what lets
  // the trailer be read below without further checks.
  if (size < 8 + 32 || std::memcmp(bytes.data(), "bplist00", 8) != 0) return std::nullopt;
  // Reads a big-endian integer of 1 to 8 bytes, or nothing if it would run past the end. Testing
  // at > size first keeps size - at from wrapping; at + width is avoided because it could
  // overflow.
  const auto number = [&](UInt64 at, std::size_t width) -> std::optional<UInt64> {
    if (width == 0 || width > 8 || at > size || width > size - at) return std::nullopt;
    UInt64 value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
    return value;
  };
  const std::size_t trailer = size - 32;
  const std::size_t offsetWidth = bytes[trailer + 6];
  const std::size_t refWidth = bytes[trailer + 7];
  // These three reads lie wholly inside the trailer and have a width of 8, so they cannot come
  // back empty.
  const UInt64 count = *number(trailer + 8, 8);
  const UInt64 top = *number(trailer + 16, 8);
  const UInt64 table = *number(trailer + 24, 8);
  // Establishes what the walk relies on: top is a valid object number and the whole offset table
  // lies inside the bytes. Dividing the room by offsetWidth avoids a product that could overflow.
  // Bounding count by size also bounds the vectors allocated from it below.
  if (count == 0 || count > size || top >= count || table > size || offsetWidth == 0 || offsetWidth > 8 ||
      refWidth == 0 || refWidth > 8 || (size - table) / offsetWidth < count) {
    return std::nullopt;
  }
  // A container being walked. height starts at 1 for a container and 0 for anything else, and
  // grows as its children are measured.
  struct Container {
    UInt64 refs = 0;  // where its references start
    UInt64 left = 0;  // how many are still to visit
    std::size_t height = 0;
    UInt64 object = 0;
  };
  // An object's references when it is an array, set or dictionary (keys and values).
  const auto open = [&](UInt64 object) -> std::optional<Container> {
    // object is below count at each call, so this lands inside the table; the offset found there
    // is still unchecked and is tested next.
    const auto offset = number(table + object * offsetWidth, offsetWidth);
    if (!offset || *offset >= size) return std::nullopt;
    const UInt8 marker = bytes[*offset];
    const unsigned type = marker >> 4;
    // Anything that is not an array, set or dictionary has no references and height 0. Its
    // contents are not examined here; that is left to the property-list reader.
    if (type != 0xA && type != 0xC && type != 0xD) return Container{0, 0, 0, object};
    UInt64 at = *offset + 1;
    UInt64 length = marker & 0xFU;
    // A low nibble of 0xF means the length follows as an integer object. For AF 10 14 the byte 10
    // gives a width of 1 << 0 = 1, the length is 0x14 = 20, and the references start three bytes
    // after the marker.
    if (length == 0xF) {
      if (at >= size || (bytes[at] >> 4) != 0x1 || (bytes[at] & 0xFU) > 3) return std::nullopt;
      const std::size_t width = std::size_t{1} << (bytes[at] & 0xFU);
      const auto counted = number(at + 1, width);
      if (!counted) return std::nullopt;
      length = *counted;
      at += 1 + width;
    }
    // Bounding length by size before the multiplications keeps length * 2 * refWidth from
    // overflowing.
    if (length > size || at > size) return std::nullopt;
    // A dictionary of n entries holds n key references followed by n value references.
    if (type == 0xD) length *= 2;
    if (length * refWidth > size - at) return std::nullopt;
    return Container{at, length, 1, object};
  };
  // Depth first, each object once: 0 not seen, 1 on the path, 2 measured (its height kept).
  std::vector<UInt8> state(count, 0);
  // Kept for each measured object so that a container referenced from several places is counted
  // again without being walked again.
  std::vector<std::size_t> heights(count, 0);
  std::vector<Container> path;
  UInt64 visited = 0;  // references followed, at most one per reference in a well-formed list
  const auto first = open(top);
  if (!first) return std::nullopt;
  path.push_back(*first);
  state[top] = 1;
  // Each turn either finishes the container on top of the path or follows one of its references.
  // For {"a": [1]} the dictionary starts at height 1, the key adds nothing, the array is pushed
  // and finishes at height 1, and the dictionary becomes max(1, 1 + 1) = 2, which is returned.
  for (;;) {
    Container& here = path.back();
    if (here.left == 0) {
      state[here.object] = 2;
      heights[here.object] = here.height;
      // Copied out because pop_back destroys the container that here refers to.
      const std::size_t height = here.height;
      path.pop_back();
      if (path.empty()) return height;
      path.back().height = std::max(path.back().height, height + 1);
      continue;
    }
    const auto child = number(here.refs, refWidth);
    // The parent moves on to its next reference before a child is pushed, so it resumes at the
    // right place when the child is done. The push may also reallocate path, after which here must
    // not be used.
    here.refs += refWidth;
    --here.left;
    // A child in state 1 is still on the path, so it contains itself by way of the current
    // container; following it would never end.
    if (!child || *child >= count || state[*child] == 1 || ++visited > size) return std::nullopt;
    if (state[*child] == 2) {
      // A recorded height of 0 marks an object that is not a container and adds no level.
      if (heights[*child] > 0) here.height = std::max(here.height, heights[*child] + 1);
      continue;
    }
    const auto next = open(*child);
    if (!next) return std::nullopt;
    // An empty container also has nothing left to visit, but its height is 1, so it falls through
    // and is measured as a level.
    if (next->left == 0 && next->height == 0) {
      state[*child] = 2;  // not a container
      continue;
    }
    // Stops as soon as a container would become the 257th on the path. Depth reached through an
    // already measured child does not pass here, but shows in the returned height, which can then
    // exceed the limit too.
    if (path.size() >= maxNesting) return maxNesting + 1;
    state[*child] = 1;
    path.push_back(*next);
  }
}

}  // namespace

// ---- Message

Message::Message()
    : dictionary_(
          CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks)) {}

// The order matters: size and nesting are checked on the raw bytes before
// CFPropertyListCreateWithData sees them, since that reader recurses once per level. Property
// lists in XML form are refused because nestingOf knows only the binary one.
Message Message::decode(std::span<const UInt8> bytes) {
  if (bytes.size() > maxMessageBytes)
    throw WireError("message of " + std::to_string(bytes.size()) + " bytes is too large");
  const auto nesting = nestingOf(bytes);
  if (!nesting) throw WireError("message is not a property list in binary form");
  if (*nesting > maxNesting) {
    throw WireError("message nests containers more than " + std::to_string(maxNesting) + " deep");
  }
  const cf::Ref<CFDataRef> data(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
  cf::Ref<> list(CFPropertyListCreateWithData(nullptr, data.get(), kCFPropertyListMutableContainers, nullptr, nullptr));
  if (!list) throw WireError("message is not a property list");
  if (!isDictionary(list.get())) throw WireError("message is not a dictionary");
  // Mutable containers were asked for, so the message can be added to like a new one; the
  // reader refuses a dictionary whose keys are not text.
  return Message(std::move(list));
}

// Applies the same size limit as decode and receiveFrame, so an oversized message fails at the
// sender before a byte is written.
std::vector<UInt8> Message::encode() const {
  const cf::Ref<CFDataRef> data(
      CFPropertyListCreateData(nullptr, dictionary_.get(), kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
  if (!data) throw WireError("message cannot be written as a property list");
  const UInt8* bytes = CFDataGetBytePtr(data.get());
  std::vector<UInt8> out(bytes, bytes + CFDataGetLength(data.get()));
  if (out.size() > maxMessageBytes) throw WireError("message of " + std::to_string(out.size()) + " bytes is too large");
  return out;
}

Message& Message::set(std::string_view name, SInt64 value) {
  const cf::Ref<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
  return setValue(name, number.get());
}

// The check is needed because setValue silently skips null: without it, text that cannot be
// converted would just vanish from the message.
Message& Message::set(std::string_view name, std::string_view text) {
  const auto string = cf::string(text);
  if (!string) throw WireError("field \"" + std::string(name) + "\" is not UTF-8 text");
  return setValue(name, string.get());
}

// CFDataCreate copies the bytes, so the caller's buffer may go away afterwards.
Message& Message::setData(std::string_view name, const void* bytes, std::size_t size) {
  const cf::Ref<CFDataRef> data(CFDataCreate(nullptr, static_cast<const UInt8*>(bytes), static_cast<CFIndex>(size)));
  return setValue(name, data.get());
}

// Replaces a value already stored under the name; a null value leaves the message as it was. The
// dictionary's callbacks retain the value, so callers may release theirs at once.
Message& Message::setValue(std::string_view name, CFTypeRef value) {
  if (value != nullptr) {
    CFDictionarySetValue(static_cast<CFMutableDictionaryRef>(const_cast<void*>(dictionary_.get())), key(name).get(),
                         value);
  }
  return *this;
}

bool Message::has(std::string_view name) const { return value(name) != nullptr; }

// The result is borrowed: it stays valid only while the message holds that value, and a caller
// that keeps it longer must retain it.
CFTypeRef Message::value(std::string_view name) const {
  return CFDictionaryGetValue(static_cast<CFDictionaryRef>(dictionary_.get()), key(name).get());
}

// Floating-point numbers are refused even when whole, so 2.0 is no integer here. The conversion
// also fails, giving nothing, if the value does not fit in 64 bits.
std::optional<SInt64> Message::integer(std::string_view name) const {
  const CFTypeRef found = value(name);
  if (found == nullptr || CFGetTypeID(found) != CFNumberGetTypeID()) return std::nullopt;
  const auto number = static_cast<CFNumberRef>(found);
  if (CFNumberIsFloatType(number)) return std::nullopt;
  SInt64 result = 0;
  if (!CFNumberGetValue(number, kCFNumberSInt64Type, &result)) return std::nullopt;
  return result;
}

std::optional<std::string> Message::text(std::string_view name) const {
  const CFTypeRef found = value(name);
  if (found == nullptr || CFGetTypeID(found) != CFStringGetTypeID()) return std::nullopt;
  return cf::utf8(found);
}

// The span points into the message's own data object, so it must not outlive the message or the
// field's replacement.
std::optional<std::span<const UInt8>> Message::data(std::string_view name) const {
  const CFTypeRef found = value(name);
  if (found == nullptr || CFGetTypeID(found) != CFDataGetTypeID()) return std::nullopt;
  const auto data = static_cast<CFDataRef>(found);
  return std::span<const UInt8>(CFDataGetBytePtr(data), static_cast<std::size_t>(CFDataGetLength(data)));
}

// The order is that of the dictionary's storage, not of insertion, so callers must not depend on
// it.
std::vector<std::string> Message::keys() const {
  const auto dictionary = static_cast<CFDictionaryRef>(dictionary_.get());
  const CFIndex count = CFDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<std::size_t>(count));
  CFDictionaryGetKeysAndValues(dictionary, keys.data(), nullptr);
  std::vector<std::string> names;
  for (const void* name : keys) names.push_back(cf::text(name));
  return names;
}

// ---- requests

std::string_view nameOf(Op op) { return infoOf(op).name; }

// Property-list values are compared by content with CFEqual, which must not be given null; two
// absent values count as equal, an absent and a present one as different.
bool operator==(const Request& a, const Request& b) {
  const auto sameValue = [](const cf::Ref<>& x, const cf::Ref<>& y) {
    if (!x || !y) return !x && !y;
    return CFEqual(x.get(), y.get()) != 0;
  };
  return a.op == b.op && a.id == b.id && a.object == b.object && a.address.mSelector == b.address.mSelector &&
         a.address.mScope == b.address.mScope && a.address.mElement == b.address.mElement &&
         a.qualifier == b.qualifier && sameValue(a.qualifierValue, b.qualifierValue) && a.size == b.size &&
         a.data == b.data && sameValue(a.value, b.value) && a.token == b.token && a.text == b.text &&
         a.argument == b.argument && a.count == b.count;
}

// Strict by design of its checks: the version is tested before anything else is interpreted, then
// the operation's row decides which fields are read, and a field outside that row is an error.
// What the request keeps is copied or retained, because the message is destroyed on return.
Request decodeRequest(std::span<const UInt8> bytes) {
  const Message message = Message::decode(bytes);
  const SInt64 version =
      integerField(message, "v", std::numeric_limits<SInt64>::min(), std::numeric_limits<SInt64>::max());
  if (version != protocolVersion) throw WireError("protocol version " + std::to_string(version) + " is not spoken");
  const auto opName = message.text("op");
  if (!opName) throw WireError("field \"op\" is missing or not text");
  const auto found =
      std::find_if(operations.begin(), operations.end(), [&](const OpInfo& info) { return info.name == *opName; });
  if (found == operations.end()) throw WireError("unknown operation \"" + *opName + "\"");
  const unsigned fields = found->fields;

  Request request;
  request.op = found->op;
  request.id = integerField(message, "id", 0, std::numeric_limits<SInt64>::max());

  // Collects the names this operation may carry; optional ones are added whether or not they are
  // present, so the final check does not trip over them.
  std::vector<std::string_view> allowed{"v", "op", "id"};
  if (fields & fObject) {
    request.object = uint32Field(message, "obj");
    allowed.push_back("obj");
  }
  if (fields & fAddress) {
    request.address = {uint32Field(message, "sel"), uint32Field(message, "scope"), uint32Field(message, "elem")};
    allowed.insert(allowed.end(), {"sel", "scope", "elem"});
  }
  if (fields & fQualifier) {
    allowed.insert(allowed.end(), {"qual", "qualValue"});
    if (message.has("qual") && message.has("qualValue")) throw WireError("both \"qual\" and \"qualValue\" are given");
    if (message.has("qual")) request.qualifier = dataField(message, "qual");
    if (message.has("qualValue")) {
      const CFTypeRef value = message.value("qualValue");
      if (CFGetTypeID(value) != CFStringGetTypeID()) throw WireError("field \"qualValue\" is not text");
      // Retained because value is borrowed from the message, which ends with this function.
      request.qualifierValue = cf::Ref<>::retained(value);
    }
  }
  if (fields & fSize) {
    // The upper bound equals the limit on data fields, so a size above maxDataBytes is refused
    // here. That bound has to fit in 32 bits for the cast to be exact.
    request.size = static_cast<UInt32>(integerField(message, "size", 0, static_cast<SInt64>(maxDataBytes)));
    allowed.push_back("size");
  }
  if (fields & fData) {
    allowed.insert(allowed.end(), {"data", "value"});
    // Equal answers mean both are present or both absent, so one comparison covers the two errors.
    if (message.has("data") == message.has("value")) throw WireError("exactly one of \"data\" and \"value\" is needed");
    if (message.has("data")) {
      request.data = dataField(message, "data");
    } else {
      request.value = cf::Ref<>::retained(message.value("value"));
    }
  }
  if (fields & fValue) {
    allowed.push_back("value");
    // isDictionary accepts null, so a missing field and one of the wrong type are caught together.
    if (!isDictionary(message.value("value"))) throw WireError("field \"value\" is missing or not a dictionary");
    request.value = cf::Ref<>::retained(message.value("value"));
  }
  if (fields & fToken) {
    request.token = integerField(message, "token", 0, std::numeric_limits<SInt64>::max());
    allowed.push_back("token");
  }
  if (fields & fText) {
    allowed.push_back("text");
    const auto text = message.text("text");
    if (!text) throw WireError("field \"text\" is missing or not text");
    // The limit counts UTF-8 bytes, not characters: 4096 bytes pass and 4097 do not.
    if (text->size() > 4096) throw WireError("field \"text\" is too long");
    request.text = *text;
  }
  if (fields & fCount) {
    allowed.push_back("count");
    if (message.has("count")) {
      request.count = integerField(message, "count", 0, std::numeric_limits<SInt64>::max());
    }
  }
  if (fields & fArgument) {
    allowed.push_back("arg");
    if (message.has("arg")) {
      const auto argument = message.text("arg");
      if (!argument || argument->size() > 4096) throw WireError("field \"arg\" is not text of at most 4096 bytes");
      request.argument = *argument;
    }
  }
  // Turns a misspelt or misplaced field into an error; an unknown optional field would otherwise
  // be ignored without notice.
  for (const auto& name : message.keys()) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      throw WireError("field \"" + name + "\" does not belong to \"" + *opName + "\"");
    }
  }
  return request;
}

// The counterpart of decodeRequest, driven by the same row. Members of the request that its
// operation does not use are not written, so they are lost on the way.
Message encode(const Request& request) {
  const unsigned fields = infoOf(request.op).fields;
  Message message;
  message.set("v", protocolVersion).set("op", nameOf(request.op)).set("id", request.id);
  if (fields & fObject) message.set("obj", SInt64{request.object});
  if (fields & fAddress) {
    message.set("sel", SInt64{request.address.mSelector})
        .set("scope", SInt64{request.address.mScope})
        .set("elem", SInt64{request.address.mElement});
  }
  if (fields & fQualifier) {
    // decodeRequest refuses both forms together, so the property-list value wins and the raw bytes
    // are written only without it. An empty qualifier is left out altogether.
    if (request.qualifierValue) {
      message.setValue("qualValue", request.qualifierValue.get());
    } else if (!request.qualifier.empty()) {
      message.setData("qual", request.qualifier.data(), request.qualifier.size());
    }
  }
  if (fields & fSize) message.set("size", SInt64{request.size});
  if (fields & fData) {
    if (request.value) {
      message.setValue("value", request.value.get());
    } else {
      // Written even when empty, since the receiver requires exactly one of "data" and "value".
      message.setData("data", request.data.data(), request.data.size());
    }
  }
  // The request must hold a value here: setValue would drop a null one, and decodeRequest then
  // refuses the message.
  if (fields & fValue) message.setValue("value", request.value.get());
  if (fields & fToken) message.set("token", request.token);
  if (fields & fText) message.set("text", request.text);
  if ((fields & fCount) && request.count != 0) message.set("count", request.count);
  if ((fields & fArgument) && !request.argument.empty()) message.set("arg", request.argument);
  return message;
}

// Copies with memcpy because the bytes need not be aligned for the structure. An incomplete
// address at the end is ignored: at 12 bytes each, 30 bytes give 2 addresses and the last 6 are
// dropped.
std::vector<AudioObjectPropertyAddress> addressesIn(std::span<const UInt8> bytes) {
  std::vector<AudioObjectPropertyAddress> addresses(bytes.size() / sizeof(AudioObjectPropertyAddress));
  if (!addresses.empty()) std::memcpy(addresses.data(), bytes.data(), addresses.size() * sizeof addresses[0]);
  return addresses;
}

// ---- Connection

Connection::Connection(int fd) : fd_(fd) {}

// The connection owns its socket and also the descriptors received but never handed to a caller,
// for instance when a frame broke off.
Connection::~Connection() {
  for (const int passed : passed_) ::close(passed);
  ::close(fd_);
}

// Returns null for each failure, including a path that is too long, instead of throwing.
std::unique_ptr<Connection> Connection::connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Using >= keeps room for the terminating zero, which the copy below includes.
  if (path.size() >= sizeof address.sun_path) return nullptr;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<Connection>(fd);
}

// The message is encoded before the lock is taken, so a message that cannot be encoded leaves the
// stream untouched. The lock is held for the whole frame, because a frame may take several writes
// and two senders must not interleave theirs. passFd stays the caller's to close.
void Connection::send(const Message& message, int passFd) {
  const std::vector<UInt8> body = message.encode();
  const auto length = static_cast<UInt32>(body.size());
  // The length goes out lowest byte first whatever the machine's byte order: 300 = 0x012C becomes
  // 2C 01 00 00.
  std::array<UInt8, 4> header{static_cast<UInt8>(length), static_cast<UInt8>(length >> 8),
                              static_cast<UInt8>(length >> 16), static_cast<UInt8>(length >> 24)};
  std::vector<UInt8> frame(header.begin(), header.end());
  frame.insert(frame.end(), body.begin(), body.end());

  const std::lock_guard lock(sendMutex_);
  std::size_t sent = 0;
  while (sent < frame.size()) {
    iovec part{frame.data() + sent, frame.size() - sent};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    // The descriptor travels with the first bytes only. A call interrupted before sending leaves
    // sent at 0, so it is attached again; after a partial write it is not, or the peer would
    // receive it twice.
    if (sent == 0 && passFd >= 0) {
      header.msg_control = control.data();
      header.msg_controllen = control.size();
      cmsghdr* item = CMSG_FIRSTHDR(&header);
      item->cmsg_level = SOL_SOCKET;
      item->cmsg_type = SCM_RIGHTS;
      item->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(item), &passFd, sizeof passFd);
    }
    // MSG_NOSIGNAL makes a closed peer show up as an error here rather than as a SIGPIPE that
    // would end the process.
    const ssize_t written = ::sendmsg(fd_, &header, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw WireError(std::string("the connection is gone: ") + std::strerror(errno));
    }
    sent += static_cast<std::size_t>(written);
  }
}

// Reads exactly size bytes, looping over short reads. False means that the peer closed before the
// first byte or that the connection was reset; an end after some bytes throws. Descriptors
// arriving on the way are stored in passed_.
bool Connection::readFully(void* buffer, std::size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    iovec part{bytes + got, size - got};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 4)> control{};
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    const ssize_t read = ::recvmsg(fd_, &header, MSG_CMSG_CLOEXEC);
    if (read < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return false;
      throw WireError(std::string("cannot read from the connection: ") + std::strerror(errno));
    }
    // Descriptors are taken over before the end-of-stream test, so that they have an owner that
    // closes them even if this call then throws.
    for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr; item = CMSG_NXTHDR(&header, item)) {
      if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS) continue;
      // The payload is what remains after the aligned control header; with a 16-byte header, a
      // cmsg_len of 20 leaves 4 bytes, one descriptor.
      const std::size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(item) + i * sizeof(int), sizeof passed);
        passed_.push_back(passed);
      }
    }
    if (read == 0) {
      if (got == 0) return false;
      throw WireError("the connection ended inside a message");
    }
    got += static_cast<std::size_t>(read);
  }
  return true;
}

// Returns false when the connection ended between frames. It takes no lock, so only one thread at
// a time may receive. A descriptor stored in *passedFd belongs to the caller; without one it is
// -1.
bool Connection::receiveFrame(std::vector<UInt8>& body, int* passedFd) {
  if (passedFd != nullptr) *passedFd = -1;
  std::array<UInt8, 4> header{};
  if (!readFully(header.data(), header.size())) return false;
  const UInt32 length =
      UInt32{header[0]} | (UInt32{header[1]} << 8) | (UInt32{header[2]} << 16) | (UInt32{header[3]} << 24);
  // Checked before resize, since the four length bytes could otherwise ask for nearly 4 GiB.
  if (length > maxMessageBytes) throw WireError("message of " + std::to_string(length) + " bytes is too large");
  body.resize(length);
  // A length of 0 is accepted and yields an empty body, which Message::decode then refuses. Once
  // the header has been read, an ending is an error rather than a normal close.
  if (length > 0 && !readFully(body.data(), body.size())) throw WireError("the connection ended inside a message");
  // readFully never asks for bytes beyond this frame, so what is in passed_ came with it. The
  // first descriptor goes to a caller who wants one and the rest are closed, so none carries over
  // to the next frame.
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
  std::vector<UInt8> body;
  if (!receiveFrame(body, passedFd)) return std::nullopt;
  try {
    return Message::decode(body);
  } catch (...) {
    // The caller gets an exception and no message, so the descriptor is closed here and *passedFd
    // reset to -1 to keep it from being closed twice.
    if (passedFd != nullptr && *passedFd >= 0) ::close(std::exchange(*passedFd, -1));
    throw;
  }
}

// Wakes a thread blocked in reading, which then sees the end of the stream. The descriptor stays
// open until the destructor, so its number cannot be reused under that thread.
void Connection::shutdown() noexcept { ::shutdown(fd_, SHUT_RDWR); }

// The kernel supplies these credentials, recorded when the connection was made, so they do not
// depend on anything the peer sends.
Connection::Peer Connection::peer() const {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    throw WireError(std::string("cannot read the peer's credentials: ") + std::strerror(errno));
  }
  return {credentials.pid, credentials.uid};
}

}  // namespace platform::daemon
