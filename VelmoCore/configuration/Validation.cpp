/*
 * Checks the devices in one pass, in list order, and throws at the first broken rule; a normal
 * return means that all rules hold. The UID set carries state from one device to the next, while
 * the limit on enabled devices is checked only after the pass.
 */
#include "configuration/Validation.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "support/Text.hpp"

namespace velmo {

namespace {

// Must agree with the equality below: if equivalent texts hashed differently, the set could miss a
// duplicate.
struct CanonicalHash {
  std::size_t operator()(std::string_view text) const { return text::canonicalHash(text); }
};
struct CanonicallyEqual {
  bool operator()(std::string_view a, std::string_view b) const { return text::canonicallyEqual(a, b); }
};

}  // namespace

void validate(const LoopConfiguration& configuration) {
  const auto& devices = configuration.devices;
  // The UIDs of the devices checked so far, compared as canonically equivalent texts. A set,
  // so that a file with very many devices is validated in linear time.
  std::unordered_set<std::string_view, CanonicalHash, CanonicallyEqual> earlierUIDs;
  earlierUIDs.reserve(devices.size());
  for (auto device = devices.begin(); device != devices.end(); ++device) {
    if (device->channels < 1 || device->channels > maxDeviceChannels) {
      throw ConfigurationError::invalid(device->name + ": channel count must be 1\u2013" +
                                        std::to_string(maxDeviceChannels));
    }
    // A device without a buffer size skips this rule.
    if (const auto& frames = device->bufferFrameSize;
        frames && (*frames < minBufferFrameSize || *frames > maxBufferFrameSize)) {
      throw ConfigurationError::invalid(device->name + ": IO buffer size must be " +
                                        std::to_string(minBufferFrameSize) + "\u2013" +
                                        std::to_string(maxBufferFrameSize) + " frames");
    }
    if (text::trimmingHorizontalWhitespace(device->name).empty()) {
      throw ConfigurationError::invalid("A device name cannot be empty");
    }
    // The set holds views into the configuration's own strings, which stay unchanged during the
    // call. Disabled devices are entered too, so they also block a UID.
    if (!earlierUIDs.insert(device->uid).second) {
      throw ConfigurationError::invalid("Duplicate device UID " + device->uid);
    }
  }
  const auto enabled = std::count_if(devices.begin(), devices.end(), [](const VirtualDevice& d) { return d.enabled; });
  if (enabled > maxEnabledDevices) {
    throw ConfigurationError::invalid("At most " + std::to_string(maxEnabledDevices) + " devices can be enabled");
  }
}

}  // namespace velmo
