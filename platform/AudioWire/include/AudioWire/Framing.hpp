#pragma once

// The frames of the audio daemon's wire and the property lists inside them.
//
// A frame is a 32-bit little-endian length followed by that many bytes (at most
// `maxMessageBytes`) of a binary property list: a dictionary with text keys, written and read by
// the CF stand-in (libplist). Before the reader sees a body, the body's containers are measured
// without recursion: a body that nests them deeper than 256 levels, or that is not a binary
// property list at all, is refused, so no message can exhaust the reading thread's stack.
// Since the reader makes an object for each reference to one, the values and the bytes of text and
// data that a body comes to once every reference is followed are counted too, and a body that
// comes to more than `maxMessageValues` values or `maxMessageExpandedBytes` bytes is refused: a
// few hundred bytes whose containers refer to one another cannot make the reader build gigabytes.
// What the dictionaries say is the protocol's business (Protocol.hpp); moving frames over a socket
// is the connection's (Connection.hpp).

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreFoundation/CFRef.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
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

/// A message or a connection that breaks the protocol; says why in one line.
class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One message: a dictionary of plist values under text keys. Any thread, one owner.
class Message {
 public:
  Message();
  /// The message in these bytes; WireError when they are too many, are no binary property list,
  /// nest deeper than `maxNesting` levels, hold more than `maxMessageValues` values or
  /// `maxMessageExpandedBytes` bytes of text and data once every reference is followed, or are
  /// not a dictionary.
  static Message decode(std::span<const UInt8> bytes);
  /// The binary property list of the message; WireError when it cannot be written or is larger
  /// than `maxMessageBytes`.
  [[nodiscard]] std::vector<UInt8> encode() const;

  Message& set(std::string_view key, SInt64 value);
  Message& set(std::string_view key, std::string_view text);
  Message& setData(std::string_view key, const void* bytes, std::size_t size);
  /// A plist value (retained); NULL sets nothing.
  Message& setValue(std::string_view key, CFTypeRef value);

  [[nodiscard]] bool has(std::string_view key) const;
  /// The value under `key` when it is of that type; none when absent or of another type.
  [[nodiscard]] std::optional<SInt64> integer(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> text(std::string_view key) const;
  [[nodiscard]] std::optional<std::span<const UInt8>> data(std::string_view key) const;
  [[nodiscard]] CFTypeRef value(std::string_view key) const;
  [[nodiscard]] std::vector<std::string> keys() const;

 private:
  explicit Message(cf::Ref<> dictionary) : dictionary_(std::move(dictionary)) {}
  cf::Ref<> dictionary_;  // a CFMutableDictionary
};

/// The length field that starts a frame of a `size`-byte body.
std::array<UInt8, 4> frameHeader(std::size_t size);
/// The body length a frame's length field announces; WireError when it is over `maxMessageBytes`.
std::size_t frameLength(const std::array<UInt8, 4>& header);

}  // namespace platform::daemon
