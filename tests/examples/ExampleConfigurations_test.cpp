// Every file of examples/configurations is what it claims to be: it loads without a dropped
// source, validates, reads back equal once written, and resolves on the default emulated machine
// (the machine a new user starts with) with every enabled source and monitor "Active", so that no
// UID, bundle ID or route in an example is wrong.

#include <gtest/gtest.h>

#include <AudioService/AudioService.hpp>
#include <filesystem>
#include <set>

#include "TestMachine.hpp"
#include "configuration/ConfigStore.hpp"
#include "configuration/ConfigurationDocument.hpp"
#include "configuration/Validation.hpp"
#include "engine/HALSnapshot.hpp"
#include "engine/Resolution.hpp"

namespace velmo {
namespace {

namespace fs = std::filesystem;

TEST(ExampleConfigurations, EachLoadsValidatesAndRoutesOnTheDefaultMachine) {
  test_support::TestMachine machine{{.machine = platform::MachineDescription::defaultDescription()}};
  const auto hardware = HALSnapshot::capture(MicrophoneAccess::authorized);

  std::set<std::string> seen;
  for (const auto& entry : fs::directory_iterator(VELMO_EXAMPLE_CONFIGURATIONS)) {
    if (entry.path().extension() != ".json") continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    seen.insert(name);
    const auto loaded = ConfigStore(entry.path()).load();
    EXPECT_EQ(loaded.skippedSources, 0);
    EXPECT_NO_THROW(validate(loaded.configuration));
    EXPECT_EQ(readConfiguration(writeConfiguration(loaded.configuration)), loaded.configuration);
    ASSERT_FALSE(loaded.configuration.devices.empty());

    for (const auto& device : loaded.configuration.devices) {
      // The driver publishes the device once the router syncs it: here it is put in by hand.
      auto snapshot = hardware;
      AudioDevice published;
      published.id = 9000;
      published.uid = device.uid;
      published.name = device.name;
      published.inputStreamChannels = {device.channels};
      published.outputStreamChannels = {device.channels};
      snapshot.devices[device.uid] = published;
      const auto [resolution, runtime] = EngineResolution::resolve(device, snapshot);
      ASSERT_TRUE(resolution.has_value()) << device.name;
      for (const auto& source : device.sources) {
        EXPECT_EQ(runtime.sources.at(source.id).text(), source.enabled ? "Active" : "Off")
            << device.name << ": " << source.kind.displayName();
        for (const auto& route : source.routes) EXPECT_LT(route.destination, device.channels);
      }
      for (const auto& monitor : device.monitors) {
        EXPECT_EQ(runtime.monitors.at(monitor.id).text(), monitor.enabled ? "Active" : "Off")
            << device.name << ": " << monitor.deviceName;
        for (const auto& route : monitor.routes) EXPECT_LT(route.source, device.channels);
      }
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"application-to-speakers.json", "call-with-music.json",
                                         "everything-but-one-application.json", "two-monitors.json"}));
}

}  // namespace
}  // namespace velmo
