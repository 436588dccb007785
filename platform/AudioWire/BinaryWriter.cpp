// A message's binary property list written straight from its fields and CF values
// (BinaryWriter.hpp).
//
// The format ("bplist00"): the header, every object once, each a marker byte (its kind in the high
// nibble, a count or size in the low one) and its payload, then the table of the objects'
// offsets, then a 32-byte trailer with the sizes of offsets and references, the object count,
// the top object and where the offset table starts. Every value is written as its own object
// (nothing is shared), so a reader that follows every reference reads each value once.

#include "BinaryWriter.hpp"

#include <CoreFoundation/CoreFoundation.h>

#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace platform::daemon {

namespace {

constexpr std::size_t maxDepth = 256;

/// The objects of one property list in the order they are written, with the references of each
/// container to its members.
class Writer {
 public:
  explicit Writer(std::vector<UInt8>& out) : out_(out) {}

  bool write(CFTypeRef root) { return collect(root, 0) && finish(); }

  /// A message: a dictionary of its fields, each value written from what the field holds.
  bool write(std::span<const MessageField> fields) {
    objects_.reserve(1 + (2 * fields.size()));
    objects_.push_back({.kind = Kind::dictionary, .memberCount = 2 * fields.size()});
    objects_.back().firstMember = reserveMembers(2 * fields.size());
    const std::size_t first = objects_.back().firstMember;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const MessageField& field = fields[i];
      members_[first + i] = objects_.size();
      if (field.name.find('\0') != std::string::npos) return false;
      objects_.push_back({.kind = Kind::text, .text = field.name});
      members_[first + fields.size() + i] = objects_.size();
      switch (field.kind) {
        case MessageField::Kind::integer:
          objects_.push_back({.kind = Kind::integer, .integer = field.integer});
          break;
        case MessageField::Kind::text:
          if (field.text.find('\0') != std::string::npos) return false;
          objects_.push_back({.kind = Kind::text, .text = field.text});
          break;
        case MessageField::Kind::data:
          objects_.push_back(
              {.kind = Kind::data, .text = {reinterpret_cast<const char*>(field.bytes.data()), field.bytes.size()}});
          break;
        case MessageField::Kind::value:
          if (!collect(field.value.get(), 1)) return false;
          break;
      }
    }
    return finish();
  }

 private:
  bool finish() {
    const std::size_t count = objects_.size();
    refSize_ = count <= 0xFF ? 1 : count <= 0xFFFF ? 2 : 4;
    // The list starts where `out_` ends (after a frame's length, when the caller put one there).
    const std::size_t base = out_.size();
    out_.reserve(base + 64 + (count * 16));
    const std::string_view magic = "bplist00";
    out_.insert(out_.end(), magic.begin(), magic.end());
    std::vector<UInt64> offsets(count);
    for (std::size_t i = 0; i < count; ++i) {
      offsets[i] = out_.size() - base;
      if (!writeObject(objects_[i])) return false;
    }
    const UInt64 tableStart = out_.size() - base;
    const UInt64 largest = count > 0 ? offsets.back() : 0;
    const std::size_t offsetSize = largest <= 0xFF ? 1 : largest <= 0xFFFF ? 2 : largest <= 0xFFFFFFFF ? 4 : 8;
    for (const UInt64 offset : offsets) bigEndian(offset, offsetSize);
    const std::array<UInt8, 6> unused{};
    out_.insert(out_.end(), unused.begin(), unused.end());
    out_.push_back(static_cast<UInt8>(offsetSize));
    out_.push_back(static_cast<UInt8>(refSize_));
    bigEndian(count, 8);
    bigEndian(0, 8);  // the top object is the first
    bigEndian(tableStart, 8);
    return true;
  }

  /// What an object is written from: a CF value, or a message's field (a text, an integer,
  /// bytes) or the message's dictionary itself.
  enum class Kind : UInt8 { cf, text, integer, data, dictionary };
  struct Object {
    Kind kind = Kind::cf;
    CFTypeRef value = nullptr;
    std::string_view text{};  // text: UTF-8; data: the bytes
    SInt64 integer = 0;
    std::size_t firstMember = 0;  // in members_, for a container
    std::size_t memberCount = 0;  // an array's values; a dictionary's keys and then its values
  };

