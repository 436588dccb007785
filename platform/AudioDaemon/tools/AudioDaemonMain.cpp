// velmo-audiod: the audio daemon of an emulated machine. It hosts the machine's audio service
// (the installed plug-ins, loaded once; the simulated hardware; the IO engine) and serves every
// process of the machine over a UNIX-domain socket under the machine's root.
//
//   velmo-audiod [--detach] [--pid-file PATH] [--io-clock real-time|manual] [--deadline MS]
//                [--greeting-timeout MS] [--message-timeout MS] [--max-connections N] [--max-io-procs N]
//   velmo-audiod --help
//
// A client IO proc has the device's IO period to answer each cycle on the real-time clock; on the
// manual clock (a test steps the machine) it has --deadline milliseconds (default 2000).
// A connection has --greeting-timeout milliseconds (default 5000) to greet, and a greeted client
// --message-timeout milliseconds (default 10000) to finish a message it began; one user may hold
// --max-connections connections (default 64) and --max-io-procs IO procs (default 32).
// It runs in the foreground unless --detach is given, writes its pid file once it answers, and
// stops cleanly on SIGTERM or SIGINT: connections ended (their clients' objects destroyed), the
// plug-ins closed with their storage written, the socket and the pid file removed.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <AudioDaemon/DaemonServer.hpp>
#include <AudioService/AudioService.hpp>
#include <AudioService/RemoteService.hpp>
#include <Foundation/EmulatedMachine.hpp>
#include <Foundation/PathsInRoot.hpp>
#include <PlugInHost/PlugInHost.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view usage =
    "usage: velmo-audiod [--detach] [--pid-file PATH] [--io-clock real-time|manual] [--deadline MS]\n"
    "                    [--greeting-timeout MS] [--message-timeout MS] [--max-connections N] [--max-io-procs N]\n";

struct Arguments {
  bool detach = false;
  std::filesystem::path pidFile;
  platform::AudioService::IOClock clock = platform::AudioService::IOClock::realTime;
  std::chrono::milliseconds deadline{2000};
  platform::daemon::DaemonServer::Options server;
};

/// The whole number in `text` when it lies in [low, high]; otherwise says so (`what` must be
/// `low` to `high` `unit`) on standard error.
std::optional<long> numberIn(const std::string& text, long low, long high, std::string_view what,
                             std::string_view unit) {
  std::size_t end = 0;
  long value = 0;
  try {
    value = std::stol(text, &end);
  } catch (const std::exception&) {
    end = 0;
  }
  if (end == 0 || end != text.size() || value < low || value > high) {
    std::cerr << "error: " << what << " must be " << low << " to " << high << unit << ", not \"" << text << "\"\n"
              << usage;
    return std::nullopt;
  }
  return value;
}

/// What the command line asks for.
enum class Parsed { run, help, bad };

