/*
 * Carries audio from a writer on one clock to a reader on another through a single-writer,
 * single-reader ring. `write` appends frames and stamps its position with the host time; `read`
 * extrapolates that stamp to its own time, estimates how much of the stream lies between the two
 * sides, and holds that fill near a target. Small deviations steer the converter's ratio in
 * resample mode and are left alone in slip mode; larger ones are corrected at once by dropping
 * frames, repeating the last one or owing silence. The writer advances only `written_` and the
 * reader only `taken_`, so neither side takes a lock. `reset` touches the state of both sides and
 * needs both idle.
 */
#include "ClockBridge.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace platform {

namespace {

// The control loop (ClockBridge.hpp): the crossover in radians per second over the writer's
// rate gives Kp; the integral's corner sits a third of the crossover below it.
constexpr double kLoopGain = 0.12;         // Kp × writer rate, per second
constexpr double kIntegralCorner = 0.042;  // Ki / Kp, per second
constexpr double kFilterSeconds = 0.25;    // each of the two low-pass filters on the error
// Limits the integral and the total correction alike. At 48000 frames a second, 0.005 amounts to
// at most 240 frames of drift made up each second.
constexpr double kMaximumCorrection = 0.005;

}  // namespace

ClockBridge::ClockBridge(const Options& options) : options_(options), channels_(options.channels) {
  if (options.channels == 0) throw std::invalid_argument("a clock bridge needs at least one channel");
  // Written as a negated comparison so that NaN is refused too; `rate <= 0` would let it through.
  if (!(options.writerRate > 0) || !(options.readerRate > 0)) {
    throw std::invalid_argument("a clock bridge needs positive rates");
  }
  if (options.writerFrames == 0 || options.readerFrames == 0) {
    throw std::invalid_argument("a clock bridge needs the frames of each side's IO period");
  }
  if (!(options.hostTicksPerSecond > 0)) throw std::invalid_argument("a clock bridge needs the host clock's rate");

  // Equal rates in slip mode need no converter, and frames are then copied unchanged. Different
  // rates need one in either mode, but in slip mode its maximum correction is 0, so the ratio
  // stays fixed and drift is left to `keepInWindow`.
  if (options.mode == Mode::resample || options.writerRate != options.readerRate) {
    DriftConverter::Options converter;
    converter.channels = options.channels;
    converter.inputRate = options.writerRate;
    converter.outputRate = options.readerRate;
    converter.maximumFrames = options.readerFrames;
    converter.quality = options.quality;
    converter.maximumCorrection = options.mode == Mode::resample ? kMaximumCorrection : 0.0;
    converter_ = std::make_unique<DriftConverter>(converter);
  }
  // The fill is measured in writer frames, so the reader's period is converted to them before the
  // sizes below are added up.
  const double readerInput = converter_ ? converter_->inputFramesFor(options.readerFrames) : options.readerFrames;
  // With 512 frames on each side, equal rates, no converter and no extra frames, the half window
  // is 1024 / 4 = 256, the target 512 + 512 + 384 = 1408 and the capacity 1408 + 256 + 512 + 1024
  // = 3200. The floor of 32 keeps very short periods from correcting on every small wobble.
  halfWindow_ = std::max(32.0, std::floor((options.writerFrames + readerInput) / 4));
  target_ = options.writerFrames + readerInput + std::floor(1.5 * halfWindow_) + options.extraFrames;
  // The target is in writer frames and the latency in reader frames, hence the ratio of the rates.
  latencyFrames_ = (target_ * options.readerRate / options.writerRate) + (converter_ ? converter_->delayFrames() : 0.0);
  writerFramesPerTick_ = options.writerRate / options.hostTicksPerSecond;
  maximumLead_ = 2.0 * options.writerFrames;
  kp_ = kLoopGain / options.writerRate;
  ki_ = kp_ * kIntegralCorner;

  // Room for the top of the window and one reader period, plus two writer periods, so that a late
  // reader does not make the writer drop frames straight away.
  capacity_ = static_cast<UInt64>(std::ceil(target_ + halfWindow_ + readerInput)) + (2 * UInt64{options.writerFrames});
  ring_.assign(capacity_ * channels_, 0.0F);
  zeroFrames_ = static_cast<UInt32>(readerInput);
  zeros_.assign(static_cast<std::size_t>(zeroFrames_) * channels_, 0.0F);
  lastFrame_.assign(channels_, 0.0F);
}

