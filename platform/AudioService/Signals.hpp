#pragma once

// Rendering of signals (AudioService/SimulatedMachine.hpp) into interleaved float buffers, for the IO
// engine, at the rate of the device they sound on: a sine or the counting pattern is generated at
// that rate; a WAV file is read completely with libsndfile when the source is made and, when it is
// sampled at another rate, converted to the device's rate then (libsamplerate, its best setting),
// so that it keeps its pitch and duration and rendering never touches the disk.

#include <AudioService/SimulatedMachine.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class SignalSource {
 public:
  /// A source of `signal` at `sampleRate`, the rate of the device it sounds on. Throws
  /// `std::runtime_error` naming the file when a WAV file cannot be read or converted. Client
  /// thread.
  SignalSource(const Signal& signal, double sampleRate);

  /// Adds frames [position, position + frames) of the signal to `out` (`channels` interleaved).
  /// Allocates nothing; the IO thread.
  void addTo(std::uint64_t position, float* out, std::uint32_t frames, std::uint32_t channels,
             std::uint32_t firstChannel = 0) const;
  [[nodiscard]] bool silent() const { return signal_.kind == Signal::Kind::silence; }
  /// A file signal's length in frames at the source's rate (it repeats after them); 0 for others.
  [[nodiscard]] std::uint64_t fileFrames() const { return file_.size() / fileChannels_; }

 private:
  void convertFile(double fileRate);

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
