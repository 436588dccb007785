// The rate converter on its own: a sine through each pair of rates and block size keeps its
// frequency (scaled by the correction) and a clean spectrum, and the converter takes exactly the
// input its ratio says; reset starts a stream afresh; bad options are refused.

#include "DriftConverter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Spectrum_test.hpp"

namespace platform {
namespace {

struct Conversion {
  double inputRate;
  double outputRate;
  UInt32 block;
  double correction;
};

std::string conversionName(const ::testing::TestParamInfo<Conversion>& info) {
  return std::to_string(static_cast<int>(info.param.inputRate)) + "_to_" +
         std::to_string(static_cast<int>(info.param.outputRate)) + "_block" + std::to_string(info.param.block) +
         (info.param.correction >= 0 ? "_plus" : "_minus") +
         std::to_string(static_cast<int>(std::abs(info.param.correction) * 1e6)) + "ppm";
}

class DriftConverterRates : public ::testing::TestWithParam<Conversion> {};

TEST_P(DriftConverterRates, KeepsTheSineAndTakesTheInputItsRatioSays) {
  const Conversion& test = GetParam();
  constexpr UInt32 kChannels = 2;
  constexpr double kFrequency = 1000;
  DriftConverter::Options options;
  options.channels = kChannels;
  options.inputRate = test.inputRate;
  options.outputRate = test.outputRate;
  options.maximumFrames = test.block;
  DriftConverter converter(options);
  converter.setCorrection(test.correction);

  const std::size_t kept = std::size_t{1} << 16U;
  const auto outputFrames = static_cast<std::size_t>(test.outputRate * 2) / test.block * test.block + kept;
  const auto inputFrames =
      static_cast<std::size_t>(static_cast<double>(outputFrames) * test.inputRate / test.outputRate * 1.01) + 8192;
  std::vector<float> input(inputFrames * kChannels);
  for (std::size_t f = 0; f < inputFrames; ++f) {
    const double turns = std::fmod(static_cast<double>(f) * kFrequency / test.inputRate, 1.0);
    input[f * kChannels] = 0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * turns));
    input[(f * kChannels) + 1] = -input[f * kChannels];
  }
  std::vector<float> output(outputFrames * kChannels);
  std::size_t consumed = 0;
  double mostHeld = 0;
  for (std::size_t produced = 0; produced < outputFrames; produced += test.block) {
    const auto result = converter.process(&input[consumed * kChannels], static_cast<UInt32>(inputFrames - consumed),
                                          &output[produced * kChannels], test.block);
    ASSERT_EQ(result.produced, test.block);
    ASSERT_LE(result.consumed, converter.inputFramesFor(test.block));
    consumed += result.consumed;
    if (produced > 0) mostHeld = std::max(mostHeld, converter.heldFrames());
  }
  // What it took: the ratio's worth, plus what it holds, which stays close to its look-ahead.
  const double expected = static_cast<double>(outputFrames) * converter.inputPerOutput();
  EXPECT_NEAR(static_cast<double>(consumed), expected + converter.heldFrames(), 1e-3);
  EXPECT_GT(converter.lookaheadFrames(), 8);
  EXPECT_GE(converter.heldFrames(), converter.lookaheadFrames() - 1);
  EXPECT_LE(mostHeld, converter.lookaheadFrames() + converter.inputPerOutput() + 2);

  for (std::size_t channel = 0; channel < kChannels; ++channel) {
    const auto power = test::powerSpectrum(output, kChannels, channel, outputFrames - kept, kept);
    // The correction takes more input per output frame: the sine comes out higher by as much.
    const double frequency = kFrequency * (1 + test.correction);
    EXPECT_NEAR(test::dominantFrequency(power, test.outputRate), frequency, 0.01);
    EXPECT_LT(test::thdPlusNoise(power, test.outputRate, frequency, 0), -100.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, DriftConverterRates,
                         ::testing::Values(Conversion{44100, 48000, 32, 100e-6}, Conversion{44100, 48000, 512, 0},
                                           Conversion{96000, 48000, 512, -80e-6}, Conversion{48000, 44100, 4096, 0},
                                           Conversion{48000, 44100, 512, 250e-6}, Conversion{48000, 48000, 64, 30e-6},
                                           Conversion{22050, 48000, 512, 0}),
                         conversionName);

// Where the converter says the stream stands (the input taken less what it holds, plus its own
// delay) is where an impulse comes out, to a fraction of a frame, also after thousands of
// corrections that each moved the ratio a little; and reset forgets the stream: the same input
// then gives the same output again.
TEST(DriftConverter, KnowsWhereTheStreamStandsAndResets) {
  DriftConverter::Options options;
  options.channels = 1;
  options.inputRate = 44100;
  options.outputRate = 48000;
  options.maximumFrames = 256;
  DriftConverter converter(options);
  EXPECT_LT(converter.delayFrames(), 2);

  constexpr UInt32 kInput = 1U << 22U;
  constexpr UInt32 kImpulse = kInput - 20000;
  std::vector<float> input(kInput, 0.0F);
  input[kImpulse] = 1.0F;
  auto run = [&] {
    std::vector<float> output(static_cast<std::size_t>(kInput) * 48000 / 44100);
    std::mt19937 random(5);
    std::uniform_real_distribution<double> nudge(-2e-6, 2e-6);
    double correction = 0;
    UInt32 consumed = 0;
    std::size_t produced = 0;
    double expected = -1;
    while (consumed + converter.inputFramesFor(256) < kInput) {
      correction = std::clamp(correction + nudge(random), -300e-6, 300e-6);
      converter.setCorrection(correction);
      const UInt32 before = consumed;
      const auto result = converter.process(&input[consumed], kInput - consumed, &output[produced], 256);
      consumed += result.consumed;
      produced += result.produced;
      // The call that took the impulse in: the output at `produced` stands at input position
      // consumed - held, and the impulse comes out as many output frames after as it lies ahead.
      if (before <= kImpulse && kImpulse < consumed) {
        const double position = consumed - converter.heldFrames();
        expected = static_cast<double>(produced) + ((kImpulse - position) / converter.inputPerOutput()) +
                   converter.delayFrames();
      }
    }
    const auto peak = static_cast<std::size_t>(
        std::max_element(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(produced)) - output.begin());
    const double left = output[peak - 1];
    const double middle = output[peak];
    const double right = output[peak + 1];
    const double refined = static_cast<double>(peak) + (0.5 * (left - right) / (left - (2 * middle) + right));
    EXPECT_NEAR(refined, expected, 0.25);
    output.resize(produced);
    return output;
  };
  const auto first = run();
  converter.reset();
  EXPECT_EQ(converter.heldFrames(), 0);
  const auto again = run();
  EXPECT_EQ(first, again);
}

TEST(DriftConverter, RefusesWhatItCannotDo) {
  const std::vector<std::function<void(DriftConverter::Options&)>> wrongs = {
      [](auto& o) { o.channels = 0; },
      [](auto& o) { o.inputRate = 0; },
      [](auto& o) { o.outputRate = -48000; },
      [](auto& o) { o.maximumFrames = 0; },
      [](auto& o) { o.inputRate = 48000 * 300.0; },
      [](auto& o) { o.maximumCorrection = 0.7; }};
  for (const auto& wrong : wrongs) {
    DriftConverter::Options options;
    wrong(options);
    EXPECT_THROW(DriftConverter{options}, std::invalid_argument);
  }
}

}  // namespace
}  // namespace platform
