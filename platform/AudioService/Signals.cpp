/*
 * Turns a signal description into samples added to an IO buffer, and writes recorded frames out as
 * a float WAV file. A source does its slow work, and the work that can fail, in its constructor: a
 * file signal is decoded whole and, when its rate differs, resampled by convertFile. After that
 * addTo reads the members without changing them. It keeps no playback position: the caller passes
 * the absolute frame, so consecutive calls join up when each position continues the last. The
 * constructor reports failure by throwing, writeWAV by the text it returns.
 */
#include "Signals.hpp"

#include <samplerate.h>
#include <sndfile.h>

#include <fcntl.h>

#include <Foundation/EmulatedMachine.hpp>
#include <Foundation/PathsInRoot.hpp>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <stdexcept>

namespace platform {

// For the other kinds file_ stays empty and fileChannels_ stays 1, so fileFrames gives 0 instead
// of dividing by zero.
SignalSource::SignalSource(const Signal& signal, double sampleRate) : signal_(signal), sampleRate_(sampleRate) {
  if (signal.kind != Signal::Kind::file) return;
  // The file is opened inside the machine's root (never through a link that leads out of it).
  SF_INFO info{};
  SNDFILE* file = nullptr;
  try {
    FileDescriptor fd = openInRoot(emulatedMachineRoot(), signal.file, "signal.file", O_RDONLY);
    file = sf_open_fd(fd.get(), SFM_READ, &info, SF_TRUE);
    if (file != nullptr) (void)fd.release();  // libsndfile closes it
  } catch (const std::exception& error) {
    throw std::runtime_error("cannot read the sound file " + signal.file + ": " + error.what());
  }
  // A file without channels or frames must stop here: addTo takes positions modulo the frame count
  // and channels modulo the channel count, and neither may be zero.
  if (file == nullptr || info.channels < 1 || info.frames < 1) {
    if (file != nullptr) sf_close(file);
    throw std::runtime_error("cannot read the sound file " + signal.file);
  }
  fileChannels_ = static_cast<std::uint32_t>(info.channels);
  file_.resize(static_cast<std::size_t>(info.frames) * fileChannels_);
  const auto read = sf_readf_float(file, file_.data(), info.frames);
  sf_close(file);
  // Cuts the buffer to the frames really read, so a file shorter than its header says repeats
  // without a gap of zeros. One frame, zero from the first resize, stays even when nothing was
  // read, which keeps the length in addTo above zero.
  file_.resize(static_cast<std::size_t>(std::max<sf_count_t>(read, 1)) * fileChannels_);
  // Equal rates skip the converter, so the samples stay exactly as read.
  if (info.samplerate > 0 && static_cast<double>(info.samplerate) != sampleRate) {
    convertFile(static_cast<double>(info.samplerate));
  }
}

void SignalSource::convertFile(double fileRate) {
  // The whole file at once, at libsamplerate's best setting: the device plays it at its own rate,
  // at the file's pitch and duration.
  const double ratio = sampleRate_ / fileRate;
  if (src_is_valid_ratio(ratio) == 0) {
    throw std::runtime_error("cannot play the sound file " + signal_.file + " at " + std::to_string(sampleRate_) +
                             " Hz: it is sampled at " + std::to_string(fileRate) + " Hz");
  }
  const std::size_t frames = file_.size() / fileChannels_;
  // For example, 33075 frames at 22050 Hz become 72000 at 48000 Hz. The 16 spare frames leave room
  // should the converter yield slightly more than this estimate.
  const auto converted = static_cast<std::size_t>(std::llround(static_cast<double>(frames) * ratio));
  std::vector<float> output((converted + 16) * fileChannels_);
  SRC_DATA data{};
  data.data_in = file_.data();
  data.input_frames = static_cast<long>(frames);
  data.data_out = output.data();
  data.output_frames = static_cast<long>(converted + 16);
  data.src_ratio = ratio;
  // No input follows, so the converter also gives out the frames its filter still holds.
  data.end_of_input = 1;
  const int error = src_simple(&data, SRC_SINC_BEST_QUALITY, static_cast<int>(fileChannels_));
  if (error != 0) {
    throw std::runtime_error("cannot convert the sound file " + signal_.file + ": " + src_strerror(error));
  }
  // The estimate gives way to the count really generated, again with at least one frame for
  // addTo's modulo.
  output.resize(static_cast<std::size_t>(std::max<long>(data.output_frames_gen, 1)) * fileChannels_);
  file_ = std::move(output);
}

// Mixes into what `out` already holds, so the caller clears the buffer first and several sources
// can share it. `firstChannel` is the signal channel that the buffer's channel 0 carries; a sine
// is the same on all channels and ignores it.
void SignalSource::addTo(std::uint64_t position, float* out, std::uint32_t frames, std::uint32_t channels,
                         std::uint32_t firstChannel) const {
  switch (signal_.kind) {
    case Signal::Kind::silence:
      return;
    case Signal::Kind::sine: {
      // The first frame's phase exactly (one turn at most, so that sin stays precise), then a
      // rotation by one frame's step per frame: two sines and cosines per call, not one per frame,
      // with an error far below a float's over a period of any length.
      const double step = 2.0 * std::numbers::pi * signal_.frequency / sampleRate_;
      const double phase = std::fmod(static_cast<double>(position) * step, 2.0 * std::numbers::pi);
      double sine = std::sin(phase);
      double cosine = std::cos(phase);
      const double stepSine = std::sin(step);
      const double stepCosine = std::cos(step);
      for (std::uint32_t f = 0; f < frames; ++f) {
        const auto value = static_cast<float>(signal_.amplitude * sine);
        for (std::uint32_t c = 0; c < channels; ++c) out[(f * channels) + c] += value;
        // The angle-sum formulas. The new sine waits in `next` because the cosine's line still
        // needs the old one.
        const double next = (sine * stepCosine) + (cosine * stepSine);
        cosine = (cosine * stepCosine) - (sine * stepSine);
        sine = next;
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
        // With a file of 12000 frames, position 12005 reads frame 5.
        const float* frame = &file_[((position + f) % length) * fileChannels_];
        for (std::uint32_t c = 0; c < channels; ++c) {
          // Channels wrap as well: a mono file sounds on every channel, and a stereo file on six
          // channels gives left, right, left, right, left, right.
          out[(f * channels) + c] += static_cast<float>(signal_.amplitude) * frame[(firstChannel + c) % fileChannels_];
        }
      }
      return;
    }
  }
}

// Truncates an earlier recording as soon as the file opens, before any frame is written.
// `channels` must be at least 1, since the frame count is divided by it.
std::string writeWAV(const std::string& path, const std::vector<float>& frames, std::uint32_t channels,
                     double sampleRate) {
  FileDescriptor fd;
  try {
    fd = openInRoot(emulatedMachineRoot(), path, "record.file", O_RDWR | O_CREAT | O_TRUNC, 0644, true);
  } catch (const std::exception& error) {
    return error.what();
  }
  SF_INFO info{};
  info.samplerate = static_cast<int>(sampleRate);
  info.channels = static_cast<int>(channels);
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open_fd(fd.get(), SFM_WRITE, &info, SF_TRUE);
  if (file == nullptr) return "record.file: libsndfile cannot write it";
  (void)fd.release();  // libsndfile closes it
  // Counts whole frames: 10 floats in 2 channels are 5 frames, and a trailing partial frame is
  // left out.
  const auto count = static_cast<sf_count_t>(frames.size() / channels);
  const bool written = sf_writef_float(file, frames.data(), count) == count;
  sf_close(file);
  return written ? std::string() : "record.file: the frames could not be written";
}

}  // namespace platform
