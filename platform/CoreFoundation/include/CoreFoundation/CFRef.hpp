#pragma once

// Owning CF references and UTF-8 text to and from CFString, for every C++ caller of
// CoreFoundation: the driver, VelmoCore, the platform stand-in and the tests. It uses only the
// public CoreFoundation API, so it serves the same against the real framework.

#include <CoreFoundation/CoreFoundation.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace cf {

/// Owns one CF reference (or none) and releases it when it goes away. Constructing from a value
/// adopts a reference the caller owns (the create/copy rule); `retained` takes one more
/// reference to a value the caller does not own (the get rule).
template <typename T = CFTypeRef>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T value) noexcept : value_(value) {}
  static Ref retained(T value) {
    if (value != nullptr) CFRetain(value);
    return Ref(value);
  }
  Ref(const Ref& other) : value_(other.value_) {
    if (value_ != nullptr) CFRetain(value_);
  }
  Ref& operator=(const Ref& other) {
    if (this != &other) reset(retained(other.value_).release());
    return *this;
  }
  Ref(Ref&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) reset(std::exchange(other.value_, nullptr));
    return *this;
  }
  ~Ref() { reset(); }

  [[nodiscard]] T get() const { return value_; }
  template <typename U>
  [[nodiscard]] U as() const {
    return static_cast<U>(value_);
  }
  explicit operator bool() const { return value_ != nullptr; }

  /// Gives the reference up to the caller, who then owns it.
  [[nodiscard]] T release() { return std::exchange(value_, nullptr); }
  /// Releases the held reference and adopts `value`.
  void reset(T value = nullptr) {
    if (value_ != nullptr) CFRelease(value_);
    value_ = value;
  }

 private:
  T value_ = nullptr;
};

/// A new CFString holding `text`; null when `text` is not UTF-8.
inline Ref<CFStringRef> string(std::string_view text) {
  return Ref<CFStringRef>(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                                  static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

/// The UTF-8 text of a CFString; none for null, for anything but a string, and for a string that
/// cannot be converted.
inline std::optional<std::string> utf8(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
  const auto string = static_cast<CFStringRef>(value);
  if (const char* direct = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) return std::string(direct);
  const CFIndex capacity = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
  std::string buffer(static_cast<std::size_t>(capacity), '\0');
  if (!CFStringGetCString(string, buffer.data(), capacity, kCFStringEncodingUTF8)) return std::nullopt;
  buffer.resize(buffer.find('\0'));
  return buffer;
}

/// `utf8`, with the empty text where there is none.
inline std::string text(CFTypeRef value) { return utf8(value).value_or(std::string()); }

}  // namespace cf
