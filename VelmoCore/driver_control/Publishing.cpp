#include "driver_control/Publishing.hpp"

#include "driver_control/DriverClient.hpp"
#include "driver_control/SharedDevices.hpp"

namespace velmo {

Publication publishDevices(const LoopConfiguration& configuration, uid_t user) {
  const auto own = driverSpecs(configuration);
  const SharedDevices shared(SharedDevices::recordsDirectory(), user);
  const auto merged = shared.publish(own);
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
