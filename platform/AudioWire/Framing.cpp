// Frames and the property lists inside them: a message's dictionary written and read as a binary
// property list, refused before it is read when it is too large or nests too deep.

#include "AudioWire/Framing.hpp"

#include <algorithm>
#include <cstring>

namespace platform::daemon {

namespace {

cf::Ref<CFStringRef> key(std::string_view name) { return cf::string(name); }

bool isDictionary(CFTypeRef value) { return value != nullptr && CFGetTypeID(value) == CFDictionaryGetTypeID(); }

// ---- nesting

// The property-list reader recurses once per level, so a message of deeply nested containers
// would exhaust the reading thread's stack: the nesting is measured first, without recursion.

/// The deepest nesting of containers in a binary property list, measured without recursion, or
/// `maxNesting + 1` once it is deeper; none when the bytes are no well-formed binary property
/// list or a container holds itself.
std::optional<std::size_t> nestingOf(std::span<const UInt8> bytes) {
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
  struct Container {
    UInt64 refs = 0;  // where its references start
    UInt64 left = 0;  // how many are still to visit
    std::size_t height = 0;
    UInt64 object = 0;
  };
  // An object's references when it is an array, set or dictionary (keys and values).
  const auto open = [&](UInt64 object) -> std::optional<Container> {
    const auto offset = number(table + object * offsetWidth, offsetWidth);
    if (!offset || *offset >= size) return std::nullopt;
    const UInt8 marker = bytes[*offset];
    const unsigned type = marker >> 4;
    if (type != 0xA && type != 0xC && type != 0xD) return Container{0, 0, 0, object};
    UInt64 at = *offset + 1;
    UInt64 length = marker & 0xFU;
    if (length == 0xF) {
      if (at >= size || (bytes[at] >> 4) != 0x1 || (bytes[at] & 0xFU) > 3) return std::nullopt;
      const std::size_t width = std::size_t{1} << (bytes[at] & 0xFU);
      const auto counted = number(at + 1, width);
      if (!counted) return std::nullopt;
      length = *counted;
      at += 1 + width;
    }
    if (length > size || at > size) return std::nullopt;
    if (type == 0xD) length *= 2;
    if (length * refWidth > size - at) return std::nullopt;
    return Container{at, length, 1, object};
  };
  // Depth first, each object once: 0 not seen, 1 on the path, 2 measured (its height kept).
  std::vector<UInt8> state(count, 0);
  std::vector<std::size_t> heights(count, 0);
  std::vector<Container> path;
  UInt64 visited = 0;  // references followed, at most one per reference in a well-formed list
  const auto first = open(top);
  if (!first) return std::nullopt;
  path.push_back(*first);
  state[top] = 1;
  for (;;) {
    Container& here = path.back();
    if (here.left == 0) {
      state[here.object] = 2;
      heights[here.object] = here.height;
      const std::size_t height = here.height;
      path.pop_back();
      if (path.empty()) return height;
      path.back().height = std::max(path.back().height, height + 1);
      continue;
    }
    const auto child = number(here.refs, refWidth);
    here.refs += refWidth;
    --here.left;
    if (!child || *child >= count || state[*child] == 1 || ++visited > size) return std::nullopt;
    if (state[*child] == 2) {
      if (heights[*child] > 0) here.height = std::max(here.height, heights[*child] + 1);
      continue;
    }
    const auto next = open(*child);
    if (!next) return std::nullopt;
    if (next->left == 0 && next->height == 0) {
      state[*child] = 2;  // not a container
      continue;
    }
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
