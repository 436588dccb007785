#include "mixing/VectorKernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velmo::kernels {
namespace {

std::vector<float> signal(std::size_t n, float scale) {
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) samples[i] = std::sin(static_cast<float>(i) * 0.37F + scale) * scale;
  return samples;
}

// Every path of the kernels against the plain loop: contiguous whole frames, single strided
// channels, partial frames; lengths below, at and around the vector width and its multiples.
TEST(VectorKernels, AgreeWithThePlainLoop) {
  const std::size_t frameCounts[] = {0, 1, 15, 16, 17, 33, 100};
  const struct {
    std::ptrdiff_t srcStride, dstStride;
    std::size_t channels;
  } shapes[] = {{1, 1, 1}, {2, 2, 2}, {4, 4, 4},  {16, 16, 16}, {3, 3, 3}, {17, 17, 17},
                {2, 1, 1}, {1, 4, 1}, {2, 64, 2}, {6, 4, 3},    {64, 2, 2}};
  for (const auto& shape : shapes) {
    for (const auto frames : frameCounts) {
      SCOPED_TRACE(::testing::Message() << "strides " << shape.srcStride << "/" << shape.dstStride << ", "
                                        << shape.channels << " channels, " << frames << " frames");
      const auto src = signal(frames * static_cast<std::size_t>(shape.srcStride) + 1, 3.0F);
      auto dst = signal(frames * static_cast<std::size_t>(shape.dstStride) + 1, 0.5F);
      auto expected = dst;
      for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t k = 0; k < shape.channels; ++k) {
          expected[f * static_cast<std::size_t>(shape.dstStride) + k] +=
              src[f * static_cast<std::size_t>(shape.srcStride) + k] * 0.3F;
        }
      }
      multiplyAddFrames(src.data(), shape.srcStride, 0.3F, dst.data(), shape.dstStride, frames, shape.channels);
      for (std::size_t i = 0; i < dst.size(); ++i) ASSERT_FLOAT_EQ(dst[i], expected[i]) << i;

      // multiplyFrames: the same samples as adding onto zeros, and nothing else touched.
      auto stored = signal(frames * static_cast<std::size_t>(shape.dstStride) + 1, 0.5F);
      auto expectedStored = stored;
      for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t k = 0; k < shape.channels; ++k) {
          expectedStored[f * static_cast<std::size_t>(shape.dstStride) + k] =
              0.0F + src[f * static_cast<std::size_t>(shape.srcStride) + k] * 0.3F;
        }
      }
      multiplyFrames(src.data(), shape.srcStride, 0.3F, stored.data(), shape.dstStride, frames, shape.channels);
      for (std::size_t i = 0; i < stored.size(); ++i) ASSERT_FLOAT_EQ(stored[i], expectedStored[i]) << i;

      std::vector<float> peaks(shape.channels, 0.5F);  // a held peak only grows
      std::vector<float> expectedPeaks = peaks;
      for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t k = 0; k < shape.channels; ++k) {
          expectedPeaks[k] =
              std::max(expectedPeaks[k], std::fabs(src[f * static_cast<std::size_t>(shape.srcStride) + k]));
        }
      }
      maxMagnitudeFrames(src.data(), shape.srcStride, frames, shape.channels, peaks.data());
      EXPECT_EQ(peaks, expectedPeaks);
    }
  }
}

// sumScaled is the clear and the multiply-adds of each source in turn, with the same terms in
// the same order: lengths around the vector widths, zero to many sources.
TEST(VectorKernels, SumScaledEqualsClearingThenAddingEachSource) {
  const std::size_t lengths[] = {0, 1, 3, 4, 5, 15, 16, 17, 33, 100};
  const std::size_t sourceCounts[] = {0, 1, 2, 9};
  for (const auto n : lengths) {
    for (const auto count : sourceCounts) {
      SCOPED_TRACE(::testing::Message() << n << " samples, " << count << " sources");
      std::vector<std::vector<float>> sources;
      std::vector<const float*> pointers;
      std::vector<float> gains;
      for (std::size_t r = 0; r < count; ++r) {
        sources.push_back(signal(n + 1, static_cast<float>(r + 1)));
        pointers.push_back(sources.back().data());
        gains.push_back(0.1F + 0.3F * static_cast<float>(r));
      }
      std::vector<float> expected(n + 1, 7.0F);
      std::fill_n(expected.begin(), n, 0.0F);
      for (std::size_t r = 0; r < count; ++r) multiplyAdd(pointers[r], 1, gains[r], expected.data(), 1, n);
      std::vector<float> dst(n + 1, 7.0F);  // the sample past n stays as it was
      sumScaled(pointers.data(), gains.data(), count, dst.data(), n);
      for (std::size_t i = 0; i <= n; ++i) ASSERT_FLOAT_EQ(dst[i], expected[i]) << i;
    }
  }
  // A negative zero term sums to +0, as it does when added onto a cleared sample.
  const std::vector<float> negativeZero(20, -0.0F);
  const float* source = negativeZero.data();
  const float gain = 1.0F;
  std::vector<float> dst(20, 7.0F);
  sumScaled(&source, &gain, 1, dst.data(), dst.size());
  for (const float sample : dst) EXPECT_FALSE(std::signbit(sample));
}

TEST(VectorKernels, MaxMagnitude) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> samples{0.25F, -0.75F, nan,  0.5F, -0.0F, 0.125F, nan,  -0.5F,  0.0F,
                                   0.25F, 0.0F,   0.0F, 0.0F, 0.0F,  0.0F,   0.0F, -0.625F};
  EXPECT_EQ(maxMagnitude(samples.data(), 1, samples.size()), 0.75F);
  EXPECT_EQ(maxMagnitude(samples.data(), 2, 9), 0.625F);  // 0.25, nan, -0, nan, 0, 0, 0, 0, -0.625
  EXPECT_EQ(maxMagnitude(samples.data() + 2, 1, 1), 0.0F);
  EXPECT_EQ(maxMagnitude(samples.data(), 1, 0), 0.0F);
}

}  // namespace
}  // namespace velmo::kernels
