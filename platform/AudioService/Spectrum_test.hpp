#pragma once

// Measures of sound for the tests of converted paths: the spectrum of one channel (a Kaiser
// window with sidelobes far below the figures measured, a radix-2 FFT), its dominant frequency,
// and THD+N: everything but the fundamental, from 20 Hz to 20 kHz, against the fundamental.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

namespace platform::test {

inline void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1U;
    for (; (j & bit) != 0; bit >>= 1U) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t length = 2; length <= n; length <<= 1U) {
    const double angle = -2 * std::numbers::pi / static_cast<double>(length);
    const std::complex<double> turn(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += length) {
      std::complex<double> w(1);
      for (std::size_t j = 0; j < length / 2; ++j) {
        const auto u = a[i + j];
        const auto v = a[i + j + (length / 2)] * w;
        a[i + j] = u + v;
        a[i + j + (length / 2)] = u - v;
        w *= turn;
      }
    }
  }
}

inline double besselI0(double x) {
  double sum = 1;
  double term = 1;
  for (int k = 1; k < 300 && term > 1e-21 * sum; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

/// Power per bin of `frames` samples of channel `channel` of interleaved `samples` from frame
/// `first`; `frames` is a power of two.
inline std::vector<double> powerSpectrum(const std::vector<float>& samples, std::size_t channels, std::size_t channel,
                                         std::size_t first, std::size_t frames) {
  constexpr double beta = 30;  // sidelobes near -250 dB
  const double scale = besselI0(beta);
  std::vector<std::complex<double>> a(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double r = (2.0 * static_cast<double>(i) / static_cast<double>(frames - 1)) - 1;
    a[i] = static_cast<double>(samples[((first + i) * channels) + channel]) *
           besselI0(beta * std::sqrt(std::max(0.0, 1 - (r * r)))) / scale;
  }
  fft(a);
  std::vector<double> power(frames / 2);
  for (std::size_t k = 0; k < power.size(); ++k) power[k] = std::norm(a[k]);
  return power;
}

/// The frequency of the strongest bin above 10 Hz, refined between its neighbours.
inline double dominantFrequency(const std::vector<double>& power, double rate) {
  const double bin = rate / (2.0 * static_cast<double>(power.size()));
  std::size_t best = std::max<std::size_t>(1, static_cast<std::size_t>(10 / bin));
  for (std::size_t k = best; k + 1 < power.size(); ++k) {
    if (power[k] > power[best]) best = k;
  }
  const double left = std::log(power[best - 1] + 1e-300);
  const double middle = std::log(power[best] + 1e-300);
  const double right = std::log(power[best + 1] + 1e-300);
  const double denominator = left - (2 * middle) + right;
  const double offset = denominator != 0 ? 0.5 * (left - right) / denominator : 0;
  return (static_cast<double>(best) + offset) * bin;
}

/// THD+N in dB: the power from 20 Hz to 20 kHz outside the fundamental (at `fundamental`, within
/// `spread` Hz for a frequency that moves, plus the window's main lobe) against the power inside.
inline double thdPlusNoise(const std::vector<double>& power, double rate, double fundamental, double spread) {
  const double bin = rate / (2.0 * static_cast<double>(power.size()));
  const double guard = spread + (14 * bin);
  double inside = 0;
  double outside = 0;
  for (std::size_t k = 1; k < power.size(); ++k) {
    const double frequency = static_cast<double>(k) * bin;
    if (std::abs(frequency - fundamental) <= guard) {
      inside += power[k];
    } else if (frequency >= 20 && frequency <= 20000) {
      outside += power[k];
    }
  }
  return 10 * std::log10((outside + 1e-300) / (inside + 1e-300));
}

}  // namespace platform::test
