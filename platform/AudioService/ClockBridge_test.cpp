// The bridge between two clocks, on simulated clocks: each side's cycles fall due at host times
// that its own clock (nominal rate, error in ppm, jitter of its time stamps, all deterministic)
// gives, and one loop runs them in host-time order, so an hour of audio takes seconds and no test
// sleeps. Drift compensation keeps the fill in a narrow window for an hour with no gap, repeat,
// underrun or overrun and a clean sine; slip mode slips, drops and repeats as the clocks say and
// is sample-exact on one clock; a stalled writer and a stopped reader are out-of-bounds events
// that the bridge recovers from; a writer and a reader on two threads.

#include "ClockBridge.hpp"

#include <gtest/gtest.h>

#include <AudioService/SimulatedMachine.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Spectrum_test.hpp"

namespace platform {
namespace {

constexpr double kTicksPerSecond = 1e9;  // the host clock in nanoseconds

/// A device clock: the host times at which its IO periods begin.
class SimulatedClock {
 public:
  SimulatedClock(double nominalRate, double ppm, UInt32 period, double jitterSeconds = 0, std::uint64_t seed = 1)
      : nominalRate_(nominalRate),
        actualRate_(nominalRate * (1 + (ppm * 1e-6))),
        period_(period),
        jitter_(jitterSeconds),
        random_(seed) {}

  /// The host time at which period `k` begins, its jitter included. Called once per period, in order.
  UInt64 periodStart(UInt64 k) {
    double seconds = 1.0 + (static_cast<double>(k) * period_ / actualRate_);  // the run begins at 1 s
    if (jitter_ > 0) seconds += std::uniform_real_distribution<double>(-jitter_, jitter_)(random_);
    return static_cast<UInt64>(std::llround(seconds * kTicksPerSecond));
  }
  [[nodiscard]] double nominalRate() const { return nominalRate_; }
  [[nodiscard]] double actualRate() const { return actualRate_; }
  [[nodiscard]] UInt32 period() const { return period_; }

 private:
  double nominalRate_;
  double actualRate_;
  UInt32 period_;
  double jitter_;
  std::mt19937_64 random_;
};

/// A writer and a reader on their clocks around one bridge, run in host-time order: the writer
/// hands over each period at its end, the reader takes each period at its start.
class TwoClocks {
 public:
  /// Writes frames [first, first + count) of the writer's sound, interleaved.
  using Source = std::function<void(UInt64 first, UInt32 count, UInt32 channels, float* frames)>;
  using Observer = std::function<void(const float* frames, UInt32 count, UInt64 firstFrame)>;

  TwoClocks(ClockBridge& bridge, SimulatedClock writer, SimulatedClock reader, Source source)
      : bridge_(bridge),
        writer_(writer),
        reader_(reader),
        source_(std::move(source)),
        channels_(bridge.options().channels),
        written_(static_cast<std::size_t>(writer_.period()) * channels_),
        read_(static_cast<std::size_t>(reader_.period()) * channels_) {}

  /// Runs until the reader's clock has passed `seconds` of its frames since the start; `observe`
  /// sees every read with the reader's frame number of its first frame.
  void run(double seconds, const Observer& observe) {
    const auto end = static_cast<UInt64>(seconds * reader_.nominalRate());
    if (nextWrite_ == 0) nextWrite_ = writer_.periodStart(1);
    if (nextRead_ == 0) nextRead_ = reader_.periodStart(0);
    while (readFrames_ < end) {
      if (writing_ && nextWrite_ <= nextRead_) {
        source_(writtenFrames_, writer_.period(), channels_, written_.data());
        bridge_.write(written_.data(), writer_.period(), nextWrite_);
        writtenFrames_ += writer_.period();
        nextWrite_ = writer_.periodStart(++writes_ + 1);
      } else {
        if (reading_) {
          bridge_.read(read_.data(), reader_.period(), nextRead_);
          observe(read_.data(), reader_.period(), readFrames_);
        }
        readFrames_ += reader_.period();  // the reader's clock runs on, reading or not
        nextRead_ = reader_.periodStart(++reads_);
        if (!writing_) {
          while (nextWrite_ <= nextRead_) nextWrite_ = writer_.periodStart(++writes_ + 1);
        }
      }
    }
  }
  /// A writer that stops (its cycles pass without writes) or a reader that stops.
  void setWriting(bool writing) { writing_ = writing; }
  void setReading(bool reading) { reading_ = reading; }

