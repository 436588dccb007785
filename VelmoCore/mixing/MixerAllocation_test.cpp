// Proves that a render cycle allocates nothing on the thread that runs it (the counting
// allocation functions of tests/support).

#include <gtest/gtest.h>

#include "ThreadAllocationCounter.hpp"
#include "mixing/Mixer.hpp"
#include "mixing/TestBufferList.hpp"

namespace velmo {
namespace {

using test_support::TestBufferList;

TEST(MixerAllocation, CountingSeesAllocations) {
  const auto before = allocation_counter::onThisThread();
  auto* probe = new std::vector<float>(16);
  // Both pointers escape, so an optimising compiler cannot leave either allocation out.
  asm volatile("" : : "r"(probe), "r"(probe->data()) : "memory");
  delete probe;
  EXPECT_EQ(allocation_counter::onThisThread() - before, 2U);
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

  const auto before = allocation_counter::onThisThread();
  mixer.setGains(gains);
  mixer.render(in.list(), out.list());
  mixer.render(wrongShape.list(), out.list());
  mixer.render(nullptr, out.list());
  mixer.render(in.list(), nullptr);
  mixer.render(in.list(), out.list());
  const bool mismatch = mixer.hasMismatch();
  EXPECT_EQ(allocation_counter::onThisThread() - before, 0U);

  EXPECT_FALSE(mismatch);
  EXPECT_EQ(out.at(2, 0, 0), 0.5F);  // the cycles did run
  EXPECT_EQ(mixer.takeMeters(), (std::vector<float>{0.5F, 0.5F}));
}

}  // namespace
}  // namespace velmo
