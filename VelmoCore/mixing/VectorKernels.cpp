#include "mixing/VectorKernels.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace velmo::kernels {
namespace {

// Four samples in one vector register (SSE, NEON). The maximum scans are written with the
// compilers' generic vector types: a running maximum is a loop-carried select, which the loop
// vectoriser of some compilers leaves scalar.
using Vec4 = float __attribute__((vector_size(16)));
using Bits4 = std::int32_t __attribute__((vector_size(16)));
constexpr std::size_t kWidth = 4;

// Sixteen running maxima in four vectors. In a contiguous scan lane l takes every element whose
// index is l modulo kLanes, so for interleaved frames whose channel count divides kLanes, lane l
// belongs to channel l modulo that count.
constexpr std::size_t kLanes = 16;
struct Lanes {
  Vec4 v[kLanes / kWidth];
};

inline Vec4 load(const float* p) noexcept {
  Vec4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(float* p, Vec4 v) noexcept { std::memcpy(p, &v, sizeof v); }

inline Vec4 broadcast(float x) noexcept { return Vec4{x, x, x, x}; }

// The larger of a running maximum and |v|; a not-a-number sample leaves the maximum as it is.
// One compare and select, which is the processor's vector maximum.
inline Vec4 larger(Vec4 peak, Vec4 v) noexcept {
  const Vec4 magnitude = reinterpret_cast<Vec4>(reinterpret_cast<Bits4>(v) & 0x7FFFFFFF);
  return magnitude > peak ? magnitude : peak;
}

inline float larger(float peak, float v) noexcept {
  const float magnitude = std::fabs(v);
  return magnitude > peak ? magnitude : peak;
}

// Scans n contiguous samples into the lanes.
void scanLanes(const float* a, std::size_t n, Lanes& lanes) noexcept {
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t q = 0; q < kLanes / kWidth; ++q) lanes.v[q] = larger(lanes.v[q], load(a + i + q * kWidth));
  }
  if (i == n) return;
  float rest[kLanes] = {};
  std::memcpy(rest, a + i, (n - i) * sizeof(float));
  for (std::size_t q = 0; q < kLanes / kWidth; ++q) lanes.v[q] = larger(lanes.v[q], load(rest + q * kWidth));
}

// Folds the lanes onto the first `width` of them (a power of two up to kLanes) and merges them
// into peaks[0 .. width).
void mergeLanes(const Lanes& lanes, std::size_t width, float* peaks) noexcept {
  float folded[kLanes];
  std::size_t half = kLanes / 2;
  if (width <= kWidth) {
    // The first two folds as vector maxima.
    const Vec4 low = lanes.v[1] > lanes.v[0] ? lanes.v[1] : lanes.v[0];
    const Vec4 high = lanes.v[3] > lanes.v[2] ? lanes.v[3] : lanes.v[2];
    const Vec4 both = high > low ? high : low;
    std::memcpy(folded, &both, sizeof both);
    half = kWidth / 2;
  } else {
    std::memcpy(folded, lanes.v, sizeof folded);
  }
  for (; half >= width; half /= 2) {
    for (std::size_t l = 0; l < half; ++l) folded[l] = folded[l + half] > folded[l] ? folded[l + half] : folded[l];
  }
  for (std::size_t k = 0; k < width; ++k) peaks[k] = folded[k] > peaks[k] ? folded[k] : peaks[k];
}

// kLanes adjacent channels of interleaved frames, one lane each.
void scanColumns(const float* src, std::ptrdiff_t stride, std::size_t frames, float* peaks) noexcept {
  Lanes lanes;
  for (std::size_t q = 0; q < kLanes / kWidth; ++q) lanes.v[q] = load(peaks + q * kWidth);
  for (std::size_t f = 0; f < frames; ++f, src += stride) {
    for (std::size_t q = 0; q < kLanes / kWidth; ++q) lanes.v[q] = larger(lanes.v[q], load(src + q * kWidth));
  }
  std::memcpy(peaks, lanes.v, sizeof lanes.v);
}

}  // namespace

namespace {

// c = c + a * b, or with kAdd false c = 0 + a * b: the first term of a cleared sample, which
// makes a negative zero positive just as adding onto the cleared sample does.
template <bool kAdd>
inline void accumulate(float& c, float term) noexcept {
  if constexpr (kAdd) {
    c += term;
  } else {
    c = 0.0F + term;
  }
}

template <bool kAdd>
void multiplyInto(const float* a, std::ptrdiff_t ia, float b, float* c, std::ptrdiff_t ic, std::size_t n) noexcept {
  if (ia == 1 && ic == 1) {
    for (std::size_t i = 0; i < n; ++i) accumulate<kAdd>(c[i], a[i] * b);
    return;
  }
  for (std::size_t i = 0; i < n; ++i, a += ia, c += ic) accumulate<kAdd>(*c, *a * b);
}

template <bool kAdd>
void multiplyFramesInto(const float* src, std::ptrdiff_t srcStride, float gain, float* dst, std::ptrdiff_t dstStride,
                        std::size_t frames, std::size_t channels) noexcept {
  const auto width = static_cast<std::ptrdiff_t>(channels);
  if (width == srcStride && width == dstStride) {
    multiplyInto<kAdd>(src, 1, gain, dst, 1, frames * channels);
  } else if (channels == 2) {
    // A stereo pair inside wider frames: one two-sample operation per frame.
    for (std::size_t f = 0; f < frames; ++f, src += srcStride, dst += dstStride) {
      const float left = src[0] * gain;
      const float right = src[1] * gain;
      accumulate<kAdd>(dst[0], left);
      accumulate<kAdd>(dst[1], right);
    }
  } else {
    for (std::size_t k = 0; k < channels; ++k) multiplyInto<kAdd>(src + k, srcStride, gain, dst + k, dstStride, frames);
  }
}

}  // namespace

