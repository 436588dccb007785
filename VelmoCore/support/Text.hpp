#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmo::text {

// Unicode-aware text operations over UTF-8. Text that is not valid UTF-8 is handled as
// opaque bytes (compared and hashed byte for byte, one character per byte).

/// True when the two texts are canonically equivalent (equal after NFC normalisation).
/// For ASCII this is byte equality.
bool canonicallyEqual(std::string_view a, std::string_view b);

/// A hash consistent with `canonicallyEqual`: equivalent texts hash alike.
std::size_t canonicalHash(std::string_view text);

/// The text without leading and trailing horizontal whitespace: U+0009 CHARACTER TABULATION
/// and the space separators (general category Zs). Line breaks are kept.
std::string trimmingHorizontalWhitespace(std::string_view text);

/// The text with every character mapped to lower case (simple case mapping).
std::string lowercased(std::string_view text);

/// Number of user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);

}  // namespace velmo::text
