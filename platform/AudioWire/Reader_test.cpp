// The wire's own reader of binary property lists gives what the CF stand-in's reader (libplist)
// gives, value for value, on lists of every kind the wire writes, on lists written by the library,
// on hand-made lists of other widths and shapes, and on the fuzzers' seeds; what it does not read
// itself it leaves to the library, which decides as before.

#include "AudioWire/Framing.hpp"
#include "AudioWire/Protocol.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace platform::daemon {
namespace {

cf::Ref<> number(SInt64 value) { return cf::Ref<>(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value)); }
cf::Ref<> real(Float64 value) { return cf::Ref<>(CFNumberCreate(nullptr, kCFNumberFloat64Type, &value)); }
cf::Ref<> text(const std::string& value) { return cf::Ref<>(cf::string(value).release()); }

/// What the library makes of these bytes; null when it refuses them.
cf::Ref<> libraryRead(const std::vector<UInt8>& bytes) {
  const cf::Ref<CFDataRef> data(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
  return cf::Ref<>(
      CFPropertyListCreateWithData(nullptr, data.get(), kCFPropertyListMutableContainers, nullptr, nullptr));
}

/// Whether the message was read by the wire's reader rather than left to the library: the reader
/// gives a message's integers, texts and data as fields of their kind, the library CF values.
bool readByTheReader(const Message& message) {
  for (const auto& field : message.fields()) {
    if (field.kind != MessageField::Kind::value) return true;
  }
  return false;
}

/// Checks that `Message::decode` and the library agree on these bytes (which pass the shape
/// checks): both refuse them, or the message holds the dictionary's entries, in order, each equal.
/// The message, when it was read.
std::optional<Message> expectSameAsTheLibrary(const std::vector<UInt8>& bytes) {
  const cf::Ref<> library = libraryRead(bytes);
  const bool dictionary = library && CFGetTypeID(library.get()) == CFDictionaryGetTypeID();
  std::optional<Message> message;
  try {
    message = Message::decode(bytes);
  } catch (const WireError& error) {
    EXPECT_FALSE(dictionary) << "refused what the library reads: " << error.what();
    return std::nullopt;
  }
  EXPECT_TRUE(dictionary) << "read what the library refuses";
  if (!dictionary) return message;
  const auto entries = library.as<CFDictionaryRef>();
  const auto count = static_cast<std::size_t>(CFDictionaryGetCount(entries));
  std::vector<const void*> keys(count);
  std::vector<const void*> values(count);
  CFDictionaryGetKeysAndValues(entries, keys.data(), values.data());
  const auto& fields = message->fields();
  EXPECT_EQ(fields.size(), count);
  for (std::size_t i = 0; i < std::min(fields.size(), count); ++i) {
    EXPECT_EQ(fields[i].name, cf::text(keys[i])) << "field " << i;
    EXPECT_TRUE(CFEqual(message->value(fields[i].name), values[i])) << "field \"" << fields[i].name << "\"";
  }
  return message;
}

// ---- hand-made lists

/// A binary property list put together object by object: each object is its marker and payload,
/// then (for a container) the objects it refers to, written in the list's reference width.
class List {
 public:
  UInt64 add(std::vector<UInt8> head, std::vector<UInt64> refs = {}) {
    objects_.push_back({std::move(head), std::move(refs)});
    return objects_.size() - 1;
  }
  /// A message dictionary: "v" (the protocol's version) and these entries.
  UInt64 message(const std::vector<std::pair<std::string, UInt64>>& entries) {
    std::vector<UInt64> keys{add(ascii("v"))};
    std::vector<UInt64> values{add({0x10, static_cast<UInt8>(protocolVersion)})};
    for (const auto& [name, value] : entries) {
      keys.push_back(add(ascii(name)));
      values.push_back(value);
    }
    keys.insert(keys.end(), values.begin(), values.end());
    return add(counted(0xD, entries.size() + 1), keys);
  }
  /// Where an object is said to start, instead of where it was written.
  void moveOffset(UInt64 object, UInt64 offset) { moved_[object] = offset; }

  [[nodiscard]] std::vector<UInt8> bytes(UInt64 top, std::size_t refWidth = 1, std::size_t offsetWidth = 2) const {
    std::vector<UInt8> out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<UInt64> offsets;
    for (const auto& [head, refs] : objects_) {
      offsets.push_back(out.size());
      out.insert(out.end(), head.begin(), head.end());
      for (const UInt64 ref : refs) bigEndian(out, ref, refWidth);
    }
    for (const auto& [object, offset] : moved_) offsets[object] = offset;
    const UInt64 table = out.size();
    for (const UInt64 offset : offsets) bigEndian(out, offset, offsetWidth);
    out.insert(out.end(), {0, 0, 0, 0, 0, 0, static_cast<UInt8>(offsetWidth), static_cast<UInt8>(refWidth)});
    bigEndian(out, objects_.size(), 8);
    bigEndian(out, top, 8);
    bigEndian(out, table, 8);
    return out;
  }

  static std::vector<UInt8> counted(UInt8 kind, std::size_t count) {
    if (count < 15) return {static_cast<UInt8>((kind << 4) | count)};
    std::vector<UInt8> out{static_cast<UInt8>((kind << 4) | 0xF), 0x12};
    bigEndian(out, count, 4);
    return out;
  }
  static std::vector<UInt8> ascii(std::string_view value) {
    std::vector<UInt8> out = counted(0x5, value.size());
    out.insert(out.end(), value.begin(), value.end());
    return out;
  }
  static std::vector<UInt8> utf16(const std::vector<UInt16>& units) {
    std::vector<UInt8> out = counted(0x6, units.size());
    for (const UInt16 unit : units) bigEndian(out, unit, 2);
    return out;
  }
  static void bigEndian(std::vector<UInt8>& out, UInt64 value, std::size_t width) {
    for (std::size_t i = width; i > 0; --i) out.push_back(static_cast<UInt8>(value >> (8 * (i - 1))));
  }

 private:
  struct Object {
    std::vector<UInt8> head;
    std::vector<UInt64> refs;
  };
  std::vector<Object> objects_;
  std::map<UInt64, UInt64> moved_;
};

/// A message whose "value" is the object `head` makes (with the objects it refers to).
std::vector<UInt8> messageWithValue(const std::function<UInt64(List&)>& value, std::size_t refWidth = 1,
                                    std::size_t offsetWidth = 2) {
  List list;
  const UInt64 made = value(list);
  return list.bytes(list.message({{"value", made}}), refWidth, offsetWidth);
}

// Every kind of list the reader takes, and each it leaves to the library: whichever reads it, the
// message is the one the library's reading makes, and a list the library refuses is refused.
TEST(WireReader, HandMadeListsAreReadAsTheLibraryReadsThem) {
  const auto scalar = [](const std::vector<UInt8>& head) { return [head](List& l) { return l.add(head); }; };
  std::vector<UInt8> sixteen{0x14};
  sixteen.resize(17, 0);
  sixteen[16] = 7;  // a 16-byte integer: 7
  std::vector<UInt8> date{0x33};
  date.resize(9, 0);
  const struct {
    const char* what;
    std::vector<UInt8> bytes;
    bool readable;
    bool byReader;    // read by the wire's reader (otherwise left to the library)
    cf::Ref<> value;  // what "value" holds, when it is read (null: not checked here)
  } cases[] = {
      {"integers of 1, 2, 4 and 8 bytes", messageWithValue([](List& l) {
         return l.add({0xA4}, {l.add({0x10, 0xFF}), l.add({0x11, 1, 0}), l.add({0x12, 0, 1, 0, 0}),
                               l.add({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})});
       }),
       true, true, cf::Ref<>()},
      {"an integer of 8 bytes, negative",
       messageWithValue(scalar({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})), true, true, number(-1)},
      {"an integer of 16 bytes", messageWithValue(scalar(sixteen)), true, false, number(7)},
      {"a real of 4 bytes", messageWithValue(scalar({0x22, 0x3F, 0xC0, 0, 0})), true, true, real(1.5)},
      {"a real of 8 bytes", messageWithValue(scalar({0x23, 0x40, 0xE7, 0x70, 0, 0, 0, 0, 0})), true, true,
       real(48000.0)},
      {"true", messageWithValue(scalar({0x09})), true, true, cf::Ref<>::retained(kCFBooleanTrue)},
      {"null", messageWithValue(scalar({0x00})), false, false, cf::Ref<>()},
      {"a fill byte", messageWithValue(scalar({0x0F})), false, false, cf::Ref<>()},
      {"a date", messageWithValue(scalar(date)), false, false, cf::Ref<>()},
      {"a UID", messageWithValue(scalar({0x80, 1})), false, false, cf::Ref<>()},
      {"a set", messageWithValue([](List& l) {
         return l.add({0xC1}, {l.add({0x10, 3})});
       }),
       true, false, cf::Ref<>()},
      {"ASCII text", messageWithValue(scalar(List::ascii("Speakers"))), true, true, text("Speakers")},
      {"ASCII-marked text that is UTF-8", messageWithValue(scalar(List::ascii("Ger\xC3\xA4t"))), true, true,
       text("Ger\xC3\xA4t")},
      {"ASCII-marked text that is no UTF-8", messageWithValue(scalar(List::ascii("Ger\xE4t"))), false, false,
       cf::Ref<>()},
      {"ASCII text holding a NUL", messageWithValue(scalar(List::ascii(std::string("a\0b", 3)))), false, false,
       cf::Ref<>()},
      {"UTF-16 text beyond the basic plane", messageWithValue(scalar(List::utf16({0x266B, 0xD83C, 0xDFB5}))), true,
       true, text("\xE2\x99\xAB\xF0\x9F\x8E\xB5")},
      {"UTF-16 text with a lone surrogate", messageWithValue(scalar(List::utf16({0x61, 0xD83C, 0x62}))), true, false,
       cf::Ref<>()},
      {"empty UTF-16 text", messageWithValue(scalar(List::utf16({}))), false, false, cf::Ref<>()},
      {"data of 20 bytes", messageWithValue(scalar([] {
         std::vector<UInt8> d = List::counted(0x4, 20);
         d.resize(d.size() + 20, 0xA5);
         return d;
       }())),
       true, true, cf::Ref<>()},
      {"a dictionary giving a key twice", messageWithValue([](List& l) {
         const UInt64 key = l.add(List::ascii("k"));
         return l.add({0xD2}, {key, l.add(List::ascii("k")), l.add({0x10, 1}), l.add({0x10, 2})});
       }),
       true, true, cf::Ref<>()},
      {"a dictionary of 40 entries", messageWithValue([](List& l) {
         std::vector<UInt64> refs;
         refs.reserve(80);
         for (int i = 0; i < 40; ++i) refs.push_back(l.add(List::ascii("k" + std::to_string(i))));
         for (int i = 0; i < 40; ++i) refs.push_back(l.add({0x10, static_cast<UInt8>(i)}));
         return l.add(List::counted(0xD, 40), refs);
       }),
       true, false, cf::Ref<>()},
      {"a dictionary whose key is a number", messageWithValue([](List& l) {
         return l.add({0xD1}, {l.add({0x10, 1}), l.add({0x10, 2})});
       }),
       false, false, cf::Ref<>()},
      {"3-byte references, 3-byte offsets",
       messageWithValue(
           [](List& l) {
             return l.add({0xA2}, {l.add(List::ascii("a")), l.add({0x10, 9})});
           },
           3, 3),
       true, true, cf::Ref<>()},
      {"8-byte references, 5-byte offsets",
       messageWithValue([](List& l) { return l.add({0xA1}, {l.add({0x09})}); }, 8, 5), true, true, cf::Ref<>()},
      {"an object referred to twice", messageWithValue([](List& l) {
         const UInt64 inner = l.add({0xA1}, {l.add(List::ascii("x"))});
         return l.add({0xA2}, {inner, inner});
       }),
       true, true, cf::Ref<>()},
      {"an object no reference reaches, holding a NUL",
       [] {
         List list;
         const UInt64 top = list.message({{"value", list.add({0x10, 1})}});
         list.add(List::ascii(std::string("\0", 1)));
         return list.bytes(top);
       }(),
       false, false, cf::Ref<>()},
      {"an object no reference reaches",
       [] {
         List list;
         const UInt64 top = list.message({{"value", list.add({0x10, 1})}});
         list.add(List::ascii("unused"));
         return list.bytes(top);
       }(),
       true, false, number(1)},
      {"an object said to start inside the header",
       [] {
         List list;
         const UInt64 value = list.add({0x10, 1});
         const UInt64 top = list.message({{"value", value}});
         list.moveOffset(value, 5);  // "t00" + ...: a text of 4 characters?
         return list.bytes(top);
       }(),
       false, false, cf::Ref<>()},
      {"text running into the offset table",
       [] {
         List list;
         const UInt64 value = list.add({0x5F, 0x10, 60});  // 60 characters said, none written here
         return list.bytes(list.message({{"value", value}}));
       }(),
       false, false, cf::Ref<>()},
      {"a message that is an array",
       [] {
         List list;
         return list.bytes(list.add({0xA1}, {list.add({0x10, 1})}));
       }(),
       false, false, cf::Ref<>()},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    const auto message = expectSameAsTheLibrary(item.bytes);
    ASSERT_EQ(message.has_value(), item.readable);
    if (!message) continue;
    EXPECT_EQ(readByTheReader(*message), item.byReader);
    EXPECT_EQ(message->integer("v"), protocolVersion);
    if (item.value) {
      EXPECT_TRUE(CFEqual(message->value("value"), item.value.get()));
    }
  }
}

// ---- random lists

/// Random property-list values: every kind the wire carries, nested a few levels, integers at
/// every width and sign, text in and beyond ASCII.
class Values {
 public:
  explicit Values(unsigned seed) : random_(seed) {}

  cf::Ref<> any(int depth) {
    switch (pick(depth > 0 ? 8 : 6)) {
      case 0:
        return number(integer());
      case 1:
        return real(std::uniform_real_distribution<Float64>(-1e9, 1e9)(random_));
      case 2:
        return cf::Ref<>::retained(pick(2) == 0 ? kCFBooleanTrue : kCFBooleanFalse);
      case 3:
      case 4:
        return text(words());
      case 5: {
        std::vector<UInt8> bytes(pick(40));
        for (auto& byte : bytes) byte = static_cast<UInt8>(pick(256));
        return cf::Ref<>(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
      }
      case 6: {
        const cf::Ref<CFMutableArrayRef> array(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
        for (std::size_t i = pick(7); i > 0; --i) CFArrayAppendValue(array.get(), any(depth - 1).get());
        return cf::Ref<>::retained(array.get());
      }
      default: {
        const cf::Ref<CFMutableDictionaryRef> dictionary(
            CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        for (std::size_t i = pick(7); i > 0; --i) {
          CFDictionarySetValue(dictionary.get(), text(words()).get(), any(depth - 1).get());
        }
        return cf::Ref<>::retained(dictionary.get());
      }
    }
  }

  SInt64 integer() {
    static constexpr SInt64 edges[] = {0,
                                       1,
                                       255,
                                       256,
                                       65535,
                                       65536,
                                       0xFFFFFFFF,
                                       SInt64{1} << 32,
                                       std::numeric_limits<SInt64>::max(),
                                       -1,
                                       std::numeric_limits<SInt64>::min()};
    if (pick(2) == 0) return edges[pick(std::size(edges))];
    return std::uniform_int_distribution<SInt64>()(random_) >> pick(64);
  }

  std::string words() {
    static const char* const pieces[] = {
        "a", "uid",          "Speakers",        "Ger\xC3\xA4t", "\xE4\xB8\xAD", "\xF0\x9F\x8E\xB5",
        " ", "com.example.", "0123456789abcdef"};
    std::string made;
    for (std::size_t i = pick(5); i > 0; --i) made += pieces[pick(std::size(pieces))];
    return made;
  }

  std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_); }

 private:
  std::mt19937 random_;
};

// Random messages, written by the wire's writer and by the library's writer (which shares equal
// objects, writes negative integers in 16 bytes and takes other widths), read the same by both
// readers; every one the wire writes is read by its own reader.
TEST(WireReader, RandomListsAreReadAsTheLibraryReadsThem) {
  Values values(20240611);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    Message message;
    message.set("v", protocolVersion).set("id", values.integer()).set("text", values.words());
    const std::vector<UInt8> blob(values.pick(30), 0x5A);
    message.setData("data", blob.data(), blob.size()).setValue("value", values.any(4).get());

    const auto written = message.encode();
    const auto read = expectSameAsTheLibrary(written);
    ASSERT_TRUE(read);
    EXPECT_TRUE(readByTheReader(*read));

    const cf::Ref<CFMutableDictionaryRef> dictionary(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    for (const auto& field : message.fields()) {
      CFDictionarySetValue(dictionary.get(), text(field.name).get(), message.value(field.name));
    }
    const cf::Ref<CFDataRef> library(
        CFPropertyListCreateData(nullptr, dictionary.get(), kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
    ASSERT_TRUE(library);
    const UInt8* bytes = CFDataGetBytePtr(library.get());
    EXPECT_TRUE(expectSameAsTheLibrary({bytes, bytes + CFDataGetLength(library.get())}));
  }
}

// The fuzzers' seeds (a reply's with the byte that picks its request taken off): every one that
// passes the shape checks is read as the library reads it.
TEST(WireReader, TheFuzzersSeedsAreReadAsTheLibraryReadsThem) {
  std::size_t compared = 0;
  for (const char* target : {"daemon_messages", "daemon_replies"}) {
    const std::filesystem::path seeds = std::filesystem::path(VELMO_FUZZ_DIR) / target / "seeds";
    ASSERT_TRUE(std::filesystem::is_directory(seeds)) << seeds;
    for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
      SCOPED_TRACE(entry.path().string());
      std::ifstream file(entry.path(), std::ios::binary);
      std::vector<UInt8> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      if (std::string(target) == "daemon_replies" && !bytes.empty()) bytes.erase(bytes.begin());
      try {
        (void)Message::decode(bytes);
      } catch (const WireError& error) {
        // Refused before anything is read (size, form, nesting, expansion): the library is not
        // asked about those, which it would take long to read, or read in XML.
        const std::string reason = error.what();
        if (!reason.ends_with("is not a property list") && !reason.ends_with("is not a dictionary")) continue;
      }
      (void)expectSameAsTheLibrary(bytes);
      ++compared;
    }
  }
  EXPECT_GT(compared, 40U);
}

}  // namespace
}  // namespace platform::daemon