 private:
  ClockBridge& bridge_;
  SimulatedClock writer_;
  SimulatedClock reader_;
  Source source_;
  UInt32 channels_;
  std::vector<float> written_;
  std::vector<float> read_;
  UInt64 writes_ = 0;
  UInt64 reads_ = 0;
  UInt64 nextWrite_ = 0;
  UInt64 nextRead_ = 0;
  UInt64 writtenFrames_ = 0;
  UInt64 readFrames_ = 0;
  bool writing_ = true;
  bool reading_ = true;
};

/// A sine of a whole number of hertz at a whole rate: one second of it repeats, so it is a table.
TwoClocks::Source sine(double frequency, double rate, float amplitude = 0.5F) {
  auto second = std::make_shared<std::vector<float>>(static_cast<std::size_t>(rate));
  for (std::size_t f = 0; f < second->size(); ++f) {
    const double turns = std::fmod(static_cast<double>(f) * frequency / rate, 1.0);
    (*second)[f] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * turns));
  }
  return [second](UInt64 first, UInt32 count, UInt32 channels, float* frames) {
    const float* table = second->data();
    const std::size_t length = second->size();
    std::size_t at = first % length;
    for (UInt32 f = 0; f < count; ++f) {
      for (UInt32 c = 0; c < channels; ++c) frames[(f * channels) + c] = table[at];
      if (++at == length) at = 0;
    }
  };
}

TwoClocks::Source counting() {
  return [](UInt64 first, UInt32 count, UInt32 channels, float* frames) {
    for (UInt32 f = 0; f < count; ++f) {
      for (UInt32 c = 0; c < channels; ++c) frames[(f * channels) + c] = countingSample(first + f, c);
    }
  };
}

ClockBridge::Options bridgeOptions(const SimulatedClock& writer, const SimulatedClock& reader, UInt32 channels,
                                   ClockBridge::Mode mode) {
  ClockBridge::Options options;
  options.channels = channels;
  options.writerRate = writer.nominalRate();
  options.readerRate = reader.nominalRate();
  options.writerFrames = writer.period();
  options.readerFrames = reader.period();
  options.mode = mode;
  options.hostTicksPerSecond = kTicksPerSecond;
  return options;
}

// ---- drift compensation

struct DriftCase {
  std::string name;
  double writerRate;
  double writerPPM;
  UInt32 writerPeriod;
  double jitterSeconds;
  double readerRate;
  double readerPPM;
  UInt32 readerPeriod;
  double seconds;  // simulated
};

class DriftCompensation : public ::testing::TestWithParam<DriftCase> {};

