#pragma once

// One emulated machine for a test, a benchmark or a fuzz target: a temporary root laid out as the
// platform resolves it under EMULATED_MACHINE_ROOT (the plug-in folder, the plug-in storage, the
// machine's description file), the freshly built driver installed in its plug-in folder when
// asked, and an audio service of its own on those folders with the simulated hardware and
// processes given, installed as the service that the HAL client API talks to. Everything goes with
// the object: the service is uninstalled (the client API returns to the embedded default) and
// released, EMULATED_MACHINE_ROOT gets back its value, and the root is removed.
//
// Threads: the test's main thread makes, restarts and destroys a machine, while no other thread
// reads the environment (when the machine sets the root).

#include <AudioService/AudioService.hpp>
#include <AudioService/SimulatedMachine.hpp>
#include <Foundation/FileSystem.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::test_support {

/// What a `TestMachine` is made of. Each default is what most tests want.
struct TestMachineOptions {
  /// The simulated hardware, processes, applications and faults that the service publishes.
  platform::MachineDescription machine{};
  /// The freshly built ZentariAudioEngine.driver in the plug-in folder.
  bool driver = false;
  /// The driver as a link to the build tree rather than a copy: for programs that make machines
  /// over and over (benchmarks, fuzz targets), during which the build does not change the bundle.
  bool linkDriver = false;
  /// The IO engine's clock: real time, or manual (a test steps the cycles).
  platform::AudioService::IOClock ioClock = platform::AudioService::IOClock::realTime;
  /// On the manual clock, how long a cycle's IO procs may take before it is an overload.
  std::chrono::nanoseconds manualDeadline = std::chrono::seconds(2);
  /// Each plug-in loaded from a private copy of its executable, so that a restart in the same
  /// process starts it with clean static state.
  bool loadPrivateCopy = true;
  /// Start a service now. Without: only the root, for processes run as children (which find the
  /// machine through EMULATED_MACHINE_ROOT, see `rootVariable`), for a default service that this
  /// process starts under `setMachineRoot`, or for `startService` later.
  bool startService = true;
  /// Make the service the one that this process's client API talks to; the machine uninstalls it
  /// again. Without: the service is only the test's (a daemon serves it, say).
  bool install = true;
  /// EMULATED_MACHINE_ROOT names the root while the machine lives, so that this process's fixed
  /// paths (the installed bundle path, the shared records, the default service's folders and
  /// description) lie on it. The default service and machine of the old root are dropped.
  bool setMachineRoot = false;
  /// The root's name under the system's temporary directory ("<name>-XXXXXX"); short where a
  /// socket path under the root must fit.
  std::string name = "velmo-machine";
};

/// Sets EMULATED_MACHINE_ROOT to `root` for the object's lifetime and then restores the value it
/// had (or unsets it). The main thread, while no other thread reads the environment.
class ScopedMachineRoot {
 public:
  explicit ScopedMachineRoot(const std::filesystem::path& root);
  ~ScopedMachineRoot();
  ScopedMachineRoot(const ScopedMachineRoot&) = delete;
  ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;

 private:
  std::optional<std::string> old_;
};

class TestMachine {
 public:
  using Options = TestMachineOptions;
  using IOClock = platform::AudioService::IOClock;

  /// A machine without the driver, hardware or processes, with a service installed.
  TestMachine();
  explicit TestMachine(Options options);
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  /// The root of the emulated machine (a fresh temporary folder).
  [[nodiscard]] const std::filesystem::path& root() const { return folder_.path(); }
  /// <root>/Library/Audio/Plug-Ins/HAL, where the driver is installed.
  [[nodiscard]] std::filesystem::path plugInFolder() const;
  /// <root>/Library/Preferences/Audio/Data: what the plug-ins store, kept across service restarts.
  [[nodiscard]] std::filesystem::path storageFolder() const;
  /// <root>/EmulatedMachine.json, the description that processes run as children read.
  [[nodiscard]] std::filesystem::path descriptionFile() const;
  /// "EMULATED_MACHINE_ROOT=<root>", for the environment of a process run as a child.
  [[nodiscard]] std::string rootVariable() const;

  /// The running service; there must be one.
  [[nodiscard]] platform::AudioService& service() const { return *service_; }
  /// The running service, or null when none runs.
  [[nodiscard]] const std::shared_ptr<platform::AudioService>& sharedService() const { return service_; }

  /// Installs the built driver in the plug-in folder (copied, or linked as the options say): for a
  /// machine that gets it after it was made. A running service does not load it before it restarts.
  void installDriver() const;
  /// Writes `document` as the machine's description file.
  void describe(std::string_view document) const;

  /// Starts a new service on the machine's folders (installed when the options say so), after
  /// stopping the running one: what a restarted machine is, its plug-ins restoring what they
  /// stored. It publishes `machine` when given (else the options' machine) on `clock` when given
  /// (else the options' clock). Gives the new service.
  const std::shared_ptr<platform::AudioService>& startService(
      std::optional<platform::MachineDescription> machine = std::nullopt, std::optional<IOClock> clock = std::nullopt);
  /// Stops the running service, if any: uninstalled (when the machine installed it) and released
  /// (it ends when no one else holds it). The folders stay.
  void stopService();

  /// The freshly built ZentariAudioEngine.driver in the build tree.
  [[nodiscard]] static std::filesystem::path builtDriver();
  /// A machine with no devices, processes or applications.
  [[nodiscard]] static platform::MachineDescription emptyMachine();

 private:
  Options options_;
  platform::TemporaryFolder folder_;
  std::optional<ScopedMachineRoot> machineRoot_;
  std::shared_ptr<platform::AudioService> service_;
  bool touchedClient_ = false;  // a service was installed, or the root set: the machine uninstalls at the end
};

}  // namespace velmo::test_support
