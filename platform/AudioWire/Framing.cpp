// Frames and the property lists inside them: a message's dictionary written and read as a binary
// property list, refused before it is read when it is too large or nests too deep.

#include "AudioWire/Framing.hpp"

#include "BinaryWriter.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace platform::daemon {

namespace {

cf::Ref<CFStringRef> key(std::string_view name) { return cf::string(name); }

bool isDictionary(CFTypeRef value) { return value != nullptr && CFGetTypeID(value) == CFDictionaryGetTypeID(); }

// ---- shape

// The property-list reader recurses once per level, so a message of deeply nested containers
// would exhaust the reading thread's stack; and it copies an object for each reference to it, so a
// few hundred bytes whose containers refer to one another many times would expand to gigabytes.
// Both are measured first, without recursion and in time linear in the bytes.

/// What a binary property list holds once read: how deep its containers nest, and how many
/// values and bytes of text and data the reader would make of it, each counting every reference.
struct Shape {
  std::size_t nesting = 0;
  UInt64 values = 0;
  UInt64 bytes = 0;
};

UInt64 saturatingSum(UInt64 a, UInt64 b) { return a > std::numeric_limits<UInt64>::max() - b ? a : a + b; }

/// The shape of a binary property list, measured without recursion, each object once; the nesting
/// stops at `maxNesting + 1` and the counts at their limits plus one, once they are passed. None
/// when the bytes are no well-formed binary property list or a container holds itself.
std::optional<Shape> shapeOf(std::span<const UInt8> bytes) {
  const std::size_t size = bytes.size();
  if (size < 8 + 32 || std::memcmp(bytes.data(), "bplist00", 8) != 0) return std::nullopt;
  const auto number = [&](UInt64 at, std::size_t width) -> std::optional<UInt64> {
    if (width == 0 || width > 8 || at > size || width > size - at) return std::nullopt;
    UInt64 value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
    return value;
  };
  const std::size_t trailer = size - 32;
  const std::size_t offsetWidth = bytes[trailer + 6];
  const std::size_t refWidth = bytes[trailer + 7];
  const UInt64 count = *number(trailer + 8, 8);
  const UInt64 top = *number(trailer + 16, 8);
  const UInt64 table = *number(trailer + 24, 8);
  if (count == 0 || count > size || top >= count || table > size || offsetWidth == 0 || offsetWidth > 8 ||
      refWidth == 0 || refWidth > 8 || (size - table) / offsetWidth < count) {
    return std::nullopt;
  }
  // What one object comes to once read: its values (itself and, for a container, everything it
  // holds) and its bytes of text and data.
  struct Size {
    UInt64 values = 0;
    UInt64 bytes = 0;
  };
  const auto add = [](Size& to, const Size& more) {
    to.values = std::min(saturatingSum(to.values, more.values), UInt64{maxMessageValues} + 1);
    to.bytes = std::min(saturatingSum(to.bytes, more.bytes), UInt64{maxMessageExpandedBytes} + 1);
  };
  struct Container {
    UInt64 refs = 0;  // where its references start
    UInt64 left = 0;  // how many are still to visit
    std::size_t height = 0;
    UInt64 object = 0;
    Size size;
  };
  // An object: a container with its references (an array, set or dictionary: keys and values),
  // or a value with its size (height 0).
  const auto open = [&](UInt64 object) -> std::optional<Container> {
    const auto offset = number(table + object * offsetWidth, offsetWidth);
    if (!offset || *offset >= size) return std::nullopt;
    const UInt8 marker = bytes[*offset];
    const unsigned type = marker >> 4;
    UInt64 at = *offset + 1;
    UInt64 length = marker & 0xFU;
    const bool counted = type == 0x4 || type == 0x5 || type == 0x6 || type == 0xA || type == 0xC || type == 0xD;
    if (counted && length == 0xF) {
      if (at >= size || (bytes[at] >> 4) != 0x1 || (bytes[at] & 0xFU) > 3) return std::nullopt;
      const std::size_t width = std::size_t{1} << (bytes[at] & 0xFU);
      const auto announced = number(at + 1, width);
      if (!announced) return std::nullopt;
      length = *announced;
      at += 1 + width;
    }
    if (type != 0xA && type != 0xC && type != 0xD) {
      // Text and data: their bytes (UTF-16 text two per character), which the reader copies.
      const UInt64 payload = !counted ? 0 : type == 0x6 ? std::min<UInt64>(length, size) * 2 : length;
      if (at > size || payload > size - at) return std::nullopt;
      return Container{0, 0, 0, object, {1, payload}};
    }
    if (length > size || at > size) return std::nullopt;
    if (type == 0xD) length *= 2;
    if (length * refWidth > size - at) return std::nullopt;
    return Container{at, length, 1, object, {1, 0}};
  };
  // Depth first, each object once: 0 not seen, 1 on the path, 2 measured (its height and size
  // kept, and added again for each further reference to it).
  std::vector<UInt8> state(count, 0);
  std::vector<std::size_t> heights(count, 0);
  std::vector<Size> sizes(count);
  std::vector<Container> path;
  const auto first = open(top);
  if (!first) return std::nullopt;
  if (first->height == 0) return Shape{0, first->size.values, first->size.bytes};
  path.push_back(*first);
  state[top] = 1;
  for (;;) {
    Container& here = path.back();
    if (here.left == 0) {
      state[here.object] = 2;
      heights[here.object] = here.height;
      sizes[here.object] = here.size;
      const std::size_t height = here.height;
      const Size measured = here.size;
      path.pop_back();
      if (path.empty()) return Shape{height, measured.values, measured.bytes};
      path.back().height = std::max(path.back().height, height + 1);
      add(path.back().size, measured);
      continue;
    }
    const auto child = number(here.refs, refWidth);
    here.refs += refWidth;
    --here.left;
    if (!child || *child >= count || state[*child] == 1) return std::nullopt;
    if (state[*child] == 2) {
      if (heights[*child] > 0) here.height = std::max(here.height, heights[*child] + 1);
      add(here.size, sizes[*child]);
      continue;
    }
    const auto next = open(*child);
    if (!next) return std::nullopt;
    if (next->height == 0) {
      state[*child] = 2;  // not a container
      sizes[*child] = next->size;
      add(here.size, next->size);
      continue;
    }
    if (path.size() >= maxNesting) return Shape{maxNesting + 1, 0, 0};
    state[*child] = 1;
    path.push_back(*next);
  }
}

}  // namespace

