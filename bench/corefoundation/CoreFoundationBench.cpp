// What the CF stand-in costs to make and release its objects, beside the plainest work of the
// same shape in the same run:
//   make/number   CFNumberCreate and CFRelease, beside `new` and `delete` of a polymorphic object
//                 of the same size with an atomic count (x_alloc);
//   make/string   CFStringCreateWithCString and CFRelease of a device UID, beside `new` and
//                 `delete` of such an object holding the same text in a std::string (x_alloc);
//   decode/deviceList  CFPropertyListCreateWithData and CFRelease of a binary device list of 16
//                 devices (a dictionary of 5 values each), beside libplist's own plist_from_bin and
//                 plist_free of the same bytes (x_libplist);
//   lookup/live, lookup/plain  VelmoCFIsObject of a live object's address and of a heap address
//                 that is none, beside the lock and unlock of an uncontended std::mutex (x_mutex).
// The contenders run in alternating batches and each keeps its fastest batch. Counters: cf_ns,
// baseline_ns, and the ratio named above = cf / baseline.

#include <CoreFoundation/CoreFoundation.h>
#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <CoreFoundation/CFStandIn.h>
#include <CoreFoundation/CFRef.hpp>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Batches.hpp"

namespace {

constexpr int kRounds = 200;
constexpr int kBatch = 256;

// The shape of a CF object without CF: a vtable, an atomic count, a type and a payload.
struct Plain {
  Plain() = default;
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;
  virtual ~Plain() = default;
  std::atomic<long> count{1};
  unsigned long type = 22;
};
struct PlainNumber final : Plain {
  explicit PlainNumber(double v) : value(v) {}
  int kind = 13;
  bool isFloat = true;
  long integer = 0;
  double value;
};
struct PlainString final : Plain {
  explicit PlainString(std::string t) : text(std::move(t)) {}
  std::string text;
  long length = 0;
};

template <typename Work, typename Baseline>
void duel(benchmark::State& state, const char* ratio, Work&& work, Baseline&& baseline) {
  double workBest = std::numeric_limits<double>::infinity();
  double baselineBest = workBest;
  for (auto _ : state) {  // one round: a batch of each contender
    const double workBatch = velmo::bench::secondsPerCycle(work, kBatch);
    workBest = std::min(workBest, workBatch);
    baselineBest = std::min(baselineBest, velmo::bench::secondsPerCycle(baseline, kBatch));
    state.SetIterationTime(workBatch);
  }
  state.counters["cf_ns"] = workBest * 1e9;
  state.counters["baseline_ns"] = baselineBest * 1e9;
  state.counters[ratio] = workBest / baselineBest;
}

void makeNumber(benchmark::State& state) {
  double value = 48000.0;
  duel(
      state, "x_alloc",
      [&] {
        CFNumberRef number = CFNumberCreate(nullptr, kCFNumberFloat64Type, &value);
        benchmark::DoNotOptimize(number);
        CFRelease(number);
      },
      [&] {
        auto* plain = new PlainNumber(value);
        benchmark::DoNotOptimize(plain);
        delete static_cast<Plain*>(plain);
      });
}

void makeString(benchmark::State& state) {
  const std::string uid = "com.zentari.audioengine.device.7";  // beyond the short-string buffer
  duel(
      state, "x_alloc",
      [&] {
        CFStringRef text = CFStringCreateWithCString(nullptr, uid.c_str(), kCFStringEncodingUTF8);
        benchmark::DoNotOptimize(text);
        CFRelease(text);
      },
      [&] {
        auto* plain = new PlainString(uid);
        benchmark::DoNotOptimize(plain);
        delete static_cast<Plain*>(plain);
      });
}

// A device list as the driver's custom property carries it: 16 dictionaries of 5 values.
cf::Ref<CFDataRef> deviceListBytes() {
  const cf::Ref<CFMutableArrayRef> list(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  for (int i = 0; i < 16; ++i) {
    const cf::Ref<CFMutableDictionaryRef> device(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    const std::string n = std::to_string(i);
    SInt32 channels = 2 + i;
    Float64 rate = 48000.0;
    CFDictionarySetValue(device.get(), CFSTR("uid"), cf::string("com.zentari.audioengine.device." + n).get());
    CFDictionarySetValue(device.get(), CFSTR("name"), cf::string("Loop " + n).get());
    CFDictionarySetValue(device.get(), CFSTR("channels"),
                         cf::Ref<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberSInt32Type, &channels)).get());
    CFDictionarySetValue(device.get(), CFSTR("sampleRate"),
                         cf::Ref<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberFloat64Type, &rate)).get());
    CFDictionarySetValue(device.get(), CFSTR("hidden"), kCFBooleanFalse);
    CFArrayAppendValue(list.get(), device.get());
  }
  return cf::Ref<CFDataRef>(
      CFPropertyListCreateData(nullptr, list.get(), kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
}

void decodeDeviceList(benchmark::State& state) {
  const auto bytes = deviceListBytes();
  const auto* data = reinterpret_cast<const char*>(CFDataGetBytePtr(bytes.get()));
  const auto length = static_cast<uint32_t>(CFDataGetLength(bytes.get()));
  duel(
      state, "x_libplist",
      [&] {
        CFPropertyListRef list =
            CFPropertyListCreateWithData(nullptr, bytes.get(), kCFPropertyListImmutable, nullptr, nullptr);
        if (list == nullptr) std::abort();
        CFRelease(list);
      },
      [&] {
        plist_t node = nullptr;
        plist_from_bin(data, length, &node);
        if (node == nullptr) std::abort();
        plist_free(node);
      });
}

void lookup(benchmark::State& state) {
  const cf::Ref<CFStringRef> live = cf::string("com.zentari.audioengine.device.7");
  const auto plain = std::make_unique<double>(48000.0);
  const void* address = state.range(0) == 0 ? static_cast<const void*>(live.get()) : plain.get();
  std::mutex mutex;
  bool answer = false;
  duel(
      state, "x_mutex", [&] { benchmark::DoNotOptimize(answer = VelmoCFIsObject(address) != 0); },
      [&] {
        mutex.lock();
        benchmark::DoNotOptimize(answer);
        mutex.unlock();
      });
  if (answer != (state.range(0) == 0)) state.SkipWithError("VelmoCFIsObject answered wrongly");
}

BENCHMARK(makeNumber)->Name("make/number")->UseManualTime()->Iterations(kRounds);
BENCHMARK(makeString)->Name("make/string")->UseManualTime()->Iterations(kRounds);
BENCHMARK(decodeDeviceList)->Name("decode/deviceList")->UseManualTime()->Iterations(kRounds);
BENCHMARK(lookup)->Name("lookup/live")->Arg(0)->UseManualTime()->Iterations(kRounds);
BENCHMARK(lookup)->Name("lookup/plain")->Arg(1)->UseManualTime()->Iterations(kRounds);

}  // namespace

BENCHMARK_MAIN();