// The fill stays in a narrow window from the first minute to the last (no creeping), the
// correction matches the clocks' real ratio, nothing is dropped, repeated or missing (the sine's
// steps stay those of a sine) and the sine keeps THD+N below -90 dB.
TEST_P(DriftCompensation, KeepsTheFillAndTheSoundForAnHour) {
  const DriftCase& test = GetParam();
  SimulatedClock writer(test.writerRate, test.writerPPM, test.writerPeriod, test.jitterSeconds, 7);
  SimulatedClock reader(test.readerRate, test.readerPPM, test.readerPeriod);
  ClockBridge bridge(bridgeOptions(writer, reader, 1, ClockBridge::Mode::resample));
  constexpr double kFrequency = 997;
  TwoClocks clocks(bridge, writer, reader, sine(kFrequency, test.writerRate));

  // The correction that matches the clocks: the reader must take the writer's real frames.
  const double exact = ((1 + (test.writerPPM * 1e-6)) / (1 + (test.readerPPM * 1e-6))) - 1;
  constexpr double kSettled = 120;  // seconds
  const auto settled = static_cast<UInt64>(kSettled * test.readerRate);
  const std::size_t kept = std::size_t{1} << 17U;
  std::vector<float> last(kept);
  double lowest = 1e9;
  double highest = -1e9;
  double worstCorrection = 0;
  double largestStep = 0;
  UInt64 soundFrom = 0;
  float previous = 0;
  UInt64 settling = 0;  // the first frame from which the fill stayed in the window around the target
  constexpr double kWindow = 8;
  const auto minutes = static_cast<UInt64>(600 * test.readerRate);  // ten minutes, in reader frames
  const auto total = static_cast<UInt64>(test.seconds * test.readerRate) / test.readerPeriod * test.readerPeriod;
  double early = 0;  // the fill's deviation summed over the first ten minutes after settling
  double late = 0;   // and over the last ten
  constexpr double kAmplitude = 0.5;
  const double sineStep = 2 * std::numbers::pi * kFrequency * kAmplitude / test.readerRate;
  clocks.run(test.seconds, [&](const float* frames, UInt32 count, UInt64 first) {
    const auto counters = bridge.counters();
    if (std::abs(counters.fill - bridge.targetFill()) > kWindow) settling = first + count;
    if (first >= settled && first < settled + minutes) early += counters.fill - bridge.targetFill();
    if (first >= total - minutes) late += counters.fill - bridge.targetFill();
    if (first >= settled) {
      lowest = std::min(lowest, counters.fill);
      highest = std::max(highest, counters.fill);
      worstCorrection = std::max(worstCorrection, std::abs(counters.correction - exact));
    }
    // Steps between frames, from a second after the first sound on (the converter rings for
    // a moment where the sine starts out of the prefill's silence).
    if (soundFrom == 0 && frames[count - 1] != 0) soundFrom = first + static_cast<UInt64>(test.readerRate);
    if (soundFrom != 0 && first >= soundFrom) {
      for (UInt32 f = 0; f < count; ++f) {
        const double step = frames[f] > previous ? frames[f] - previous : previous - frames[f];
        if (step > largestStep) largestStep = step;
        previous = frames[f];
      }
    } else {
      previous = frames[count - 1];
    }
    const std::size_t at = first % kept;  // a read never wraps the kept frames: kept is a multiple of it
    std::copy(frames, frames + count, last.begin() + static_cast<std::ptrdiff_t>(at));
  });

  const auto counters = bridge.counters();
  EXPECT_EQ(counters.underruns, 0U);
  EXPECT_EQ(counters.overruns, 0U);
  EXPECT_EQ(counters.slips, 0U);
  EXPECT_EQ(counters.framesDropped, 0U);
  EXPECT_EQ(counters.silentFrames, 0U);
  // No gap and no jump: every step between frames is one a sine of this frequency can take.
  EXPECT_LT(largestStep, (sineStep * 1.02) + 1e-3);
  // The window after settling, around the target.
  EXPECT_GT(lowest, bridge.targetFill() - kWindow);
  EXPECT_LT(highest, bridge.targetFill() + kWindow);
  // No creeping: the mean fill of the last ten minutes is that of the first after settling.
  const double reads = static_cast<double>(minutes) / test.readerPeriod;
  EXPECT_NEAR(early / reads, late / reads, 0.5);
  EXPECT_LT(worstCorrection, 5e-6) << "exact correction " << exact << ", now " << counters.correction;
  const double settlingSeconds = static_cast<double>(settling) / test.readerRate;
  EXPECT_LT(settlingSeconds, kSettled);

  // THD+N of the last frames read, in order.
  std::vector<float> ordered(kept);
  for (std::size_t i = 0; i < kept; ++i) ordered[i] = last[(total - kept + i) % kept];
  const auto power = test::powerSpectrum(ordered, 1, 0, 0, kept);
  const double thdn = test::thdPlusNoise(power, test.readerRate, kFrequency, kFrequency * 300e-6);
  EXPECT_LT(thdn, -90.0);
  std::printf(
      "[ figures  ] %s: fill %.2f..%.2f around %.1f (mean %+.3f, then %+.3f), settled in %.1f s, "
      "correction error at most %.3f ppm, THD+N %.1f dB, latency %.1f frames\n",
      test.name.c_str(), lowest, highest, bridge.targetFill(), early / reads, late / reads, settlingSeconds,
      worstCorrection * 1e6, thdn, bridge.latencyFrames());
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, DriftCompensation,
    ::testing::Values(DriftCase{"speakers_44100_plus100ppm_to_48000_64", 44100, 100, 512, 50e-6, 48000, 0, 64, 3600},
                      DriftCase{"speakers_44100_plus100ppm_to_48000_512", 44100, 100, 512, 50e-6, 48000, 0, 512, 3600},
                      DriftCase{"interface_96000_minus80ppm_to_48000", 96000, -80, 512, 50e-6, 48000, 0, 512, 3600},
                      DriftCase{"aggregate_48000_to_speakers_44100_plus100ppm", 48000, 0, 512, 0, 44100, 100, 512,
                                1200}),
    [](const auto& info) { return info.param.name; });