ClockBridge::~ClockBridge() = default;

// ---- writer

void ClockBridge::write(const float* frames, UInt32 count, UInt64 hostTime) noexcept {
  const UInt64 written = written_.load(std::memory_order_relaxed);
  const UInt64 taken = taken_.load(std::memory_order_acquire);
  // Both counters only grow between resets and are reduced modulo the capacity just for indexing,
  // so their difference is the number of frames held, and a full ring is distinct from an empty
  // one.
  const UInt64 room = capacity_ - (written - taken);
  const UInt64 fits = std::min<UInt64>(count, room);
  const UInt64 at = written % capacity_;
  // The block may wrap. With capacity 3200, `written` at 3100 and 512 frames to store, 100 go to
  // the end of the ring and 412 to its start.
  const UInt64 first = std::min(fits, capacity_ - at);
  std::memcpy(&ring_[at * channels_], frames, first * channels_ * sizeof(float));
  std::memcpy(ring_.data(), frames + (first * channels_), (fits - first) * channels_ * sizeof(float));
  // Release, after the copies: a reader that sees the new count also sees the frames.
  written_.store(written + fits, std::memory_order_release);

  if (fits < count) {
    // Counts episodes, not blocks: a run of writes that each lose frames is one overrun, ended by
    // the first block that fits whole. The lost frames are counted every time.
    if (!writerFull_) writerOverruns_.fetch_add(1, std::memory_order_relaxed);
    writerFull_ = true;
    writerDropped_.fetch_add(count - fits, std::memory_order_relaxed);
  } else {
    writerFull_ = false;
  }

  // The stamp: where the writer stands, and when.
  const UInt64 sequence = stampSequence_.load(std::memory_order_relaxed);
  // An odd sequence marks the stamp as being changed. The fence keeps the two stores below from
  // becoming visible ahead of the odd value; the final release store makes the sequence even again
  // once both are in place.
  stampSequence_.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  stampFrames_.store(written + fits, std::memory_order_relaxed);
  stampTime_.store(hostTime, std::memory_order_relaxed);
  stampSequence_.store(sequence + 2, std::memory_order_release);
}

// ---- reader

ClockBridge::WriterStamp ClockBridge::writerStamp() const noexcept {
  for (;;) {
    const UInt64 before = stampSequence_.load(std::memory_order_acquire);
    if ((before & 1U) != 0) continue;  // the writer is changing it: a few instructions
    const UInt64 frames = stampFrames_.load(std::memory_order_relaxed);
    const UInt64 time = stampTime_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (stampSequence_.load(std::memory_order_relaxed) == before) return {frames, time, before != 0};
  }
}

double ClockBridge::writerPosition(const WriterStamp& stamp, UInt64 hostTime) const noexcept {
  // The unsigned difference is taken as signed, because the reader's time may lie before the
  // stamp.
  const auto ticks = static_cast<double>(static_cast<std::int64_t>(hostTime - stamp.hostTime));
  // The bounds limit how far one stamp is trusted: with 512-frame writes, from 512 frames behind
  // it to 1024 ahead. When the writer stalls, the position stops there, the fill falls as the
  // reader goes on taking, and `keepInWindow` reacts.
  const double lead =
      std::clamp(ticks * writerFramesPerTick_, -static_cast<double>(options_.writerFrames), maximumLead_);
  return static_cast<double>(stamp.frames) + lead;
}

