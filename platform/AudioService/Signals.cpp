#include "Signals.hpp"

#include <sndfile.h>

#include <Foundation/EmulatedMachine.hpp>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <stdexcept>

namespace platform {

SignalSource::SignalSource(const Signal& signal, double sampleRate) : signal_(signal), sampleRate_(sampleRate) {
  if (signal.kind != Signal::Kind::file) return;
  const auto path = systemPath(signal.file);
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr || info.channels < 1 || info.frames < 1) {
    if (file != nullptr) sf_close(file);
    throw std::runtime_error("cannot read the sound file " + path.string());
  }
  fileChannels_ = static_cast<std::uint32_t>(info.channels);
  file_.resize(static_cast<std::size_t>(info.frames) * fileChannels_);
  const auto read = sf_readf_float(file, file_.data(), info.frames);
  sf_close(file);
  file_.resize(static_cast<std::size_t>(std::max<sf_count_t>(read, 1)) * fileChannels_);
}

void SignalSource::addTo(std::uint64_t position, float* out, std::uint32_t frames, std::uint32_t channels,
                         std::uint32_t firstChannel) const {
  switch (signal_.kind) {
    case Signal::Kind::silence:
      return;
    case Signal::Kind::sine: {
      const double step = 2.0 * std::numbers::pi * signal_.frequency / sampleRate_;
      for (std::uint32_t f = 0; f < frames; ++f) {
        // One turn at most, so that sin stays precise.
        const double phase = std::fmod(static_cast<double>(position + f) * step, 2.0 * std::numbers::pi);
        const auto value = static_cast<float>(signal_.amplitude * std::sin(phase));
        for (std::uint32_t c = 0; c < channels; ++c) out[(f * channels) + c] += value;
      }
      return;
    }
    case Signal::Kind::counting:
      for (std::uint32_t f = 0; f < frames; ++f) {
        for (std::uint32_t c = 0; c < channels; ++c) {
          out[(f * channels) + c] += countingSample(position + f, firstChannel + c);
        }
      }
      return;
    case Signal::Kind::file: {
      const std::uint64_t length = file_.size() / fileChannels_;
      for (std::uint32_t f = 0; f < frames; ++f) {
        const float* frame = &file_[((position + f) % length) * fileChannels_];
        for (std::uint32_t c = 0; c < channels; ++c) {
          out[(f * channels) + c] += static_cast<float>(signal_.amplitude) * frame[(firstChannel + c) % fileChannels_];
        }
      }
      return;
    }
  }
}

bool writeWAV(const std::string& path, const std::vector<float>& frames, std::uint32_t channels, double sampleRate) {
  std::error_code ignored;  // a folder that cannot be made fails the open below
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  SF_INFO info{};
  info.samplerate = static_cast<int>(sampleRate);
  info.channels = static_cast<int>(channels);
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  const auto count = static_cast<sf_count_t>(frames.size() / channels);
  const bool written = sf_writef_float(file, frames.data(), count) == count;
  sf_close(file);
  return written;
}

}  // namespace platform
