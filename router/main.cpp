// velmo-router: routes the audio of the saved configuration until it is interrupted.

#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "Router.hpp"
#include "support/StandardStreams.hpp"

int main(int argc, char* argv[]) {
  velmo::makeStandardOutputLineBuffered();
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe on standard output is an error to report, not a death
  std::vector<std::string> arguments;
  for (int index = 1; index < argc; ++index) arguments.emplace_back(argv[index]);
  return velmo::router::runRouter(arguments, std::cout, velmo::writeToStandardError, isatty(STDOUT_FILENO) != 0);
}
