// Cost of one IO cycle of the emulated machine: 32 running aggregate devices at a 32-frame
// period, each over its own device of the loopback driver with 64 channels (its clock), each with
// one IO proc that copies its input to its output, run by the audio service's IO engine on its
// manual clock (the driver's ReadInput and WriteMix, the time stamps, the aggregate's hand-off to
// the IO proc and its mix into the device included). The baseline is the plain
// memory traffic of the same buffers: per device (each with its own buffers) a memcpy from a ring into the input
// buffer, a memset of the region read, a memcpy from input to output and a memcpy from output into the ring. Counters:
// x_copy = engine cycle / plain traffic; core_share = the cycles of one second of audio at 48 kHz as a share of one
// core. With `converted:1` each aggregate also plays its first two channels on a stereo simulated
// speaker of its own at 44100 Hz on another clock, drift compensated: one bridge per aggregate, whose
// converter and member cycles are in the engine's figure (the baseline stays the same traffic).

#include <CoreAudio/AudioHardware.h>
#include <ZentariAudioEngine/DriverContract.h>
#include <benchmark/benchmark.h>
#include <CoreFoundation/CFRef.hpp>

#include <AudioService/AudioService.hpp>
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Batches.hpp"
#include "TestMachine.hpp"

namespace {

constexpr int kDevices = 32;
constexpr UInt32 kChannels = 64;
constexpr UInt32 kFrames = 32;
constexpr UInt32 kRingFrames = 16384;
constexpr double kSampleRate = 48000;
constexpr double kSpeakerRate = 44100;
constexpr int kRounds = 200;
constexpr int kBatch = 64;

AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

AudioObjectID translate(AudioObjectPropertySelector selector, const std::string& key) {
  const auto string = cf::string(key);
  const CFStringRef qualifier = string.get();
  const auto where = global(selector);
  AudioObjectID result = 0;
  UInt32 size = sizeof result;
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, sizeof qualifier, &qualifier, &size, &result) != 0) {
    return 0;
  }
  return result;
}

/// The simulated speakers of the converted members: stereo, at 44100 Hz, 40 ppm fast.
platform::MachineDescription speakers(bool converted) {
  auto machine = velmo::test_support::TestMachine::emptyMachine();
  if (!converted) return machine;
  for (int i = 0; i < kDevices; ++i) {
    platform::SimulatedDevice speaker{"speaker-" + std::to_string(i),
                                      "Speaker",
                                      "model.speaker",
                                      kAudioDeviceTransportTypeBuiltIn,
                                      {},
                                      {2},
                                      kSpeakerRate};
    speaker.clock.ppm = 40;
    machine.devices.push_back(speaker);
  }
  return machine;
}

