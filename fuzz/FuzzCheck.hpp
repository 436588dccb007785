#pragma once

// What the fuzz targets share: ending the run when an invariant does not hold, and the questions
// they ask of a property-list value.

#include <CoreFoundation/CoreFoundation.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace velmo::fuzz {

/// Ends the run as a finding, naming the invariant.
[[noreturn]] inline void violated(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

inline void check(bool condition, const char* what) {
  if (!condition) violated(what);
}

/// Whether `test` holds for the value or anything inside it, dictionary keys included.
template <typename Test>
bool holds(CFTypeRef value, const Test& test) {
  if (value == nullptr) return false;
  if (test(value)) return true;
  const CFTypeID type = CFGetTypeID(value);
  if (type == CFArrayGetTypeID()) {
    const auto array = static_cast<CFArrayRef>(value);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
      if (holds(CFArrayGetValueAtIndex(array, i), test)) return true;
    }
  } else if (type == CFDictionaryGetTypeID()) {
    const auto dictionary = static_cast<CFDictionaryRef>(value);
    const auto count = static_cast<std::size_t>(CFDictionaryGetCount(dictionary));
    std::vector<const void*> keys(count);
    std::vector<const void*> values(count);
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
    for (std::size_t i = 0; i < count; ++i) {
      if (holds(keys[i], test) || holds(values[i], test)) return true;
    }
  }
  return false;
}

/// A real that is not a number, unequal to itself.
inline bool isNaN(CFTypeRef value) {
  if (CFGetTypeID(value) != CFNumberGetTypeID()) return false;
  double number = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat64Type, &number);
  return std::isnan(number);
}

/// Text the property-list writer refuses: it holds a NUL character (libplist takes C strings).
inline bool hasNUL(CFTypeRef value) {
  if (CFGetTypeID(value) != CFStringGetTypeID()) return false;
  const auto string = static_cast<CFStringRef>(value);
  const char* text = CFStringGetCStringPtr(string, kCFStringEncodingUTF8);
  if (text == nullptr) return false;
  // The text up to its first NUL is shorter than the string when it holds one.
  CFStringRef prefix = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
  const bool cut = prefix == nullptr || CFStringGetLength(prefix) != CFStringGetLength(string);
  if (prefix != nullptr) CFRelease(prefix);
  return cut;
}

}  // namespace velmo::fuzz
