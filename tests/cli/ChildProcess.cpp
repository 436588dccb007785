/*
 * Runs a program with fork and execve and collects what it writes through pipes. runChild prepares
 * the argument and environment arrays, forks, closes its own write ends, lets drain read until
 * both streams end, and only then waits: a child blocked on a full pipe would never exit. Failures
 * of pipe2, fork, poll and waitpid are thrown with errno's text, while the child reports its own
 * setup failures as exit status 126 and a failed execve as 127.
 */
#include "ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velmo::test_support {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));  // NOLINT(concurrency-mt-unsafe)
}

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe makePipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) fail("pipe2");
  return {fds[0], fds[1]};
}

// The pointers borrow from `texts`, which must outlive the result and stay unchanged; the closing
// null is how execve finds the end.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

/// Reads both pipes until both are closed, so that neither child stream can fill up and block.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{{{outFd, POLLIN, 0}, {errFd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  int open = 0;
  // A descriptor of -1 (standard output sent to a file) is not counted, and poll skips negative
  // entries.
  for (const auto& fd : fds) open += fd.fd >= 0 ? 1 : 0;
  std::array<char, 4096> buffer{};
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (std::size_t index = 0; index < fds.size(); ++index) {
      if (fds[index].fd < 0 || fds[index].revents == 0) continue;
      const ssize_t count = ::read(fds[index].fd, buffer.data(), buffer.size());
      if (count < 0 && errno == EINTR) continue;
      // Zero is the end of the stream; a hangup also sets revents, so the remaining bytes are read
      // first.
      if (count <= 0) {
        ::close(fds[index].fd);
        fds[index].fd = -1;
        --open;
        continue;
      }
      sinks[index]->append(buffer.data(), static_cast<std::size_t>(count));
    }
  }
}

}  // namespace

ChildResult runChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     const ChildOptions& options) {
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<std::string> argvTexts{program.string()};
  argvTexts.insert(argvTexts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envTexts = options.environment;
  const auto argv = pointers(argvTexts);
  const auto envp = pointers(envTexts);
  const std::string workingDirectory = options.workingDirectory.string();
  const std::string outputFile = options.standardOutputFile.string();

  const Pipe out = outputFile.empty() ? makePipe() : Pipe{};
  const Pipe err = makePipe();

  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    const int input = ::open("/dev/null", O_RDONLY);
    const int output = outputFile.empty() ? out.write : ::open(outputFile.c_str(), O_WRONLY);
    if (input < 0 || output < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
        ::dup2(err.write, STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    // Changed only after the output file is opened, so a relative file name is resolved in the
    // parent's directory.
    if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  // While the parent holds a write end, drain would never see the end of the stream.
  if (out.write >= 0) ::close(out.write);
  ::close(err.write);
  ChildResult result;
  drain(out.read, err.read, result.standardOutput, result.standardError);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace velmo::test_support