/// A service on a machine with the built driver, publishing 32 devices of 64 channels, each the
/// clock of an aggregate that runs one copying IO proc at a 32-frame period; with `converted`, each
/// aggregate also holds a speaker on another clock, drift compensated, to which the IO proc plays
/// its first two channels.
class Machine {
 public:
  explicit Machine(bool converted)
      : machine_({.machine = speakers(converted),
                  .driver = true,
                  .linkDriver = true,
                  .ioClock = platform::AudioService::IOClock::manual}) {
    const cf::Ref<CFMutableArrayRef> list(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    SInt32 channels = kChannels;
    const cf::Ref<CFNumberRef> channelNumber(CFNumberCreate(nullptr, kCFNumberSInt32Type, &channels));
    for (int i = 0; i < kDevices; ++i) {
      const auto uid = cf::string("bench-" + std::to_string(i));
      const void* keys[] = {CFSTR(ZENTARI_KEY_UID), CFSTR(ZENTARI_KEY_NAME), CFSTR(ZENTARI_KEY_CHANNELS)};
      const void* values[] = {uid.get(), CFSTR("Bench"), channelNumber.get()};
      const cf::Ref<CFDictionaryRef> entry(CFDictionaryCreate(nullptr, keys, values, 3, &kCFTypeDictionaryKeyCallBacks,
                                                              &kCFTypeDictionaryValueCallBacks));
      CFArrayAppendValue(list.get(), entry.get());
    }
    const AudioObjectID plugIn =
        translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, std::string(zentari::bundleID));
    const auto where = global(zentari::deviceListSelector);
    const CFArrayRef data = list.get();
    if (AudioObjectSetPropertyData(plugIn, &where, 0, nullptr, sizeof data, &data) != 0) {
      throw std::runtime_error("the driver rejected the device list");
    }
    service().inspection().drain();

    const auto copy = [](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                         AudioBufferList* output, const AudioTimeStamp*) {
      std::memcpy(output->mBuffers[0].mData, input->mBuffers[0].mData, output->mBuffers[0].mDataByteSize);
      if (output->mNumberBuffers < 2) return;
      const auto* from = static_cast<const float*>(input->mBuffers[0].mData);
      auto* to = static_cast<float*>(output->mBuffers[1].mData);
      for (UInt32 f = 0; f < kFrames; ++f) {
        to[2 * f] = from[f * kChannels];
        to[(2 * f) + 1] = from[(f * kChannels) + 1];
      }
    };
    for (int i = 0; i < kDevices; ++i) {
      const AudioObjectID device =
          aggregateOf("bench-" + std::to_string(i), converted ? "speaker-" + std::to_string(i) : std::string());
      const auto size = global(kAudioDevicePropertyBufferFrameSize);
      const UInt32 frames = kFrames;
      AudioDeviceIOProcID proc = nullptr;
      if (device == 0 || AudioObjectSetPropertyData(device, &size, 0, nullptr, sizeof frames, &frames) != 0 ||
          AudioDeviceCreateIOProcIDWithBlock(&proc, device, nullptr, copy) != 0 ||
          AudioDeviceStart(device, proc) != 0) {
        throw std::runtime_error("device " + std::to_string(i) + " did not start");
      }
      procs_.emplace_back(device, proc);
    }
  }
  /// A private aggregate device whose main subdevice (and clock) is the device `uid`, with the
  /// device `converted` (when given) as a drift compensated subdevice.
  static AudioObjectID aggregateOf(const std::string& uid, const std::string& converted) {
    const auto subdevice = [](const std::string& member, bool drift) {
      const auto memberUID = cf::string(member);
      const void* keys[] = {CFSTR(kAudioSubDeviceUIDKey), CFSTR(kAudioSubDeviceDriftCompensationKey)};
      const void* values[] = {memberUID.get(), drift ? kCFBooleanTrue : kCFBooleanFalse};
      return cf::Ref<CFDictionaryRef>(CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks));
    };
    std::vector<cf::Ref<CFDictionaryRef>> members;
    members.push_back(subdevice(uid, false));
    if (!converted.empty()) members.push_back(subdevice(converted, true));
    std::vector<const void*> memberValues;
    for (const auto& member : members) memberValues.push_back(member.get());
    const cf::Ref<CFArrayRef> subdevices(
        CFArrayCreate(nullptr, memberValues.data(), static_cast<CFIndex>(memberValues.size()), &kCFTypeArrayCallBacks));
    const auto subdeviceUID = cf::string(uid);
    const auto aggregateUID = cf::string("aggregate-" + uid);
    const void* keys[] = {CFSTR(kAudioAggregateDeviceUIDKey), CFSTR(kAudioAggregateDeviceMainSubDeviceKey),
                          CFSTR(kAudioAggregateDeviceIsPrivateKey), CFSTR(kAudioAggregateDeviceSubDeviceListKey)};
    const void* values[] = {aggregateUID.get(), subdeviceUID.get(), kCFBooleanTrue, subdevices.get()};
    const cf::Ref<CFDictionaryRef> description(
        CFDictionaryCreate(nullptr, keys, values, 4, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    AudioObjectID aggregate = 0;
    if (AudioHardwareCreateAggregateDevice(description.get(), &aggregate) != 0) return 0;
    return aggregate;
  }

  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;
  ~Machine() {
    for (const auto& [device, proc] : procs_) {
      AudioDeviceStop(device, proc);
      AudioDeviceDestroyIOProcID(device, proc);
      AudioHardwareDestroyAggregateDevice(device);
    }
  }

  platform::AudioService& service() { return machine_.service(); }

 private:
  velmo::test_support::TestMachine machine_;
  std::vector<std::pair<AudioObjectID, AudioDeviceIOProcID>> procs_;
};

void machineCycle(benchmark::State& state) {
  Machine machine(state.range(0) != 0);
  // The manual clock hands cycles to the IO thread in batches: one hand-off per batch.
  auto engineBatch = [&] { machine.service().inspection().runIOCycles(kBatch); };

  const std::size_t samples = static_cast<std::size_t>(kFrames) * kChannels;
  std::vector<std::vector<float>> rings(kDevices,
                                        std::vector<float>(static_cast<std::size_t>(kRingFrames) * kChannels));
  std::vector<std::vector<float>> inputs(kDevices, std::vector<float>(samples));
  std::vector<std::vector<float>> outputs(kDevices, std::vector<float>(samples));
  UInt32 position = 0;
  auto plainCycle = [&] {
    for (std::size_t d = 0; d < rings.size(); ++d) {
      float* at = rings[d].data() + (static_cast<std::size_t>(position) * kChannels);
      std::memcpy(inputs[d].data(), at, samples * sizeof(float));
      std::memset(at, 0, samples * sizeof(float));
      std::memcpy(outputs[d].data(), inputs[d].data(), samples * sizeof(float));
      std::memcpy(at, outputs[d].data(), samples * sizeof(float));
    }
    position = (position + kFrames) % kRingFrames;
  };

  double engineBest = std::numeric_limits<double>::infinity();
  double plainBest = engineBest;
  for (auto _ : state) {  // one round: a batch of each contender
    const double engine = velmo::bench::secondsPerCycle(engineBatch, 1) / kBatch;
    engineBest = std::min(engineBest, engine);
    plainBest = std::min(plainBest, velmo::bench::secondsPerCycle(plainCycle, kBatch));
    state.SetIterationTime(engine);
  }
  state.counters["engine_ns"] = engineBest * 1e9;
  state.counters["copy_ns"] = plainBest * 1e9;
  state.counters["x_copy"] = engineBest / plainBest;
  state.counters["core_share"] = engineBest * (kSampleRate / kFrames);
}

BENCHMARK(machineCycle)->ArgName("converted")->Arg(0)->Arg(1)->UseManualTime()->Iterations(kRounds);

}  // namespace

BENCHMARK_MAIN();
