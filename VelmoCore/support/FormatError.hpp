#pragma once

#include <string>
#include <vector>

#include "support/Error.hpp"

namespace velmo {

/// A JSON document that cannot be read (the configuration file, a device record): what went
/// wrong, where (member names and array positions from the top of the document) and a one-line
/// detail.
class FormatError : public Error {
 public:
  enum class Kind { wrongType, missingValue, missingKey, corrupted };

  FormatError(Kind kind, std::vector<std::string> path, std::string detail);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::vector<std::string>& path() const { return path_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }

  /// "The file is damaged[ at a › b › c]: detail".
  static std::string damagedText(const std::vector<std::string>& path, const std::string& detail);

 private:
  Kind kind_;
  std::vector<std::string> path_;
  std::string detail_;
};

}  // namespace velmo
