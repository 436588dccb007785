// Proves that a render cycle allocates nothing on the thread that runs it: the render runs in a
// section marked with the real-time guard's scope, and the guard's hooks, linked into this
// program, count every allocation made on this thread inside it, whatever other threads do.

#include <gtest/gtest.h>

#include <RealTimeGuard/RealTimeGuard.hpp>

#include "TestBufferList.hpp"
#include "mixing/Mixer.hpp"

namespace velmo {
namespace {

using test_support::TestBufferList;
namespace realtime = platform::realtime;

TEST(MixerAllocation, CountingSeesAllocations) {
  ASSERT_TRUE(realtime::hooksInstalled());
  realtime::Counters counted;
  std::uint64_t allocated = 0;
  {
    const realtime::CycleScope scope(counted);
    auto* probe = new std::vector<float>(16);
    // Both pointers escape, so an optimising compiler cannot leave either allocation out.
    asm volatile("" : : "r"(probe), "r"(probe->data()) : "memory");
    allocated = counted.allocations.load();
    delete probe;
  }
  EXPECT_EQ(allocated, 2U);
  EXPECT_EQ(counted.allocations.load(), 4U);  // the two releases count as well
}

TEST(MixerAllocation, RenderAllocatesNothing) {
  // Two stereo sources into a stereo virtual device, its loopback to a stereo monitor, with
  // meters on the loopback: every kind of run and meter, over more frames than one block.
  const std::vector<AggregateLayout::Segment> input{{AggregateMember::device("vd"), {2}},
                                                    {AggregateMember::device("mic"), {1}},
                                                    {AggregateMember::device("tap"), {2}}};
  const std::vector<AggregateLayout::Segment> output{{AggregateMember::device("vd"), {2}},
                                                     {AggregateMember::device("spk"), {1, 1}}};
  Mixer mixer({{{2, 0, 0}, {2, 1, 0}, {3, 0, 1}, {4, 1, 1}, {0, 2, 2}, {1, 3, 2}}, {0, 1}, 3, {}}, input, output);
  const std::vector<float> gains{0.5F, 0.25F, 1.0F};
  const std::size_t frames = 2 * mixer.blockFrames() + 3;
  TestBufferList in{{2, 1, 2}, frames};
  TestBufferList out{{2, 1, 1}, frames};
  TestBufferList wrongShape{{2}, frames};
  in.fill(0.5F);

  ASSERT_TRUE(realtime::hooksInstalled());
  realtime::Counters counted;
  bool mismatch = true;
  {
    const realtime::CycleScope scope(counted);
    mixer.setGains(gains);
    mixer.render(in.list(), out.list());
    mixer.render(wrongShape.list(), out.list());
    mixer.render(nullptr, out.list());
    mixer.render(in.list(), nullptr);
    mixer.render(in.list(), out.list());
    mismatch = mixer.hasMismatch();
  }
  EXPECT_EQ(counted.allocations.load(), 0U);
  EXPECT_EQ(counted.blockingCalls.load(), 0U);

  EXPECT_FALSE(mismatch);
  EXPECT_EQ(out.at(2, 0, 0), 0.5F);  // the cycles did run
  EXPECT_EQ(mixer.takeMeters(), (std::vector<float>{0.5F, 0.5F}));
}

}  // namespace
}  // namespace velmo
