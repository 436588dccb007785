#include "support/Text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

namespace velmo::text {

namespace {

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

/// NFC form of `text`, or nothing when it is not valid UTF-8.
std::optional<std::string> nfc(std::string_view text) {
  utf8proc_uint8_t* result = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &result, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (length < 0) return std::nullopt;
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(result, &std::free);
  return std::string(reinterpret_cast<const char*>(result), static_cast<std::size_t>(length));
}

bool isHorizontalWhitespace(utf8proc_int32_t codepoint) {
  return codepoint == 0x09 || utf8proc_category(codepoint) == UTF8PROC_CATEGORY_ZS;
}

/// Decodes the code point at `offset`; gives its length in bytes (a malformed byte counts as one).
utf8proc_ssize_t decodeAt(std::string_view text, std::size_t offset, utf8proc_int32_t& codepoint) {
  const utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset),
                                                   static_cast<utf8proc_ssize_t>(text.size() - offset), &codepoint);
  if (length <= 0) {
    codepoint = -1;
    return 1;
  }
  return length;
}

}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (isASCII(a) && isASCII(b)) return false;
  const auto na = nfc(a);
  const auto nb = nfc(b);
  if (!na || !nb) return false;  // different bytes, and at least one is not text
  return *na == *nb;
}

std::size_t canonicalHash(std::string_view text) {
  if (isASCII(text)) return std::hash<std::string_view>{}(text);
  const auto normalised = nfc(text);
  return std::hash<std::string_view>{}(normalised ? std::string_view(*normalised) : text);
}

std::string trimmingHorizontalWhitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    utf8proc_int32_t codepoint = 0;
    const auto length = decodeAt(text, begin, codepoint);
    if (!isHorizontalWhitespace(codepoint)) break;
    begin += static_cast<std::size_t>(length);
  }
  // Scan forward remembering where the last non-whitespace character ends: UTF-8 cannot be
  // decoded backwards with the library.
  std::size_t end = begin;
  for (std::size_t offset = begin; offset < text.size();) {
    utf8proc_int32_t codepoint = 0;
    const auto length = decodeAt(text, offset, codepoint);
    offset += static_cast<std::size_t>(length);
    if (!isHorizontalWhitespace(codepoint)) end = offset;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string lowercased(std::string_view text) {
  // ASCII text (every bundle ID in practice) lowers A-Z alone, as the Unicode mapping does there.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string result(text);
    for (char& c : result) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
  }
  std::string result;
  result.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    utf8proc_int32_t codepoint = 0;
    const auto length = static_cast<std::size_t>(decodeAt(text, offset, codepoint));
    if (codepoint < 0) {
      result.append(text.substr(offset, length));  // a malformed byte stays as it is
    } else {
      utf8proc_uint8_t encoded[4];
      const auto size = utf8proc_encode_char(utf8proc_tolower(codepoint), encoded);
      result.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
    }
    offset += length;
  }
  return result;
}

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    utf8proc_int32_t codepoint = 0;
    offset += static_cast<std::size_t>(decodeAt(text, offset, codepoint));
    if (codepoint < 0) {  // a malformed byte stands for one character of its own
      ++count;
      previous = -1;
      state = 0;
      continue;
    }
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state)) ++count;
    previous = codepoint;
  }
  return count;
}

}  // namespace velmo::text
