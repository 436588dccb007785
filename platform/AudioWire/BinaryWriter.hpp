#pragma once

// The writer of a message's binary property list, straight from its CF values. The property-list
// library's writer keeps a table of every object it wrote, made anew (32 KiB, cleared and walked
// whole) for each list, so that a small message cost more to write than to send; this one writes
// the few objects of a message in one pass over them. Reading stays with the library (after the
// shape checks in Framing.cpp), and a value this writer does not write is left to the library's.
// Private to AudioWire.

#include <CoreFoundation/CFBase.h>

#include <cstdint>
#include <vector>

namespace platform::daemon {

/// `value` as a binary property list ("bplist00") in `out`: dictionaries with text keys, arrays,
/// strings, numbers (64-bit integers and reals), booleans and data, nested up to 256 levels, every
/// value written once. False (and `out` empty) when it holds anything else, or text that is no
/// UTF-8: then the caller writes it another way. Any thread.
bool writeBinaryPropertyList(CFTypeRef value, std::vector<UInt8>& out);

}  // namespace platform::daemon
