// The emulated machine of a test (TestMachine.hpp).

#include "TestMachine.hpp"

#include <cstdlib>
#include <fstream>
#include <utility>

namespace velmo::test_support {

namespace fs = std::filesystem;

namespace {

// Builds a throwaway emulated machine under one root folder and runs an audio service on it.
// Construction can point the environment at that root, put the driver bundle in the plug-in folder
// and start the service, in that order, so the service is made with the root and bundle already in
// place. Teardown goes the other way: the service is dropped first, and the earlier environment
// value comes back when the scoped root is destroyed.
constexpr const char* rootVariableName = "EMULATED_MACHINE_ROOT";

}  // namespace

ScopedMachineRoot::ScopedMachineRoot(const fs::path& root) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread reads the environment meanwhile
  if (const char* old = std::getenv(rootVariableName)) old_ = old;
  // The old value was copied into a string first, because this call may invalidate the pointer
  // getenv returned.
  setenv(rootVariableName, root.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): as above
}

ScopedMachineRoot::~ScopedMachineRoot() {
  // A variable that was set but empty is restored as empty; only one that was unset is removed.
  if (old_) {
    setenv(rootVariableName, old_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe): as above
  } else {
    unsetenv(rootVariableName);  // NOLINT(concurrency-mt-unsafe): as above
  }
}

TestMachine::TestMachine() : TestMachine(Options{}) {}

// The folder's name is read from options_, as the parameter has already been moved from; options_
// must therefore be declared before folder_.
TestMachine::TestMachine(Options options) : options_(std::move(options)), folder_(options_.name) {
  if (options_.setMachineRoot) {
    machineRoot_.emplace(root());
    platform::AudioService::install(nullptr);  // what was made from the old root goes
    touchedClient_ = true;
  }
  if (options_.driver) installDriver();
  if (options_.startService) startService();
}

TestMachine::~TestMachine() {
  stopService();
  // A default service or machine that this process made from the root goes with it.
  if (touchedClient_) platform::AudioService::install(nullptr);
}

fs::path TestMachine::plugInFolder() const { return root() / "Library/Audio/Plug-Ins/HAL"; }

fs::path TestMachine::storageFolder() const { return root() / "Library/Preferences/Audio/Data"; }

fs::path TestMachine::descriptionFile() const { return root() / "EmulatedMachine.json"; }

std::string TestMachine::rootVariable() const { return std::string(rootVariableName) + "=" + root().string(); }

// Meant to run once per root: both the link and the recursive copy throw if the bundle is already
// there.
void TestMachine::installDriver() const {
  const auto bundle = plugInFolder() / "ZentariAudioEngine.driver";
  fs::create_directories(plugInFolder());
  if (options_.linkDriver) {
    fs::create_directory_symlink(builtDriver(), bundle);
  } else {
    fs::copy(builtDriver(), bundle, fs::copy_options::recursive);
  }
}

void TestMachine::describe(std::string_view document) const {
  std::ofstream(descriptionFile(), std::ios::binary) << document;
}

const std::shared_ptr<platform::AudioService>& TestMachine::startService(
    std::optional<platform::MachineDescription> machine, std::optional<IOClock> clock) {
  stopService();
  fs::create_directories(plugInFolder());
  platform::AudioService::Options options;
  options.plugInFolder = plugInFolder();
  options.storageFolder = storageFolder();
  // Without an argument the stored description is copied, not moved, so a later restart can use it
  // again.
  options.machine = machine ? std::move(*machine) : options_.machine;
  options.loadPrivateCopy = options_.loadPrivateCopy;
  options.ioClock = clock.value_or(options_.ioClock);
  options.manualDeadline = options_.manualDeadline;
  service_ = std::make_shared<platform::AudioService>(std::move(options));
  if (options_.install) {
    platform::AudioService::install(service_);
    touchedClient_ = true;
  }
  return service_;
}

// Does nothing without a service, so startService and the destructor can call it unconditionally.
// Only this object's reference is dropped; a caller's shared pointer keeps the service alive.
void TestMachine::stopService() {
  if (!service_) return;
  if (options_.install) platform::AudioService::install(nullptr);
  service_.reset();
}

fs::path TestMachine::builtDriver() { return ZENTARI_DRIVER_BUNDLE; }

platform::MachineDescription TestMachine::emptyMachine() { return {}; }

}  // namespace velmo::test_support
