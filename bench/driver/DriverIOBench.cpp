// Cost of the loopback driver's IO slot, called through the plug-in's interface table as the
// audio daemon calls it, for devices of 2, 8 and 64 channels at 512 frames per cycle:
//  - write: DoIOOperation WriteMix, beside a memcpy of the same bytes into a ring-sized buffer
//    at the same positions;
//  - read: DoIOOperation ReadInput, beside a memcpy of the same bytes out of that buffer and a
//    memset of the region read.
// Successive cycles advance through the ring, so both sides touch the same amount of memory.
// The contenders run in alternating batches and each keeps its fastest batch, which makes the
// ratios robust against other load on the machine. Read the ratios off the counters:
// x_copy = DoIOOperation / plain copy.

#include <CoreAudio/AudioServerPlugIn.h>
#include <ZentariAudioEngine/DriverContract.h>
#include <benchmark/benchmark.h>
#include <CoreFoundation/CFRef.hpp>
#include <Foundation/FileSystem.hpp>
#include <PlugInHost/PlugInHost.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Batches.hpp"

namespace {

constexpr UInt32 kRingFrames = 16384;
constexpr AudioObjectPropertySelector kDeviceList = zentari::deviceListSelector;

// Temporary plug-in and storage folders holding the freshly built bundle, and the loaded driver.
class LoadedDriver {
 public:
  LoadedDriver() {
    std::filesystem::create_directories(root_ / "HAL");
    std::filesystem::create_directories(root_ / "storage");
    std::filesystem::create_directory_symlink(ZENTARI_DRIVER_BUNDLE, root_ / "HAL" / "ZentariAudioEngine.driver");
    host_ = std::make_unique<platform::PlugInHost>(root_ / "HAL", root_ / "storage");
    plugIn_ = host_->plugInWithBundleID(zentari::bundleID);
    if (plugIn_ == nullptr) throw std::runtime_error("the driver bundle did not load");
  }
  LoadedDriver(const LoadedDriver&) = delete;
  LoadedDriver& operator=(const LoadedDriver&) = delete;
  ~LoadedDriver() { host_.reset(); }

  [[nodiscard]] AudioServerPlugInDriverRef driver() const { return plugIn_->driver(); }
  [[nodiscard]] const AudioServerPlugInDriverInterface& api() const { return plugIn_->interface(); }

