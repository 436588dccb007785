#include "configuration/Validation.hpp"

#include <algorithm>

#include "support/Text.hpp"

namespace velmo {

void validate(const LoopConfiguration& configuration) {
  const auto& devices = configuration.devices;
  for (auto device = devices.begin(); device != devices.end(); ++device) {
    if (device->channels < 1 || device->channels > maxDeviceChannels) {
      throw ConfigurationError::invalid(device->name + ": channel count must be 1\u2013" +
                                        std::to_string(maxDeviceChannels));
    }
    if (text::trimmingHorizontalWhitespace(device->name).empty()) {
      throw ConfigurationError::invalid("A device name cannot be empty");
    }
    const bool duplicate = std::any_of(devices.begin(), device, [&](const VirtualDevice& earlier) {
      return text::canonicallyEqual(earlier.uid, device->uid);
    });
    if (duplicate) throw ConfigurationError::invalid("Duplicate device UID " + device->uid);
  }
  const auto enabled = std::count_if(devices.begin(), devices.end(), [](const VirtualDevice& d) { return d.enabled; });
  if (enabled > maxEnabledDevices) {
    throw ConfigurationError::invalid("At most " + std::to_string(maxEnabledDevices) + " devices can be enabled");
  }
}

}  // namespace velmo
