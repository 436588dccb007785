#pragma once

#include <string>

#include "support/Error.hpp"

namespace velmo::cli {

/// The tool's own error: a one-line description, printed after "error: " unchanged.
class CLIError : public Error {
 public:
  using Error::Error;
};

}  // namespace velmo::cli
