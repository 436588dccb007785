#pragma once

// Small helpers for CoreFoundation values that the HAL hands over or takes: one owned
// reference released on scope exit, and UTF-8 text to and from CFString.

#include <CoreFoundation/CoreFoundation.h>

#include <optional>
#include <string>

namespace velmo {

/// Owns one CF reference (or none) and releases it when it goes away.
class CFOwned {
 public:
  CFOwned() = default;
  explicit CFOwned(CFTypeRef value) : value_(value) {}
  CFOwned(const CFOwned&) = delete;
  CFOwned& operator=(const CFOwned&) = delete;
  CFOwned(CFOwned&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
  CFOwned& operator=(CFOwned&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = other.value_;
      other.value_ = nullptr;
    }
    return *this;
  }
  ~CFOwned() { reset(); }

  [[nodiscard]] CFTypeRef get() const { return value_; }
  template <typename T>
  [[nodiscard]] T as() const {
    return static_cast<T>(value_);
  }
  explicit operator bool() const { return value_ != nullptr; }

  void reset() {
    if (value_ != nullptr) CFRelease(value_);
    value_ = nullptr;
  }

 private:
  CFTypeRef value_ = nullptr;
};

/// A new CFString holding `text` (UTF-8); the caller owns it. Null for text that is not UTF-8.
CFStringRef createCFString(const std::string& text);

/// The UTF-8 text of a CFString; none for null or anything but a string.
std::optional<std::string> stringValue(CFTypeRef value);

/// `stringValue`, with the empty text for null or anything but a string.
std::string textOf(CFTypeRef value);

}  // namespace velmo
