#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/Configuration.hpp"
#include "support/FormatError.hpp"

namespace velmo {

// The JSON document "configuration.json": reading (strict, except that a source element that
// cannot be read is dropped and counted) and writing (every field, members sorted by name,
// pretty-printed).

/// A configuration that cannot be written (a gain that is not a finite number).
class EncodingError : public Error {
 public:
  using Error::Error;
};

/// The key under which a read finds the `DecodingNotes` it counts dropped sources in.
inline constexpr const char* decodingNotesKey = "com.zentari.velmo.decodingNotes";

/// Context handed down to nested readers during one read.
struct ReadingContext {
  std::map<std::string, std::shared_ptr<DecodingNotes>, std::less<>> userInfo;
};

/// Reading-only wrapper for an element of "sources": absent when the element failed to read.
struct ReadableSource {
  std::optional<Source> source;
};

/// Reads a document. Throws `FormatError`, or `ConfigurationError` (newerVersion) for a
/// format version of 2 or more. Dropped sources are counted in the `DecodingNotes` found in
/// `context` under `decodingNotesKey`, if there is one. The result's version is always 1.
LoopConfiguration readConfiguration(std::string_view document, const ReadingContext& context = {});

/// Writes a document: pretty-printed, members sorted by name, every field, gains as the
/// shortest number that reads back to the same 32-bit float. Throws `EncodingError` when a
/// gain is not finite.
std::string writeConfiguration(const LoopConfiguration& configuration);

}  // namespace velmo
