#pragma once

// Timing shared by the benchmarks: contenders run in alternating batches, and each keeps the
// time of its fastest batch.

#include <benchmark/benchmark.h>

#include <chrono>

namespace velmo::bench {

/// Runs `cycle` `batch` times and gives the mean seconds per cycle.
template <typename Cycle>
double secondsPerCycle(Cycle&& cycle, int batch) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < batch; ++i) {
    cycle();
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / batch;
}

}  // namespace velmo::bench
