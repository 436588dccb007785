// Loopback IO through the interface table: the ring at the wrap point, read clearing, the
// device lookup rules of each IO slot, and the zero-time-stamp clock on the manual host clock.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "DriverHarness.hpp"
#include "System/EmulatedSystem.h"

// Counts the allocations made on the thread that asks for counting, the plug-in's included; other
// threads (queue workers, the plug-in host, the sanitizer runtime) may allocate meanwhile and are
// not what the real-time rule is about. Under a sanitizer its allocator reports every malloc,
// calloc and operator new through a hook; otherwise operator new is replaced (the plug-in's
// references to it bind to this definition).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMO_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMO_SANITIZED_ALLOCATOR 1
#endif

namespace {
thread_local bool countAllocations = false;
thread_local uint64_t allocations = 0;
void counted() {
  if (countAllocations) ++allocations;
}
}  // namespace

#ifdef VELMO_SANITIZED_ALLOCATOR
// Declared here: g++ does not ship the sanitizer allocator header, its runtime has the function.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
void onMalloc(const volatile void* /*pointer*/, size_t /*size*/) { counted(); }
void onFree(const volatile void* /*pointer*/) {}
const bool hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
}  // namespace
#else
// The replacement below pairs malloc with free; g++ sees free applied to what operator new
// returned where it inlines the two, and would warn.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  counted();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  counted();
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  counted();
  auto align = static_cast<std::size_t>(alignment);
  if (void* p = std::aligned_alloc(align, (size + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif

namespace driver_test {
namespace {

constexpr UInt32 kRing = 16384;

AudioServerPlugInIOCycleInfo cycle(double inputTime, double outputTime) {
  AudioServerPlugInIOCycleInfo info{};
  info.mInputTime.mSampleTime = inputTime;
  info.mOutputTime.mSampleTime = outputTime;
  return info;
}

class LoopbackIO : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(harness.writeList({{"loop", "Loop", 2, std::nullopt}}), 0);
    device = harness.idOf("loop");
    ASSERT_EQ(api().StartIO(harness.driver(), device, 1), 0);
  }
  void TearDown() override { VelmoHostClockSetReal(); }
  const AudioServerPlugInDriverInterface& api() { return harness.api(); }

  OSStatus io(UInt32 operation, UInt32 frames, double sampleTime, std::vector<float>& buffer,
              AudioObjectID target = 0) {
    auto info = cycle(sampleTime, sampleTime);
    return api().DoIOOperation(harness.driver(), target ? target : device, device + 1, 1, operation, frames, &info,
                               buffer.data(), nullptr);
  }
  OSStatus write(UInt32 frames, double sampleTime, std::vector<float>& buffer) {
    return io(kAudioServerPlugInIOOperationWriteMix, frames, sampleTime, buffer);
  }
  std::vector<float> read(UInt32 frames, double sampleTime) {
    std::vector<float> buffer(frames * 2, -1.0f);
    EXPECT_EQ(io(kAudioServerPlugInIOOperationReadInput, frames, sampleTime, buffer), 0);
    return buffer;
  }
  // Distinct samples: frame f, channel c.
  static std::vector<float> pattern(UInt32 frames, float base) {
    std::vector<float> buffer(frames * 2);
    for (UInt32 f = 0; f < frames; ++f) {
      buffer[2 * f] = base + static_cast<float>(f);
      buffer[2 * f + 1] = -(base + static_cast<float>(f));
    }
    return buffer;
  }

  DriverHarness harness;
  AudioObjectID device = 0;
};

TEST_F(LoopbackIO, WriteAndReadWrapAroundTheRingAndReadingClears) {
  auto written = pattern(512, 1);
  ASSERT_EQ(write(512, 16000, written), 0);
  // Ring frames 16000..16383 and 0..127 hold the block: a read at 0 sees its tail.
  auto tail = read(128, 0);
  EXPECT_EQ(std::vector<float>(tail.begin(), tail.end()), std::vector<float>(written.begin() + 384 * 2, written.end()));
  // Reading cleared what it read; the head is still there.
  auto head = read(512, 16000);
  EXPECT_EQ(std::vector<float>(head.begin(), head.begin() + 384 * 2),
            std::vector<float>(written.begin(), written.begin() + 384 * 2));
  EXPECT_EQ(std::vector<float>(head.begin() + 384 * 2, head.end()), std::vector<float>(128 * 2, 0.0f));
  // Everything read is silence now.
  EXPECT_EQ(read(512, 16000), std::vector<float>(512 * 2, 0.0f));
  // The ring is indexed by sample time modulo its length.
  ASSERT_EQ(write(512, 16000 + 3 * kRing, written), 0);
  EXPECT_EQ(read(512, 16000 + kRing), written);
}

TEST_F(LoopbackIO, NegativeTimesReadFromTheStartAndWholeRingTransfersWork) {
  auto written = pattern(64, 10);
  ASSERT_EQ(write(64, 0, written), 0);
  EXPECT_EQ(read(64, -300.5), written);

  auto whole = pattern(kRing, 100);
  ASSERT_EQ(write(kRing, 100, whole), 0);
  EXPECT_EQ(read(kRing, 100 + 2 * kRing), whole);
  std::vector<float> tooMany((kRing + 1) * 2);
  EXPECT_EQ(write(kRing + 1, 0, tooMany), kAudioHardwareIllegalOperationError);
}

TEST_F(LoopbackIO, OtherOperationsLeaveBuffersAndRingAlone) {
  auto written = pattern(32, 5);
  ASSERT_EQ(write(32, 0, written), 0);
  std::vector<float> buffer(64, 7.0f);
  std::vector<float> secondary(64, 9.0f);
  auto info = cycle(0, 0);
  for (UInt32 operation : {'thrd', 'cycl', 'cinp', 'pinp', 'pout', 'mixo', 'pmix', 'cmix'}) {
    EXPECT_EQ(api().DoIOOperation(harness.driver(), device, device + 1, 1, operation, 32, &info, buffer.data(),
                                  secondary.data()),
              0);
  }
  EXPECT_EQ(buffer, std::vector<float>(64, 7.0f));
  EXPECT_EQ(
      api().DoIOOperation(harness.driver(), device, device + 1, 1, 'read', 32, &info, buffer.data(), secondary.data()),
      0);
  EXPECT_EQ(buffer, written);
  EXPECT_EQ(secondary, std::vector<float>(64, 9.0f));
}

TEST_F(LoopbackIO, IOSlotsFindOnlyDevices) {
  std::vector<float> buffer(64);
  auto info = cycle(0, 0);
  auto driver = harness.driver();
  int other = 0;
  auto wrong = reinterpret_cast<AudioServerPlugInDriverRef>(&other);
  struct Row {
    AudioObjectID target;
    OSStatus expected;
  };
  for (const auto& row : std::vector<Row>{{device + 1, kAudioHardwareBadDeviceError},
                                          {device + 2, kAudioHardwareBadDeviceError},
                                          {999, kAudioHardwareBadDeviceError},
                                          {kAudioObjectPlugInObject, kAudioHardwareBadDeviceError}}) {
    EXPECT_EQ(io('rite', 32, 0, buffer, row.target), row.expected) << row.target;
    EXPECT_EQ(api().StartIO(driver, row.target, 1), row.expected);
    EXPECT_EQ(api().StopIO(driver, row.target, 1), row.expected);
    Float64 sampleTime = 0;
    UInt64 hostTime = 0;
    UInt64 seed = 0;
    EXPECT_EQ(api().GetZeroTimeStamp(driver, row.target, 1, &sampleTime, &hostTime, &seed), row.expected);
  }
  EXPECT_EQ(api().DoIOOperation(driver, device, 0, 1, 'rite', 32, nullptr, buffer.data(), nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(api().DoIOOperation(driver, device, 0, 1, 'rite', 32, &info, nullptr, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(api().DoIOOperation(wrong, device, 0, 1, 'rite', 32, &info, buffer.data(), nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(api().StartIO(wrong, device, 1), kAudioHardwareBadObjectError);
  EXPECT_EQ(api().StopIO(wrong, device, 1), kAudioHardwareBadObjectError);
  EXPECT_EQ(api().GetZeroTimeStamp(wrong, device, 1, nullptr, nullptr, nullptr), kAudioHardwareBadObjectError);
  EXPECT_EQ(api().WillDoIOOperation(wrong, device, 1, 'read', nullptr, nullptr), kAudioHardwareBadObjectError);
  EXPECT_EQ(api().BeginIOOperation(driver, device, 1, 'read', 32, &info), 0);
  EXPECT_EQ(api().EndIOOperation(driver, device, 1, 'read', 32, &info), 0);
}

TEST_F(LoopbackIO, WillDoOnlyReadInputAndWriteMixAlwaysInPlace) {
  for (UInt32 operation : {'thrd', 'cycl', 'read', 'cinp', 'pinp', 'pout', 'mixo', 'pmix', 'cmix', 'rite'}) {
    Boolean willDo = 7;
    Boolean inPlace = 7;
    ASSERT_EQ(api().WillDoIOOperation(harness.driver(), device, 1, operation, &willDo, &inPlace), 0);
    EXPECT_EQ(willDo != 0, operation == 'read' || operation == 'rite');
    EXPECT_EQ(inPlace, 1);
  }
  EXPECT_EQ(api().WillDoIOOperation(harness.driver(), device, 1, 'read', nullptr, nullptr), 0);
}

TEST_F(LoopbackIO, RunCountDecidesIsRunningAndTheFirstStartClearsTheRing) {
  auto driver = harness.driver();
  EXPECT_EQ(harness.u32(device, 'goin'), 1U);
  ASSERT_EQ(api().StartIO(driver, device, 2), 0);
  ASSERT_EQ(api().StopIO(driver, device, 2), 0);
  EXPECT_EQ(harness.u32(device, 'goin'), 1U);
  auto written = pattern(16, 3);
  ASSERT_EQ(write(16, 0, written), 0);
  ASSERT_EQ(api().StopIO(driver, device, 1), 0);
  EXPECT_EQ(harness.u32(device, 'goin'), 0U);
  EXPECT_EQ(api().StopIO(driver, device, 1), 0);  // already idle: nothing happens
  // Output written while nothing reads stays until a new run starts.
  EXPECT_EQ(read(16, 0), written);
  ASSERT_EQ(write(16, 0, written), 0);
  ASSERT_EQ(api().StartIO(driver, device, 1), 0);
  EXPECT_EQ(read(16, 0), std::vector<float>(32, 0.0f));
}

TEST_F(LoopbackIO, ARunningDeviceRemovedFromTheListLivesUntilItsLastStop) {
  auto driver = harness.driver();
  ASSERT_EQ(api().StartIO(driver, device, 2), 0);
  auto written = pattern(8, 1);
  ASSERT_EQ(write(8, 0, written), 0);
  ASSERT_EQ(harness.writeList(std::vector<Spec>{}), 0);
  EXPECT_TRUE(harness.deviceIDs().empty());
  EXPECT_EQ(api().StartIO(driver, device, 3), kAudioHardwareBadDeviceError);
  // IO and the clock still work while it is pending removal.
  EXPECT_EQ(read(8, 0), written);
  Float64 sampleTime = -1;
  EXPECT_EQ(api().GetZeroTimeStamp(driver, device, 1, &sampleTime, nullptr, nullptr), 0);
  ASSERT_EQ(api().StopIO(driver, device, 1), 0);
  EXPECT_EQ(read(8, 0), std::vector<float>(16, 0.0f));  // still there
  ASSERT_EQ(api().StopIO(driver, device, 2), 0);        // freed
  std::vector<float> buffer(16);
  EXPECT_EQ(io('read', 8, 0, buffer), kAudioHardwareBadDeviceError);
  EXPECT_EQ(api().StopIO(driver, device, 2), kAudioHardwareBadDeviceError);
}

TEST_F(LoopbackIO, ZeroTimeStampsAdvanceOnePeriodPerCallOnTheHostClock) {
  auto driver = harness.driver();
  ASSERT_EQ(api().StopIO(driver, device, 1), 0);
  // A 24 MHz host clock: 3e9/125 ticks per second; 500 ticks per frame at 48 kHz.
  const UInt64 start = 1000000;
  VelmoHostClockSetManual(start, 125, 3);
  harness.restart();  // the timebase is read at Initialize
  device = harness.idOf("loop");
  ASSERT_EQ(api().StartIO(harness.driver(), device, 1), 0);
  driver = harness.driver();
  const UInt64 period = 500 * kRing;

  struct Step {
    UInt64 advance;  // before the call
    double sampleTime;
    UInt64 hostTime;
  };
  const std::vector<Step> steps = {
      {0, 0, start},
      {period - 1, 0, start},
      {1, kRing, start + period},
      {0, kRing, start + period},
      // Three periods at once: the clock catches up one period per call.
      {3 * period, 2 * kRing, start + 2 * period},
      {0, 3 * kRing, start + 3 * period},
      {0, 4 * kRing, start + 4 * period},
      {0, 4 * kRing, start + 4 * period},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    VelmoHostClockAdvance(steps[i].advance);
    Float64 sampleTime = -1;
    UInt64 hostTime = 0;
    UInt64 seed = 0;
    ASSERT_EQ(api().GetZeroTimeStamp(driver, device, 1, &sampleTime, &hostTime, &seed), 0);
    EXPECT_EQ(sampleTime, steps[i].sampleTime) << "step " << i;
    EXPECT_EQ(hostTime, steps[i].hostTime) << "step " << i;
    EXPECT_EQ(seed, 1U);
  }

  // A rate change shortens the period from now on, without a new anchor.
  ASSERT_EQ(harness.set(device, address('nsrt'), 96000.0), 0);
  harness.drain();
  const UInt64 half = period / 2;
  Float64 sampleTime = 0;
  UInt64 hostTime = 0;
  ASSERT_EQ(api().GetZeroTimeStamp(driver, device, 1, &sampleTime, &hostTime, nullptr), 0);
  EXPECT_EQ(sampleTime, 5 * kRing);  // anchor + 5 * half <= now
  EXPECT_EQ(hostTime, start + 5 * half);

  // A new run anchors at the new now.
  ASSERT_EQ(api().StopIO(driver, device, 1), 0);
  VelmoHostClockAdvance(12345);
  const UInt64 restartedAt = start + 4 * period + 12345;
  ASSERT_EQ(api().StartIO(driver, device, 1), 0);
  ASSERT_EQ(api().GetZeroTimeStamp(driver, device, 1, &sampleTime, &hostTime, nullptr), 0);
  EXPECT_EQ(sampleTime, 0.0);
  EXPECT_EQ(hostTime, restartedAt);
}

TEST_F(LoopbackIO, FractionalPeriodsAreTruncatedToWholeTicks) {
  ASSERT_EQ(api().StopIO(harness.driver(), device, 1), 0);
  VelmoHostClockSetManual(0, 1, 1);  // nanoseconds
  harness.restart();
  ASSERT_EQ(harness.writeList({{"cd", std::nullopt, 2, 44100}}), 0);
  AudioObjectID cd = harness.idOf("cd");
  ASSERT_EQ(api().StartIO(harness.driver(), cd, 1), 0);
  // 1e9 / 44100 * 16384 = 371519274.376... ticks per period.
  VelmoHostClockAdvance(371519274);
  Float64 sampleTime = 0;
  UInt64 hostTime = 0;
  ASSERT_EQ(api().GetZeroTimeStamp(harness.driver(), cd, 1, &sampleTime, &hostTime, nullptr), 0);
  EXPECT_EQ(sampleTime, kRing);
  EXPECT_EQ(hostTime, 371519274U);
  VelmoHostClockAdvance(371519273);  // now 743038547
  ASSERT_EQ(api().GetZeroTimeStamp(harness.driver(), cd, 1, &sampleTime, &hostTime, nullptr), 0);
  EXPECT_EQ(sampleTime, kRing);  // 2 periods are 743038548.75 ticks, truncated to 743038548: not yet
  VelmoHostClockAdvance(1);
  ASSERT_EQ(api().GetZeroTimeStamp(harness.driver(), cd, 1, &sampleTime, &hostTime, nullptr), 0);
  EXPECT_EQ(sampleTime, 2 * kRing);
  EXPECT_EQ(hostTime, 743038548U);
}

TEST_F(LoopbackIO, TheRealTimePathAllocatesNothing) {
  auto written = pattern(512, 1);
  std::vector<float> buffer(512 * 2);
  auto info = cycle(100, 100);
  auto driver = harness.driver();
#ifdef VELMO_SANITIZED_ALLOCATOR
  ASSERT_TRUE(hooksInstalled);
#endif
  allocations = 0;
  countAllocations = true;
  for (int i = 0; i < 100; ++i) {
    info.mInputTime.mSampleTime = info.mOutputTime.mSampleTime = 512.0 * i;
    api().WillDoIOOperation(driver, device, 1, 'rite', nullptr, nullptr);
    api().BeginIOOperation(driver, device, 1, 'rite', 512, &info);
    api().DoIOOperation(driver, device, device + 2, 1, 'rite', 512, &info, written.data(), nullptr);
    api().DoIOOperation(driver, device, device + 1, 1, 'read', 512, &info, buffer.data(), nullptr);
    api().EndIOOperation(driver, device, 1, 'rite', 512, &info);
    Float64 sampleTime = 0;
    UInt64 hostTime = 0;
    UInt64 seed = 0;
    api().GetZeroTimeStamp(driver, device, 1, &sampleTime, &hostTime, &seed);
  }
  countAllocations = false;
  EXPECT_EQ(allocations, 0U);
  EXPECT_EQ(buffer, written);
  // The counter works: reading the device list makes the plug-in create CF objects, on the
  // calling thread.
  countAllocations = true;
  harness.devices();
  countAllocations = false;
  EXPECT_GT(allocations, 0U);
}

}  // namespace
}  // namespace driver_test
