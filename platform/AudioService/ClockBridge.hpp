#pragma once

// A bridge between two clocks: it carries interleaved float frames from a writer that runs on
// one device clock to a reader that runs on another, in one direction (a member's input to its
// aggregate, or an aggregate's output to a member). One writer thread and one reader thread (or
// one thread doing both); lock-free and allocation-free once made: `write` and `read` allocate
// nothing, take no lock and never throw.
//
// The bridge keeps the fill between them at a fixed target, measured in writer frames from both
// sides' host time stamps: at each read, the fill is where the writer stands at the reader's time
// (its frames written at its last write, plus its nominal rate times the host time since) less
// where the reader's stream stands (the frames it has taken, less what its converter holds of
// them, plus silence or repeats it still owes). Interpolating the writer's position this way
// keeps its periodic bursts out of the estimate; only the time stamps' own jitter remains.
//
// Two modes:
// - `resample`: drift compensation. A DriftConverter (DriftConverter.hpp) converts from the
//   writer's nominal rate to the reader's, and a PI controller on the fill sets its ratio
//   correction, so that the reader takes exactly as many frames as the writer's real clock gives.
// - `slip`: no drift compensation. Frames pass as they are (converted at the fixed nominal ratio
//   when the two nominal rates differ); when the fill leaves its window the bridge drops frames
//   (writer faster) or repeats the last frame (writer slower) to return to the target, and
//   counts each slip.
// In both modes a fill outside the window that no correction can bring back (a writer that
// stops or stalls, a reader that stops) is an underrun or an overrun: the bridge gives silence
// or drops frames to return to the target, and counts it.
//
// The control loop (resample mode), in writer frames and seconds:
// - target fill T = writerFrames + the input one read can take + 1.5 h + extraFrames, where the
//   half window h = max(32, (writerFrames + the input one read can take) / 4). The window is
//   [T - h, T + h]: below it the writer's next burst may come too late for a read, above it the
//   bridge holds more than it needs.
// - the error e = fill - T goes through two first-order low-pass filters (time constant 0.25 s
//   each), which keep the time stamps' jitter out of the ratio, into a PI controller:
//   correction = Kp e + Ki ∫e dt, with Kp = 0.12 / writerRate and Ki = Kp × 0.042 / s: a loop of
//   about 0.02 Hz (crossover 0.126 rad/s, phase margin about 55°). The correction is clamped to
//   ±0.5 %. A clock 100 ppm off settles (the fill within 8 frames of T, the correction within
//   2 ppm of the drift, both only as far as the time stamps' jitter moves them) in under a minute
//   (README.md has the figures measured).
// - at start the bridge prefills to the target with silence: the reader gets silence until the
//   first write, then the silence it still owes to put the fill at T, then the writer's frames.
// - after an underrun or overrun (the window left), the filters restart from zero but the
//   integral, the drift learnt so far, is kept.
//
// Timing: the frames of a write at host time tw are the writer's frames that end at tw (its last
// frame is at tw - 1/writerRate); the frames of a read at host time tr begin at tr. A frame then
// leaves the reader `latencyFrames()` reader frames after it reached the writer: the target fill
// (in reader frames) plus the converter's own delay.

#include <CoreFoundation/CFBase.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "DriftConverter.hpp"

namespace platform {

class ClockBridge {
 public:
  enum class Mode { resample, slip };

  struct Options {
    UInt32 channels = 2;
    double writerRate = 48000;  ///< the writer's nominal rate
    double readerRate = 48000;  ///< the reader's nominal rate
    UInt32 writerFrames = 512;  ///< the most frames one write carries (the writer's IO period)
    UInt32 readerFrames = 512;  ///< the most frames one read asks for (the reader's IO period)
    Mode mode = Mode::resample;
    double hostTicksPerSecond = 1e9;  ///< the host clock's ticks per second
    /// Writer frames added to the target fill: room for time stamps that jitter more than the
    /// window allows (the window's half width, h above, is what jitter may take as it is).
    UInt32 extraFrames = 0;
    DriftConverter::Quality quality = DriftConverter::Quality::fast;
  };

  /// What happened so far. Any thread.
  struct Counters {
    UInt64 slips = 0;           ///< slip mode: times the fill left its window and was put back
    UInt64 framesDropped = 0;   ///< writer frames dropped (slips, overruns)
    UInt64 framesRepeated = 0;  ///< frames repeated by slips
    UInt64 underruns = 0;       ///< the fill fell out of bounds (below the window, or nothing to read)
    UInt64 overruns = 0;        ///< the fill rose out of bounds (above the window, or no room to write)
    UInt64 silentFrames = 0;    ///< reader frames of silence given for want of frames, after the start
    double correction = 0;      ///< the converter's ratio correction now (resample mode)
    double fill = 0;            ///< the fill at the last read, in writer frames
  };

