#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmo::test_support {

/// How a child process ended and what it wrote.
struct ChildResult {
  std::string standardOutput;
  std::string standardError;
  /// The exit status; -1 when the process did not exit normally (killed by a signal).
  int exitStatus = -1;
};

struct ChildOptions {
  std::filesystem::path workingDirectory;
  /// The complete environment, "NAME=value" each; nothing is inherited.
  std::vector<std::string> environment;
  /// Standard output goes to this file instead of being captured (e.g. "/dev/full").
  std::filesystem::path standardOutputFile;
};

/// Runs `program` with `arguments` (without the program name) and standard input on
/// /dev/null, captures standard output and standard error separately, and waits for it.
ChildResult runChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     const ChildOptions& options);

}  // namespace velmo::test_support
