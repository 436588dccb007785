#pragma once

#include <stdexcept>
#include <string>

namespace velmo {

/// Common base of every failure that the system reports to users.
///
/// Failures are typed exceptions derived from `Error`; `description()` is the one-line text
/// meant for users ("error: " + description is what the tool prints). Nothing throws across
/// the plug-in's C boundary, and the real-time paths never throw.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& description) : std::runtime_error(description) {}
  [[nodiscard]] std::string description() const { return what(); }
};

}  // namespace velmo
