// velmoctl: one command per run, on the main thread; the exit status says how it ended.

#include <iostream>
#include <string>
#include <vector>

#include "StandardStreams.hpp"
#include "Tool.hpp"

int main(int argc, char* argv[]) {
  velmo::cli::makeStandardOutputLineBuffered();

  std::vector<std::string> arguments;
  for (int index = 1; index < argc; ++index) arguments.emplace_back(argv[index]);

  return velmo::cli::runTool(std::move(arguments), std::cout, velmo::cli::writeToStandardError);
}