  /// Makes the bridge, its buffer and converter. Throws `std::invalid_argument` for no channels,
  /// rates that are not positive, no frames per call or a host clock without ticks. Any thread,
  /// before IO.
  explicit ClockBridge(const Options& options);
  ~ClockBridge();
  ClockBridge(const ClockBridge&) = delete;
  ClockBridge& operator=(const ClockBridge&) = delete;

  /// Hands `count` frames (interleaved, `channels` each) to the bridge, as the writer's frames
  /// ending at host time `hostTime`. Frames that find no room are dropped and counted as an
  /// overrun. The writer's IO thread; allocates nothing, never blocks.
  void write(const float* frames, UInt32 count, UInt64 hostTime) noexcept;

  /// Fills `frames` with `count` frames beginning at host time `hostTime`, always: silence for
  /// what the bridge cannot give (before the first write: silence, not counted). The reader's
  /// IO thread; allocates nothing, never blocks.
  void read(float* frames, UInt32 count, UInt64 hostTime) noexcept;

  /// Any thread.
  [[nodiscard]] Counters counters() const noexcept;

  /// The delay the bridge adds, in reader frames: the target fill plus the converter's delay.
  /// Any thread.
  [[nodiscard]] double latencyFrames() const noexcept { return latencyFrames_; }
  /// The fill the bridge keeps, and the half width of its window, in writer frames. Any thread.
  [[nodiscard]] double targetFill() const noexcept { return target_; }
  [[nodiscard]] double halfWindow() const noexcept { return halfWindow_; }
  [[nodiscard]] const Options& options() const noexcept { return options_; }

  /// Back to the state of a new bridge (the learnt drift included). Only while neither `write`
  /// nor `read` can run (a client thread, with IO stopped).
  void reset() noexcept;

 private:
  struct WriterStamp {
    UInt64 frames;
    UInt64 hostTime;
    bool valid;
  };
  [[nodiscard]] WriterStamp writerStamp() const noexcept;
  [[nodiscard]] double writerPosition(const WriterStamp& stamp, UInt64 hostTime) const noexcept;
  void keepInWindow(double& fill) noexcept;
  void steer(double error, double seconds) noexcept;
  void produce(float* out, UInt32 count) noexcept;
  UInt32 copyFromRing(float* out, UInt32 count) noexcept;
  void runDry(float* out, UInt32 count) noexcept;

  Options options_;
  std::size_t channels_;
  std::unique_ptr<DriftConverter> converter_;  // null: frames pass as they are
  double target_ = 0;
  double halfWindow_ = 0;
  double latencyFrames_ = 0;
  double writerFramesPerTick_ = 0;
  double maximumLead_ = 0;  // the most writer frames a stamp is extrapolated by
  double kp_ = 0;
  double ki_ = 0;

  std::vector<float> ring_;
  UInt64 capacity_ = 0;  // frames
  std::vector<float> zeros_;
  UInt32 zeroFrames_ = 0;

  // Writer side. `written_` (release) publishes the frames; the stamp is a sequence lock: odd
  // while the writer changes it.
  std::atomic<UInt64> written_{0};
  std::atomic<UInt64> stampSequence_{0};
  std::atomic<UInt64> stampFrames_{0};
  std::atomic<UInt64> stampTime_{0};
  std::atomic<UInt64> writerOverruns_{0};
  std::atomic<UInt64> writerDropped_{0};
  bool writerFull_ = false;  // the last write found no room for all its frames (writer only)

  // Reader side. `taken_` (release) frees room for the writer.
  std::atomic<UInt64> taken_{0};
  bool running_ = false;      // the first read after the first write has set the fill
  bool outOfBounds_ = false;  // in an underrun or overrun episode (counted once)
  bool corrected_ = false;    // this part of a read put the fill back into its window
  bool silent_ = false;       // this part of a read gave silence (owed, or for want of frames)
  UInt64 writerOverrunsSeen_ = 0;
  UInt64 silenceOwed_ = 0;  // writer frames of silence to give before the buffer's frames
  UInt64 repeatsOwed_ = 0;  // reader frames that repeat the last frame (slip mode)
  std::vector<float> lastFrame_;
  double filtered1_ = 0;
  double filtered2_ = 0;
  double integral_ = 0;
  std::atomic<UInt64> slips_{0};
  std::atomic<UInt64> framesDropped_{0};
  std::atomic<UInt64> framesRepeated_{0};
  std::atomic<UInt64> underruns_{0};
  std::atomic<UInt64> overruns_{0};
  std::atomic<UInt64> silentFrames_{0};
  std::atomic<double> correction_{0};
  std::atomic<double> fill_{0};
};

}  // namespace platform