  /// Numbers `value` and, after it, everything it holds; false for what this writer does not write.
  bool collect(CFTypeRef value, std::size_t depth) {
    if (value == nullptr || depth > maxDepth) return false;
    const std::size_t index = objects_.size();
    objects_.push_back({.kind = Kind::cf, .value = value});
    const CFTypeID type = CFGetTypeID(value);
    if (type == CFArrayGetTypeID()) {
      const auto array = static_cast<CFArrayRef>(value);
      const auto count = static_cast<std::size_t>(CFArrayGetCount(array));
      const std::size_t first = reserveMembers(count);
      objects_[index].firstMember = first;
      objects_[index].memberCount = count;
      for (std::size_t i = 0; i < count; ++i) {
        members_[first + i] = objects_.size();
        if (!collect(CFArrayGetValueAtIndex(array, static_cast<CFIndex>(i)), depth + 1)) return false;
      }
      return true;
    }
    if (type == CFDictionaryGetTypeID()) {
      const auto dictionary = static_cast<CFDictionaryRef>(value);
      const auto count = static_cast<std::size_t>(CFDictionaryGetCount(dictionary));
      std::vector<const void*> keys(count);
      std::vector<const void*> values(count);
      CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
      const std::size_t first = reserveMembers(2 * count);
      objects_[index].firstMember = first;
      objects_[index].memberCount = 2 * count;
      for (std::size_t i = 0; i < count; ++i) {
        if (keys[i] == nullptr || CFGetTypeID(keys[i]) != CFStringGetTypeID()) return false;
        members_[first + i] = objects_.size();
        if (!collect(keys[i], depth + 1)) return false;
        members_[first + count + i] = objects_.size();
        if (!collect(values[i], depth + 1)) return false;
      }
      return true;
    }
    return type == CFStringGetTypeID() || type == CFNumberGetTypeID() || type == CFBooleanGetTypeID() ||
           type == CFDataGetTypeID();
  }

  std::size_t reserveMembers(std::size_t count) {
    const std::size_t first = members_.size();
    members_.resize(first + count);
    return first;
  }

  bool writeObject(const Object& object) {
    switch (object.kind) {
      case Kind::cf:
        break;
      case Kind::text:
        return writeText(object.text, std::nullopt);
      case Kind::integer:
        writeInteger(object.integer);
        return true;
      case Kind::data:
        marker(0x40, object.text.size());
        out_.insert(out_.end(), object.text.begin(), object.text.end());
        return true;
      case Kind::dictionary:
        marker(0xD0, object.memberCount / 2);
        for (std::size_t i = 0; i < object.memberCount; ++i) bigEndian(members_[object.firstMember + i], refSize_);
        return true;
    }
    const CFTypeID type = CFGetTypeID(object.value);
    if (type == CFArrayGetTypeID() || type == CFDictionaryGetTypeID()) {
      const bool array = type == CFArrayGetTypeID();
      marker(array ? 0xA0 : 0xD0, array ? object.memberCount : object.memberCount / 2);
      for (std::size_t i = 0; i < object.memberCount; ++i) bigEndian(members_[object.firstMember + i], refSize_);
      return true;
    }
    if (type == CFStringGetTypeID()) return writeString(static_cast<CFStringRef>(object.value));
    if (type == CFNumberGetTypeID()) {
      const auto number = static_cast<CFNumberRef>(object.value);
      if (CFNumberIsFloatType(number) != 0) {
        Float64 real = 0;
        if (CFNumberGetValue(number, kCFNumberFloat64Type, &real) == 0) return false;
        UInt64 bits = 0;
        std::memcpy(&bits, &real, sizeof bits);
        out_.push_back(0x23);
        bigEndian(bits, 8);
        return true;
      }
      SInt64 integer = 0;
      if (CFNumberGetValue(number, kCFNumberSInt64Type, &integer) == 0) return false;
      writeInteger(integer);
      return true;
    }
    if (type == CFBooleanGetTypeID()) {
      out_.push_back(CFBooleanGetValue(static_cast<CFBooleanRef>(object.value)) != 0 ? 0x09 : 0x08);
      return true;
    }
    const auto data = static_cast<CFDataRef>(object.value);
    const auto size = static_cast<std::size_t>(CFDataGetLength(data));
    marker(0x40, size);
    const UInt8* bytes = CFDataGetBytePtr(data);
    if (size > 0) out_.insert(out_.end(), bytes, bytes + size);
    return true;
  }

  bool writeString(CFStringRef string) {
    const char* utf8 = CFStringGetCStringPtr(string, kCFStringEncodingUTF8);
    if (utf8 == nullptr) return false;
    // A length that disagrees with the text's (an embedded NUL) is left to the library.
    return writeText(utf8, static_cast<std::size_t>(CFStringGetLength(string)));
  }