  // Publishes one device with the given channel count and starts IO on it.
  AudioObjectID startDevice(UInt32 channels) {
    const auto uid = cf::string("bench-" + std::to_string(channels));
    auto count = static_cast<SInt32>(channels);
    const cf::Ref<CFNumberRef> channelNumber(CFNumberCreate(nullptr, kCFNumberSInt32Type, &count));
    const void* keys[] = {CFSTR(ZENTARI_KEY_UID), CFSTR(ZENTARI_KEY_NAME), CFSTR(ZENTARI_KEY_CHANNELS)};
    const void* values[] = {uid.get(), CFSTR("Bench"), channelNumber.get()};
    const cf::Ref<CFDictionaryRef> entry(
        CFDictionaryCreate(nullptr, keys, values, 3, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    const void* entries[] = {entry.get()};
    const cf::Ref<CFArrayRef> list(CFArrayCreate(nullptr, entries, 1, &kCFTypeArrayCallBacks));
    CFArrayRef listValue = list.get();
    AudioObjectPropertyAddress where{kDeviceList, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    OSStatus status = api().SetPropertyData(driver(), kAudioObjectPlugInObject, 0, &where, 0, nullptr, sizeof listValue,
                                            static_cast<const void*>(&listValue));
    if (status != 0) throw std::runtime_error("the driver rejected the device list");
    AudioObjectID device = kAudioObjectUnknown;
    UInt32 written = 0;
    where = {kAudioPlugInPropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal,
             kAudioObjectPropertyElementMain};
    CFStringRef uidValue = uid.get();
    status = api().GetPropertyData(driver(), kAudioObjectPlugInObject, 0, &where, sizeof uidValue, &uidValue,
                                   sizeof device, &written, &device);
    if (status != 0 || device == kAudioObjectUnknown) throw std::runtime_error("the device was not published");
    if (api().StartIO(driver(), device, 1) != 0) throw std::runtime_error("StartIO failed");
    return device;
  }

 private:
  platform::TemporaryFolder folder_{"velmo-driver-bench"};
  const std::filesystem::path& root_ = folder_.path();
  std::unique_ptr<platform::PlugInHost> host_;
  platform::LoadedPlugIn* plugIn_ = nullptr;
};

LoadedDriver& loadedDriver() {
  static LoadedDriver driver;
  return driver;
}

using velmo::bench::secondsPerCycle;

constexpr int kRounds = 300;
constexpr int kBatch = 64;

void io(benchmark::State& state, UInt32 operation) {
  const auto channels = static_cast<UInt32>(state.range(0));
  const auto frames = static_cast<UInt32>(state.range(1));
  LoadedDriver& loaded = loadedDriver();
  const AudioObjectID device = loaded.startDevice(channels);
  const auto& api = loaded.api();
  const size_t frameBytes = sizeof(float) * channels;

  std::vector<float> buffer(static_cast<size_t>(frames) * channels, 0.25F);
  std::vector<float> ring(static_cast<size_t>(kRingFrames) * channels, 0.0F);
  const bool reading = operation == kAudioServerPlugInIOOperationReadInput;

  AudioServerPlugInIOCycleInfo info{};
  double sampleTime = 0;
  OSStatus failed = 0;
  auto driverCycle = [&] {
    info.mInputTime.mSampleTime = sampleTime;
    info.mOutputTime.mSampleTime = sampleTime;
    if (OSStatus status =
            api.DoIOOperation(loaded.driver(), device, device + 1, 1, operation, frames, &info, buffer.data(), nullptr))
      failed = status;
    sampleTime += frames;
  };
  // The same block of frames at the same ring position, with plain library calls.
  UInt32 position = 0;
  auto plainCycle = [&] {
    const UInt32 head = std::min(kRingFrames - position, frames);
    float* ringHead = ring.data() + static_cast<size_t>(position) * channels;
    float* bufferTail = buffer.data() + static_cast<size_t>(head) * channels;
    const size_t headBytes = head * frameBytes;
    const size_t tailBytes = (frames - head) * frameBytes;
    if (reading) {
      std::memcpy(buffer.data(), ringHead, headBytes);
      std::memcpy(bufferTail, ring.data(), tailBytes);
      std::memset(ringHead, 0, headBytes);
      std::memset(ring.data(), 0, tailBytes);
    } else {
      std::memcpy(ringHead, buffer.data(), headBytes);
      std::memcpy(ring.data(), bufferTail, tailBytes);
    }
    position = (position + frames) % kRingFrames;
  };

  double driverBest = std::numeric_limits<double>::infinity();
  double plainBest = driverBest;
  for (auto _ : state) {  // one round: a batch of each contender
    const double driverBatch = secondsPerCycle(driverCycle, kBatch);
    driverBest = std::min(driverBest, driverBatch);
    plainBest = std::min(plainBest, secondsPerCycle(plainCycle, kBatch));
    state.SetIterationTime(driverBatch);
  }
  api.StopIO(loaded.driver(), device, 1);
  if (failed != 0) {
    state.SkipWithError("DoIOOperation failed");
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frames * frameBytes);
  state.counters["driver_ns"] = driverBest * 1e9;
  state.counters["copy_ns"] = plainBest * 1e9;
  state.counters["x_copy"] = driverBest / plainBest;
}

void writeMix(benchmark::State& state) { io(state, kAudioServerPlugInIOOperationWriteMix); }
void readInput(benchmark::State& state) { io(state, kAudioServerPlugInIOOperationReadInput); }

BENCHMARK(writeMix)->ArgsProduct({{2, 8, 64}, {512}})->UseManualTime()->Iterations(kRounds);
BENCHMARK(readInput)->ArgsProduct({{2, 8, 64}, {512}})->UseManualTime()->Iterations(kRounds);

}  // namespace

BENCHMARK_MAIN();
