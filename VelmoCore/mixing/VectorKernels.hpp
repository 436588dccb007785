#pragma once

#include <cstddef>

// The mixer's two vector operations: a strided multiply-add with a scalar and a maximum
// magnitude scan. Each has a contiguous fast path that the compiler vectorises and a strided
// path. They take no lock, allocate nothing and may run on the real-time IO thread.

namespace velmo::kernels {

/// c[i * ic] += a[i * ia] * b for i < n. The output vector is both addend and result.
void multiplyAdd(const float* a, std::ptrdiff_t ia, float b, float* c, std::ptrdiff_t ic, std::size_t n) noexcept;

/// The largest |a[i * ia]| for i < n, or 0 when n is 0. Not-a-number samples are passed over.
float maxMagnitude(const float* a, std::ptrdiff_t ia, std::size_t n) noexcept;

/// multiplyAdd over `channels` adjacent channels of interleaved frames:
/// dst[f * dstStride + k] += src[f * srcStride + k] * gain for f < frames, k < channels.
/// Whole frames on both sides (channels == both strides) run as one contiguous vector.
void multiplyAddFrames(const float* src, std::ptrdiff_t srcStride, float gain, float* dst, std::ptrdiff_t dstStride,
                       std::size_t frames, std::size_t channels) noexcept;

/// multiplyAddFrames onto cleared samples, without reading them:
/// dst[f * dstStride + k] = 0 + src[f * srcStride + k] * gain.
void multiplyFrames(const float* src, std::ptrdiff_t srcStride, float gain, float* dst, std::ptrdiff_t dstStride,
                    std::size_t frames, std::size_t channels) noexcept;

/// maxMagnitude over `channels` adjacent channels of interleaved frames: peaks[k] becomes the
/// larger of itself and every |src[f * stride + k]| for f < frames. Whole frames run as one
/// contiguous scan.
void maxMagnitudeFrames(const float* src, std::ptrdiff_t stride, std::size_t frames, std::size_t channels,
                        float* peaks) noexcept;

/// dst[i] = ((0 + sources[0][i] * gains[0]) + sources[1][i] * gains[1]) + ... for i < n: the
/// same sum, term by term, as clearing dst and adding each source in turn with multiplyAdd, but
/// kept in registers and stored once. With no sources, dst is cleared.
void sumScaled(const float* const* sources, const float* gains, std::size_t count, float* dst, std::size_t n) noexcept;

/// sumScaled, and in the same pass maxMagnitudeFrames over sources[metered] read as whole
/// interleaved frames of `channels` channels: peaks[k] becomes the larger of itself and every
/// |sources[metered][f * channels + k]|. `channels` divides 16, n is a multiple of it, and
/// metered < count.
void sumScaledAndPeaks(const float* const* sources, const float* gains, std::size_t count, float* dst, std::size_t n,
                       std::size_t metered, std::size_t channels, float* peaks) noexcept;

}  // namespace velmo::kernels