// Reader side only. Each part goes through the same steps: estimate the fill, bring it into the
// window, steer, then produce. The order matters, since steering must see the fill after any
// correction.
void ClockBridge::read(float* frames, UInt32 count, UInt64 hostTime) noexcept {
  const WriterStamp stamp = writerStamp();
  if (!stamp.valid) {  // nothing written yet: the prefill's silence
    std::memset(frames, 0, static_cast<std::size_t>(count) * channels_ * sizeof(float));
    return;
  }
  const double step = options_.writerRate / options_.readerRate;
  UInt32 done = 0;
  while (done < count) {
    // The converter was made for at most `readerFrames` of output at a time, so a longer read is
    // split.
    const UInt32 part = std::min(count - done, options_.readerFrames);
    // Each part is judged at its own time: at 48000 frames and 1e9 ticks a second, a second part
    // of 512 frames lies 10,666,667 ticks after the first.
    const auto at =
        hostTime + static_cast<UInt64>(std::llround(done / options_.readerRate * options_.hostTicksPerSecond));
    // The stream between the writer's position now and the reader's: the buffer, the silence and
    // repeats still owed, and what the converter holds.
    double fill = writerPosition(stamp, at) - static_cast<double>(taken_.load(std::memory_order_relaxed)) +
                  static_cast<double>(silenceOwed_) + (static_cast<double>(repeatsOwed_) * step) +
                  (converter_ ? converter_->heldFrames() : 0.0);
    if (!running_) {
      // The start: prefill to the target with silence, or let go of what came before the target.
      running_ = true;
      // With a target of 1408 and a fill of 512, 896 frames of silence are owed. A fill above the
      // target skips the oldest frames instead, as far as the ring has them, and neither case is
      // counted as a slip, underrun or overrun.
      const double offset = target_ - fill;
      if (offset >= 0) {
        silenceOwed_ += static_cast<UInt64>(std::llround(offset));
      } else {
        const UInt64 taken = taken_.load(std::memory_order_relaxed);
        const UInt64 available = written_.load(std::memory_order_acquire) - taken;
        taken_.store(taken + std::min<UInt64>(available, std::llround(-offset)), std::memory_order_release);
      }
      fill = target_;
    }
    corrected_ = false;
    silent_ = false;
    // A writer that found no room has lost frames: the surplus the reader lets go of now is part
    // of that overrun, not a slip of its own.
    const UInt64 writerOverruns = writerOverruns_.load(std::memory_order_relaxed);
    if (writerOverruns != writerOverrunsSeen_) {
      writerOverrunsSeen_ = writerOverruns;
      outOfBounds_ = true;
      corrected_ = true;
    }
    keepInWindow(fill);
    fill_.store(fill, std::memory_order_relaxed);
    if (converter_ && options_.mode == Mode::resample) steer(fill - target_, part / options_.readerRate);
    produce(frames + (static_cast<std::size_t>(done) * channels_), part);
    // An episode out of bounds ends with the first read served from the writer's frames alone.
    if (!corrected_ && !silent_) outOfBounds_ = false;
    done += part;
  }
}

// Does nothing within half a window of the target; beyond it, moves the fill back to the target in
// one step. A fill of 1700 against a target of 1408 and a half window of 256 is 292 too many: with
// 100 frames of silence owed, those are cancelled and 192 frames dropped from the ring.
void ClockBridge::keepInWindow(double& fill) noexcept {
  const double deviation = fill - target_;
  if (std::abs(deviation) <= halfWindow_) return;
  corrected_ = true;
  const double step = options_.writerRate / options_.readerRate;
  // While an episode is open, the correction is still made but not counted as a further slip,
  // overrun or underrun. In slip mode a shortage then becomes silence rather than repeats.
  const bool slipping = options_.mode == Mode::slip && !outOfBounds_;
  if (deviation > 0) {
    // Too much: let go of owed silence first, then of the oldest frames.
    auto excess = static_cast<UInt64>(std::llround(deviation));
    const UInt64 silence = std::min(excess, silenceOwed_);
    silenceOwed_ -= silence;
    excess -= silence;
    const UInt64 taken = taken_.load(std::memory_order_relaxed);
    const UInt64 dropped = std::min(excess, written_.load(std::memory_order_acquire) - taken);
    taken_.store(taken + dropped, std::memory_order_release);
    framesDropped_.fetch_add(dropped, std::memory_order_relaxed);
    if (slipping) {
      slips_.fetch_add(1, std::memory_order_relaxed);
    } else if (!outOfBounds_) {
      overruns_.fetch_add(1, std::memory_order_relaxed);
    }
    fill -= static_cast<double>(silence + dropped);
  } else {
    const auto deficit = static_cast<UInt64>(std::llround(-deviation));
    if (slipping) {
      // Repeat the last frame until the writer has caught up.
      const auto repeats = static_cast<UInt64>(std::llround(static_cast<double>(deficit) / step));
      repeatsOwed_ += repeats;
      framesRepeated_.fetch_add(repeats, std::memory_order_relaxed);
      slips_.fetch_add(1, std::memory_order_relaxed);
    } else {
      // Owed silence is kept in writer frames, as it passes through the converter like the stream;
      // only the counter is in reader frames.
      silenceOwed_ += deficit;
      silentFrames_.fetch_add(static_cast<UInt64>(std::llround(static_cast<double>(deficit) / step)),
                              std::memory_order_relaxed);
      if (!outOfBounds_) underruns_.fetch_add(1, std::memory_order_relaxed);
    }
    fill += static_cast<double>(deficit);
  }
  // In resample mode, further corrections belong to this episode until a clean part ends it. In
  // slip mode each correction is a slip of its own, so the episode is not opened here.
  if (options_.mode == Mode::resample) outOfBounds_ = true;
  // The filters start again from the target; the integral keeps the drift learnt so far.
  filtered1_ = 0;
  filtered2_ = 0;
}

