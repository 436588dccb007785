// The smallest useful front end: loads the configuration (the default store, or the file given
// as the only argument), validates it, starts a routing engine on it and stops it again.
#include <VelmoCore/RoutingEngine.hpp>
#include <VelmoCore/configuration/ConfigStore.hpp>
#include <VelmoCore/configuration/Validation.hpp>

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
  const velmo::ConfigStore store = argc > 1 ? velmo::ConfigStore(argv[1]) : velmo::ConfigStore();
  velmo::LoopConfiguration configuration;
  try {
    configuration = store.load().configuration;
    velmo::validate(configuration);
  } catch (const std::exception& failure) {
    std::cerr << "error: " << velmo::ConfigStore::describeLoadError(failure) << '\n';
    return 1;
  }

  const auto engine = velmo::RoutingEngine::create();
  engine->start();
  engine->apply(configuration);
  std::cout << "routing " << configuration.devices.size() << " device(s) from " << store.url.string() << '\n';
  for (const auto& device : configuration.devices) std::cout << "  " << device.name << '\n';
  engine->stopAndWait();  // every engine the routing made is gone before the program ends
  return 0;
}
