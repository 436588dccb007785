#include "DriftConverter.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

struct DriftConverter::State {
  SRC_STATE* src = nullptr;
};

namespace {

int converterType(DriftConverter::Quality quality) {
  switch (quality) {
    case DriftConverter::Quality::fast:
      return SRC_SINC_FASTEST;
    case DriftConverter::Quality::medium:
      return SRC_SINC_MEDIUM_QUALITY;
    case DriftConverter::Quality::best:
      return SRC_SINC_BEST_QUALITY;
  }
  return SRC_SINC_FASTEST;
}

}  // namespace

DriftConverter::DriftConverter(const Options& options)
    : options_(options), nominalStep_(options.inputRate / options.outputRate), state_(nullptr) {
  if (options.channels == 0) throw std::invalid_argument("a rate converter needs at least one channel");
  if (!(options.inputRate > 0) || !(options.outputRate > 0)) {
    throw std::invalid_argument("a rate converter needs positive rates");
  }
  if (options.maximumFrames == 0) throw std::invalid_argument("a rate converter needs a maximum of frames per call");
  if (!(options.maximumCorrection >= 0) || options.maximumCorrection >= 0.5) {
    throw std::invalid_argument("a rate converter's correction must stay below 50 %");
  }
  const double lowest = (options.outputRate / options.inputRate) / (1 + options.maximumCorrection);
  const double highest = (options.outputRate / options.inputRate) / (1 - options.maximumCorrection);
  if (src_is_valid_ratio(lowest) == 0 || src_is_valid_ratio(highest) == 0) {
    throw std::invalid_argument("libsamplerate cannot convert " + std::to_string(options.inputRate) + " Hz to " +
                                std::to_string(options.outputRate) + " Hz");
  }
  int error = 0;
  SRC_STATE* src = src_new(converterType(options.quality), static_cast<int>(options.channels), &error);
  if (src == nullptr) {
    throw std::runtime_error(std::string("libsamplerate cannot make a converter: ") + src_strerror(error));
  }
  state_ = new State{src};

  // The look-ahead and the delay: stream silence with one impulse through the converter in
  // blocks of the largest size, at the nominal ratio, and see how much it holds between calls
  // and where the impulse comes out against its place in the stream.
  const UInt32 block = options.maximumFrames;
  const auto channels = static_cast<std::size_t>(options.channels);
  const UInt32 impulseAt = inputFramesFor(block) * 4 + 64;
  const UInt32 inputLength = impulseAt + (inputFramesFor(block) * 8) + 1024;
  std::vector<float> input(static_cast<std::size_t>(inputLength) * channels, 0.0F);
  input[static_cast<std::size_t>(impulseAt) * channels] = 1.0F;
  std::vector<float> output(static_cast<std::size_t>(block) * channels);
  std::uint64_t consumed = 0;
  std::uint64_t produced = 0;
  double least = 0;
  double peak = 0;
  double peakAt = -1;
  float before = 0;
  float previous = 0;
  for (int call = 0; consumed + inputFramesFor(block) + 64 <= inputLength; ++call) {
    const auto result =
        process(&input[consumed * channels], static_cast<UInt32>(inputLength - consumed), output.data(), block);
    for (UInt32 f = 0; f < result.produced; ++f) {
      const float value = output[f * channels];
      // A local maximum at the frame before: refine it with a parabola through three frames.
      if (produced + f >= 2 && previous > before && previous >= value && previous > peak) {
        const double denominator = before - (2.0 * previous) + value;
        const double offset = denominator != 0 ? 0.5 * (before - value) / denominator : 0.0;
        peak = previous;
        peakAt = static_cast<double>(produced + f - 1) + offset;
      }
      before = previous;
      previous = value;
    }
    consumed += result.consumed;
    produced += result.produced;
    if (result.produced < block) break;
    if (call >= 2) least = call == 2 ? held_ : std::min(least, held_);
  }
  reset();
  lookahead_ = least;
  // The impulse came out at output frame peakAt, whose place in the input is peakAt × step: the
  // filter's own delay is how much later than the impulse's place that is.
  const double groupDelay = peakAt >= 0 ? (peakAt * nominalStep_) - impulseAt : 0;
  delayFrames_ = std::max(0.0, groupDelay / nominalStep_);
}

DriftConverter::~DriftConverter() {
  if (state_ != nullptr) src_delete(state_->src);
  delete state_;
}

void DriftConverter::setCorrection(double correction) noexcept {
  correction_ = std::clamp(correction, -options_.maximumCorrection, options_.maximumCorrection);
}

UInt32 DriftConverter::inputFramesFor(UInt32 outFrames) const noexcept {
  const double most = static_cast<double>(outFrames) * nominalStep_ * (1 + options_.maximumCorrection);
  return static_cast<UInt32>(std::ceil(most + lookahead_)) + 2;
}

DriftConverter::Result DriftConverter::process(const float* in, UInt32 inFrames, float* out,
                                               UInt32 outFrames) noexcept {
  Result result;
  outFrames = std::min(outFrames, options_.maximumFrames);
  const double step = inputPerOutput();
  const std::size_t channels = options_.channels;
  while (result.produced < outFrames) {
    // Give what the outputs still missing need beyond what is held already, and no more:
    // libsamplerate takes in all it is given when it runs short, so more would only sit inside it.
    const UInt32 wanted = outFrames - result.produced;
    const double missing = (static_cast<double>(wanted) * step) + lookahead_ - held_;
    const auto need = static_cast<UInt32>(std::max(1.0, std::ceil(missing)));
    const UInt32 give = std::min(inFrames - result.consumed, std::max<UInt32>(need, 1));
    const double ratio = 1.0 / step;  // libsamplerate's: output frames per input frame
    SRC_DATA data{};
    data.data_in = in + (static_cast<std::size_t>(result.consumed) * channels);
    data.input_frames = give;
    data.data_out = out + (static_cast<std::size_t>(result.produced) * channels);
    data.output_frames = wanted;
    data.end_of_input = 0;
    data.src_ratio = ratio;
    if (src_process(state_->src, &data) != 0) break;
    const auto used = static_cast<UInt32>(data.input_frames_used);
    const auto made = static_cast<UInt32>(data.output_frames_gen);
    follow(used, made, wanted, ratio);
    result.consumed += used;
    result.produced += made;
    if (used == 0 && made == 0) break;
  }
  return result;
}

void DriftConverter::follow(UInt32 used, UInt32 made, UInt32 asked, double ratio) noexcept {
  // libsamplerate moves from the ratio it used last to the new one in equal steps over the
  // frames asked for (when they differ by more than 1e-10), and advances its input position by
  // 1 / ratio per output frame. The frames made advance by their count over the mean ratio they
  // were made at (exact to far below a frame for changes this small).
  if (lastRatio_ <= 0) lastRatio_ = ratio;
  double advance = 0;
  if (made > 0) {
    if (std::abs(lastRatio_ - ratio) > 1e-10) {
      const double slope = (ratio - lastRatio_) / asked;
      advance = made / (lastRatio_ + (slope * (made - 1) / 2.0));
      lastRatio_ += slope * (made - 1);
    } else {
      advance = made / lastRatio_;
    }
  }
  held_ += static_cast<double>(used) - advance;
}

void DriftConverter::reset() noexcept {
  src_reset(state_->src);
  held_ = 0;
  lastRatio_ = 0;
}

}  // namespace platform
