#pragma once

// What a message of the audio daemon's wire may hold, and how it holds it: the limits on a
// message's size and on what its property list comes to once read, and a message's fields. Used by
// the frames (Framing.hpp) and by the wire's own reader and writer of property lists.

#include <CoreFoundation/CFRef.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::daemon {

/// The largest message body either side sends or accepts.
inline constexpr std::size_t maxMessageBytes = std::size_t{1} << 20;
/// The largest qualifier, property value or recording a message carries.
inline constexpr std::size_t maxDataBytes = maxMessageBytes - 4096;
/// How deep the containers of a message may nest (the message dictionary is the first level).
inline constexpr std::size_t maxNesting = 256;
/// How many values (the message dictionary, its keys and values, and everything they hold) a
/// message may hold, counting a value once for each reference to it: the reader makes one for each.
inline constexpr std::size_t maxMessageValues = 65536;
/// How many bytes of text and data a message may hold, counting them once for each reference.
inline constexpr std::size_t maxMessageExpandedBytes = 2 * maxMessageBytes;
/// The largest greeting (the first message of a connection) the daemon reads.
inline constexpr std::size_t maxGreetingBytes = 8192;

/// One field of a message: its name and its value, held as the protocol reads it (an integer, UTF-8
/// text, bytes) or as a CF value (anything else a property list holds: reals, booleans,
/// containers; or a value given as a CF object).
struct MessageField {
  enum class Kind : UInt8 { integer, text, data, value };
  std::string name;
  Kind kind = Kind::integer;
  SInt64 integer = 0;
  std::string text;
  std::vector<UInt8> bytes;
  /// A value of kind `value`; for the others, made from the field when it is asked for as one.
  mutable cf::Ref<> value;

  /// The field's value as a CF object, which the field keeps (made on the first call for an
  /// integer, a text or data).
  [[nodiscard]] CFTypeRef cfValue() const;
};

/// Whether `text` is UTF-8 as the CF stand-in takes it: shortest forms only, no surrogates,
/// nothing beyond U+10FFFF.
[[nodiscard]] bool isUTF8(std::string_view text);

}  // namespace platform::daemon