// ---- slip mode

// On one clock at one nominal rate, slip mode is a plain buffer: after the prefill's silence the
// counting pattern comes out sample-exact, on every channel, at any periods.
TEST(ClockBridgeSlip, IsSampleExactOnOneClock) {
  for (const auto& [writerPeriod, readerPeriod] : {std::pair{512U, 512U}, {512U, 64U}, {32U, 4096U}}) {
    SimulatedClock writer(48000, 0, writerPeriod);
    SimulatedClock reader(48000, 0, readerPeriod);
    ClockBridge bridge(bridgeOptions(writer, reader, 3, ClockBridge::Mode::slip));
    TwoClocks clocks(bridge, writer, reader, counting());
    std::int64_t offset = -1;  // reader frame - writer frame, from the first sound on
    UInt64 wrong = 0;
    clocks.run(60, [&](const float* frames, UInt32 count, UInt64 first) {
      for (UInt32 f = 0; f < count; ++f) {
        const float* frame = frames + (std::size_t{f} * 3);
        if (offset < 0) {
          if (frame[0] == 0 && frame[1] == 0) continue;  // the prefill (frame 0 is 0 on channel 0 only)
          offset = static_cast<std::int64_t>(first + f);
        }
        const auto n = static_cast<UInt64>(static_cast<std::int64_t>(first + f) - offset);
        for (UInt32 c = 0; c < 3; ++c) wrong += frame[c] == countingSample(n, c) ? 0 : 1;
      }
    });
    EXPECT_EQ(wrong, 0U) << writerPeriod << " -> " << readerPeriod;
    EXPECT_NEAR(static_cast<double>(offset), bridge.latencyFrames(), 1.0);
    const auto counters = bridge.counters();
    EXPECT_EQ(counters.slips + counters.underruns + counters.overruns + counters.silentFrames, 0U);
  }
}

struct SlipCase {
  std::string name;
  double writerPPM;
  double readerPPM;
  bool drops;  // the writer is faster
};

class ClockBridgeSlips : public ::testing::TestWithParam<SlipCase> {};

// Clocks apart by `ppm`: the fill moves by that much, and every time it leaves the window the
// bridge puts it back by one slip, dropping when the writer is faster, repeating when slower.
// Between slips the pattern runs on unchanged.
TEST_P(ClockBridgeSlips, SlipAndCountAsTheClocksPart) {
  const SlipCase& test = GetParam();
  SimulatedClock writer(48000, test.writerPPM, 512);
  SimulatedClock reader(48000, test.readerPPM, 512);
  ClockBridge bridge(bridgeOptions(writer, reader, 2, ClockBridge::Mode::slip));
  TwoClocks clocks(bridge, writer, reader, counting());
  constexpr double kSeconds = 600;
  UInt64 jumps = 0;  // places where the pattern does not go on from the frame before
  float previous = -1;
  clocks.run(kSeconds, [&](const float* frames, UInt32 count, UInt64) {
    for (UInt32 f = 0; f < count; ++f) {
      const float value = frames[std::size_t{f} * 2];
      if (previous > 0 || value > 0) {
        const float expected = countingSample(static_cast<UInt64>(std::lround(previous * (1U << 22U) / 64)) + 1, 0);
        if (value != expected) ++jumps;
      }
      previous = value;
    }
  });
  const auto counters = bridge.counters();
  const double apart = std::abs(test.writerPPM - test.readerPPM) * 1e-6 * 48000 * kSeconds;  // frames
  const double perSlip = bridge.halfWindow();
  EXPECT_NEAR(static_cast<double>(counters.slips), apart / perSlip, 2.0);
  EXPECT_GE(counters.slips, 2U);
  if (test.drops) {
    EXPECT_EQ(counters.framesRepeated, 0U);
    EXPECT_NEAR(static_cast<double>(counters.framesDropped), apart, perSlip + 2);
  } else {
    EXPECT_EQ(counters.framesDropped, 0U);
    EXPECT_NEAR(static_cast<double>(counters.framesRepeated), apart, perSlip + 2);
  }
  // A drop is one jump; a repeat is a run of equal frames, then one step back into the pattern.
  EXPECT_LE(jumps, (counters.slips * (test.drops ? 1 : 2)) + counters.framesRepeated);
  EXPECT_EQ(counters.underruns + counters.overruns + counters.silentFrames, 0U);
}

