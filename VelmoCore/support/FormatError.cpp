/*
 * Composes the one-line text for a damaged document once, at construction, and keeps the parts for
 * callers.
 */
#include "support/FormatError.hpp"

namespace velmo {

// The base is initialised first, so damagedText reads path and detail before they are moved from.
FormatError::FormatError(Kind kind, std::vector<std::string> path, std::string detail)
    : Error(damagedText(path, detail)), kind_(kind), path_(std::move(path)), detail_(std::move(detail)) {}

std::string FormatError::damagedText(const std::vector<std::string>& path, const std::string& detail) {
  std::string text = "The file is damaged";
  if (!path.empty()) {
    text += " at ";
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i > 0) text += " \u203A ";
      text += path[i];
    }
  }
  text += ": ";
  text += detail;
  return text;
}

}  // namespace velmo
