#pragma once

// A program run in the background by a test, beside the test's own process: standard input and
// output are pipes, standard error too unless it goes to a file. Reading a line waits for the
// process to write it (with a generous guard), so tests wait on what the process says, not on
// time. The process is killed when the object goes, unless it was waited for. A low limit of open
// descriptors may be set in the child alone.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmo::test_support {

/// A process started in the background: standard input and output are pipes, standard error
/// too unless it goes to a file. Reading a line waits for the process to write it.
class Process {
 public:
  /// `descriptorLimit`, when not 0, is the process's limit of open descriptors (RLIMIT_NOFILE).
  Process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
          const std::vector<std::string>& environment, const std::filesystem::path& errorFile = {},
          rlim_t descriptorLimit = 0) {
    int input[2];
    int output[2];
    int error[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(error, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(input[0], STDIN_FILENO);
      ::dup2(output[1], STDOUT_FILENO);
      if (errorFile.empty()) {
        ::dup2(error[1], STDERR_FILENO);
      } else {
        const int fd = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(fd, STDERR_FILENO);
      }
      if (descriptorLimit != 0) {
        const rlimit limit{descriptorLimit, descriptorLimit};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
      }
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
      envp.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    ::close(error[1]);
    input_ = input[1];
    output_ = output[0];
    error_ = error[0];
  }
  ~Process() {
    closeInput();
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(output_);
    ::close(error_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  /// The next line the process writes on standard output (without its newline); what is left
  /// when the output ends first. Gives up after a minute, which no healthy run comes near.
  std::string readLine() { return readLineFrom(output_, outputBuffer_); }
  std::string readErrorLine() { return readLineFrom(error_, errorBuffer_); }
  /// The next line on standard output that starts with `prefix`.
  std::string readLineStartingWith(const std::string& prefix) {
    for (;;) {
      const auto line = readLine();
      if (line.starts_with(prefix) || line.empty()) return line;
    }
  }

  void closeInput() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
  }
  void signal(int number) const { ::kill(pid_, number); }
  /// The exit status, or minus the signal that ended the process.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  static std::string readLineFrom(int fd, std::string& buffer) {
    for (;;) {
      const auto end = buffer.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        return line;
      }
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 60'000) <= 0) return std::exchange(buffer, {});
      std::array<char, 4096> chunk{};
      const ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got <= 0) return std::exchange(buffer, {});
      buffer.append(chunk.data(), static_cast<std::size_t>(got));
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
  bool waited_ = false;
  std::string outputBuffer_;
  std::string errorBuffer_;
};

}  // namespace velmo::test_support
