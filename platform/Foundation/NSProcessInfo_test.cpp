/*
 * Sets the manual dispatch clock to 5 s, steps it by 1500 ms and expects uptime to read 6.5 s.
 */
#include "Foundation/NSProcessInfo.hpp"

#include <gtest/gtest.h>

#include <Dispatch/Dispatch.hpp>

#include <chrono>

namespace platform {
namespace {

TEST(NSProcessInfo, SystemUptimeFollowsTheOneHostClock) {
  dispatch_testing::useManualClock(DispatchTime{5'000'000'000});
  auto& info = NSProcessInfo::processInfo();
  EXPECT_DOUBLE_EQ(info.systemUptime(), 5.0);
  dispatch_testing::advanceClock(std::chrono::milliseconds(1500));
  EXPECT_DOUBLE_EQ(info.systemUptime(), 6.5);
  EXPECT_DOUBLE_EQ(info.systemUptime(), static_cast<double>(DispatchTime::now().uptimeNanoseconds) / 1e9);
  // Puts the real clock back for later tests; two quick readings may be equal, hence GE.
  dispatch_testing::useRealClock();
  const double before = info.systemUptime();
  EXPECT_GE(info.systemUptime(), before);
}

}  // namespace
}  // namespace platform
