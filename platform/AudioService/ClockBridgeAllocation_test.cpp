// The bridge's IO paths under the real-time guard: writing, reading (with drift compensation,
// and in slip mode) and converting make no heap call and take no blocking lock. The guard's hooks
// count operator new/delete and the lock calls; libsamplerate is C and allocates with malloc, so
// this program also counts the C library's heap calls made while a section is marked: through the
// address sanitizer's allocation hooks where it runs, and by standing in front of glibc's malloc
// otherwise.

#include <gtest/gtest.h>

#include <RealTimeGuard/RealTimeGuard.hpp>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <vector>

#include "ClockBridge.hpp"
#include "DriftConverter.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define VELMO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMO_ASAN 1
#endif
#endif

namespace {

std::atomic<bool> marked{false};
std::atomic<unsigned long> heapCalls{0};

void countHeapCall() {
  if (marked.load(std::memory_order_relaxed)) heapCalls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#ifdef VELMO_ASAN
// The sanitizer runtime's allocation hooks (declared here: g++ ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, std::size_t),
                                                         void (*onFree)(const volatile void*));
namespace {
void onMalloc(const volatile void*, std::size_t) { countHeapCall(); }
void onFree(const volatile void* memory) {
  if (memory != nullptr) countHeapCall();
}
const bool hooked = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
}  // namespace
#else
// glibc's own allocation functions, which its malloc and free are.
extern "C" {
void* __libc_malloc(std::size_t size);                     // NOLINT(bugprone-reserved-identifier)
void* __libc_calloc(std::size_t count, std::size_t size);  // NOLINT(bugprone-reserved-identifier)
void* __libc_realloc(void* memory, std::size_t size);      // NOLINT(bugprone-reserved-identifier)
void __libc_free(void* memory);                            // NOLINT(bugprone-reserved-identifier)
void* malloc(std::size_t size) {
  countHeapCall();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  countHeapCall();
  return __libc_calloc(count, size);
}
void* realloc(void* memory, std::size_t size) {
  countHeapCall();
  return __libc_realloc(memory, size);
}
void free(void* memory) {
  if (memory != nullptr) countHeapCall();
  __libc_free(memory);
}
}
namespace {
const bool hooked = true;
}  // namespace
#endif

namespace platform {
namespace {

/// Counts what the marked section does: the guard's counts and the C heap calls.
class Marked {
 public:
  Marked() : scope_(counters_) { marked = true; }
  ~Marked() { marked = false; }
  Marked(const Marked&) = delete;
  Marked& operator=(const Marked&) = delete;
  realtime::Counters counters_;

 private:
  realtime::CycleScope scope_;
};

TEST(ClockBridgeAllocation, WriteReadAndConvertAllocateNothing) {
  ASSERT_TRUE(realtime::hooksInstalled());
  ASSERT_TRUE(hooked);
  for (const auto mode : {ClockBridge::Mode::resample, ClockBridge::Mode::slip}) {
    for (const double readerRate : {48000.0, 44100.0}) {
      ClockBridge::Options options;
      options.channels = 2;
      options.writerRate = 44100;
      options.readerRate = readerRate;
      options.writerFrames = 512;
      options.readerFrames = 64;
      options.mode = mode;
      ClockBridge bridge(options);
      std::vector<float> written(std::size_t{512} * 2, 0.25F);
      std::vector<float> read(std::size_t{64} * 2);
      heapCalls = 0;
      UInt64 allocations = 0;
      UInt64 blocking = 0;
      // Ten seconds: the writer 150 ppm fast (so the ratio moves every read, or slips happen).
      double writerTime = 1e9;
      double readerTime = 1e9;
      for (int cycle = 0; readerTime < 11e9; ++cycle) {
        Marked section;
        if (writerTime <= readerTime) {
          bridge.write(written.data(), 512, static_cast<UInt64>(writerTime));
          writerTime += 512 / (44100 * 1.00015) * 1e9;
        } else {
          bridge.read(read.data(), 64, static_cast<UInt64>(readerTime));
          readerTime += 64 / readerRate * 1e9;
        }
        (void)bridge.counters();
        allocations += section.counters_.allocations;
        blocking += section.counters_.blockingCalls;
      }
      EXPECT_EQ(allocations, 0U);
      EXPECT_EQ(blocking, 0U);
      EXPECT_EQ(heapCalls.load(), 0U);
      const auto counters = bridge.counters();
      EXPECT_EQ(counters.underruns + counters.overruns, 0U);
    }
  }
}

TEST(ClockBridgeAllocation, TheConverterAloneAllocatesNothing) {
  ASSERT_TRUE(realtime::hooksInstalled());
  DriftConverter::Options options;
  options.channels = 8;
  options.inputRate = 96000;
  options.outputRate = 44100;
  options.maximumFrames = 4096;
  for (const auto quality :
       {DriftConverter::Quality::fast, DriftConverter::Quality::medium, DriftConverter::Quality::best}) {
    options.quality = quality;
    DriftConverter converter(options);
    std::vector<float> input(static_cast<std::size_t>(converter.inputFramesFor(4096)) * 8, 0.1F);
    std::vector<float> output(std::size_t{4096} * 8);
    heapCalls = 0;
    Marked section;
    for (int i = 0; i < 20; ++i) {
      converter.setCorrection(i * 1e-5);
      (void)converter.process(input.data(), converter.inputFramesFor(4096), output.data(), 32U << (i % 8));
      if (i == 10) converter.reset();
    }
    EXPECT_EQ(section.counters_.allocations, 0U);
    EXPECT_EQ(section.counters_.blockingCalls, 0U);
    EXPECT_EQ(heapCalls.load(), 0U);
  }
}

// The counting sees what it should: a heap call inside a marked section is counted.
TEST(ClockBridgeAllocation, TheHeapCountSeesACall) {
  heapCalls = 0;
  {
    Marked section;
    void* volatile memory = std::malloc(64);
    std::free(memory);
  }
  EXPECT_EQ(heapCalls.load(), 2U);
}

}  // namespace
}  // namespace platform