  /// ASCII text as it is; any other as UTF-16 (big-endian) code units. False for text that is no
  /// UTF-8, or whose length in UTF-16 units is not `length` (when given).
  bool writeText(std::string_view text, std::optional<std::size_t> expected) {
    bool ascii = true;
    for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      if (expected && *expected != text.size()) return false;
      marker(0x50, text.size());
      out_.insert(out_.end(), text.begin(), text.end());
      return true;
    }
    std::vector<UInt16> units;
    units.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      const auto lead = static_cast<unsigned char>(text[i]);
      const std::size_t length = lead < 0x80           ? 1
                                 : (lead >> 5) == 0x6  ? 2
                                 : (lead >> 4) == 0xE  ? 3
                                 : (lead >> 3) == 0x1E ? 4
                                                       : 0;
      if (length == 0 || i + length > text.size()) return false;
      UInt32 point = length == 1 ? lead : lead & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return false;
        point = (point << 6) | (next & 0x3F);
      }
      i += length;
      if (point >= 0x10000) {
        point -= 0x10000;
        units.push_back(static_cast<UInt16>(0xD800 + (point >> 10)));
        units.push_back(static_cast<UInt16>(0xDC00 + (point & 0x3FF)));
      } else {
        units.push_back(static_cast<UInt16>(point));
      }
    }
    if (expected && *expected != units.size()) return false;
    marker(0x60, units.size());
    for (const UInt16 unit : units) bigEndian(unit, 2);
    return true;
  }

  void writeInteger(SInt64 value) {
    if (value < 0) {
      out_.push_back(0x13);
      bigEndian(static_cast<UInt64>(value), 8);
      return;
    }
    const auto magnitude = static_cast<UInt64>(value);
    const std::size_t size = magnitude <= 0xFF ? 1 : magnitude <= 0xFFFF ? 2 : magnitude <= 0xFFFFFFFF ? 4 : 8;
    const UInt8 power = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3;
    out_.push_back(static_cast<UInt8>(0x10 | power));
    bigEndian(magnitude, size);
  }

  /// A marker with its count in the low nibble, or 0xF and the count as an integer after it.
  void marker(UInt8 kind, std::size_t count) {
    if (count < 15) {
      out_.push_back(static_cast<UInt8>(kind | count));
      return;
    }
    out_.push_back(static_cast<UInt8>(kind | 0x0F));
    writeInteger(static_cast<SInt64>(count));
  }

  void bigEndian(UInt64 value, std::size_t size) {
    for (std::size_t i = size; i > 0; --i) out_.push_back(static_cast<UInt8>(value >> (8 * (i - 1))));
  }

  std::vector<UInt8>& out_;
  std::vector<Object> objects_;
  std::vector<std::size_t> members_;  // object indices
  std::size_t refSize_ = 1;
};

}  // namespace

std::optional<bool> isWritable(CFTypeRef value) {
  // Each value still to look at, with its depth; containers add their members.
  std::vector<std::pair<CFTypeRef, std::size_t>> left{{value, 0}};
  std::vector<const void*> keys;
  std::vector<const void*> values;
  while (!left.empty()) {
    const auto [next, depth] = left.back();
    left.pop_back();
    if (next == nullptr) return false;
    if (depth > maxDepth) return std::nullopt;
    const CFTypeID type = CFGetTypeID(next);
    if (type == CFArrayGetTypeID()) {
      const auto array = static_cast<CFArrayRef>(next);
      for (CFIndex i = 0; i < CFArrayGetCount(array); ++i)
        left.emplace_back(CFArrayGetValueAtIndex(array, i), depth + 1);
    } else if (type == CFDictionaryGetTypeID()) {
      const auto dictionary = static_cast<CFDictionaryRef>(next);
      const auto count = static_cast<std::size_t>(CFDictionaryGetCount(dictionary));
      keys.resize(count);
      values.resize(count);
      CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
      for (std::size_t i = 0; i < count; ++i) {
        left.emplace_back(keys[i], depth + 1);
        if (keys[i] == nullptr || CFGetTypeID(keys[i]) != CFStringGetTypeID()) return false;
        left.emplace_back(values[i], depth + 1);
      }
    } else if (type == CFStringGetTypeID()) {
      // Text the library carries whole: UTF-8 without a NUL.
      const auto string = static_cast<CFStringRef>(next);
      const char* utf8 = CFStringGetCStringPtr(string, kCFStringEncodingUTF8);
      if (utf8 == nullptr) return std::nullopt;
      // Its UTF-16 length against that of the text up to the first NUL.
      std::size_t units = 0;
      for (const char* at = utf8; *at != '\0'; ++at) {
        const auto byte = static_cast<unsigned char>(*at);
        if ((byte & 0xC0U) != 0x80) units += byte >= 0xF0 ? 2 : 1;
      }
      if (units != static_cast<std::size_t>(CFStringGetLength(string))) return false;
    } else if (type != CFNumberGetTypeID() && type != CFBooleanGetTypeID() && type != CFDataGetTypeID()) {
      return false;
    }
  }
  return true;
}

bool writeBinaryPropertyList(CFTypeRef value, std::vector<UInt8>& out) {
  out.clear();
  Writer writer(out);
  if (writer.write(value)) return true;
  out.clear();
  return false;
}

bool writeMessage(std::span<const MessageField> fields, std::vector<UInt8>& out) {
  const std::size_t base = out.size();
  Writer writer(out);
  if (writer.write(fields)) return true;
  out.resize(base);
  return false;
}

}  // namespace platform::daemon
