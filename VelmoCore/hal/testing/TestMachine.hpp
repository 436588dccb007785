#pragma once

// An emulated machine for tests: an audio service of its own, with simulated hardware and
// processes and, when asked, the freshly built driver bundle in its plug-in folder, installed as
// the service that the HAL client API talks to for the fixture's lifetime.

#include <AudioService/AudioService.hpp>
#include <AudioService/SimulatedMachine.hpp>
#include <Foundation/FileSystem.hpp>

#include <filesystem>
#include <memory>
#include <optional>

namespace velmo::testing {

class TestMachine {
 public:
  /// `driverBundle`: the built ZentariAudioEngine.driver to install, or none for a machine
  /// without the driver. Main thread.
  explicit TestMachine(platform::MachineDescription machine, std::optional<std::filesystem::path> driverBundle);
  /// Returns the client API to the embedded default and removes the folders. Main thread.
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  [[nodiscard]] platform::AudioService& service() { return *service_; }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_.path(); }

  /// A machine with no devices, processes or applications.
  static platform::MachineDescription emptyMachine();

 private:
  platform::TemporaryFolder folder_{"velmo-machine"};
  std::shared_ptr<platform::AudioService> service_;
};

}  // namespace velmo::testing
