// Process information and the running-application registry of the emulated machine, answered
// from the current SimulatedMachine (asking them starts no audio service).

#include <libproc.h>

#include <AppKit/NSRunningApplication.hpp>
#include <AudioService/SimulatedMachine.hpp>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

/// The parent of a real process, from /proc/<pid>/stat; none when there is no such process.
std::optional<pid_t> kernelParentPID(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // "pid (comm) state ppid ...": the command may hold spaces and parentheses, so read after
  // the last closing parenthesis.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  long parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return static_cast<pid_t>(parent);
}

}  // namespace

int proc_pidinfo(int pid, int flavor, uint64_t /*arg*/, void* buffer, int buffersize) {
  if (flavor != PROC_PIDTBSDINFO || buffer == nullptr || buffersize < static_cast<int>(sizeof(proc_bsdinfo))) {
    return 0;
  }
  std::optional<pid_t> parent = platform::SimulatedMachine::current()->parentOf(pid);
  if (!parent) parent = kernelParentPID(pid);
  if (!parent) return 0;
  proc_bsdinfo info{};
  info.pbi_pid = static_cast<uint32_t>(pid);
  info.pbi_ppid = static_cast<uint32_t>(*parent);
  std::memcpy(buffer, &info, sizeof info);
  return static_cast<int>(sizeof info);
}

namespace platform {

std::shared_ptr<NSRunningApplication> NSRunningApplication::runningApplicationWithProcessIdentifier(pid_t pid) {
  const auto application = SimulatedMachine::current()->application(pid);
  if (!application) return nullptr;
  return std::make_shared<NSRunningApplication>(
      pid, application->bundleID.empty() ? std::nullopt : std::optional<std::string>(application->bundleID));
}

}  // namespace platform
