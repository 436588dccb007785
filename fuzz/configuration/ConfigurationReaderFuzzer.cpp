// Feeds arbitrary bytes to the configuration reader. The reader must either give a
// configuration or throw one of its own errors; a configuration it gives must write back to a
// document that reads to the same configuration (after the first write fixes missing ids).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "configuration/ConfigurationDocument.hpp"

using namespace velmo;

namespace {

bool hasFiniteGains(const LoopConfiguration& configuration) {
  for (const auto& device : configuration.devices) {
    for (const auto& source : device.sources) {
      if (!std::isfinite(source.gain)) return false;
    }
    for (const auto& monitor : device.monitors) {
      if (!std::isfinite(monitor.gain)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  LoopConfiguration configuration;
  try {
    ReadingContext context;
    context.userInfo.emplace(decodingNotesKey, std::make_shared<DecodingNotes>());
    configuration = readConfiguration(document, context);
    if (context.userInfo.at(decodingNotesKey)->skippedSources < 0) std::abort();
  } catch (const FormatError&) {
    return 0;
  } catch (const ConfigurationError&) {
    return 0;
  }
  if (configuration.version != 1 || !hasFiniteGains(configuration)) std::abort();

  const std::string written = writeConfiguration(configuration);
  const auto reread = readConfiguration(written);
  // NaN never appears (checked above), so equality is exact.
  if (!(reread == configuration)) std::abort();
  if (writeConfiguration(reread) != written) std::abort();
  return 0;
}
