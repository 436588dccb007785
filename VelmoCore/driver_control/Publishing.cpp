#include "driver_control/Publishing.hpp"

#include "driver_control/DriverClient.hpp"
#include "driver_control/SharedDevices.hpp"

#include <Foundation/PathsInRoot.hpp>

namespace velmo {

Publication publishDevices(const LoopConfiguration& configuration, uid_t user) {
  const auto own = driverSpecs(configuration);
  auto merged = own;
  try {
    const SharedDevices shared(SharedDevices::recordsDirectory(), user);
    merged = shared.publish(own);
  } catch (const platform::PathOutsideRoot&) {
    // A records folder that leads out of the machine's root is not used, like any folder that
    // cannot be: the own devices alone are published.
  }
  try {
    DriverClient::setDeviceList(merged);
    return {own.size(), merged.size()};
  } catch (const DriverClient::Failure&) {
    if (merged == own) throw;
    DriverClient::setDeviceList(own);
    return {own.size(), own.size()};
  }
}

}  // namespace velmo
