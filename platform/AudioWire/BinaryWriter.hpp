#pragma once

// The writer of a message's binary property list, straight from its fields and CF values. The
// property-list library's writer keeps a table of every object it wrote, made anew (32 KiB,
// cleared and walked whole) for each list, so that a small message cost more to write than to
// send; this one writes the few objects of a message in one pass over them, and a message's
// integers, texts and data straight from its fields, with no CF object made for them. A value this
// writer does not write is left to the library's writer. Private to AudioWire.

#include <CoreFoundation/CFBase.h>
#include <AudioWire/Fields.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::daemon {

/// `value` as a binary property list ("bplist00") in `out`: dictionaries with text keys, arrays,
/// strings, numbers (64-bit integers and reals), booleans and data, nested up to 256 levels, every
/// value written once. False (and `out` empty) when it holds anything else, or text that is no
/// UTF-8: then the caller writes it another way. Any thread.
bool writeBinaryPropertyList(CFTypeRef value, std::vector<UInt8>& out);

/// Whether `value` is a property list that a message can carry, as CFPropertyListIsValid answers
/// (binary form) but without making the library's nodes for it: dictionaries with text keys,
/// arrays, text without a NUL, numbers, booleans and data. None when it nests deeper than this
/// writer writes (the library decides then). Any thread.
std::optional<bool> isWritable(CFTypeRef value);

/// A message's fields as the binary property list of one dictionary (its fields in order), as
/// `writeBinaryPropertyList` writes one, after what `out` holds already; false (and `out` as it
/// was) when it cannot write them (a name or text holding a NUL, or a value it does not write).
/// Any thread.
bool writeMessage(std::span<const MessageField> fields, std::vector<UInt8>& out);

}  // namespace platform::daemon
