#pragma once

// A daemon run in the test's own process for a machine on the manual IO clock: the options every
// such test gives it.

#include <AudioDaemon/DaemonServer.hpp>

#include <string>

#include "TestMachine.hpp"

namespace velmo::test_support {

/// A daemon serving `machine` on its manual clock, its socket in the machine's root (a short root
/// name keeps the socket path within its limit), its log discarded.
inline platform::daemon::DaemonServer::Options inProcessDaemonOptions(const TestMachine& machine) {
  platform::daemon::DaemonServer::Options options;
  options.socketPath = machine.root() / "socket";
  options.manualClock = true;
  options.log = [](const std::string&) {};
  return options;
}

}  // namespace velmo::test_support
