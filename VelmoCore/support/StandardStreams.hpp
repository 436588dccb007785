#pragma once

// The standard streams as the programs (velmoctl, velmo-router) use them: standard output
// line-buffered, standard error written one whole message at a time.

#include <string_view>

namespace velmo {

/// Makes standard output line-buffered: each completed line is flushed. Call before anything
/// is written to it. `std::cout` writes through the C stream (it stays synchronised with
/// stdio), so the setting covers both. Main thread only.
void makeStandardOutputLineBuffered();

/// Writes one message to standard error with a single write call, unbuffered; a partial write
/// or an interrupted call continues with the rest. Errors of standard error itself are
/// ignored: there is nowhere left to report them. Main thread only.
void writeToStandardError(std::string_view message);

}  // namespace velmo
