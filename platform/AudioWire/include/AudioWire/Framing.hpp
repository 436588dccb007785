#pragma once

// The frames of the audio daemon's wire and the property lists inside them.
//
// A frame is a 32-bit little-endian length followed by that many bytes (at most
// `maxMessageBytes`) of a binary property list: a dictionary with text keys. Before anything is
// read of a body, its containers are measured without recursion: a body that nests them deeper
// than 256 levels, or that is not a binary property list at all, is refused, so no message can
// exhaust the reading thread's stack. Since a reader makes an object for each reference to one,
// the values and the bytes of text and data that a body comes to once every reference is followed
// are counted too, and a body that comes to more than `maxMessageValues` values or
// `maxMessageExpandedBytes` bytes is refused: a few hundred bytes whose containers refer to one
// another cannot make the reader build gigabytes. A body that passes is read in one pass over the
// objects that walk measured (BinaryReader.cpp): the message's integers, texts and data become
// its fields as they are, other values CF objects; a list of a kind that reader leaves alone is
// read by the CF stand-in (libplist). Messages are written in one pass too (BinaryWriter.cpp).
// What the dictionaries say is the protocol's business (Protocol.hpp); moving frames over a socket
// is the connection's (Connection.hpp).

#include <CoreAudio/AudioHardwareBase.h>
#include <AudioWire/Fields.hpp>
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

/// A message or a connection that breaks the protocol; says why in one line.
class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One message: a dictionary of plist values under text keys, in the order they were set (or
/// read), a key set again keeping its place. Any thread, one owner.
class Message {
 public:
  Message() = default;
  /// The message in these bytes; WireError when they are too many, are no binary property list,
  /// nest deeper than `maxNesting` levels, hold more than `maxMessageValues` values or
  /// `maxMessageExpandedBytes` bytes of text and data once every reference is followed, or are
  /// not a dictionary.
  static Message decode(std::span<const UInt8> bytes);
  /// The binary property list of the message; WireError when it cannot be written or is larger
  /// than `maxMessageBytes`.
  [[nodiscard]] std::vector<UInt8> encode() const;
  /// The message as a frame: the length field (`frameHeader`), then `encode`'s bytes.
  [[nodiscard]] std::vector<UInt8> frame() const;

  Message& set(std::string_view key, SInt64 value);
  /// WireError when `text` is not UTF-8.
  Message& set(std::string_view key, std::string_view text);
  Message& setData(std::string_view key, const void* bytes, std::size_t size);
  /// A plist value (retained); NULL sets nothing.
  Message& setValue(std::string_view key, CFTypeRef value);

  [[nodiscard]] bool has(std::string_view key) const;
  /// The value under `key` when it is of that type; none when absent or of another type.
  [[nodiscard]] std::optional<SInt64> integer(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> text(std::string_view key) const;
  [[nodiscard]] std::optional<std::span<const UInt8>> data(std::string_view key) const;
  /// The value under `key` as a CF object, which the message keeps (made on the first call for a
  /// field read as an integer, text or data); NULL when absent.
  [[nodiscard]] CFTypeRef value(std::string_view key) const;
  [[nodiscard]] std::vector<std::string> keys() const;
  /// The fields, in order.
  [[nodiscard]] const std::vector<MessageField>& fields() const { return fields_; }

 private:
  explicit Message(std::vector<MessageField> fields) : fields_(std::move(fields)) {}
  /// `encode`'s bytes after what `out` holds.
  void encodeAfter(std::vector<UInt8>& out) const;
  [[nodiscard]] const MessageField* find(std::string_view key) const;
  /// The field under `key`, emptied, or a new one at the end.
  MessageField& slot(std::string_view key);
  std::vector<MessageField> fields_;
};

/// Whether a message can carry `value` as a property list (as CFPropertyListIsValid answers for the
/// binary form, without the library's work). Any thread.
[[nodiscard]] bool isPropertyList(CFTypeRef value);

/// The length field that starts a frame of a `size`-byte body.
std::array<UInt8, 4> frameHeader(std::size_t size);
/// The body length a frame's length field announces; WireError when it is over `maxMessageBytes`.
std::size_t frameLength(const std::array<UInt8, 4>& header);

}  // namespace platform::daemon