INSTANTIATE_TEST_SUITE_P(Clocks, ClockBridgeSlips,
                         ::testing::Values(SlipCase{"writer_faster", 100, 0, true},
                                           SlipCase{"writer_slower", -50, 30, false}),
                         [](const auto& info) { return info.param.name; });

// ---- out of bounds

// A writer that stops for a second: the reader gets silence, counted as one underrun; when the
// writer comes back the fill returns to the target and nothing else is counted. A reader that
// stops for a second: the writer's frames find no room, one overrun, and the bridge lets go of
// the surplus when the reader comes back.
TEST(ClockBridgeBounds, RecoversFromAStalledWriterAndAStoppedReader) {
  for (const auto mode : {ClockBridge::Mode::resample, ClockBridge::Mode::slip}) {
    SimulatedClock writer(48000, 20, 256);
    SimulatedClock reader(48000, 0, 128);
    ClockBridge bridge(bridgeOptions(writer, reader, 2, mode));
    TwoClocks clocks(bridge, writer, reader, sine(440, 48000));
    clocks.run(30, [](const float*, UInt32, UInt64) {});
    ASSERT_EQ(bridge.counters().underruns + bridge.counters().overruns, 0U);

    clocks.setWriting(false);
    UInt64 silent = 0;
    clocks.run(31, [&](const float* frames, UInt32 count, UInt64) {
      for (UInt32 f = 0; f < count * 2; ++f) silent += frames[f] == 0 ? 1 : 0;
    });
    clocks.setWriting(true);
    clocks.run(40, [](const float*, UInt32, UInt64) {});
    auto counters = bridge.counters();
    EXPECT_EQ(counters.underruns, 1U);
    EXPECT_GE(counters.silentFrames, 47000U);
    EXPECT_GE(silent, 2 * 47000U);
    EXPECT_NEAR(counters.fill, bridge.targetFill(), bridge.halfWindow());

    clocks.setReading(false);
    clocks.run(41, [](const float*, UInt32, UInt64) {});
    clocks.setReading(true);
    clocks.run(50, [](const float*, UInt32, UInt64) {});
    counters = bridge.counters();
    EXPECT_EQ(counters.underruns, 1U);
    EXPECT_GE(counters.overruns, 1U);
    EXPECT_LE(counters.overruns, 2U);  // the writer's full buffer, then the reader's surplus
    EXPECT_GT(counters.framesDropped, 40000U);
    EXPECT_NEAR(counters.fill, bridge.targetFill(), bridge.halfWindow());
    EXPECT_EQ(counters.slips, 0U);
  }
}

// Reads before the first write are the prefill's silence, not a shortage; bad options are refused.
TEST(ClockBridgeStart, SilenceBeforeTheWriterAndOptionsChecked) {
  ClockBridge::Options options;
  options.channels = 2;
  ClockBridge bridge(options);
  std::vector<float> frames(1024, 1.0F);
  bridge.read(frames.data(), 512, 1000);
  EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](float v) { return v == 0; }));
  EXPECT_EQ(bridge.counters().silentFrames, 0U);
  EXPECT_EQ(bridge.counters().underruns, 0U);
  EXPECT_GE(bridge.latencyFrames(), bridge.targetFill());  // the converter's own delay on top

  for (const auto& bad : std::vector<std::function<void(ClockBridge::Options&)>>{
           [](auto& o) { o.channels = 0; }, [](auto& o) { o.writerRate = 0; }, [](auto& o) { o.readerRate = -1; },
           [](auto& o) { o.readerFrames = 0; }, [](auto& o) { o.hostTicksPerSecond = 0; },
           [](auto& o) { o.writerRate = 48000.0 * 1000; }}) {
    ClockBridge::Options wrong;
    bad(wrong);
    EXPECT_THROW(ClockBridge{wrong}, std::invalid_argument);
  }
}

// ---- two threads

