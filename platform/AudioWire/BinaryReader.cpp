// A message's binary property list walked, measured and read in one pass over its objects
// (BinaryReader.hpp).
//
// The format ("bplist00"): the header, the objects, each a marker byte (its kind in the high
// nibble, a count or size in the low one, 0xF when the count follows as an integer object) and its
// payload, then the table of the objects' offsets, then a 32-byte trailer with the sizes of
// offsets and references, the object count, the top object and where the offset table starts.
// Containers refer to their members by index into the offset table (a dictionary: its keys, then
// its values).

#include "BinaryReader.hpp"

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace platform::daemon {

namespace {

constexpr unsigned kindOf(UInt8 marker) { return marker >> 4U; }

constexpr unsigned kindInteger = 0x1;
constexpr unsigned kindReal = 0x2;
constexpr unsigned kindData = 0x4;
constexpr unsigned kindASCII = 0x5;
constexpr unsigned kindUTF16 = 0x6;
constexpr unsigned kindArray = 0xA;
constexpr unsigned kindSet = 0xC;
constexpr unsigned kindDictionary = 0xD;

UInt64 saturatingSum(UInt64 a, UInt64 b) { return a > std::numeric_limits<UInt64>::max() - b ? a : a + b; }

UInt64 bigEndian(const UInt8* at, std::size_t width) {
  UInt64 value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8U) | at[i];
  return value;
}

/// UTF-16 text (big-endian code units) as UTF-8; none when it is empty, holds a NUL or a surrogate
/// that is not one of a pair (the library decides about those).
std::optional<std::string> utf8OfUTF16(const UInt8* units, std::size_t count) {
  if (count == 0) return std::nullopt;
  std::string text;
  text.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    UInt32 point = (UInt32{units[2 * i]} << 8U) | units[2 * i + 1];
    if (point == 0 || (point >= 0xDC00 && point <= 0xDFFF)) return std::nullopt;
    if (point >= 0xD800 && point <= 0xDBFF) {
      if (i + 1 == count) return std::nullopt;
      const UInt32 trail = (UInt32{units[2 * (i + 1)]} << 8U) | units[2 * (i + 1) + 1];
      if (trail < 0xDC00 || trail > 0xDFFF) return std::nullopt;
      point = 0x10000 + ((point & 0x3FFU) << 10U) + (trail & 0x3FFU);
      ++i;
    }
    if (point < 0x80) {
      text.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
      text.push_back(static_cast<char>(0xC0 | (point >> 6U)));
      text.push_back(static_cast<char>(0x80 | (point & 0x3FU)));
    } else if (point < 0x10000) {
      text.push_back(static_cast<char>(0xE0 | (point >> 12U)));
      text.push_back(static_cast<char>(0x80 | ((point >> 6U) & 0x3FU)));
      text.push_back(static_cast<char>(0x80 | (point & 0x3FU)));
    } else {
      text.push_back(static_cast<char>(0xF0 | (point >> 18U)));
      text.push_back(static_cast<char>(0x80 | ((point >> 12U) & 0x3FU)));
      text.push_back(static_cast<char>(0x80 | ((point >> 6U) & 0x3FU)));
      text.push_back(static_cast<char>(0x80 | (point & 0x3FU)));
    }
  }
  return text;
}

}  // namespace

// ---- the walk

