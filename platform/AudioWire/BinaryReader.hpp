#pragma once

// The reader of a message's binary property list. A body is first walked once, without recursion
// and each object once, to measure what reading it would make (how deep its containers nest, how
// many values and bytes of text and data it comes to once every reference is followed), so that a
// costly body is refused before anything is made of it. A body that passes is then read straight
// from what the walk found: the message dictionary's integers, texts and data become its fields as
// they are (no CF object is made for them), every other value a CF object, built without recursion.
// The reader takes the kinds of list the wire's writer makes (and the same written with other
// widths): dictionaries of up to `maxReadEntries` entries under text keys, arrays, ASCII and UTF-16
// text, integers of up to 8 bytes, reals, booleans and data, every object of the list reached
// from the top. Anything else (dates, UIDs, sets, fill bytes, 16-byte integers, malformed text,
// objects out of the library's bounds or reached by no reference, larger dictionaries) it leaves
// to the CF stand-in's reader (libplist), which decides as before: so the fields and values it
// gives are the ones the library would give, and it refuses nothing the library would take.
// Private to AudioWire.

#include <AudioWire/Fields.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform::daemon {

/// The most entries a dictionary may have for the reader to read it (the library reads larger
/// ones): the stand-in's dictionaries find a key by comparing it with each one.
inline constexpr std::size_t maxReadEntries = 32;

/// What a binary property list holds once read: how deep its containers nest, and how many values
/// and bytes of text and data a reader would make of it, each counting every reference.
struct ListShape {
  std::size_t nesting = 0;
  UInt64 values = 0;
  UInt64 bytes = 0;
};

/// A binary property list walked: its shape, and what the walk found of each object for the reader.
class ListWalk {
 public:
  /// The walk of these bytes (which it keeps a view of); none when they are no well-formed binary
  /// property list or a container holds itself. The nesting stops at `maxNesting + 1` and the
  /// counts at their limits plus one, once they are passed (the rest is not walked then).
  static std::optional<ListWalk> of(std::span<const UInt8> bytes);

  [[nodiscard]] const ListShape& shape() const { return shape_; }

  /// The top object, a dictionary, read as a message's fields; none when the list holds anything
  /// the reader leaves to the library. Only for a walk within the limits.
  [[nodiscard]] std::optional<std::vector<MessageField>> readMessage() const;

  /// What the walk found of one object: its kind (the marker's high nibble), the marker's low
  /// nibble, its count (bytes, characters or members; a dictionary's entries) and where its
  /// payload (or its references) starts.
  struct Object {
    UInt32 at = 0;
    UInt32 length = 0;
    UInt32 values = 0;  // what it comes to, capped at maxMessageValues + 1
    UInt32 bytes = 0;   // capped at maxMessageExpandedBytes + 1
    UInt16 height = 0;  // 0 for a value that is no container
    UInt8 state = 0;    // 0 not reached, 1 on the walk's path, 2 measured
    UInt8 marker = 0;
  };

 private:
  ListWalk() = default;

  std::span<const UInt8> bytes_;
  ListShape shape_;
  std::vector<Object> objects_;
  std::size_t refWidth_ = 1;
  UInt64 top_ = 0;
  // Whether every object lies where the library reads it (after the header, before the offset
  // table) and is reached from the top: only then does the reader read the list.
  bool plain_ = true;
};

}  // namespace platform::daemon
