#pragma once

// What a simulated process plays or a simulated input device hears: the description of a
// signal (part of the machine description) and the exact value of the counting pattern.

#include <cstdint>
#include <string>

namespace platform {

struct Signal {
  enum class Kind { silence, sine, counting, file };
  Kind kind = Kind::silence;
  double frequency = 440.0;  ///< sine: Hz
  double amplitude = 0.25;   ///< sine and file: linear gain
  std::string file{};        ///< file: a WAV file, a path under the emulated root
};

/// Sample `frame` of `channel` of the counting pattern: ((frame mod 2^16) * 64 + channel mod 64)
/// / 2^22, exact in 32-bit float, in [0, 1), different for every frame of a 65536-frame loop and
/// every channel of 64. Any thread.
constexpr float countingSample(std::uint64_t frame, std::uint32_t channel) {
  return static_cast<float>(((frame % 65536U) * 64U) + (channel % 64U)) / static_cast<float>(1U << 22U);
}

}  // namespace platform