// The library's reader recurses once per level, so a message of deeply nested containers would
// exhaust the reading thread's stack; and it copies an object for each reference to it, so a few
// hundred bytes whose containers refer to one another many times would expand to gigabytes. Both
// are measured first, without recursion and in time linear in the bytes.
std::optional<ListWalk> ListWalk::of(std::span<const UInt8> bytes) {
  const std::size_t size = bytes.size();
  if (size < 8 + 32 || std::memcmp(bytes.data(), "bplist00", 8) != 0) return std::nullopt;
  const auto number = [&](UInt64 at, std::size_t width) -> std::optional<UInt64> {
    if (width == 0 || width > 8 || at > size || width > size - at) return std::nullopt;
    return bigEndian(bytes.data() + at, width);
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
  ListWalk walk;
  walk.bytes_ = bytes;
  walk.refWidth_ = refWidth;
  walk.top_ = top;
  walk.objects_.resize(count);
  // The library reads objects after the header and before the offset table, and the table whole
  // before the trailer.
  walk.plain_ = table >= 8 && count * offsetWidth <= trailer - std::min<UInt64>(table, trailer);
  if (table > trailer || size > std::numeric_limits<UInt32>::max()) walk.plain_ = false;

  // What one object comes to once read: its values (itself and, for a container, everything it
  // holds) and its bytes of text and data.
  struct Size {
    UInt64 values = 0;
    UInt64 bytes = 0;
  };
  const auto add = [](Size& to, UInt64 values, UInt64 bytes) {
    to.values = std::min(saturatingSum(to.values, values), UInt64{maxMessageValues} + 1);
    to.bytes = std::min(saturatingSum(to.bytes, bytes), UInt64{maxMessageExpandedBytes} + 1);
  };
  struct Container {
    UInt64 refs = 0;  // where its references start
    UInt64 left = 0;  // how many are still to visit
    std::size_t height = 0;
    UInt64 object = 0;
    Size size;
  };
  // An object: a container with its references (an array, set or dictionary: keys and values),
  // or a value with its size (height 0). What it is and where it lies is kept for the reader.
  const auto open = [&](UInt64 object) -> std::optional<Container> {
    const auto offset = number(table + object * offsetWidth, offsetWidth);
    if (!offset || *offset >= size) return std::nullopt;
    const UInt8 marker = bytes[*offset];
    const unsigned type = kindOf(marker);
    UInt64 at = *offset + 1;
    UInt64 length = marker & 0xFU;
    const bool counted = type == kindData || type == kindASCII || type == kindUTF16 || type == kindArray ||
                         type == kindSet || type == kindDictionary;
    if (counted && length == 0xF) {
      if (at >= size || (bytes[at] >> 4U) != kindInteger || (bytes[at] & 0xFU) > 3) return std::nullopt;
      const std::size_t width = std::size_t{1} << (bytes[at] & 0xFU);
      const auto announced = number(at + 1, width);
      if (!announced) return std::nullopt;
      length = *announced;
      at += 1 + width;
    }
    Object& found = walk.objects_[object];
    found.marker = marker;
    if (*offset < 8 || *offset >= table) walk.plain_ = false;
    if (type != kindArray && type != kindSet && type != kindDictionary) {
      // Text and data: their bytes (UTF-16 text two per character), which the reader copies.
      const UInt64 payload = !counted ? 0 : type == kindUTF16 ? std::min<UInt64>(length, size) * 2 : length;
      if (at > size || payload > size - at) return std::nullopt;
      found.at = static_cast<UInt32>(at);
      found.length = static_cast<UInt32>(std::min<UInt64>(length, size));
      // Integers and reals: their 1 to 8 bytes, which the library reads before the offset table.
      const UInt64 fixed = (type == kindInteger || type == kindReal) && length <= 3 ? UInt64{1} << length : 0;
      if (at + payload + fixed > table) walk.plain_ = false;
      return Container{0, 0, 0, object, {1, payload}};
    }
    if (length > size || at > size) return std::nullopt;
    found.at = static_cast<UInt32>(at);
    found.length = static_cast<UInt32>(length);
    const UInt64 members = type == kindDictionary ? length * 2 : length;
    if (members * refWidth > size - at) return std::nullopt;
    if (at + (members * refWidth) > table) walk.plain_ = false;
    return Container{at, members, 1, object, {1, 0}};
  };
  const auto keep = [&](UInt64 object, std::size_t height, const Size& measured) {
    Object& kept = walk.objects_[object];
    kept.state = 2;
    kept.height = static_cast<UInt16>(height);
    kept.values = static_cast<UInt32>(measured.values);
    kept.bytes = static_cast<UInt32>(measured.bytes);
  };
  // Depth first, each object once: not reached, on the path, or measured (its height and size
  // kept, and added again for each further reference to it).
  std::vector<Container> path;
  UInt64 reached = 1;
  const auto first = open(top);
  if (!first) return std::nullopt;
  if (first->height == 0) {
    keep(top, 0, first->size);
    walk.shape_ = {0, first->size.values, first->size.bytes};
    walk.plain_ = walk.plain_ && count == 1;
    return walk;
  }
  path.push_back(*first);
  walk.objects_[top].state = 1;
  for (;;) {
    Container& here = path.back();
    if (here.left == 0) {
      keep(here.object, here.height, here.size);
      const std::size_t height = here.height;
      const Size measured = here.size;
      path.pop_back();
      if (path.empty()) {
        walk.shape_ = {height, measured.values, measured.bytes};
        walk.plain_ = walk.plain_ && reached == count;
        return walk;
      }
      path.back().height = std::max(path.back().height, height + 1);
      add(path.back().size, measured.values, measured.bytes);
      continue;
    }
    const auto child = number(here.refs, refWidth);
    here.refs += refWidth;
    --here.left;
    if (!child || *child >= count || walk.objects_[*child].state == 1) return std::nullopt;
    const Object& seen = walk.objects_[*child];
    if (seen.state == 2) {
      if (seen.height > 0) here.height = std::max<std::size_t>(here.height, seen.height + 1);
      add(here.size, seen.values, seen.bytes);
      continue;
    }
    const auto next = open(*child);
    if (!next) return std::nullopt;
    ++reached;
    if (next->height == 0) {
      keep(*child, 0, next->size);
      add(here.size, next->size.values, next->size.bytes);
      continue;
    }
    if (path.size() >= maxNesting) {
      walk.shape_ = {maxNesting + 1, 0, 0};
      return walk;
    }
    walk.objects_[*child].state = 1;
    path.push_back(*next);
  }
}

// ---- the reader

namespace {

/// Builds the values of a walked list, each container without recursion. Every method answers
/// none for what the reader leaves to the library.
class Builder {
 public:
  Builder(std::span<const UInt8> bytes, const std::vector<ListWalk::Object>& objects, std::size_t refWidth)
      : bytes_(bytes), objects_(objects), refWidth_(refWidth) {}

  /// The object that the reference at `at` names (the walk checked it).
  [[nodiscard]] UInt64 reference(UInt64 at) const { return bigEndian(bytes_.data() + at, refWidth_); }

  /// A dictionary key (or any text) as UTF-8.
  [[nodiscard]] std::optional<std::string> text(UInt64 index) const {
    const auto& object = objects_[index];
    const UInt8* at = bytes_.data() + object.at;
    if (kindOf(object.marker) == kindASCII) {
      const std::string_view text(reinterpret_cast<const char*>(at), object.length);
      if (text.find('\0') != std::string_view::npos || !isUTF8(text)) return std::nullopt;
      return std::string(text);
    }
    if (kindOf(object.marker) == kindUTF16) return utf8OfUTF16(at, object.length);
    return std::nullopt;
  }

  /// An integer of 1, 2, 4 or 8 bytes (the last signed, as the format has it).
  [[nodiscard]] std::optional<SInt64> integer(UInt64 index) const {
    const auto& object = objects_[index];
    if (kindOf(object.marker) != kindInteger || (object.marker & 0xFU) > 3) return std::nullopt;
    return static_cast<SInt64>(bigEndian(bytes_.data() + object.at, std::size_t{1} << (object.marker & 0xFU)));
  }

  /// The value of object `index` as a CF object (mutable containers, as the library is asked for).
  [[nodiscard]] std::optional<cf::Ref<>> value(UInt64 index) const {
    if (!isContainer(index)) return scalar(index);
    // Each container being built: its object, the CF container, the next member to take, and
    // for a dictionary the key that the member being built goes under.
    struct Frame {
      UInt64 index = 0;
      cf::Ref<> made{};
      UInt64 next = 0;
      cf::Ref<CFStringRef> key{};
    };
    std::vector<Frame> frames;
    auto begin = [&](UInt64 container) -> bool {
      const auto& object = objects_[container];
      if (kindOf(object.marker) == kindArray) {
        frames.push_back({.index = container,
                          .made = cf::Ref<>(CFArrayCreateMutable(nullptr, object.length, &kCFTypeArrayCallBacks))});
        return true;
      }
      if (object.length > maxReadEntries) return false;
      frames.push_back(
          {.index = container,
           .made = cf::Ref<>(CFDictionaryCreateMutable(nullptr, object.length, &kCFTypeDictionaryKeyCallBacks,
                                                       &kCFTypeDictionaryValueCallBacks))});
      return true;
    };
    // Puts a finished member into the container of the frame on top, or gives the finished value.
    std::optional<cf::Ref<>> result;
    auto put = [&](cf::Ref<> member) {
      if (frames.empty()) {
        result = std::move(member);
        return;
      }
      Frame& into = frames.back();
      if (CFGetTypeID(into.made.get()) == CFArrayGetTypeID()) {
        CFArrayAppendValue(static_cast<CFMutableArrayRef>(const_cast<void*>(into.made.get())), member.get());
      } else {
        // A key given twice keeps its first place and its last value, as the library's reader has it.
        CFDictionarySetValue(static_cast<CFMutableDictionaryRef>(const_cast<void*>(into.made.get())), into.key.get(),
                             member.get());
        into.key.reset();
      }
    };
    if (!begin(index)) return std::nullopt;
    while (!frames.empty()) {
      Frame& here = frames.back();
      const auto& object = objects_[here.index];
      if (here.next == object.length) {
        cf::Ref<> made = std::move(here.made);
        frames.pop_back();
        put(std::move(made));
        continue;
      }
      const UInt64 member = here.next++;
      UInt64 child = 0;
      if (kindOf(object.marker) == kindArray) {
        child = reference(object.at + (member * refWidth_));
      } else {
        const auto name = text(reference(object.at + (member * refWidth_)));
        if (!name) return std::nullopt;
        here.key = cf::string(*name);
        child = reference(object.at + ((object.length + member) * refWidth_));
      }
      if (isContainer(child)) {
        if (!begin(child)) return std::nullopt;
        continue;
      }
      auto made = scalar(child);
      if (!made) return std::nullopt;
      put(std::move(*made));
    }
    return result;
  }

 private:
  [[nodiscard]] bool isContainer(UInt64 index) const {
    const unsigned kind = kindOf(objects_[index].marker);
    return kind == kindArray || kind == kindDictionary;
  }

  [[nodiscard]] std::optional<cf::Ref<>> scalar(UInt64 index) const {
    const auto& object = objects_[index];
    const UInt8* at = bytes_.data() + object.at;
    switch (kindOf(object.marker)) {
      case kindInteger: {
        const auto integer = this->integer(index);
        if (!integer) return std::nullopt;
        return cf::Ref<>(CFNumberCreate(nullptr, kCFNumberSInt64Type, &*integer));
      }
      case kindReal: {
        Float64 real = 0;
        if ((object.marker & 0xFU) == 2) {
          const auto bits = static_cast<UInt32>(bigEndian(at, 4));
          Float32 single = 0;
          std::memcpy(&single, &bits, sizeof single);
          real = single;
        } else if ((object.marker & 0xFU) == 3) {
          const UInt64 bits = bigEndian(at, 8);
          std::memcpy(&real, &bits, sizeof real);
        } else {
          return std::nullopt;
        }
        return cf::Ref<>(CFNumberCreate(nullptr, kCFNumberFloat64Type, &real));
      }
      case 0x0:
        if (object.marker == 0x08) return cf::Ref<>::retained(kCFBooleanFalse);
        if (object.marker == 0x09) return cf::Ref<>::retained(kCFBooleanTrue);
        return std::nullopt;
      case kindData:
        return cf::Ref<>(CFDataCreate(nullptr, at, object.length));
      case kindASCII:
      case kindUTF16: {
        const auto made = text(index);
        if (!made) return std::nullopt;
        auto string = cf::string(*made);
        if (!string) return std::nullopt;
        return cf::Ref<>(string.release());
      }
      default:
        return std::nullopt;
    }
  }

 private:
  std::span<const UInt8> bytes_;
  const std::vector<ListWalk::Object>& objects_;
  std::size_t refWidth_;
};

}  // namespace

std::optional<std::vector<MessageField>> ListWalk::readMessage() const {
  const Object& top = objects_[top_];
  if (!plain_ || kindOf(top.marker) != kindDictionary || top.length > maxReadEntries) return std::nullopt;
  const Builder builder(bytes_, objects_, refWidth_);
  std::vector<MessageField> fields;
  fields.reserve(top.length);
  for (UInt64 entry = 0; entry < top.length; ++entry) {
    auto name = builder.text(builder.reference(top.at + (entry * refWidth_)));
    if (!name) return std::nullopt;
    const UInt64 value = builder.reference(top.at + ((top.length + entry) * refWidth_));
    // A key given twice keeps its first place and its last value.
    auto same =
        std::find_if(fields.begin(), fields.end(), [&](const MessageField& field) { return field.name == *name; });
    MessageField& field = same != fields.end() ? *same : fields.emplace_back();
    field = MessageField{};
    field.name = std::move(*name);
    const Object& object = objects_[value];
    switch (kindOf(object.marker)) {
      case kindInteger: {
        const auto integer = builder.integer(value);
        if (!integer) return std::nullopt;
        field.kind = MessageField::Kind::integer;
        field.integer = *integer;
        break;
      }
      case kindASCII:
      case kindUTF16: {
        auto text = builder.text(value);
        if (!text) return std::nullopt;
        field.kind = MessageField::Kind::text;
        field.text = std::move(*text);
        break;
      }
      case kindData: {
        const UInt8* at = bytes_.data() + object.at;
        field.kind = MessageField::Kind::data;
        field.bytes.assign(at, at + object.length);
        break;
      }
      default: {
        auto made = builder.value(value);
        if (!made) return std::nullopt;
        field.kind = MessageField::Kind::value;
        field.value = std::move(*made);
        break;
      }
    }
  }
  return fields;
}

}  // namespace platform::daemon
