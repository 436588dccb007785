#pragma once

// A streaming sample-rate converter whose ratio can be corrected while it runs, for carrying sound
// between two clocks (ClockBridge.hpp): interleaved float frames at a nominal input rate become
// frames at a nominal output rate, and a small correction (a few hundred parts per million at
// most in practice) makes it take a little more or a little less input per output frame. It wraps
// libsamplerate's sinc converters (README.md, "Rate conversion", says why that library and which
// setting). Everything is made by the constructor; `process`, `setCorrection` and `reset`
// allocate nothing, take no lock and never throw.

#include <CoreFoundation/CFBase.h>

#include <cstddef>

namespace platform {

class DriftConverter {
 public:
  /// How hard the converter works: `fast` (libsamplerate's SRC_SINC_FASTEST, the IO cycle's),
  /// `medium` (SRC_SINC_MEDIUM_QUALITY) or `best` (SRC_SINC_BEST_QUALITY).
  enum class Quality { fast, medium, best };

  struct Options {
    UInt32 channels = 2;
    double inputRate = 48000;    ///< nominal input rate (frames per second)
    double outputRate = 48000;   ///< nominal output rate
    UInt32 maximumFrames = 512;  ///< the most output frames one `process` call asks for
    Quality quality = Quality::fast;
    /// The largest correction `setCorrection` takes (a fraction: 0.01 is 1 %); larger ones are
    /// clamped to it.
    double maximumCorrection = 0.01;
  };

  struct Result {
    UInt32 consumed = 0;  ///< input frames taken
    UInt32 produced = 0;  ///< output frames written
  };

  /// Makes the converter. Throws `std::invalid_argument` for no channels, a rate that is not
  /// positive, a ratio libsamplerate cannot do (beyond 256 either way) or `maximumFrames` 0, and
  /// `std::runtime_error` when libsamplerate cannot make its state. Any thread, before IO.
  explicit DriftConverter(const Options& options);
  ~DriftConverter();
  DriftConverter(const DriftConverter&) = delete;
  DriftConverter& operator=(const DriftConverter&) = delete;

  /// Converts: writes at most `outFrames` (clamped to `maximumFrames`) frames to `out`, taking at
  /// most `inFrames` from `in`, and no more input than those outputs need (the converter keeps a
  /// short look-ahead of input inside, `heldFrames`). `produced < outFrames` means the input
  /// ran out: call again with more. The correction set last applies, reached smoothly over the
  /// frames of this call. The IO thread; allocates nothing, never throws.
  Result process(const float* in, UInt32 inFrames, float* out, UInt32 outFrames) noexcept;

  /// Sets the ratio correction: with `c`, each output frame takes (1 + c) times the nominal
  /// inputRate / outputRate input frames, so a positive correction drains the input faster. The
  /// IO thread (the one that calls `process`).
  void setCorrection(double correction) noexcept;
  [[nodiscard]] double correction() const noexcept { return correction_; }

  /// Input frames per output frame at the current correction.
  [[nodiscard]] double inputPerOutput() const noexcept { return nominalStep_ * (1.0 + correction_); }

  /// The converter's own delay in output frames: how much later than its place in the input
  /// stream a sound comes out, beyond the input it holds (`heldFrames`). libsamplerate's sinc
  /// filters are centred, so this is close to 0; measured once by the constructor.
  [[nodiscard]] double delayFrames() const noexcept { return delayFrames_; }

  /// Input frames taken in but not yet passed by the output: what the converter holds of the
  /// stream now (its look-ahead, and what it took in ahead of need), fractional. It follows the
  /// converter's own position, ramps of the correction included, so the input taken less this is
  /// exactly where the stream's output stands.
  [[nodiscard]] double heldFrames() const noexcept { return held_; }

  /// The least the converter holds in steady streaming: its filter's look-ahead. Measured once by
  /// the constructor.
  [[nodiscard]] double lookaheadFrames() const noexcept { return lookahead_; }

  /// The most input frames a call for `outFrames` output frames can take, at any correction up
  /// to the maximum: what a caller must have ready to never run the converter dry.
  [[nodiscard]] UInt32 inputFramesFor(UInt32 outFrames) const noexcept;

  /// Forgets the signal: the next frame in is the first of a new stream; the correction is kept.
  /// The IO thread; allocates nothing.
  void reset() noexcept;

  [[nodiscard]] const Options& options() const noexcept { return options_; }

 private:
  struct State;
  void follow(UInt32 used, UInt32 made, UInt32 asked, double ratio) noexcept;
  Options options_;
  double nominalStep_;  // input frames per output frame, uncorrected
  double correction_ = 0;
  double delayFrames_ = 0;
  double lookahead_ = 0;
  double held_ = 0;
  double lastRatio_ = 0;  // the output/input ratio libsamplerate used last, 0 after a reset
  State* state_;
};

}  // namespace platform
