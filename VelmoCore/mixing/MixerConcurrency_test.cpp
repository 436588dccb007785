// The IO thread renders while another thread rewrites gains, takes meters and reads the
// mismatch flag. Run under the thread sanitizer, this proves the shared tables are accessed
// without data races; the checks prove that no cycle saw a torn gain.

#include <gtest/gtest.h>

#include <thread>

#include "TestBufferList.hpp"
#include "mixing/Mixer.hpp"

namespace velmo {
namespace {

using test_support::TestBufferList;

TEST(MixerConcurrency, RenderWhileGainsAndMetersChange) {
  const std::vector<AggregateLayout::Segment> input{{AggregateMember::device("vd"), {2}},
                                                    {AggregateMember::device("tap"), {2}}};
  const std::vector<AggregateLayout::Segment> output{{AggregateMember::device("vd"), {2}},
                                                     {AggregateMember::device("spk"), {2}}};
  auto mixer =
      std::make_shared<Mixer>(RoutePlan{{{2, 0, 0}, {3, 1, 0}, {0, 2, 1}, {1, 3, 1}}, {0, 1}, 2, {}}, input, output);
  constexpr int kCycles = 20000;
  constexpr std::size_t kFrames = 64;

  TestBufferList in{{2, 2}, kFrames};
  TestBufferList out{{2, 2}, kFrames};
  in.fill(1.0F);
  mixer->setGains(std::vector<float>{0.5F, 0.5F});
  bool everyCycleConsistent = true;

  std::thread io([&, mixer] {
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      mixer->render(in.list(), out.list());
      // Both channels of one route run read one gain slot once per cycle.
      for (std::size_t f = 0; f < kFrames; ++f) {
        const float left = out.at(0, f, 0);
        everyCycleConsistent = everyCycleConsistent && (left == 0.25F || left == 0.5F) && out.at(0, f, 1) == left;
      }
    }
  });

  std::vector<float> highest{0.0F, 0.0F};
  for (int round = 0; round < kCycles; ++round) {
    const float gain = round % 2 == 0 ? 0.5F : 0.25F;
    mixer->setGains(std::vector<float>{gain, gain});
    const auto peaks = mixer->takeMeters();
    for (std::size_t i = 0; i < peaks.size(); ++i) highest[i] = std::max(highest[i], peaks[i]);
    EXPECT_FALSE(mixer->hasMismatch());
  }
  io.join();

  EXPECT_TRUE(everyCycleConsistent);
  const auto last = mixer->takeMeters();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(highest[i] == 0.0F || highest[i] == 1.0F) << highest[i];
    EXPECT_EQ(std::max(highest[i], last[i]), 1.0F);
  }
}

}  // namespace
}  // namespace velmo
