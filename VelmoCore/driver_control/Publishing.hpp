#pragma once

// Publishing a configuration's devices to the driver, as "sync" does and as the routing host
// does on every (re)load: this user's enabled devices become their own record among the shared
// per-user records, and the driver gets every user's devices.

#include <sys/types.h>

#include <cstddef>

#include "configuration/Configuration.hpp"

namespace velmo {

/// What one publication sent to the driver.
struct Publication {
  std::size_t own = 0;   ///< this user's devices
  std::size_t sent = 0;  ///< devices in the list the driver took (this user's and other users')
};

/// Records the enabled devices of `configuration` as `user`'s in the shared records and writes
/// the merged list of every user's devices to the driver. When the driver refuses the merged
/// list, this user's own devices are written alone, so that other users' devices never keep
/// this user's from being published. Throws `DriverClient::Failure` when the driver refuses
/// those too or is not loaded. The configuration must be valid.
Publication publishDevices(const LoopConfiguration& configuration, uid_t user);

}  // namespace velmo