// The writer and the reader on threads of their own, each on its clock: each side runs its next
// cycle only once the other has come within a period of it in host time, so they overlap freely
// in real time while the simulated timing stays in bounds. The counting pattern arrives exact in
// slip mode on one clock, and drift compensation counts nothing.
TEST(ClockBridgeThreads, WriterAndReaderOnTwoThreads) {
  for (const auto mode : {ClockBridge::Mode::slip, ClockBridge::Mode::resample}) {
    SimulatedClock writerClock(48000, mode == ClockBridge::Mode::slip ? 0 : 60, 256);
    SimulatedClock readerClock(48000, 0, 64);
    ClockBridge bridge(bridgeOptions(writerClock, readerClock, 2, mode));
    constexpr double kSeconds = 20;
    // The host time each side has finished, from the run's start.
    std::atomic<UInt64> writerTime{static_cast<UInt64>(kTicksPerSecond)};
    std::atomic<UInt64> readerTime{static_cast<UInt64>(kTicksPerSecond)};
    std::atomic<bool> stuck{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until the other side has finished its cycles up to `time` less `slack` ticks. The
    // reader never runs ahead of the writer's last write before its time (as in host-time
    // order); the writer runs ahead of the reader by at most a reader period. Each side's next
    // cycle is then always allowed to one of them.
    auto waitFor = [&](const std::atomic<UInt64>& other, UInt64 time, UInt64 slack) {
      while (other.load(std::memory_order_acquire) + slack < time) {
        if (std::chrono::steady_clock::now() > deadline) {
          stuck = true;
          return;
        }
        std::this_thread::yield();
      }
    };
    const auto end = static_cast<UInt64>((1 + kSeconds) * kTicksPerSecond);
    const auto ticksOf = [](UInt32 frames) { return static_cast<UInt64>(frames * kTicksPerSecond / 48000); };
    const UInt64 writerSlack = ticksOf(64) + 4;
    const UInt64 readerSlack = ticksOf(256) - 2;
    std::thread writer([&] {
      std::vector<float> frames(std::size_t{256} * 2);
      UInt64 frame = 0;
      for (UInt64 k = 1;; ++k) {
        const UInt64 time = writerClock.periodStart(k);
        waitFor(readerTime, time, writerSlack);
        if (stuck || time > end) break;
        for (UInt32 f = 0; f < 256; ++f) {
          for (UInt32 c = 0; c < 2; ++c) frames[(f * 2) + c] = countingSample(frame + f, c);
        }
        bridge.write(frames.data(), 256, time);
        frame += 256;
        writerTime.store(time, std::memory_order_release);
      }
      writerTime.store(UINT64_MAX / 2, std::memory_order_release);
    });
    UInt64 wrong = 0;
    std::int64_t offset = -1;
    std::vector<float> frames(std::size_t{64} * 2);
    for (UInt64 k = 0;; ++k) {
      const UInt64 time = readerClock.periodStart(k);
      waitFor(writerTime, time, readerSlack);
      if (stuck || time > end) break;
      bridge.read(frames.data(), 64, time);
      readerTime.store(time, std::memory_order_release);
      if (mode != ClockBridge::Mode::slip) continue;
      for (UInt32 f = 0; f < 64; ++f) {
        if (offset < 0) {
          if (frames[std::size_t{f} * 2] == 0 && frames[(std::size_t{f} * 2) + 1] == 0) continue;
          offset = static_cast<std::int64_t>((k * 64) + f);
        }
        const auto n = static_cast<UInt64>(static_cast<std::int64_t>((k * 64) + f) - offset);
        for (UInt32 c = 0; c < 2; ++c) wrong += frames[(f * 2) + c] == countingSample(n, c) ? 0 : 1;
      }
    }
    readerTime.store(UINT64_MAX / 2, std::memory_order_release);
    writer.join();
    ASSERT_FALSE(stuck);
    const auto counters = bridge.counters();
    EXPECT_EQ(counters.underruns + counters.overruns + counters.slips + counters.silentFrames, 0U);
    if (mode == ClockBridge::Mode::slip) {
      EXPECT_GE(offset, 0);
      EXPECT_EQ(wrong, 0U);
    } else {
      EXPECT_GT(counters.correction, 10e-6);  // on its way to the writer's 60 ppm
      EXPECT_LT(counters.correction, 80e-6);
    }
  }
}

}  // namespace
}  // namespace platform
