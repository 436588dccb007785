#include "hal/testing/TestMachine.hpp"

#include <stdlib.h>  // mkdtemp

#include <stdexcept>
#include <string>
#include <system_error>

namespace velmo::testing {

namespace fs = std::filesystem;

TestMachine::TestMachine(platform::MachineDescription machine, std::optional<fs::path> driverBundle) {
  std::string pattern = (fs::temp_directory_path() / "velmo-machine-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
  folder_ = pattern;
  const auto plugIns = folder_ / "HAL";
  fs::create_directories(plugIns);
  fs::create_directories(folder_ / "storage");
  if (driverBundle) {
    fs::copy(*driverBundle, plugIns / driverBundle->filename(), fs::copy_options::recursive);
  }
  platform::AudioService::Options options;
  options.plugInFolder = plugIns;
  options.storageFolder = folder_ / "storage";
  options.machine = std::move(machine);
  service_ = std::make_shared<platform::AudioService>(std::move(options));
  platform::AudioService::install(service_);
}

TestMachine::~TestMachine() {
  platform::AudioService::install(nullptr);
  service_.reset();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

platform::MachineDescription TestMachine::emptyMachine() {
  platform::MachineDescription machine;
  machine.devices.clear();
  machine.processes.clear();
  machine.applications.clear();
  return machine;
}

}  // namespace velmo::testing
