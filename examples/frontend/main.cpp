// The smallest useful front end: loads the configuration (the default store, or the file given
// as the only argument), validates it, starts a routing engine on it and stops it again.
#include <VelmoCore/RoutingEngine.hpp>
#include <VelmoCore/configuration/ConfigStore.hpp>
#include <VelmoCore/configuration/Validation.hpp>

#include <exception>
#include <iostream>
#include <string_view>

namespace {

constexpr const char* usage =
    "usage: velmo-frontend [CONFIGURATION]\n"
    "\n"
    "Loads the configuration (the saved one, or the file given), validates it, starts a routing\n"
    "engine on it and stops it again. Exit status 0, 1 when the configuration cannot be loaded or\n"
    "does not validate, 2 for a bad command line.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--help") {
    std::cout << usage;
    return 0;
  }
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    if (argc == 2) std::cerr << "error: unknown option '" << argv[1] << "'\n";
    std::cerr << usage;
    return 2;
  }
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
