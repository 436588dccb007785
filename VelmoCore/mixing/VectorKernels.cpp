#include "mixing/VectorKernels.hpp"

#include <cmath>

namespace velmo::kernels {
namespace {

// Independent running maxima, lane l taking every element whose index is l modulo kLanes. They
// break the dependency chain of a single maximum so that the scan vectorises, and because kLanes
// is a multiple of every channel count that divides it, lane l of interleaved frames belongs to
// channel l modulo the channel count.
constexpr std::size_t kLanes = 16;

// The larger of a running maximum and |v|; a not-a-number v leaves the maximum as it is. Written
// as one compare and select so that it maps onto the processor's vector maximum.
inline float larger(float peak, float v) noexcept {
  const float magnitude = std::fabs(v);
  return magnitude > peak ? magnitude : peak;
}

void scanLanes(const float* a, std::size_t n, float (&lanes)[kLanes]) noexcept {
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) lanes[l] = larger(lanes[l], a[i + l]);
  }
  for (std::size_t l = 0; i + l < n; ++l) lanes[l] = larger(lanes[l], a[i + l]);
}

}  // namespace

void multiplyAdd(const float* a, std::ptrdiff_t ia, float b, float* c, std::ptrdiff_t ic, std::size_t n) noexcept {
  if (ia == 1 && ic == 1) {
    for (std::size_t i = 0; i < n; ++i) c[i] += a[i] * b;
    return;
  }
  for (std::size_t i = 0; i < n; ++i, a += ia, c += ic) *c += *a * b;
}

float maxMagnitude(const float* a, std::ptrdiff_t ia, std::size_t n) noexcept {
  float peak = 0.0F;
  if (ia == 1) {
    float lanes[kLanes] = {};
    scanLanes(a, n, lanes);
    for (const float lane : lanes) peak = lane > peak ? lane : peak;
    return peak;
  }
  for (std::size_t i = 0; i < n; ++i, a += ia) peak = larger(peak, *a);
  return peak;
}

void multiplyAddFrames(const float* src, std::ptrdiff_t srcStride, float gain, float* dst, std::ptrdiff_t dstStride,
                       std::size_t frames, std::size_t channels) noexcept {
  const auto width = static_cast<std::ptrdiff_t>(channels);
  if (width == srcStride && width == dstStride) {
    multiplyAdd(src, 1, gain, dst, 1, frames * channels);
  } else if (channels == 1) {
    multiplyAdd(src, srcStride, gain, dst, dstStride, frames);
  } else {
    for (std::size_t f = 0; f < frames; ++f, src += srcStride, dst += dstStride) {
      for (std::size_t k = 0; k < channels; ++k) dst[k] += src[k] * gain;
    }
  }
}

void maxMagnitudeFrames(const float* src, std::ptrdiff_t stride, std::size_t frames, std::size_t channels,
                        float* peaks) noexcept {
  if (channels == 0) return;
  const auto width = static_cast<std::ptrdiff_t>(channels);
  if (width == stride && kLanes % channels == 0) {
    float lanes[kLanes] = {};
    scanLanes(src, frames * channels, lanes);
    for (std::size_t l = 0; l < kLanes; ++l) {
      float& peak = peaks[l % channels];
      peak = lanes[l] > peak ? lanes[l] : peak;
    }
  } else if (channels == 1) {
    const float peak = maxMagnitude(src, stride, frames);
    peaks[0] = peak > peaks[0] ? peak : peaks[0];
  } else {
    for (std::size_t f = 0; f < frames; ++f, src += stride) {
      for (std::size_t k = 0; k < channels; ++k) peaks[k] = larger(peaks[k], src[k]);
    }
  }
}

}  // namespace velmo::kernels