// ---- Message

Message::Message()
    : dictionary_(
          CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks)) {}

Message Message::decode(std::span<const UInt8> bytes) {
  if (bytes.size() > maxMessageBytes)
    throw WireError("message of " + std::to_string(bytes.size()) + " bytes is too large");
  const auto shape = shapeOf(bytes);
  if (!shape) throw WireError("message is not a property list in binary form");
  if (shape->nesting > maxNesting) {
    throw WireError("message nests containers more than " + std::to_string(maxNesting) + " deep");
  }
  if (shape->values > maxMessageValues) {
    throw WireError("message of " + std::to_string(bytes.size()) + " bytes holds more than " +
                    std::to_string(maxMessageValues) + " values once its references are followed");
  }
  if (shape->bytes > maxMessageExpandedBytes) {
    throw WireError("message of " + std::to_string(bytes.size()) + " bytes holds more than " +
                    std::to_string(maxMessageExpandedBytes) +
                    " bytes of text and data once its references are followed");
  }
  const cf::Ref<CFDataRef> data(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
  cf::Ref<> list(CFPropertyListCreateWithData(nullptr, data.get(), kCFPropertyListMutableContainers, nullptr, nullptr));
  if (!list) throw WireError("message is not a property list");
  if (!isDictionary(list.get())) throw WireError("message is not a dictionary");
  // Mutable containers were asked for, so the message can be added to like a new one; the
  // reader refuses a dictionary whose keys are not text.
  return Message(std::move(list));
}

std::vector<UInt8> Message::encode() const {
  std::vector<UInt8> out;
  if (!writeBinaryPropertyList(dictionary_.get(), out)) {
    // A value the direct writer does not write: the property-list library's writer.
    const cf::Ref<CFDataRef> data(
        CFPropertyListCreateData(nullptr, dictionary_.get(), kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
    if (!data) throw WireError("message cannot be written as a property list");
    const UInt8* bytes = CFDataGetBytePtr(data.get());
    out.assign(bytes, bytes + CFDataGetLength(data.get()));
  }
  if (out.size() > maxMessageBytes) throw WireError("message of " + std::to_string(out.size()) + " bytes is too large");
  return out;
}

Message& Message::set(std::string_view name, SInt64 value) {
  const cf::Ref<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
  return setValue(name, number.get());
}

Message& Message::set(std::string_view name, std::string_view text) {
  const auto string = cf::string(text);
  if (!string) throw WireError("field \"" + std::string(name) + "\" is not UTF-8 text");
  return setValue(name, string.get());
}

Message& Message::setData(std::string_view name, const void* bytes, std::size_t size) {
  const cf::Ref<CFDataRef> data(CFDataCreate(nullptr, static_cast<const UInt8*>(bytes), static_cast<CFIndex>(size)));
  return setValue(name, data.get());
}

Message& Message::setValue(std::string_view name, CFTypeRef value) {
  if (value != nullptr) {
    CFDictionarySetValue(static_cast<CFMutableDictionaryRef>(const_cast<void*>(dictionary_.get())), key(name).get(),
                         value);
  }
  return *this;
}

bool Message::has(std::string_view name) const { return value(name) != nullptr; }

CFTypeRef Message::value(std::string_view name) const {
  return CFDictionaryGetValue(static_cast<CFDictionaryRef>(dictionary_.get()), key(name).get());
}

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

std::optional<std::span<const UInt8>> Message::data(std::string_view name) const {
  const CFTypeRef found = value(name);
  if (found == nullptr || CFGetTypeID(found) != CFDataGetTypeID()) return std::nullopt;
  const auto data = static_cast<CFDataRef>(found);
  return std::span<const UInt8>(CFDataGetBytePtr(data), static_cast<std::size_t>(CFDataGetLength(data)));
}

std::vector<std::string> Message::keys() const {
  const auto dictionary = static_cast<CFDictionaryRef>(dictionary_.get());
  const CFIndex count = CFDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<std::size_t>(count));
  CFDictionaryGetKeysAndValues(dictionary, keys.data(), nullptr);
  std::vector<std::string> names;
  names.reserve(keys.size());
  for (const void* name : keys) names.push_back(cf::text(name));
  return names;
}

// ---- frames

std::array<UInt8, 4> frameHeader(std::size_t size) {
  const auto length = static_cast<UInt32>(size);
  return {static_cast<UInt8>(length), static_cast<UInt8>(length >> 8), static_cast<UInt8>(length >> 16),
          static_cast<UInt8>(length >> 24)};
}

std::size_t frameLength(const std::array<UInt8, 4>& header) {
  const UInt32 length =
      UInt32{header[0]} | (UInt32{header[1]} << 8) | (UInt32{header[2]} << 16) | (UInt32{header[3]} << 24);
  if (length > maxMessageBytes) throw WireError("message of " + std::to_string(length) + " bytes is too large");
  return length;
}

}  // namespace platform::daemon
