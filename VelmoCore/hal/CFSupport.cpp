/*
 * Converts between UTF-8 text and CFString, telling a value of another type apart from an empty
 * string.
 */
#include "hal/CFSupport.hpp"

#include <vector>

namespace velmo {

CFStringRef createCFString(const std::string& text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

std::optional<std::string> stringValue(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
  const auto string = static_cast<CFStringRef>(value);
  if (const char* direct = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) return std::string(direct);
  // The direct pointer may be null even for a valid string, so the text is then copied. The
  // capacity is the worst case for the string's length, plus one byte for the terminator.
  const CFIndex capacity = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
  std::vector<char> buffer(static_cast<std::size_t>(capacity));
  if (!CFStringGetCString(string, buffer.data(), capacity, kCFStringEncodingUTF8)) return std::string();
  return std::string(buffer.data());
}

std::string textOf(CFTypeRef value) { return stringValue(value).value_or(std::string()); }

}  // namespace velmo