// A proportional-integral controller on the fill error, smoothed by two low-pass filters in
// series. At a writer rate of 48000, a steady filtered error of 100 frames adds 100 × 0.12 / 48000
// = 0.00025 to the correction at once, while the integral slowly takes over the constant drift.
void ClockBridge::steer(double error, double seconds) noexcept {
  // Capped at 1 so that a part longer than the filter time cannot make the filter overshoot.
  const double gain = std::min(1.0, seconds / kFilterSeconds);
  filtered1_ += gain * (error - filtered1_);
  filtered2_ += gain * (filtered1_ - filtered2_);
  // The integral is clamped itself, so a long error cannot wind it up beyond what the correction
  // can use and delay the way back.
  integral_ = std::clamp(integral_ + (ki_ * filtered2_ * seconds), -kMaximumCorrection, kMaximumCorrection);
  const double correction = std::clamp((kp_ * filtered2_) + integral_, -kMaximumCorrection, kMaximumCorrection);
  converter_->setCorrection(correction);
  correction_.store(correction, std::memory_order_relaxed);
}

// Fills `out` completely: first the repeats owed, then the silence owed, then the writer's frames,
// with silence for the rest once these run out. Repeats are already reader frames and bypass the
// converter.
void ClockBridge::produce(float* out, UInt32 count) noexcept {
  UInt32 produced = 0;
  while (produced < count) {
    float* to = out + (static_cast<std::size_t>(produced) * channels_);
    const UInt32 wanted = count - produced;
    if (repeatsOwed_ > 0) {
      const auto repeats = static_cast<UInt32>(std::min<UInt64>(wanted, repeatsOwed_));
      for (UInt32 f = 0; f < repeats; ++f)
        std::memcpy(to + (f * channels_), lastFrame_.data(), channels_ * sizeof(float));
      repeatsOwed_ -= repeats;
      produced += repeats;
      continue;
    }
    if (!converter_) {
      if (silenceOwed_ > 0) {
        const auto silence = static_cast<UInt32>(std::min<UInt64>(wanted, silenceOwed_));
        std::memset(to, 0, static_cast<std::size_t>(silence) * channels_ * sizeof(float));
        silenceOwed_ -= silence;
        silent_ = true;
        produced += silence;
        continue;
      }
      const UInt32 copied = copyFromRing(to, wanted);
      if (copied == 0) {
        runDry(to, wanted);
        break;
      }
      produced += copied;
      continue;
    }
    DriftConverter::Result result;
    if (silenceOwed_ > 0) {
      const auto silence = static_cast<UInt32>(std::min<UInt64>(zeroFrames_, silenceOwed_));
      result = converter_->process(zeros_.data(), silence, to, wanted);
      // The converter may take less than it was offered, so the debt shrinks by what it consumed,
      // not by the size of the block.
      silenceOwed_ -= result.consumed;
      silent_ = true;
    } else {
      const UInt64 taken = taken_.load(std::memory_order_relaxed);
      const UInt64 available = written_.load(std::memory_order_acquire) - taken;
      if (available == 0) {
        runDry(to, wanted);
        break;
      }
      const UInt64 at = taken % capacity_;
      // The converter needs contiguous input, so it gets the frames up to the end of the ring; the
      // next turn of the loop goes on from the start.
      const auto span = static_cast<UInt32>(std::min(available, capacity_ - at));
      result = converter_->process(&ring_[at * channels_], span, to, wanted);
      // Released only after the converter has read the frames, because the writer may reuse their
      // space from then on.
      taken_.store(taken + result.consumed, std::memory_order_release);
    }
    // Without this a converter that neither takes nor gives anything would keep the loop turning
    // forever.
    if (result.consumed == 0 && result.produced == 0) {
      runDry(to, wanted);
      break;
    }
    produced += result.produced;
  }
  // `runDry` leaves `produced` as it was, so its silence is not remembered here: later repeats
  // continue from the last frame really produced.
  if (produced > 0) {
    std::memcpy(lastFrame_.data(), out + (static_cast<std::size_t>(produced - 1) * channels_),
                channels_ * sizeof(float));
  }
}