Parsed parse(int argc, char** argv, Arguments& arguments) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help") {
      return Parsed::help;
    } else if (argument == "--detach") {
      arguments.detach = true;
    } else if (argument == "--pid-file" && i + 1 < argc) {
      arguments.pidFile = argv[++i];
    } else if (argument == "--io-clock" && i + 1 < argc) {
      const std::string_view clock = argv[++i];
      if (clock == "manual") {
        arguments.clock = platform::AudioService::IOClock::manual;
      } else if (clock == "real-time") {
        arguments.clock = platform::AudioService::IOClock::realTime;
      } else {
        std::cerr << "error: unknown IO clock \"" << clock << "\"\n" << usage;
        return Parsed::bad;
      }
    } else if (argument == "--deadline" && i + 1 < argc) {
      const auto milliseconds = numberIn(argv[++i], 1, 60'000, "the deadline", " milliseconds");
      if (!milliseconds) return Parsed::bad;
      arguments.deadline = std::chrono::milliseconds(*milliseconds);
    } else if (argument == "--greeting-timeout" && i + 1 < argc) {
      const auto milliseconds = numberIn(argv[++i], 1, 600'000, "the greeting timeout", " milliseconds");
      if (!milliseconds) return Parsed::bad;
      arguments.server.greetingTimeout = std::chrono::milliseconds(*milliseconds);
    } else if (argument == "--message-timeout" && i + 1 < argc) {
      const auto milliseconds = numberIn(argv[++i], 1, 600'000, "the message timeout", " milliseconds");
      if (!milliseconds) return Parsed::bad;
      arguments.server.messageTimeout = std::chrono::milliseconds(*milliseconds);
    } else if (argument == "--max-connections" && i + 1 < argc) {
      const auto count = numberIn(argv[++i], 1, 100'000, "the connections per user", "");
      if (!count) return Parsed::bad;
      arguments.server.maxConnectionsPerUser = static_cast<std::size_t>(*count);
    } else if (argument == "--max-io-procs" && i + 1 < argc) {
      const auto count = numberIn(argv[++i], 1, 100'000, "the IO procs per user", "");
      if (!count) return Parsed::bad;
      arguments.server.maxIOProcsPerUser = static_cast<std::size_t>(*count);
    } else {
      std::cerr << "error: unknown argument \"" << argument << "\"\n" << usage;
      return Parsed::bad;
    }
  }
  return Parsed::run;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  switch (parse(argc, argv, arguments)) {
    case Parsed::help:
      std::cout << usage;
      if (!std::cout.flush()) {
        std::cerr << "error: the output could not be written\n";
        return 1;
      }
      return 0;
    case Parsed::bad:
      return 2;
    case Parsed::run:
      break;
  }
  // The socket and the default pid file are the machine's: held inside its root.
  std::filesystem::path socketPath;
  try {
    socketPath = platform::RemoteService::defaultSocketPath();
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << '\n';
    return 1;
  }
  const bool machinePidFile = arguments.pidFile.empty();
  if (machinePidFile) arguments.pidFile = socketPath.parent_path() / "velmo-audiod.pid";

  // Detaching: the parent returns once the child answers on the socket (or says why it cannot).
  int ready[2] = {-1, -1};
  if (arguments.detach) {
    if (::pipe(ready) != 0) {
      std::cerr << "error: " << std::strerror(errno) << '\n';
      return 1;
    }
    const pid_t child = ::fork();
    if (child < 0) {
      std::cerr << "error: cannot detach: " << std::strerror(errno) << '\n';
      return 1;
    }
    if (child > 0) {
      ::close(ready[1]);
      char status = 1;
      const bool told = ::read(ready[0], &status, 1) == 1;
      return told && status == 0 ? 0 : 1;
    }
    ::close(ready[0]);
    ::setsid();
  }
  const auto tellParent = [&](char status) {
    if (ready[1] >= 0) {
      (void)::write(ready[1], &status, 1);
      ::close(ready[1]);
      ready[1] = -1;
    }
  };

  // The signals that stop the daemon are taken by sigwait below, in no other thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  int exitCode = 0;
  try {
    platform::AudioService::Options options;
    options.plugInFolder = platform::PlugInHost::defaultPlugInFolder();
    options.storageFolder = platform::PlugInHost::defaultStorageFolder();
    const auto machine = platform::SimulatedMachine::current();
    options.machine = machine->description();
    options.ioClock = arguments.clock;
    options.manualDeadline = arguments.deadline;
    auto service = std::make_shared<platform::AudioService>(std::move(options), machine);
    // The daemon serves the machine's clients; it plays and records nothing itself.
    service->machineControl().removeProcess(getpid());
    platform::AudioService::install(service);

    platform::daemon::DaemonServer::Options serverOptions = arguments.server;
    serverOptions.socketPath = socketPath;
    serverOptions.manualClock = arguments.clock == platform::AudioService::IOClock::manual;
    serverOptions.manualDeadline = arguments.deadline;
    platform::daemon::DaemonServer server(service, serverOptions);
    server.start();
    if (machinePidFile) {
      // Opened inside the root: a link planted at its name is not followed out of it.
      const auto fd = platform::openInRoot(platform::emulatedMachineRoot(), "/var/run/velmo-audiod/velmo-audiod.pid",
                                           "the pid file", O_WRONLY | O_CREAT | O_TRUNC, 0644, true);
      const std::string line = std::to_string(getpid()) + '\n';
      if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("cannot write the pid file " + arguments.pidFile.string());
      }
    } else {
      std::ofstream pidFile(arguments.pidFile, std::ios::trunc);
      pidFile << getpid() << '\n';
      if (!pidFile) throw std::runtime_error("cannot write the pid file " + arguments.pidFile.string());
    }
    std::cerr << "velmo-audiod: serving " << platform::emulatedMachineRoot().string() << " on " << socketPath.string()
              << " (pid " << getpid() << ")\n";
    tellParent(0);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::cerr << "velmo-audiod: stopping on " << (signal == SIGTERM ? "SIGTERM" : "SIGINT") << '\n';
    server.stop();
    service->inspection().plugInHost().drain();
    platform::AudioService::install(nullptr);
    service.reset();
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << '\n';
    exitCode = 1;
  }
  tellParent(static_cast<char>(exitCode));
  std::error_code error;
  if (exitCode == 0) std::filesystem::remove(arguments.pidFile, error);
  return exitCode;
}
