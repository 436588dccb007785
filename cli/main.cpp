// velmoctl: one command per run, on the main thread; the exit status says how it ended.

#include <iostream>
#include <string>
#include <vector>

#include "Tool.hpp"
#include "support/StandardStreams.hpp"

int main(int argc, char* argv[]) {
  velmo::makeStandardOutputLineBuffered();

  std::vector<std::string> arguments;
  for (int index = 1; index < argc; ++index) arguments.emplace_back(argv[index]);

  return velmo::cli::runTool(std::move(arguments), std::cout, velmo::writeToStandardError);
}
