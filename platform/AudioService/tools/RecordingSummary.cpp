// recording-summary FILE: what a simulated output device of the emulated machine played, from
// the WAV file it recorded: per channel the peak and RMS level in dBFS and the dominant
// frequency (the strongest of 20 Hz to 4 kHz in 1 Hz steps, by the Goertzel algorithm over the
// last second). Exit status 1 when the file cannot be read.

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Turns a linear level into decibels relative to full scale, where 1.0 is 0.0 dB: 0.5 gives "-6.0"
// and 0.1 gives "-20.0".
std::string decibels(double value) {
  // Written as a negated test so that NaN, for which the comparison is false, also ends here and
  // does not reach log10.
  if (!(value > 0)) return "-inf";
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "%.1f", 20.0 * std::log10(value));
  return text.data();
}

/// The power of `frequency` in `samples` (the Goertzel algorithm).
double power(const std::vector<float>& samples, double frequency, double rate) {
  // The filter keeps just its last two states, so measuring one frequency costs one pass over the
  // samples.
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / rate);
  double previous = 0;
  double beforePrevious = 0;
  for (const float sample : samples) {
    const double current = sample + (coefficient * previous) - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  // The squared magnitude, not scaled by the number of samples; it serves only to compare
  // frequencies over the same window.
  return (previous * previous) + (beforePrevious * beforePrevious) - (coefficient * previous * beforePrevious);
}

constexpr const char* usage =
    "usage: recording-summary FILE\n"
    "\n"
    "Tells what a simulated output device played, from the WAV file it recorded: the peak and RMS\n"
    "level of each channel in dBFS and its dominant frequency (20 Hz to 4 kHz, over the last second).\n"
    "Exit status 0, 1 when the file cannot be read, 2 for a bad command line.\n";

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(usage, stdout);
    return 0;
  }
  // A leading dash marks an option, so a file whose name begins with one has to be given as a path
  // such as ./-name.
  if (argc != 2 || argv[1][0] == '-') {
    if (argc == 2) std::fprintf(stderr, "error: unknown option '%s'\n", argv[1]);
    std::fputs(usage, stderr);
    return 2;
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(argv[1], SFM_READ, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "error: cannot read %s: %s\n", argv[1], sf_strerror(nullptr));
    return 1;
  }
  std::vector<float> frames(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  const sf_count_t read = sf_readf_float(file, frames.data(), info.frames);
  sf_close(file);
  const auto channels = static_cast<std::size_t>(info.channels);
  // The frames really read may be fewer than the header announced, so everything below counts
  // these.
  const auto count = static_cast<std::size_t>(std::max<sf_count_t>(read, 0));
  std::printf("%s: %zu channel(s), %.2f s at %d Hz\n", argv[1], channels, static_cast<double>(count) / info.samplerate,
              info.samplerate);
  // One second, or the whole recording when it is shorter: 20000 frames at 48000 Hz give a window
  // of 20000. It never exceeds count, so count - window below cannot wrap.
  const std::size_t window = std::min<std::size_t>(count, static_cast<std::size_t>(info.samplerate));
  for (std::size_t c = 0; c < channels; ++c) {
    double peak = 0;
    double energy = 0;
    std::vector<float> last;
    last.reserve(window);
    for (std::size_t f = 0; f < count; ++f) {
      // Frames are interleaved: in a stereo file, frame 3 of the second channel is at 3 * 2 + 1 =
      // 7.
      const float sample = frames[(f * channels) + c];
      peak = std::max(peak, static_cast<double>(std::fabs(sample)));
      energy += static_cast<double>(sample) * sample;
      if (f >= count - window) last.push_back(sample);
    }
    const double rms = count == 0 ? 0 : std::sqrt(energy / static_cast<double>(count));
    int dominant = 0;
    double strongest = 0;
    // A silent channel skips the search. When only the last second is silent, no power exceeds 0
    // and dominant stays 0 as well.
    for (int frequency = 20; frequency <= 4000 && peak > 0; ++frequency) {
      const double p = power(last, frequency, info.samplerate);
      if (p > strongest) {
        strongest = p;
        dominant = frequency;
      }
    }
    std::printf("  channel %zu: peak %s dBFS, RMS %s dBFS, dominant frequency %s\n", c + 1, decibels(peak).c_str(),
                decibels(rms).c_str(), dominant == 0 ? "none (silence)" : (std::to_string(dominant) + " Hz").c_str());
  }
  return 0;
}
