/*
 * Turns the host's tick counter into seconds, through one instance built on first use.
 */
#include "Foundation/NSProcessInfo.hpp"

#include <mach/mach_time.h>

namespace platform {

NSProcessInfo& NSProcessInfo::processInfo() {
  static NSProcessInfo info;
  return info;
}

double NSProcessInfo::systemUptime() const {
  mach_timebase_info_data_t timebase{};
  mach_timebase_info(&timebase);
  const auto ticks = static_cast<long double>(mach_absolute_time());
  // Numer/denom makes nanoseconds: 24 ticks at 125/3 are 1000.
  return static_cast<double>(ticks * timebase.numer / timebase.denom / 1e9L);
}

}  // namespace platform