void multiplyAdd(const float* a, std::ptrdiff_t ia, float b, float* c, std::ptrdiff_t ic, std::size_t n) noexcept {
  multiplyInto<true>(a, ia, b, c, ic, n);
}

float maxMagnitude(const float* a, std::ptrdiff_t ia, std::size_t n) noexcept {
  if (ia == 1) {
    Lanes lanes{};
    scanLanes(a, n, lanes);
    float peak = 0.0F;
    mergeLanes(lanes, 1, &peak);
    return peak;
  }
  float peak = 0.0F;
  for (std::size_t i = 0; i < n; ++i, a += ia) peak = larger(peak, *a);
  return peak;
}

void multiplyAddFrames(const float* src, std::ptrdiff_t srcStride, float gain, float* dst, std::ptrdiff_t dstStride,
                       std::size_t frames, std::size_t channels) noexcept {
  multiplyFramesInto<true>(src, srcStride, gain, dst, dstStride, frames, channels);
}

void multiplyFrames(const float* src, std::ptrdiff_t srcStride, float gain, float* dst, std::ptrdiff_t dstStride,
                    std::size_t frames, std::size_t channels) noexcept {
  multiplyFramesInto<false>(src, srcStride, gain, dst, dstStride, frames, channels);
}

namespace {

// kVectors vectors of samples from i on: every source in turn adds its term, so each sample sums
// its terms in the order given; with kMeter, the maximum magnitude of sources[metered] goes into
// the running maxima (i is a multiple of kLanes, so vector q feeds lanes q modulo 4).
template <std::size_t kVectors, bool kMeter>
inline void sumBlock(const float* const* sources, const float* gains, std::size_t count, float* dst, std::size_t i,
                     std::size_t metered, Vec4 (&peak)[kLanes / kWidth]) noexcept {
  Vec4 sum[kVectors] = {};
  const auto add = [&](std::size_t r) {
    const float* source = sources[r] + i;
    const Vec4 gain = broadcast(gains[r]);
    for (std::size_t q = 0; q < kVectors; ++q) sum[q] = sum[q] + load(source + q * kWidth) * gain;
  };
  const std::size_t before = kMeter ? metered : count;
  for (std::size_t r = 0; r < before; ++r) add(r);
  if constexpr (kMeter) {
    const float* source = sources[metered] + i;
    const Vec4 gain = broadcast(gains[metered]);
    for (std::size_t q = 0; q < kVectors; ++q) {
      const Vec4 v = load(source + q * kWidth);
      peak[q % (kLanes / kWidth)] = larger(peak[q % (kLanes / kWidth)], v);
      sum[q] = sum[q] + v * gain;
    }
    for (std::size_t r = metered + 1; r < count; ++r) add(r);
  }
  for (std::size_t q = 0; q < kVectors; ++q) store(dst + i + q * kWidth, sum[q]);
}

// sumScaled, and with kMeter also the maximum magnitude of sources[metered] into the lanes:
// one pass reads every source once.
template <bool kMeter>
void sumScaledLanes(const float* const* sources, const float* gains, std::size_t count, float* dst, std::size_t n,
                    std::size_t metered, Lanes& lanes) noexcept {
  Vec4 peak[kLanes / kWidth];
  for (std::size_t q = 0; q < kLanes / kWidth; ++q) peak[q] = lanes.v[q];
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) sumBlock<kLanes / kWidth, kMeter>(sources, gains, count, dst, i, metered, peak);
  for (std::size_t q = 0; q < kLanes / kWidth; ++q) lanes.v[q] = peak[q];
  if constexpr (kMeter) scanLanes(sources[metered] + i, n - i, lanes);
  for (; i + kWidth <= n; i += kWidth) {
    Vec4 sum = {};
    for (std::size_t r = 0; r < count; ++r) sum = sum + load(sources[r] + i) * broadcast(gains[r]);
    store(dst + i, sum);
  }
  for (; i < n; ++i) {
    float sum = 0.0F;
    for (std::size_t r = 0; r < count; ++r) sum = sum + sources[r][i] * gains[r];
    dst[i] = sum;
  }
}

}  // namespace

void sumScaled(const float* const* sources, const float* gains, std::size_t count, float* dst, std::size_t n) noexcept {
  Lanes unused;
  sumScaledLanes<false>(sources, gains, count, dst, n, 0, unused);
}

void sumScaledAndPeaks(const float* const* sources, const float* gains, std::size_t count, float* dst, std::size_t n,
                       std::size_t metered, std::size_t channels, float* peaks) noexcept {
  Lanes lanes{};
  sumScaledLanes<true>(sources, gains, count, dst, n, metered, lanes);
  mergeLanes(lanes, channels, peaks);
}

void maxMagnitudeFrames(const float* src, std::ptrdiff_t stride, std::size_t frames, std::size_t channels,
                        float* peaks) noexcept {
  if (channels == 0) return;
  if (static_cast<std::ptrdiff_t>(channels) == stride && kLanes % channels == 0) {
    Lanes lanes{};
    scanLanes(src, frames * channels, lanes);
    mergeLanes(lanes, channels, peaks);
    return;
  }
  std::size_t k = 0;
  for (; k + kLanes <= channels; k += kLanes) scanColumns(src + k, stride, frames, peaks + k);
  for (; k < channels; ++k) {
    const float peak = maxMagnitude(src + k, stride, frames);
    peaks[k] = peak > peaks[k] ? peak : peaks[k];
  }
}

}  // namespace velmo::kernels