// Takes up to `count` frames in at most two copies, around the end of the ring, and returns how
// many there were; 0 means the ring is empty.
UInt32 ClockBridge::copyFromRing(float* out, UInt32 count) noexcept {
  const UInt64 taken = taken_.load(std::memory_order_relaxed);
  const UInt64 copied = std::min<UInt64>(count, written_.load(std::memory_order_acquire) - taken);
  const UInt64 at = taken % capacity_;
  const UInt64 first = std::min(copied, capacity_ - at);
  std::memcpy(out, &ring_[at * channels_], first * channels_ * sizeof(float));
  std::memcpy(out + (first * channels_), ring_.data(), (copied - first) * channels_ * sizeof(float));
  taken_.store(taken + copied, std::memory_order_release);
  return static_cast<UInt32>(copied);
}

// Silences the rest of the part. Opening the episode here makes a lasting shortage one underrun,
// however many parts it spans, while every silent frame is counted.
void ClockBridge::runDry(float* out, UInt32 count) noexcept {
  std::memset(out, 0, static_cast<std::size_t>(count) * channels_ * sizeof(float));
  silentFrames_.fetch_add(count, std::memory_order_relaxed);
  if (!outOfBounds_) underruns_.fetch_add(1, std::memory_order_relaxed);
  outOfBounds_ = true;
  silent_ = true;
}

// ---- any thread

ClockBridge::Counters ClockBridge::counters() const noexcept {
  Counters counters;
  counters.slips = slips_.load(std::memory_order_relaxed);
  counters.framesDropped =
      framesDropped_.load(std::memory_order_relaxed) + writerDropped_.load(std::memory_order_relaxed);
  counters.framesRepeated = framesRepeated_.load(std::memory_order_relaxed);
  counters.underruns = underruns_.load(std::memory_order_relaxed);
  counters.overruns = overruns_.load(std::memory_order_relaxed) + writerOverruns_.load(std::memory_order_relaxed);
  counters.silentFrames = silentFrames_.load(std::memory_order_relaxed);
  counters.correction = correction_.load(std::memory_order_relaxed);
  counters.fill = fill_.load(std::memory_order_relaxed);
  return counters;
}

// Neither `write` nor `read` may run meanwhile: plain fields of both sides are changed without
// synchronization. The ring need not be cleared, since equal counters leave nothing to read, and a
// stamp sequence of 0 makes `read` give silence until the next write, after which the prefill
// starts afresh.
void ClockBridge::reset() noexcept {
  written_.store(0, std::memory_order_relaxed);
  taken_.store(0, std::memory_order_relaxed);
  stampSequence_.store(0, std::memory_order_relaxed);
  stampFrames_.store(0, std::memory_order_relaxed);
  stampTime_.store(0, std::memory_order_relaxed);
  writerFull_ = false;
  // Must go back to 0 together with `writerOverruns_` below, or the next read would take the
  // difference for a new overrun.
  writerOverrunsSeen_ = 0;
  running_ = false;
  outOfBounds_ = false;
  silenceOwed_ = 0;
  repeatsOwed_ = 0;
  std::fill(lastFrame_.begin(), lastFrame_.end(), 0.0F);
  filtered1_ = 0;
  filtered2_ = 0;
  // Unlike a correction in `keepInWindow`, a reset also forgets the drift learnt.
  integral_ = 0;
  if (converter_) {
    converter_->reset();
    converter_->setCorrection(0);
  }
  for (auto* counter : {&slips_, &framesDropped_, &framesRepeated_, &underruns_, &overruns_, &silentFrames_,
                        &writerOverruns_, &writerDropped_}) {
    counter->store(0, std::memory_order_relaxed);
  }
  correction_.store(0, std::memory_order_relaxed);
  fill_.store(0, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace platform
