// Cost of rate conversion between two clocks: one second of one channel converted from 44100 Hz to
// 48000 Hz by the audio service's DriftConverter (libsamplerate's fastest sinc setting, the IO
// cycle's), at 32 and 512-frame periods, at a fixed ratio and with drift (the ratio correction set
// anew every cycle, as a bridge's controller does), and through a whole ClockBridge (writes of
// 512 frames, reads of one period, drift compensation steering the converter). The baseline is a
// memcpy of the same bytes (the second's 48000 output samples) in the same run. Counters: x_copy =
// conversion / copy; core_share = the second's conversion as a share of one core (its time in
// seconds).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "Batches.hpp"
#include "ClockBridge.hpp"
#include "DriftConverter.hpp"

namespace {

constexpr double kInputRate = 44100;
constexpr double kOutputRate = 48000;
constexpr int kRounds = 30;

enum class Kind { fixed, drifting, bridge };

std::vector<float> sineSecond(double rate) {
  std::vector<float> samples(static_cast<std::size_t>(rate));
  for (std::size_t f = 0; f < samples.size(); ++f) {
    samples[f] = 0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * 997 * static_cast<double>(f) / rate));
  }
  return samples;
}

void convertOneSecond(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const auto period = static_cast<UInt32>(state.range(1));
  const std::vector<float> input = sineSecond(kInputRate);
  std::vector<float> output(static_cast<std::size_t>(kOutputRate));
  std::vector<float> copy(output.size());

  platform::DriftConverter::Options options;
  options.channels = 1;
  options.inputRate = kInputRate;
  options.outputRate = kOutputRate;
  options.maximumFrames = period;
  platform::DriftConverter converter(options);

  platform::ClockBridge::Options bridgeOptions;
  bridgeOptions.channels = 1;
  bridgeOptions.writerRate = kInputRate;
  bridgeOptions.readerRate = kOutputRate;
  bridgeOptions.writerFrames = 512;
  bridgeOptions.readerFrames = period;
  platform::ClockBridge bridge(bridgeOptions);
  double writerTime = 1e9;  // host time in nanoseconds: the writer 100 ppm fast
  double readerTime = 1e9;
  std::size_t writerFrame = 0;

  double correction = 0;
  auto second = [&] {
    if (kind == Kind::bridge) {
      for (std::size_t done = 0; done + period <= output.size(); done += period) {
        while (writerTime <= readerTime) {
          const std::size_t at = writerFrame % (input.size() - 512);
          bridge.write(&input[at], 512, static_cast<UInt64>(writerTime));
          writerFrame += 512;
          writerTime += 512 / (kInputRate * 1.0001) * 1e9;
        }
        bridge.read(&output[done], period, static_cast<UInt64>(readerTime));
        readerTime += period / kOutputRate * 1e9;
      }
      return;
    }
    std::size_t consumed = 0;
    for (std::size_t done = 0; done + period <= output.size(); done += period) {
      if (kind == Kind::drifting) {
        // A slow swing of ±200 ppm, a new correction every cycle.
        correction = 200e-6 * std::sin(static_cast<double>(done) * 1e-4);
        converter.setCorrection(correction);
      }
      if (consumed + converter.inputFramesFor(period) > input.size()) consumed = 0;
      const auto result =
          converter.process(&input[consumed], static_cast<UInt32>(input.size() - consumed), &output[done], period);
      consumed += result.consumed;
    }
  };
  auto copySecond = [&] { std::memcpy(copy.data(), output.data(), output.size() * sizeof(float)); };

  double convertBest = std::numeric_limits<double>::infinity();
  double copyBest = convertBest;
  for (auto _ : state) {  // one round: a batch of each contender
    const double converting = velmo::bench::secondsPerCycle(second, 1);
    convertBest = std::min(convertBest, converting);
    copyBest = std::min(copyBest, velmo::bench::secondsPerCycle(copySecond, 16));
    state.SetIterationTime(converting);
  }
  benchmark::DoNotOptimize(output.data());
  state.counters["convert_us"] = convertBest * 1e6;
  state.counters["copy_us"] = copyBest * 1e6;
  state.counters["x_copy"] = convertBest / copyBest;
  state.counters["core_share"] = convertBest;  // one second of audio
  state.counters["ns_per_frame"] = convertBest * 1e9 / kOutputRate;
}

BENCHMARK(convertOneSecond)
    ->ArgNames({"kind", "period"})
    ->ArgsProduct({{static_cast<int>(Kind::fixed), static_cast<int>(Kind::drifting), static_cast<int>(Kind::bridge)},
                   {32, 512}})
    ->UseManualTime()
    ->Iterations(kRounds);

}  // namespace

BENCHMARK_MAIN();
