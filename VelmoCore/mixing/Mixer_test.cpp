#include "mixing/Mixer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <ostream>

#include "TestBufferList.hpp"

namespace velmo {

void PrintTo(const ChannelRef& ref, std::ostream* os) {
  *os << "(" << ref.buffer << "," << ref.offset << "," << ref.stride << ")";
}

namespace {

using test_support::TestBufferList;
using Segments = std::vector<AggregateLayout::Segment>;
using Streams = std::vector<std::int64_t>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One member per side is enough for the mixer: it only sees the concatenated streams.
Segments side(Streams streams) { return {{AggregateMember::device("aggregate"), std::move(streams)}}; }

RoutePlan plan(std::vector<RenderRoute> routes, std::vector<std::int64_t> meters, std::int64_t slots) {
  return {std::move(routes), std::move(meters), slots, {}};
}

TEST(ChannelRefs, OnePerChannelInStreamOrder) {
  const struct {
    Streams streams;
    std::vector<ChannelRef> refs;
  } cases[] = {
      {{2, 2}, {{0, 0, 2}, {0, 1, 2}, {1, 0, 2}, {1, 1, 2}}},
      {{1, 1}, {{0, 0, 1}, {1, 0, 1}}},
      {{2, 0, 1}, {{0, 0, 2}, {0, 1, 2}, {2, 0, 1}}},  // an empty stream keeps its buffer position
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(channelRefs(c.streams), c.refs);
}

TEST(Mixer, ConstructionFillsFieldsAndTablesOfAtLeastOneSlot) {
  Mixer empty(plan({}, {}, 0), side({2, 0, 1}), side({}));
  EXPECT_EQ(empty.expectedInputBuffers(), 3);
  EXPECT_EQ(empty.expectedOutputBuffers(), 0);
  EXPECT_EQ(empty.inputRefs(), channelRefs({2, 0, 1}));
  EXPECT_TRUE(empty.outputRefs().empty());
  EXPECT_EQ(empty.gainCount(), 1);
  EXPECT_EQ(empty.meterCount(), 1);
  EXPECT_TRUE(empty.takeMeters().empty());
  EXPECT_FALSE(empty.hasMismatch());

  Mixer sized(plan({{0, 0, 2}}, {0, 1}, 3), side({2}), side({2}));
  EXPECT_EQ(sized.gainCount(), 3);
  EXPECT_EQ(sized.meterCount(), 2);
  EXPECT_EQ(sized.takeMeters(), (std::vector<float>{0, 0}));
}

// Input: an interleaved stereo stream, then two mono streams. Output: two mono streams, then an
// interleaved stereo stream. Routes cross between the two shapes, and two of them sum into one
// output channel.
class MixerShapes : public ::testing::Test {
 protected:
  static constexpr std::size_t kFrames = 8;
  Mixer mixer{plan({{0, 0, 0}, {1, 1, 0}, {2, 2, 1}, {3, 3, 1}, {0, 3, 2}}, {0, 1, 2, 3}, 3), side({2, 1, 1}),
              side({1, 1, 2})};
  TestBufferList input{{2, 1, 1}, kFrames};
  TestBufferList output{{1, 1, 2}, kFrames};

  void SetUp() override {
    for (std::size_t f = 0; f < kFrames; ++f) {
      const auto x = static_cast<float>(f + 1);
      input.at(0, f, 0) = x;
      input.at(0, f, 1) = -2 * x;
      input.at(1, f, 0) = 100 + x;
      input.at(2, f, 0) = 1000 + x;
    }
    output.fill(7.0F);
  }
};

TEST_F(MixerShapes, NewMixerClearsOutputsAndWritesNothingElse) {
  mixer.render(input.list(), output.list());
  for (std::size_t b = 0; b < 3; ++b) {
    for (const float sample : output.samples(b)) EXPECT_EQ(sample, 0.0F);
  }
  // Meters read the inputs before any gain.
  EXPECT_EQ(mixer.takeMeters(), (std::vector<float>{8, 16, 108, 1008}));
}

TEST_F(MixerShapes, RoutesAcrossInterleavedAndNonInterleavedStreamsAndSums) {
  mixer.setGains(std::vector<float>{1.0F, 0.25F, 0.5F});
  mixer.render(input.list(), output.list());
  for (std::size_t f = 0; f < kFrames; ++f) {
    const auto x = static_cast<float>(f + 1);
    EXPECT_FLOAT_EQ(output.at(0, f, 0), x);
    EXPECT_FLOAT_EQ(output.at(1, f, 0), -2 * x);
    EXPECT_FLOAT_EQ(output.at(2, f, 0), 0.25F * (100 + x));
    EXPECT_FLOAT_EQ(output.at(2, f, 1), 0.25F * (1000 + x) + 0.5F * x);
  }
  EXPECT_FALSE(mixer.hasMismatch());
}

TEST_F(MixerShapes, GainsThatAreNotPositiveSkipTheirRoutes) {
  const struct {
    float gain;
    float expected;  // factor on the routed sample
  } cases[] = {{0.0F, 0}, {-0.0F, 0}, {-0.5F, 0}, {kNaN, 0}, {2.0F, 2}, {-std::numeric_limits<float>::infinity(), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gain);
    mixer.setGains(std::vector<float>{c.gain});
    mixer.render(input.list(), output.list());
    EXPECT_EQ(output.at(0, 3, 0), c.expected * 4);
    EXPECT_EQ(output.at(1, 3, 0), c.expected * -8);
  }
}

TEST_F(MixerShapes, MissingDataIsSkippedForRoutesAndMeters) {
  mixer.setGains(std::vector<float>{1.0F, 1.0F, 1.0F});
  input.buffer(2).mData = nullptr;   // feeds output 3 and meter 3
  output.buffer(1).mData = nullptr;  // fed by input 1
  mixer.render(input.list(), output.list());
  EXPECT_EQ(output.at(0, 7, 0), 8.0F);
  EXPECT_EQ(output.at(1, 7, 0), 7.0F);  // untouched: the buffer had no data
  EXPECT_EQ(output.at(2, 7, 0), 108.0F);
  EXPECT_EQ(output.at(2, 7, 1), 8.0F);  // only the route from input 0
  EXPECT_EQ(mixer.takeMeters(), (std::vector<float>{8, 16, 108, 0}));
}

TEST_F(MixerShapes, MismatchFlagFollowsTheMostRecentCycle) {
  mixer.setGains(std::vector<float>{1.0F, 1.0F, 1.0F});
  TestBufferList extraInput{{2, 1, 1, 2}, kFrames};
  extraInput.fill(1.0F);
  TestBufferList shortOutput{{1, 1}, kFrames};
  shortOutput.fill(7.0F);

  const struct {
    const char* name;
    const AudioBufferList* input;
    AudioBufferList* output;
    bool mismatch;
    bool silent;  // every buffer of `output` holds zeros afterwards
  } cycles[] = {
      {"well formed", input.list(), output.list(), false, false},
      {"one input buffer too many", extraInput.list(), output.list(), true, true},
      {"well formed again", input.list(), output.list(), false, false},
      {"one output buffer too few", input.list(), shortOutput.list(), true, true},
      {"no output list keeps the flag", input.list(), nullptr, true, false},
      {"well formed clears it", input.list(), output.list(), false, false},
      {"no input list while input is expected", nullptr, output.list(), true, true},
  };
  for (const auto& c : cycles) {
    SCOPED_TRACE(c.name);
    output.fill(7.0F);
    mixer.render(c.input, c.output);
    EXPECT_EQ(mixer.hasMismatch(), c.mismatch);
    if (c.silent) {
      const AudioBuffer* buffers = c.output->mBuffers;
      for (UInt32 b = 0; b < c.output->mNumberBuffers; ++b) {
        const auto* samples = static_cast<const float*>(buffers[b].mData);
        for (UInt32 i = 0; i < buffers[b].mDataByteSize / 4; ++i) ASSERT_EQ(samples[i], 0.0F) << b;
      }
    }
  }
  EXPECT_EQ(output.at(2, 0, 1), 0.0F);  // the last cycle produced silence

  // Without input streams, a missing input list is what is expected.
  Mixer outputOnly(plan({}, {}, 0), side({}), side({2}));
  outputOnly.render(nullptr, output.list());
  EXPECT_FALSE(outputOnly.hasMismatch());
}

TEST(Mixer, NothingHappensWithoutAnOutputList) {
  Mixer mixer(plan({}, {0}, 1), side({1}), side({1}));
  TestBufferList input{{1}, 4};
  input.fill(0.5F);
  mixer.render(input.list(), nullptr);
  EXPECT_EQ(mixer.takeMeters(), (std::vector<float>{0}));
}

TEST(Mixer, ShorterBufferLimitsTheFrames) {
  // An interleaved stereo input routed from its second channel into the second channel of an
  // interleaved stereo output.
  const struct {
    std::size_t inputFrames, outputFrames, extraBytes, routed;
  } cases[] = {
      {256, 512, 0, 256},
      {512, 256, 0, 256},
      {100, 100, 4, 100},  // a partial frame at the end does not count
      {0, 64, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.inputFrames << " in, " << c.outputFrames << " out");
    Mixer mixer(plan({{1, 1, 0}}, {1}, 1), side({2}), side({2}));
    mixer.setGains(std::vector<float>{1.0F});
    TestBufferList input{{2}, c.inputFrames + 1};
    TestBufferList output{{2}, c.outputFrames};
    input.fill(0.5F);
    input.setFrames(0, c.inputFrames);
    input.buffer(0).mDataByteSize += static_cast<UInt32>(c.extraBytes);
    output.fill(7.0F);
    mixer.render(input.list(), output.list());
    for (std::size_t f = 0; f < c.outputFrames; ++f) {
      ASSERT_EQ(output.at(0, f, 0), 0.0F) << f;
      ASSERT_EQ(output.at(0, f, 1), f < c.routed ? 0.5F : 0.0F) << f;
    }
    EXPECT_EQ(mixer.takeMeters(), (std::vector<float>{c.inputFrames > 0 ? 0.5F : 0.0F}));
  }
}

TEST(Mixer, SetGainsWritesOnlyTheSlotsItIsGiven) {
  // Five mono routes, one per slot; the routed input sample is 1, so each output shows its gain.
  std::vector<RenderRoute> routes;
  for (std::int64_t k = 0; k < 5; ++k) routes.push_back({k, k, k});
  Mixer mixer(plan(routes, {}, 5), side({1, 1, 1, 1, 1}), side({1, 1, 1, 1, 1}));
  TestBufferList input{{1, 1, 1, 1, 1}, 4};
  TestBufferList output{{1, 1, 1, 1, 1}, 4};
  input.fill(1.0F);
  const auto gainsShown = [&] {
    mixer.render(input.list(), output.list());
    std::vector<float> shown;
    for (std::size_t b = 0; b < 5; ++b) shown.push_back(output.at(b, 3, 0));
    return shown;
  };
  mixer.setGains(std::vector<float>{0.9F, 0.8F, 0.7F, 0.6F, 0.5F});
  EXPECT_EQ(gainsShown(), (std::vector<float>{0.9F, 0.8F, 0.7F, 0.6F, 0.5F}));
  mixer.setGains(std::vector<float>{0.1F, 0.2F, 0.3F});
  EXPECT_EQ(gainsShown(), (std::vector<float>{0.1F, 0.2F, 0.3F, 0.6F, 0.5F}));
  mixer.setGains(std::vector<float>{1, 1, 1, 1, 1, 0.25F, 0.25F});  // extra values are ignored
  EXPECT_EQ(gainsShown(), (std::vector<float>{1, 1, 1, 1, 1}));
  mixer.setGains({});
  EXPECT_EQ(gainsShown(), (std::vector<float>{1, 1, 1, 1, 1}));
}

TEST(Mixer, MetersHoldTheHighestPeakUntilTaken) {
  Mixer mixer(plan({}, {0, 1}, 0), side({2}), side({}));
  TestBufferList input{{2}, 16};
  TestBufferList output{{}, 16};
  const auto cycle = [&](float left, float right) {
    input.fill(0.0F);
    input.at(0, 5, 0) = left;
    input.at(0, 9, 1) = right;
    mixer.render(input.list(), output.list());
  };
  cycle(-0.5F, 0.25F);
  cycle(0.125F, -0.75F);
  EXPECT_EQ(mixer.takeMeters(), (std::vector<float>{0.5F, 0.75F}));
  EXPECT_EQ(mixer.takeMeters(), (std::vector<float>{0.0F, 0.0F}));  // reset, no cycle since
  cycle(0.125F, kNaN);                                              // a NaN sample is no peak
  EXPECT_EQ(mixer.takeMeters(), (std::vector<float>{0.125F, 0.0F}));
}

// The cycle written out plainly, one route and one meter at a time, to check the
// mixer's merged runs, blocks and vector paths against.
void referenceRender(const RoutePlan& plan, const std::vector<ChannelRef>& inRefs,
                     const std::vector<ChannelRef>& outRefs, const std::vector<float>& gains, AudioBufferList* input,
                     AudioBufferList* output, std::vector<float>& peaks) {
  const AudioBuffer* inputBuffers = input->mBuffers;
  AudioBuffer* outputBuffers = output->mBuffers;
  for (UInt32 b = 0; b < output->mNumberBuffers; ++b) {
    std::fill_n(static_cast<float*>(outputBuffers[b].mData), outputBuffers[b].mDataByteSize / 4, 0.0F);
  }
  const auto frames = [](const AudioBuffer& buffer, std::int64_t stride) {
    return static_cast<std::int64_t>(buffer.mDataByteSize) / (4 * stride);
  };
  for (const auto& route : plan.routes) {
    const float g = gains[static_cast<std::size_t>(route.gainSlot)];
    if (!(g > 0)) continue;
    const auto& in = inRefs[static_cast<std::size_t>(route.input)];
    const auto& out = outRefs[static_cast<std::size_t>(route.output)];
    const auto& src = inputBuffers[in.buffer];
    const auto& dst = outputBuffers[out.buffer];
    if (src.mData == nullptr || dst.mData == nullptr) continue;
    const auto n = std::min(frames(src, in.stride), frames(dst, out.stride));
    for (std::int64_t f = 0; f < n; ++f) {
      static_cast<float*>(dst.mData)[out.offset + f * out.stride] +=
          static_cast<const float*>(src.mData)[in.offset + f * in.stride] * g;
    }
  }
  for (std::size_t i = 0; i < plan.meterInputs.size(); ++i) {
    const auto& ref = inRefs[static_cast<std::size_t>(plan.meterInputs[i])];
    const auto& src = inputBuffers[ref.buffer];
    if (src.mData == nullptr) continue;
    float peak = 0;
    for (std::int64_t f = 0; f < frames(src, ref.stride); ++f) {
      peak = std::max(peak, std::fabs(static_cast<const float*>(src.mData)[ref.offset + f * ref.stride]));
    }
    peaks[i] = std::max(peaks[i], peak);
  }
}

TEST(Mixer, MatchesThePlainAlgorithmOnAWideLayout) {
  // Streams of 2, 1, 3, 6, 16 and 2 channels in; 2, 1, 1, 4 and 16 out. Routes form whole-frame
  // runs, partial runs, mono fan-outs, repeated outputs, whole-frame runs in a row into one
  // output and one slot that is muted; the frame count spans several blocks and some buffers are
  // shorter than others.
  const Streams in{2, 1, 3, 6, 16, 2};
  const Streams out{2, 1, 1, 4, 16};
  std::vector<RenderRoute> routes{
      {0, 0, 0},  {1, 1, 0},               // stereo to stereo: one whole-frame run
      {28, 0, 1}, {29, 1, 1},              // another stereo source into the same output,
      {0, 0, 4},  {1, 1, 4},               // and the first again under another gain
      {3, 0, 1},  {4, 1, 2},               // adjacent channels under different gains
      {2, 2, 1},  {2, 3, 1},               // mono fan-out to two mono streams
      {3, 4, 2},  {4, 5, 2},  {5, 6, 2},   // 3 of 3 into 3 of 4
      {6, 7, 3},  {8, 4, 3},               // adds onto an output already written
      {9, 5, 4},  {10, 6, 4}, {11, 7, 4},  // partial run of a 6-channel stream
      {6, 0, 5},                           // muted slot
  };
  for (std::int64_t k = 0; k < 16; ++k) routes.push_back({12 + k, 8 + k, 6});  // 16 to 16
  routes.push_back({12, 8, 6});  // the same channel twice in a row: no merge across a repeat
  std::vector<std::int64_t> meters;
  for (std::int64_t c = 0; c < 30; ++c) meters.push_back(c);
  const auto routePlan = plan(routes, meters, 7);
  Mixer mixer(routePlan, side(in), side(out));
  const std::vector<float> gains{0.5F, 0.75F, 1.0F, 0.25F, 0.125F, 0.0F, 0.375F};
  mixer.setGains(gains);

  const std::size_t frames = 3 * mixer.blockFrames() + 5;
  TestBufferList input{in, frames};
  TestBufferList actual{out, frames};
  TestBufferList expected{out, frames};
  for (std::size_t b = 0; b < in.size(); ++b) {
    auto& samples = input.samples(b);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = std::sin(static_cast<float>(i * 7 + b * 13)) * static_cast<float>(b + 1);
    }
  }
  input.setFrames(2, frames - mixer.blockFrames());
  actual.setFrames(3, 2 * mixer.blockFrames() - 1);
  expected.setFrames(3, 2 * mixer.blockFrames() - 1);

  std::vector<float> expectedPeaks(meters.size(), 0.0F);
  for (int cycle = 0; cycle < 2; ++cycle) {
    mixer.render(input.list(), actual.list());
    referenceRender(routePlan, mixer.inputRefs(), mixer.outputRefs(), gains, input.list(), expected.list(),
                    expectedPeaks);
  }
  for (std::size_t b = 0; b < out.size(); ++b) {
    ASSERT_EQ(actual.samples(b).size(), expected.samples(b).size());
    for (std::size_t i = 0; i < actual.samples(b).size(); ++i) {
      ASSERT_FLOAT_EQ(actual.samples(b)[i], expected.samples(b)[i]) << "buffer " << b << " sample " << i;
    }
  }
  EXPECT_EQ(mixer.takeMeters(), expectedPeaks);
}

// Cycles that vary what the mixer's fast paths must still honour: lengths that are not a
// multiple of the vector width, a shorter source, a partial frame at the end of an output, a
// source without data, gains that are zero, negative or not a number. Buffer indices past the
// layout mean "none".
struct CycleCase {
  const char* name;
  std::size_t frames;
  std::vector<float> gains;
  std::size_t shortInput = 9;  // this input buffer holds only shortFrames frames
  std::size_t shortFrames = 0;
  std::size_t missingInput = 9;   // this input buffer has no data
  std::size_t partialOutput = 9;  // this output buffer ends in 4 bytes that are no frame
  std::size_t shortOutput = 9;    // this output buffer holds only shortFrames frames
};

const std::vector<CycleCase>& cycleCases() {
  static const std::vector<CycleCase> cases{
      {"one frame", 1, {0.5F, 0.25F, 1.0F, 0.75F, 2.0F}},
      {"17 frames", 17, {0.5F, 0.25F, 1.0F, 0.75F, 2.0F}},
      {"a source muted", 64, {0.5F, 0.0F, 1.0F, 0.75F, 2.0F}},
      {"everything muted", 40, {0.0F, 0.0F, 0.0F, 0.0F, 0.0F}},
      {"gains not positive", 24, {-0.5F, kNaN, 1.0F, -0.0F, 0.5F}},
      {"a shorter source", 33, {0.5F, 0.25F, 1.0F, 0.75F, 2.0F}, 1, 20},
      {"an empty source", 33, {0.5F, 0.25F, 1.0F, 0.75F, 2.0F}, 2, 0},
      {"a source without data", 33, {0.5F, 0.25F, 1.0F, 0.75F, 2.0F}, 9, 0, 1},
      {"a partial frame", 16, {0.5F, 0.25F, 1.0F, 0.75F, 2.0F}, 9, 0, 9, 0},
      {"a partial frame on output 2", 19, {0.5F, 0.25F, 1.0F, 0.75F, 2.0F}, 9, 0, 9, 2},
      {"input 0 shorter", 40, {0.5F, 0.25F, 1.0F, 0.75F, 2.0F}, 0, 21},
      {"input 0 muted", 40, {0.0F, 0.25F, 1.0F, 0.75F, 2.0F}},
      {"output 0 shorter than its sources", 40, {0.5F, 0.25F, 1.0F, 0.75F, 2.0F}, 9, 17, 9, 9, 0},
      {"output 2 shorter than its sources", 40, {0.5F, 0.25F, 1.0F, 0.75F, 2.0F}, 9, 3, 9, 9, 2},
  };
  return cases;
}

// Runs each case on a fresh mixer, and checks the outputs sample for sample, and the meters,
// against the plain cycle. Every input channel is metered.
void expectPlainCycles(const std::vector<RenderRoute>& routes, const Streams& in, const Streams& out) {
  std::vector<std::int64_t> meters;
  for (std::int64_t c = 0; c < std::accumulate(in.begin(), in.end(), std::int64_t{0}); ++c) meters.push_back(c);
  const auto routePlan = plan(routes, meters, 5);
  for (const auto& c : cycleCases()) {
    SCOPED_TRACE(c.name);
    Mixer mixer(routePlan, side(in), side(out));
    mixer.setGains(c.gains);
    TestBufferList input{in, c.frames};
    TestBufferList actual{out, c.frames + 1};
    TestBufferList expected{out, c.frames + 1};
    for (std::size_t b = 0; b < in.size(); ++b) {
      auto& samples = input.samples(b);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = std::sin(static_cast<float>(i * 5 + b * 11)) * static_cast<float>(b + 1);
      }
    }
    if (c.shortInput < in.size()) input.setFrames(c.shortInput, c.shortFrames);
    if (c.missingInput < in.size()) input.buffer(c.missingInput).mData = nullptr;
    for (auto* list : {&actual, &expected}) {
      for (std::size_t b = 0; b < out.size(); ++b) list->setFrames(b, c.frames);
      if (c.partialOutput < out.size()) list->buffer(c.partialOutput).mDataByteSize += 4;
      if (c.shortOutput < out.size()) list->setFrames(c.shortOutput, c.shortFrames);
      list->fill(7.0F);
    }
    std::vector<float> expectedPeaks(routePlan.meterInputs.size(), 0.0F);
    mixer.render(input.list(), actual.list());
    referenceRender(routePlan, mixer.inputRefs(), mixer.outputRefs(), c.gains, input.list(), expected.list(),
                    expectedPeaks);
    for (std::size_t b = 0; b < out.size(); ++b) {
      for (std::size_t i = 0; i < actual.samples(b).size(); ++i) {
        ASSERT_EQ(actual.samples(b)[i], expected.samples(b)[i]) << "buffer " << b << " sample " << i;
      }
    }
    EXPECT_EQ(mixer.takeMeters(), expectedPeaks);
  }
}

// Outputs whose routes all carry whole frames are summed in registers and stored once; a meter
// on a buffer such a sum reads in full is taken in the same pass.
TEST(Mixer, WholeFrameOutputsMatchThePlainAlgorithm) {
  // Three stereo sources into output 0 (input 0 metered in that pass); input 0 again into
  // output 1; a mono input into the mono output 2; output 3 has no route.
  expectPlainCycles({{0, 0, 0}, {1, 1, 0}, {2, 0, 1}, {3, 1, 1}, {4, 0, 2}, {5, 1, 2}, {0, 2, 3}, {1, 3, 3}, {6, 4, 4}},
                    {2, 2, 2, 1}, {2, 2, 1, 1});
}

// Where the first routes into each channel of a wider output cover all its channels, they store
// instead of adding onto a cleared buffer, as long as all of them run in full.
TEST(Mixer, OpeningRoutesMatchThePlainAlgorithm) {
  // Output 0 (4 channels): input 0 opens channels 0 and 1, input 1 opens 2 and 3, input 2 adds
  // onto 2 and 3 and the mono input onto 1. Output 1 (3 channels): input 0 into two of them only.
  // Output 2 (2 channels): the mono input into channel 0, then input 1 over both channels, so
  // no run opens exactly its own channels.
  const std::vector<RenderRoute> routes{{0, 0, 0}, {1, 1, 0}, {2, 2, 1}, {3, 3, 1}, {4, 2, 2}, {5, 3, 2},
                                        {6, 1, 4}, {0, 4, 0}, {1, 5, 0}, {6, 7, 3}, {2, 7, 1}, {3, 8, 1}};
  expectPlainCycles(routes, {2, 2, 2, 1}, {4, 3, 2});
}

}  // namespace
}  // namespace velmo
