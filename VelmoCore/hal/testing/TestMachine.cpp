/*
 * The constructor fills the plug-in folder first and then creates and installs the service that is
 * pointed at it; the destructor takes the service out again.
 */
#include "hal/testing/TestMachine.hpp"

namespace velmo::testing {

namespace fs = std::filesystem;

TestMachine::TestMachine(platform::MachineDescription machine, std::optional<fs::path> driverBundle) {
  const auto plugIns = folder() / "HAL";
  fs::create_directories(plugIns);
  fs::create_directories(folder() / "storage");
  if (driverBundle) {
    // Copied before the service exists, so the bundle is already in place when the service
    // receives the folder.
    fs::copy(*driverBundle, plugIns / driverBundle->filename(), fs::copy_options::recursive);
  }
  platform::AudioService::Options options;
  options.plugInFolder = plugIns;
  options.storageFolder = folder() / "storage";
  options.machine = std::move(machine);
  service_ = std::make_shared<platform::AudioService>(std::move(options));
  platform::AudioService::install(service_);
}

TestMachine::~TestMachine() {
  // Uninstalled before the fixture's reference goes; `folder_` is destroyed only after this body.
  platform::AudioService::install(nullptr);
  service_.reset();
}

platform::MachineDescription TestMachine::emptyMachine() {
  platform::MachineDescription machine;
  machine.devices.clear();
  machine.processes.clear();
  machine.applications.clear();
  return machine;
}

}  // namespace velmo::testing
