// The daemon's wire format: every request survives encoding and decoding, malformed requests are
// refused with a reason that names what is wrong, and a connection frames messages, passes a file
// descriptor beside its message and refuses broken frames.

#include "AudioWire/Wire.hpp"

#include "BinaryWriter.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <array>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform::daemon {
namespace {

// Builds a mutable dictionary from name and value pairs. The dictionary's callbacks retain what is
// put in, so callers can pass `.get()` of a temporary `cf::Ref`, which lives until the whole call
// expression ends. A name given twice keeps its last value.
cf::Ref<> dictionaryOf(std::initializer_list<std::pair<const char*, CFTypeRef>> entries) {
  cf::Ref<> dictionary(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  for (const auto& [name, value] : entries) {
    // The reference hands out an untyped const pointer; casting it back is valid because the
    // object behind it was created mutable.
    CFDictionarySetValue(static_cast<CFMutableDictionaryRef>(const_cast<void*>(dictionary.get())),
                         cf::string(name).get(), value);
  }
  return dictionary;
}

cf::Ref<> number(SInt64 value) { return cf::Ref<>(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value)); }

// Serialises any property list directly with CF rather than through `Message`, so a test can have
// a top-level object that is not a dictionary. `list` must be serialisable, since the result is
// read without a null check. The bytes are copied into the vector before `data` releases its
// buffer.
std::vector<UInt8> bytesOf(CFPropertyListRef list) {
  const cf::Ref<CFDataRef> data(CFPropertyListCreateData(nullptr, list, kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
  const UInt8* start = CFDataGetBytePtr(data.get());
  return {start, start + CFDataGetLength(data.get())};
}

// Gives every request the same id, which is harmless because the tests decode each request on its
// own and match no replies by id.
Request requestFor(Op op) {
  Request request;
  request.op = op;
  request.id = 41;
  return request;
}

// One request of every operation, each with all the fields it takes set to telling values.
std::vector<Request> everyOperation() {
  const AudioObjectPropertyAddress address{0x75696420, 0x676c6f62, 0xFFFFFFFF};
  const auto tapDescription = dictionaryOf({{"name", cf::string("tap").get()}, {"mono", number(1).get()}});
  std::vector<Request> requests;
  // Starts from a request with only `op` and `id` set and lets `fill` add the rest. The order of
  // the calls is relied on: the framing test takes element 6, the `get` request, so an entry added
  // before it shifts that index.
  auto add = [&](Op op, const std::function<void(Request&)>& fill) {
    Request request = requestFor(op);
    fill(request);
    requests.push_back(std::move(request));
  };
  add(Op::hello, [](Request& r) { r.text = "com.example.player"; });
  // Empty text has to come back as present but empty, since a "hello" without text is refused.
  add(Op::hello, [](Request& r) { r.text = ""; });
  add(Op::has, [&](Request& r) {
    r.object = 1;
    r.address = address;
  });
  add(Op::settable, [&](Request& r) {
    // The largest UInt32, which would turn negative if it passed through a signed 32-bit integer
    // on the way.
    r.object = 0xFFFFFFFF;
    r.address = address;
  });
  add(Op::size, [&](Request& r) {
    r.object = 2;
    r.address = address;
  });
  add(Op::size, [&](Request& r) {
    r.object = 2;
    r.address = address;
    r.qualifier = {1, 2, 3, 0};
  });
  add(Op::get, [&](Request& r) {
    r.object = 3;
    r.address = address;
    // The largest buffer a `get` may ask for; the malformed cases show that one byte more is
    // refused.
    r.size = static_cast<UInt32>(maxDataBytes);
    // The qualifier goes either as raw bytes or as text, so `qualifier` stays empty here: a
    // message with both is refused.
    r.qualifierValue = cf::Ref<>(cf::string("BuiltInSpeakerDevice").release());
  });
  add(Op::set, [&](Request& r) {
    r.object = 4;
    r.address = address;
    r.data = {0, 0, 0x80, 0x3f};
  });
  add(Op::set, [&](Request& r) {
    r.object = 4;
    r.address = address;
    // Setting zero bytes is a valid request, distinct from one without "data", which is refused;
    // the encoding has to keep the two apart.
    r.data = {};
  });
  add(Op::set, [&](Request& r) {
    r.object = 4;
    r.address = address;
    r.qualifier = {9};
    // A value is accepted only beside data exactly as long as a pointer. The filler bytes are
    // still part of the request and must come back unchanged.
    r.data.assign(sizeof(CFTypeRef), 0xA5);
    r.value = cf::Ref<>(cf::string("Speakers").release());
  });
  add(Op::set, [&](Request& r) {  // pointer-sized bytes naming no value
    r.object = 4;
    r.address = address;
    r.data.assign(sizeof(CFTypeRef), 0xA5);
  });
  add(Op::listen, [&](Request& r) {
    r.object = 6;
    r.address = address;
  });
  // The largest token a signed 64-bit integer, the wire's integer type, can hold.
  add(Op::unlisten, [](Request& r) { r.token = 0x7FFFFFFFFFFFFFFF; });
  add(Op::createTap, [&](Request& r) { r.value = tapDescription; });
  add(Op::destroyTap, [](Request& r) { r.object = 7; });
  add(Op::createAggregate, [&](Request& r) { r.value = dictionaryOf({{"uid", cf::string("agg").get()}}); });
  add(Op::destroyAggregate, [](Request& r) { r.object = 8; });
  add(Op::createIOProc, [](Request& r) { r.object = 9; });
  add(Op::destroyIOProc, [](Request& r) {
    r.object = 9;
    r.token = 3;
  });
  add(Op::start, [](Request& r) {
    r.object = 9;
    r.token = 0;
  });
  add(Op::stop, [](Request& r) {
    r.object = 9;
    r.token = 3;
  });
  add(Op::inspect, [](Request& r) { r.text = "devices"; });
  // The `inspect` above leaves `count` and `argument` at their defaults and this one sets both, so
  // the two forms are each round-tripped.
  add(Op::inspect, [](Request& r) {
    r.text = "recording";
    r.count = 512;
    r.argument = "out-1";
  });
  return requests;
}

// Checks the round trip twice over: the decoded request must equal the original, and encoding it
// again must give identical bytes. The second check also catches a difference that the equality
// operator might not look at, and holds the encoding to one fixed form per request.
TEST(Wire, EveryOperationSurvivesEncodingAndDecoding) {
  for (const Request& request : everyOperation()) {
    SCOPED_TRACE(std::string(nameOf(request.op)));
    const std::vector<UInt8> bytes = encode(request).encode();
    // "bplist00" opens a binary property list. Output shorter than 8 bytes is compared as an empty
    // string, so it fails the assertion instead of being read past its end.
    ASSERT_EQ(bytes.size() >= 8 ? std::string(bytes.begin(), bytes.begin() + 8) : "", "bplist00");
    const Request decoded = decodeRequest(bytes);
    EXPECT_TRUE(decoded == request);
    EXPECT_EQ(encode(decoded).encode(), bytes);
  }
}

// A message built field by field, so a case can give what `encode` never writes.
struct Refused {
  const char* what;
  // Receives an empty message and replaces or fills it. Lambdas that capture by reference use
  // objects of the test body, so they must run before that body ends.
  std::function<void(Message&)> fill;
  const char* reason;  // a part of the WireError's text naming the fault
};

// Sets the three fields that come with every operation. Setting a field again replaces it, which
// the cases use to spoil one of them: `base("hello").set("op", SInt64{1})` leaves an "op" that is
// not text.
Message base(const char* op) {
  Message message;
  message.set("v", protocolVersion).set("op", op).set("id", SInt64{1});
  return message;
}

// Adds the object and the three address fields with small valid numbers, so a case built on it
// fails only for the field it spoils. A case that spoils one of these four must do so after this
// call, or the valid number would overwrite it.
void address(Message& m) {
  m.set("obj", SInt64{1}).set("sel", SInt64{2}).set("scope", SInt64{3}).set("elem", SInt64{0});
}

// A message is written as a binary property list straight from its values (not by the library's
// writer), and the library's reader, after the shape checks, reads back exactly what was written:
// integers at every width and sign, reals, text that is ASCII or not (with characters beyond the
// basic plane), data and containers on both sides of the sizes that change how they are written
// (counts of 15 and more, more than 255 objects, offsets past 64 KiB), booleans, nesting. A value
// that is no property list is refused as before.
TEST(Wire, MessagesAreWrittenAsBinaryPropertyListsThatReadBackAsWritten) {
  const auto number = [](SInt64 value) { return cf::Ref<>(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value)); };
  const auto real = [](Float64 value) { return cf::Ref<>(CFNumberCreate(nullptr, kCFNumberFloat64Type, &value)); };
  const auto data = [](std::size_t size) {
    std::vector<UInt8> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<UInt8>(i * 7);
    return cf::Ref<>(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(size)));
  };
  const auto text = [](const std::string& value) { return cf::Ref<>(cf::string(value).release()); };
  const auto array = [](const std::vector<cf::Ref<>>& items) {
    const cf::Ref<CFMutableArrayRef> made(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    for (const auto& item : items) CFArrayAppendValue(made.get(), item.get());
    return cf::Ref<>::retained(made.get());
  };
  std::vector<cf::Ref<>> many;
  for (SInt64 i = 0; i < 300; ++i) many.push_back(number(i * 1000));
  const cf::Ref<CFMutableDictionaryRef> nested(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(nested.get(), CFSTR("name"), CFSTR("Speakers"));
  CFDictionarySetValue(nested.get(), CFSTR("list"), array({number(1), array({}), text("")}).get());
  const struct {
    const char* what;
    cf::Ref<> value;
  } cases[] = {
      {"zero", number(0)},
      {"one byte", number(255)},
      {"two bytes", number(256)},
      {"two bytes, largest", number(65535)},
      {"four bytes", number(65536)},
      {"four bytes, largest", number(0xFFFFFFFF)},
      {"eight bytes", number(SInt64{1} << 32)},
      {"largest", number(std::numeric_limits<SInt64>::max())},
      {"negative", number(-1)},
      {"smallest", number(std::numeric_limits<SInt64>::min())},
      {"a rate", real(48000.0)},
      {"a negative real", real(-0.5)},
      {"empty text", text("")},
      {"fourteen characters", text("fourteen chars")},
      {"fifteen characters", text("fifteen charss!")},
      {"long text", text(std::string(70'000, 'x'))},
      {"text beyond ASCII", text("Gr\xC3\xB6\xC3\x9F"
                                 "e des Ger\xC3\xA4ts")},
      {"a character beyond the basic plane", text("note \xF0\x9F\x8E\xB5 here")},
      {"no data", data(0)},
      {"fifteen bytes", data(15)},
      {"data past 64 KiB", data(70'000)},
      {"true", cf::Ref<>::retained(kCFBooleanTrue)},
      {"false", cf::Ref<>::retained(kCFBooleanFalse)},
      {"an empty array", array({})},
      {"more than 255 objects", array(many)},
      {"nested containers", cf::Ref<>::retained(nested.get())},
  };
  for (const auto& [what, value] : cases) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(value);
    std::vector<UInt8> direct;
    EXPECT_TRUE(writeBinaryPropertyList(value.get(), direct)) << "written by the direct writer";
    Message message;
    message.set("v", protocolVersion).setValue("value", value.get());
    const auto bytes = message.encode();
    ASSERT_GE(bytes.size(), 8U);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");
    const Message back = Message::decode(bytes);
    ASSERT_NE(back.value("value"), nullptr);
    EXPECT_TRUE(CFEqual(back.value("value"), value.get()));
    EXPECT_EQ(back.integer("v"), protocolVersion);
  }
  const cf::Ref<CFUUIDRef> uuid(CFUUIDCreateFromString(nullptr, CFSTR("443abab8-e7b3-491a-b985-beb9187030db")));
  Message notAPropertyList;
  notAPropertyList.setValue("value", uuid.get());
  std::vector<UInt8> none;
  EXPECT_FALSE(writeBinaryPropertyList(uuid.get(), none));
  EXPECT_THROW((void)notAPropertyList.encode(), WireError);
}

// Each message is encoded and then decoded from its bytes, the way a peer's request arrives. Only
// a part of the error text is compared, so the wording around it may change. The first case also
// pins the protocol version: one above it reads "version 3", so `protocolVersion` is 2.
TEST(Wire, MalformedRequestsAreRefusedWithTheirReason) {
  const double half = 0.5;
  const cf::Ref<> real(CFNumberCreate(nullptr, kCFNumberFloat64Type, &half));
  const cf::Ref<> array(CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks));
  const std::vector<Refused> cases{
      {"another version", [](Message& m) { m = base("hello").set("v", protocolVersion + 1).set("text", ""); },
       "version 3"},
      {"no version", [](Message& m) { m = Message().set("op", "hello").set("id", SInt64{1}).set("text", ""); },
       "\"v\" is missing"},
      {"unknown operation", [](Message& m) { m = base("reboot"); }, "unknown operation \"reboot\""},
      {"operation not text", [](Message& m) { m = base("hello").set("op", SInt64{1}).set("text", ""); },
       "\"op\" is missing or not text"},
      {"no id", [](Message& m) { m = Message().set("v", protocolVersion).set("op", "hello").set("text", ""); },
       "\"id\" is missing"},
      {"negative id", [](Message& m) { m = base("hello").set("id", SInt64{-1}).set("text", ""); },
       "\"id\" is out of range"},
      {"a field of another operation", [](Message& m) { m = base("hello").set("text", "").set("obj", SInt64{1}); },
       "\"obj\" does not belong to \"hello\""},
      {"an unknown field", [](Message& m) { m = base("destroyTap").set("obj", SInt64{1}).set("x", SInt64{1}); },
       "\"x\" does not belong to \"destroyTap\""},
      {"object as text", [](Message& m) { m = base("destroyTap").set("obj", "1"); }, "\"obj\" is not an integer"},
      {"token as a real", [&](Message& m) { m = base("unlisten").setValue("token", real.get()); },
       "\"token\" is not an integer"},
      {"text as a number", [](Message& m) { m = base("hello").set("text", SInt64{1}); },
       "\"text\" is missing or not text"},
      {"text too long", [](Message& m) { m = base("hello").set("text", std::string(4097, 'a')); },
       "\"text\" is too long"},
      {"argument as a number", [](Message& m) { m = base("inspect").set("text", "x").set("arg", SInt64{1}); },
       "\"arg\""},
      {"selector above UInt32",
       [](Message& m) {
         m = base("has");
         address(m);
         // 2^32, or 4294967296, is one more than a UInt32 holds. Cut down to 32 bits it would
         // become 0 and pass for a valid selector, so the range has to be checked on the 64-bit
         // number.
         m.set("sel", SInt64{0x100000000});
       },
       "\"sel\" is out of range: 4294967296"},
      {"negative object", [](Message& m) { m = base("destroyTap").set("obj", SInt64{-1}); },
       "\"obj\" is out of range: -1"},
      {"missing element",
       [](Message& m) { m = base("has").set("obj", SInt64{1}).set("sel", SInt64{2}).set("scope", SInt64{3}); },
       "\"elem\" is missing"},
      {"qualifier as text",
       [](Message& m) {
         m = base("size");
         address(m);
         m.set("qual", "abc");
       },
       "\"qual\" is not data"},
      {"qualifier value not text",
       [](Message& m) {
         m = base("size");
         address(m);
         m.set("qualValue", SInt64{1});
       },
       "\"qualValue\" is not text"},
      {"qual and qualValue together",
       [](Message& m) {
         m = base("size");
         address(m);
         m.setData("qual", "ab", 2).set("qualValue", "ab");
       },
       "both \"qual\" and \"qualValue\""},
      {"get with a buffer too large",
       [](Message& m) {
         m = base("get");
         address(m);
         // The limit is widened to SInt64 before 1 is added, which makes this the smallest refused
         // size.
         m.set("size", static_cast<SInt64>(maxDataBytes) + 1);
       },
       "\"size\" is out of range"},
      {"set with a value beside bytes that are not pointer-sized",
       [](Message& m) {
         m = base("set");
         address(m);
         // Two bytes are valid data on their own; the fault is the value beside them.
         m.setData("data", "ab", 2).set("value", "ab");
       },
       "\"value\" comes only beside pointer-sized \"data\""},
      {"set with a value and no bytes",
       [](Message& m) {
         m = base("set");
         address(m);
         m.set("value", "ab");
       },
       "\"data\" is missing"},
      {"set with neither data nor value",
       [](Message& m) {
         m = base("set");
         address(m);
       },
       "\"data\" is missing"},
      {"set with data as text beside a value",
       [](Message& m) {
         m = base("set");
         address(m);
         // Eight characters are as long as a pointer on a 64-bit system, so the length gives no
         // ground for refusal there and the type of the field has to.
         m.set("data", "abcdefgh").set("value", "ab");
       },
       "\"data\" is not data"},
      {"set with data too large",
       [](Message& m) {
         m = base("set");
         address(m);
         // One byte over the data limit. The whole message still has to fit in `maxMessageBytes`,
         // otherwise the size check on the message would refuse it first with another reason.
         const std::vector<UInt8> big(maxDataBytes + 1, 7);
         m.setData("data", big.data(), big.size());
       },
       "\"data\" is too large"},
      {"tap description not a dictionary", [&](Message& m) { m = base("createTap").setValue("value", array.get()); },
       "\"value\" is missing or not a dictionary"},
      {"aggregate without description", [](Message& m) { m = base("createAggregate"); },
       "\"value\" is missing or not a dictionary"},
  };
  for (const Refused& refused : cases) {
    SCOPED_TRACE(refused.what);
    Message message;
    refused.fill(message);
    const std::vector<UInt8> bytes = message.encode();
    try {
      (void)decodeRequest(bytes);
      // This failure does not end the test, so the remaining cases still run and the trace names
      // the one that was accepted.
      ADD_FAILURE() << "accepted";
    } catch (const WireError& error) {
      EXPECT_NE(std::string(error.what()).find(refused.reason), std::string::npos) << error.what();
    }
  }
}

// A binary property list of one dictionary whose only key is the integer 7 (value 1), which our
// writer cannot produce: objects at 8 (dictionary), 11 and 13 (integers), offset table at 15. The
// CF reader refuses such a dictionary as no property list at all.
std::vector<UInt8> dictionaryWithNumberKey() {
  std::vector<UInt8> bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xD1, 1, 2, 0x10, 7, 0x10, 1, 8, 11, 13};
  // The fixed 32-byte trailer of a binary property list: offsets and references of 1 byte each, 3
  // objects, object 0 at the top, and the offset table at byte 15.
  const std::array<UInt8, 32> trailer{0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 3,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15};
  bytes.insert(bytes.end(), trailer.begin(), trailer.end());
  return bytes;
}

TEST(Wire, BytesThatAreNoRequestMessageAreRefused) {
  const cf::Ref<> array(CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks));
  std::vector<UInt8> oversized = encode(requestFor(Op::hello)).encode();
  // Padding a valid message with zeros also moves its trailer away from the end, where a property
  // list reader looks for it. The expected reason is still the size, so the limit has to be
  // checked before any parsing. It is 1048576 bytes, and one more gives the 1048577 in the text.
  oversized.resize(maxMessageBytes + 1);
  const std::string text = "hello";
  const struct {
    const char* what;
    std::vector<UInt8> bytes;
    const char* reason;
  } cases[] = {
      {"nothing", {}, "not a property list"},
      {"text", {text.begin(), text.end()}, "not a property list"},
      {"cut short",
       [] {
         auto b = encode(requestFor(Op::hello)).encode();
         // The trailer is found by counting back from the end, so losing 3 bytes misaligns every
         // field in it.
         b.resize(b.size() - 3);
         return b;
       }(),
       "not a property list"},
      {"an array", bytesOf(array.get()), "not a dictionary"},
      {"a key that is not text", dictionaryWithNumberKey(), "not a property list"},
      {"over the size limit", oversized, "1048577 bytes is too large"},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.what);
    try {
      (void)decodeRequest(refused.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const WireError& error) {
      EXPECT_NE(std::string(error.what()).find(refused.reason), std::string::npos) << error.what();
    }
  }
}

// Appends the lowest `width` bytes of `value`, highest first, as property lists store numbers: 18
// in width 4 becomes 0, 0, 0, 18. Higher bytes are dropped, and `width` may be at most 8.
void bigEndian(std::vector<UInt8>& out, UInt64 value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<UInt8>(value >> (8 * i)));
}

/// The first object of a "set" request's value in `setWithValue`.
constexpr UInt32 firstValueObject = 18;

// A "set" request whose value is `value` (objects from `firstValueObject` on, referring to each
// other by those numbers, in 4-byte references), as a binary property list written object by
// object (4-byte references and offsets): the dictionary, its 9 keys, its 7 integers and strings,
// its pointer-sized data, then the value's objects.
std::vector<UInt8> setWithValue(const std::vector<std::vector<UInt8>>& value) {
  // The order is fixed by the objects written below: key `i` is object 1 + `i` and its value is
  // object 10 + `i`. "op" must therefore stay second, and "data" and "value" must stay last.
  const std::vector<std::string> keys{"v", "op", "id", "obj", "sel", "scope", "elem", "data", "value"};
  const auto text = [](std::string_view t) {
    // The low half of the marker holds the length, which works for strings shorter than 15
    // characters; 15 would announce a separate length. The longest string here has 5.
    std::vector<UInt8> out{static_cast<UInt8>(0x50 | t.size())};
    out.insert(out.end(), t.begin(), t.end());
    return out;
  };
  std::vector<std::vector<UInt8>> objects;
  // A dictionary of 9 pairs: all the key references come first, then all the value references in
  // the same order.
  std::vector<UInt8> dictionary{0xD9};
  for (UInt32 i = 0; i < 9; ++i) bigEndian(dictionary, 1 + i, 4);
  for (UInt32 i = 0; i < 9; ++i) bigEndian(dictionary, 10 + i, 4);
  objects.push_back(dictionary);
  for (const auto& name : keys) objects.push_back(text(name));
  // "v" is the protocol's version, "op" is "set", the other integers are 1.
  for (int i = 0; i < 7; ++i) {
    const auto integer = static_cast<UInt8>(i == 0 ? protocolVersion : 1);
    // 0x10 marks an integer of one byte, so the protocol version must stay small enough for one.
    objects.push_back(i == 1 ? text("set") : std::vector<UInt8>{0x10, integer});
  }
  std::vector<UInt8> data{static_cast<UInt8>(0x40 | sizeof(CFTypeRef))};
  data.resize(1 + sizeof(CFTypeRef), 0xA5);
  objects.push_back(data);
  objects.insert(objects.end(), value.begin(), value.end());
  std::vector<UInt8> bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<UInt64> offsets;
  for (const auto& object : objects) {
    // Taken before the object is appended and counted from the start of the file, signature
    // included, so the first offset is 8.
    offsets.push_back(bytes.size());
    bytes.insert(bytes.end(), object.begin(), object.end());
  }
  // Must be read before the offsets are appended, since the trailer has to point to the first of
  // them.
  const UInt64 table = bytes.size();
  for (const UInt64 offset : offsets) bigEndian(bytes, offset, 4);
  // The trailer's first 8 bytes end in the widths of an offset and of a reference, both 4. The
  // number of objects, the top object and the table's position follow in 8 bytes each, 32 in all.
  bytes.insert(bytes.end(), {0, 0, 0, 0, 0, 0, 4, 4});
  bigEndian(bytes, objects.size(), 8);
  bigEndian(bytes, 0, 8);
  bigEndian(bytes, table, 8);
  return bytes;
}

/// The marker of an array or data of `count` items or bytes (`kind` 0xA or 0x4), with its count.
std::vector<UInt8> counted(UInt8 kind, UInt32 count) {
  if (count < 15) return {static_cast<UInt8>((kind << 4) | count)};
  std::vector<UInt8> out{static_cast<UInt8>((kind << 4) | 0xF), 0x12};
  bigEndian(out, count, 4);
  return out;
}

// A "set" request whose value is `depth` arrays, each holding the next.
std::vector<UInt8> setWithNestedArrays(UInt32 depth) {
  std::vector<std::vector<UInt8>> arrays;
  for (UInt32 level = 0; level < depth; ++level) {
    std::vector<UInt8> array{level + 1 < depth ? UInt8{0xA1} : UInt8{0xA0}};
    if (level + 1 < depth) bigEndian(array, firstValueObject + 1 + level, 4);
    arrays.push_back(array);
  }
  return setWithValue(arrays);
}

// A "set" request whose value is `levels` arrays, each holding the next twice, the last one
// number: the reader would make 2^levels values of it.
std::vector<UInt8> setWithSharedArrays(UInt32 levels) {
  std::vector<std::vector<UInt8>> arrays;
  for (UInt32 level = 0; level < levels; ++level) {
    std::vector<UInt8> array{0xA2};
    bigEndian(array, firstValueObject + 1 + level, 4);
    bigEndian(array, firstValueObject + 1 + level, 4);
    arrays.push_back(array);
  }
  arrays.push_back({0x10, 7});
  return setWithValue(arrays);
}

// A "set" request whose value is one array referring `count` times to its one item.
std::vector<UInt8> setWithArrayOfOneItem(UInt32 count, const std::vector<UInt8>& item) {
  std::vector<UInt8> array = counted(0xA, count);
  for (UInt32 i = 0; i < count; ++i) bigEndian(array, firstValueObject + 1, 4);
  return setWithValue({array, item});
}

// The reader recurses once per level of nesting: a message nesting deeper than any value needs
// is refused before it is read, whichever form it is in, and never overflows the reader's stack.
TEST(Wire, DeeplyNestedMessagesAreRefusedBeforeTheyAreRead) {
  // The message dictionary is the first level.
  const Request shallow = decodeRequest(setWithNestedArrays(255));
  EXPECT_EQ(shallow.op, Op::set);
  EXPECT_TRUE(decodeRequest(encode(shallow).encode()) == shallow);

  // Each level takes 9 bytes with its entry in the offset table, about 900000 in all. That stays
  // under the message limit, so the depth and not the size must be the reason for the refusal.
  const auto deep = setWithNestedArrays(100000);
  ASSERT_LE(deep.size(), maxMessageBytes);
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>v</key>)"
                    R"(<integer>1</integer><key>op</key><string>hello</string><key>id</key><integer>1</integer>)"
                    R"(<key>text</key><string></string><key>value</key>)";
  // An opening and a closing tag take 15 bytes together, so 60000 pairs also fit within the
  // message limit, and the refusal has to come from the form.
  for (int i = 0; i < 60000; ++i) xml += "<array>";
  for (int i = 0; i < 60000; ++i) xml += "</array>";
  xml += "</dict></plist>";
  ASSERT_LE(xml.size(), maxMessageBytes);
  const struct {
    const char* what;
    std::vector<UInt8> bytes;
    const char* reason;
  } cases[] = {
      {"257 levels", setWithNestedArrays(256), "nests containers more than 256 deep"},
      {"100000 levels", deep, "nests containers more than 256 deep"},
      {"XML", {xml.begin(), xml.end()}, "not a property list in binary form"},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.what);
    try {
      (void)decodeRequest(refused.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const WireError& error) {
      EXPECT_NE(std::string(error.what()).find(refused.reason), std::string::npos) << error.what();
    }
  }
}

// The reader makes a value for each reference to one: a message that would come to more values, or
// more bytes of text and data, than any request needs is refused before it is read, however few
// its own bytes; one that refers to its values a few times is read.
TEST(Wire, MessagesThatWouldExpandBeyondTheLimitsAreRefusedBeforeTheyAreRead) {
  // 614400 bytes of data, small enough for one message. Four references would come to 2457600
  // bytes, over the limit of 2097152, while three come to 1843200 and pass.
  std::vector<UInt8> data = counted(0x4, 600 * 1024);
  data.resize(data.size() + 600 * 1024, 0x5A);
  const struct {
    const char* what;
    std::vector<UInt8> bytes;
    const char* reason;  // null when it is read
    std::size_t values;  // the values of the request's "value" when it is read
  } cases[] = {
      {"arrays each holding the next twice, 60 levels", setWithSharedArrays(60), "holds more than 65536 values", 0},
      {"arrays each holding the next twice, 16 levels", setWithSharedArrays(16), "holds more than 65536 values", 0},
      {"arrays each holding the next twice, 10 levels", setWithSharedArrays(10), nullptr, 2047},
      {"one array of 70000 references to one number", setWithArrayOfOneItem(70000, {0x10, 7}),
       "holds more than 65536 values", 0},
      {"one array of 60000 references to one number", setWithArrayOfOneItem(60000, {0x10, 7}), nullptr, 60001},
      {"600 KiB of data referred to 4 times", setWithArrayOfOneItem(4, data),
       "holds more than 2097152 bytes of text and data", 0},
      {"600 KiB of data referred to 3 times", setWithArrayOfOneItem(3, data), nullptr, 4},
  };
  // The values a property list holds, counting nested ones.
  const std::function<std::size_t(CFTypeRef)> valuesOf = [&](CFTypeRef value) -> std::size_t {
    if (CFGetTypeID(value) != CFArrayGetTypeID()) return 1;
    std::size_t values = 1;
    const auto array = static_cast<CFArrayRef>(value);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) values += valuesOf(CFArrayGetValueAtIndex(array, i));
    return values;
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    ASSERT_LE(item.bytes.size(), maxMessageBytes);
    try {
      const Request request = decodeRequest(item.bytes);
      EXPECT_EQ(item.reason, nullptr) << "accepted";
      EXPECT_EQ(valuesOf(request.value.get()), item.values);
    } catch (const WireError& error) {
      // Has to stop the test here: a null `reason` means the message should have been read, and
      // the search below cannot take a null pointer.
      ASSERT_NE(item.reason, nullptr) << error.what();
      EXPECT_NE(std::string(error.what()).find(item.reason), std::string::npos) << error.what();
    }
  }
}

// Wide values are no deeper for it: ten thousand dictionaries in one array pass.
TEST(Wire, AWideValueIsAccepted) {
  cf::Ref<> array(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  for (SInt64 i = 0; i < 10000; ++i) {
    CFArrayAppendValue(
        static_cast<CFMutableArrayRef>(const_cast<void*>(array.get())),
        dictionaryOf({{"uid", cf::string("d" + std::to_string(i)).get()}, {"n", number(i).get()}}).get());
  }
  Request request = requestFor(Op::set);
  request.object = 1;
  // Without pointer-sized data the value beside it would be refused.
  request.data.assign(sizeof(CFTypeRef), 0xA5);
  request.value = array;
  const Request decoded = decodeRequest(encode(request).encode());
  EXPECT_TRUE(decoded == request);
}

// ---- Connection

struct Pair {
  Pair() {
    std::array<int, 2> fds{};
    // A constructor cannot use the ASSERT macros, which return from the function, so a failure is
    // only recorded here.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0);
    a = std::make_unique<Connection>(fds[0]);
    b = std::make_unique<Connection>(fds[1]);
    rawA = fds[0];
  }
  std::unique_ptr<Connection> a;
  std::unique_ptr<Connection> b;
  int rawA;  // a's socket, for writing bytes no Connection would
};

// Sends three messages and reads them in order: one without a descriptor, one with a descriptor,
// and one large enough to need a reader at the same time. The end of the stream follows them.
TEST(WireConnection, FramesMessagesAndPassesADescriptorWithItsMessage) {
  Pair pair;
  std::array<int, 2> pipe{};
  ASSERT_EQ(::pipe2(pipe.data(), O_CLOEXEC), 0);

  const Request first = everyOperation()[6];  // get, with a CF qualifier
  pair.a->send(encode(first));
  pair.a->send(Message().set("reply", SInt64{1}), pipe[1]);
  ::close(pipe[1]);  // the passed copy keeps the pipe open
  std::vector<UInt8> big(maxDataBytes, 0x5A);
  Request large = requestFor(Op::set);
  large.data = big;
  // A message this large may not fit in the socket's buffer, so `send` can block until the other
  // end reads. On the test's own thread that would wait forever. The shutdown comes after the
  // send, and what was already sent still arrives before the end of the stream.
  std::thread sender([&] {
    pair.a->send(encode(large));
    pair.a->shutdown();
  });

  // A number that `receive` never gives here, so the -1 expected below proves that it was written
  // for a message without a descriptor.
  int passed = 99;
  const auto one = pair.b->receive(&passed);
  ASSERT_TRUE(one);
  EXPECT_EQ(passed, -1);
  EXPECT_TRUE(decodeRequest(one->encode()) == first);

  const auto two = pair.b->receive(&passed);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->integer("reply"), 1);
  ASSERT_GE(passed, 0);
  // The test has closed its own write end, so a byte that arrives in the pipe shows that the
  // received descriptor refers to the same pipe.
  ASSERT_EQ(::write(passed, "x", 1), 1);
  char got = 0;
  EXPECT_EQ(::read(pipe[0], &got, 1), 1);
  EXPECT_EQ(got, 'x');
  ::close(passed);
  ::close(pipe[0]);

  std::vector<UInt8> body;
  ASSERT_TRUE(pair.b->receiveFrame(body));
  EXPECT_TRUE(decodeRequest(body) == large);
  sender.join();
  EXPECT_FALSE(pair.b->receive(&passed));  // the end of the stream
}

// Messages that arrive together are read together (a message's length and body, and what follows
// it, in one read) and handed out one by one, each with the descriptor sent beside it and no other;
// a message already read is waited for no further.
TEST(WireConnection, MessagesReadTogetherAreHandedOutOneByOneWithTheirOwnDescriptors) {
  Pair pair;
  std::array<int, 2> first{};
  std::array<int, 2> second{};
  ASSERT_EQ(::pipe2(first.data(), O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second.data(), O_CLOEXEC), 0);
  pair.a->send(Message().set("n", SInt64{0}));
  pair.a->send(Message().set("n", SInt64{1}), first[1]);
  pair.a->send(Message().set("n", SInt64{2}));
  pair.a->send(Message().set("n", SInt64{3}));
  pair.a->send(Message().set("n", SInt64{4}), second[1]);
  ::close(first[1]);
  ::close(second[1]);

  const int wake = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  std::vector<int> descriptors;
  for (SInt64 n = 0; n < 5; ++n) {
    SCOPED_TRACE(n);
    if (n > 0) {
      // Read already, or still in the socket: either way it is there without waiting. (Were it
      // waited for in vain, the wake below would end the wait and the check fail.)
      auto waited = std::async(std::launch::async, [&] { return pair.b->waitForMessage(wake); });
      if (waited.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ASSERT_EQ(::eventfd_write(wake, 1), 0);
      }
      ASSERT_TRUE(waited.get());
    }
    int passed = 99;
    const auto message = pair.b->receive(&passed);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->integer("n"), n);
    EXPECT_EQ(passed >= 0, n == 1 || n == 4);
    if (passed >= 0) descriptors.push_back(passed);
  }
  ::close(wake);
  ASSERT_EQ(descriptors.size(), 2U);
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    const int readEnd = i == 0 ? first[0] : second[0];
    ASSERT_EQ(::write(descriptors[i], "x", 1), 1);
    char got = 0;
    EXPECT_EQ(::read(readEnd, &got, 1), 1) << "each descriptor is the one sent with its message";
    ::close(descriptors[i]);
    char none = 0;
    ASSERT_EQ(::fcntl(readEnd, F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(::read(readEnd, &none, 1), 0) << "and no other copy of it is kept";
    ::close(readEnd);
  }
}

TEST(WireConnection, RefusesAFrameOverTheLimitAndAStreamCutInsideAFrame) {
  // The frame length is sent lowest byte first, unlike the numbers in a property list: 100 becomes
  // 100, 0, 0, 0.
  const auto header = [](UInt32 length) {
    return std::array<UInt8, 4>{static_cast<UInt8>(length), static_cast<UInt8>(length >> 8),
                                static_cast<UInt8>(length >> 16), static_cast<UInt8>(length >> 24)};
  };
  const struct {
    const char* what;
    std::vector<UInt8> stream;
    const char* reason;
  } cases[] = {
      {"length over the limit",
       [&] {
         // Only the length is sent, so the refusal has to come from the length alone, before any
         // of the body is read.
         auto h = header(maxMessageBytes + 1);
         return std::vector<UInt8>(h.begin(), h.end());
       }(),
       "1048577 bytes is too large"},
      {"cut inside the length", {5, 0}, "ended inside a message"},
      {"cut inside the body",
       [&] {
         auto h = header(100);
         std::vector<UInt8> s(h.begin(), h.end());
         // The header promises 100 bytes and 60 follow.
         s.resize(s.size() + 60, 1);
         return s;
       }(),
       "ended inside a message"},
  };
  for (const auto& broken : cases) {
    SCOPED_TRACE(broken.what);
    Pair pair;
    ASSERT_EQ(::write(pair.rawA, broken.stream.data(), broken.stream.size()),
              static_cast<ssize_t>(broken.stream.size()));
    // Without the end of the stream the reader would keep waiting for the bytes that are missing.
    pair.a->shutdown();
    std::vector<UInt8> body;
    try {
      (void)pair.b->receiveFrame(body);
      ADD_FAILURE() << "accepted";
    } catch (const WireError& error) {
      EXPECT_NE(std::string(error.what()).find(broken.reason), std::string::npos) << error.what();
    }
  }
}

// The frame itself is whole, a length of 3 and three bytes, so the refusal comes from decoding the
// body, after the descriptor has already arrived. The frame is sent by hand because `send` takes
// only a `Message`.
TEST(WireConnection, AFrameThatIsNoMessageIsRefusedAndItsDescriptorClosed) {
  Pair pair;
  std::array<int, 2> pipe{};
  ASSERT_EQ(::pipe2(pipe.data(), O_CLOEXEC), 0);
  const std::array<UInt8, 7> frame{3, 0, 0, 0, 'a', 'b', 'c'};
  iovec part{const_cast<UInt8*>(frame.data()), frame.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  // Aligned because the buffer is accessed as a `cmsghdr`. Its size includes the padding after the
  // descriptor, while `cmsg_len` below counts only the header and the descriptor.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  header.msg_control = control.data();
  header.msg_controllen = control.size();
  // The control buffer and its length must be set in the header before this, or the macro returns
  // null.
  cmsghdr* item = CMSG_FIRSTHDR(&header);
  item->cmsg_level = SOL_SOCKET;
  item->cmsg_type = SCM_RIGHTS;
  item->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(item), &pipe[1], sizeof(int));
  ASSERT_EQ(::sendmsg(pair.rawA, &header, 0), static_cast<ssize_t>(frame.size()));
  ::close(pipe[1]);

  int passed = 99;
  EXPECT_THROW(pair.b->receive(&passed), WireError);
  EXPECT_EQ(passed, -1);
  // Every write end is closed: the passed copy was not kept.
  char got = 0;
  // A read returns 0 only when no write end is open. `pair` still exists at this point, so the
  // copy must have been closed by `receive` itself and not by the connection's destructor; a copy
  // still open would make this read block.
  EXPECT_EQ(::read(pipe[0], &got, 1), 0);
  ::close(pipe[0]);
}

// Both ends of a socket pair are created by the calling process, so the credentials the kernel
// reports for either peer are its own.
TEST(WireConnection, PeerIsThisProcess) {
  Pair pair;
  EXPECT_EQ(pair.a->peer().pid, ::getpid());
  EXPECT_EQ(pair.b->peer().uid, ::getuid());
}

}  // namespace
}  // namespace platform::daemon
