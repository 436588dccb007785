#pragma once

// Rendering of signals (AudioService/SimulatedMachine.hpp) into interleaved float buffers, for the IO
// engine. A WAV file is read completely with libsndfile when the source is made, so rendering
// never touches the disk.

#include <AudioService/SimulatedMachine.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class SignalSource {
 public:
  /// A source of `signal` at `sampleRate`. Throws `std::runtime_error` naming the file when a WAV
  /// file cannot be read. Client thread.
  SignalSource(const Signal& signal, double sampleRate);

  /// Adds frames [position, position + frames) of the signal to `out` (`channels` interleaved).
  /// Allocates nothing; the IO thread.
  void addTo(std::uint64_t position, float* out, std::uint32_t frames, std::uint32_t channels,
             std::uint32_t firstChannel = 0) const;
  [[nodiscard]] bool silent() const { return signal_.kind == Signal::Kind::silence; }

 private:
  Signal signal_;
  double sampleRate_;
  std::vector<float> file_;  // interleaved frames of the file
  std::uint32_t fileChannels_ = 1;
};

/// Writes interleaved float frames to a WAV file (32-bit float) at `path`, a path of the emulated
/// machine resolved inside its root (Foundation/PathsInRoot.hpp), making its folders there. Gives
/// why it could not (a path that leaves the root is refused), empty when written. Client thread.
std::string writeWAV(const std::string& path, const std::vector<float>& frames, std::uint32_t channels,
                     double sampleRate);

}  // namespace platform
