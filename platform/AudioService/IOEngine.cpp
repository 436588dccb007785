// The IO engine (IOEngine.hpp): IO procs, device runs and client runs, their cycles, and the
// IO thread with its two clocks.

#include "IOEngine.hpp"

#include "RealTimeScheduling.hpp"

#include <mach/mach_time.h>
#include <pthread.h>
#include <sched.h>

#include <Foundation/EmulatedMachine.hpp>
#include <RealTimeGuard/RealTimeGuard.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

namespace platform {

namespace {

thread_local bool onIOThread = false;

/// The IO thread's side of a published pointer: announces the pointer it uses in `inUse`, and
/// checks that it is still the published one, so that its replacement waits for it.
template <typename T>
T* acquire(const std::atomic<T*>& published, std::atomic<T*>& inUse) {
  T* current = published.load();
  for (;;) {
    inUse.store(current);
    T* again = published.load();
    if (again == current) return current;
    current = again;
  }
}

/// The client side: publishes `next` and frees the old one once the IO thread no longer uses it.
template <typename T>
void replace(std::unique_ptr<T>& owner, std::unique_ptr<T> next, std::atomic<T*>& published,
             const std::atomic<T*>& inUse) {
  T* old = published.exchange(next.get());
  while (old != nullptr && inUse.load() == old) std::this_thread::yield();
  owner = std::move(next);
}

/// An AudioBufferList of `channels.size()` buffers over consecutive parts of `block`; with no
/// block, the buffers' data pointers are left null for the caller to set.
std::vector<std::byte> bufferList(const std::vector<UInt32>& channels, float* block, UInt32 frames) {
  std::vector<std::byte> bytes(
      std::max(sizeof(AudioBufferList), offsetof(AudioBufferList, mBuffers) + (channels.size() * sizeof(AudioBuffer))));
  auto* list = reinterpret_cast<AudioBufferList*>(bytes.data());
  list->mNumberBuffers = static_cast<UInt32>(channels.size());
  for (std::size_t i = 0; i < channels.size(); ++i) {
    list->mBuffers[i] = {channels[i], static_cast<UInt32>(sizeof(float) * channels[i] * frames), block};
    if (block != nullptr) block += static_cast<std::size_t>(channels[i]) * frames;
  }
  return bytes;
}

std::size_t sampleCount(const std::vector<UInt32>& channels, UInt32 frames) {
  std::size_t total = 0;
  for (const UInt32 count : channels) total += static_cast<std::size_t>(count) * frames;
  return total;
}

AudioBufferList& listOf(std::vector<std::byte>& bytes) { return *reinterpret_cast<AudioBufferList*>(bytes.data()); }

/// Adds `from` to `to`, frame by frame over the channels both have.
void addBuffer(const AudioBuffer& from, const AudioBuffer& to, UInt32 frames) {
  const auto* source = static_cast<const float*>(from.mData);
  auto* target = static_cast<float*>(to.mData);
  if (from.mNumberChannels == to.mNumberChannels) {
    const std::size_t count = static_cast<std::size_t>(frames) * from.mNumberChannels;
    for (std::size_t i = 0; i < count; ++i) target[i] += source[i];
    return;
  }
  const UInt32 channels = std::min(from.mNumberChannels, to.mNumberChannels);
  for (UInt32 f = 0; f < frames; ++f) {
    for (UInt32 c = 0; c < channels; ++c)
      target[(f * to.mNumberChannels) + c] += source[(f * from.mNumberChannels) + c];
  }
}

double hostTicksPerSecond() {
  mach_timebase_info_data_t timebase{};
  mach_timebase_info(&timebase);
  return 1e9 * timebase.denom / timebase.numer;
}

}  // namespace

/// A simulated process heard by a device or a tap: its signal and how far it has been heard.
struct Voice {
  Voice(const Signal& signal, Float64 rate) : source(signal, rate) {}
  SignalSource source;
  UInt64 position = 0;  // the IO thread's
};

struct DeviceVoices {
  std::vector<std::shared_ptr<Voice>> voices;
};

/// A running physical device.
struct IOEngine::DeviceRun {
  AudioObjectID id = 0;
  std::string uid;
  std::unique_ptr<IODevice> device;
  std::vector<float> input, mix;
  std::vector<std::byte> inputList, mixList;
  std::size_t users = 0;                            // client runs that use it
  std::map<pid_t, std::shared_ptr<Voice>> voiceOf;  // control side: the processes it hears

  std::unique_ptr<DeviceVoices> voices;
  std::atomic<DeviceVoices*> published{nullptr};
  std::atomic<DeviceVoices*> inUse{nullptr};

  // The IO thread's.
  UInt64 counter = 0;
  UInt64 step = ~UInt64{0};    // the step it last gathered in
  bool touched = false;        // gathered and not yet delivered
  std::vector<UInt8> written;  // per mix buffer: a client wrote it in this step
  IOCycle stamps;

  DeviceRun(AudioObjectID id, std::string uid, std::unique_ptr<IODevice> d)
      : id(id), uid(std::move(uid)), device(std::move(d)) {
    const UInt32 frames = device->frames;
    input.resize(sampleCount(device->inputChannels, frames));
    mix.resize(sampleCount(device->outputChannels, frames));
    inputList = bufferList(device->inputChannels, input.data(), frames);
    mixList = bufferList(device->outputChannels, mix.data(), frames);
    written.resize(device->outputChannels.size());
  }

  /// Mix buffer `j`, for a client that writes it in this step: the first writer gets it zeroed
  /// (and may write it directly), the later ones add to it. The IO thread.
  float* claim(UInt32 j, bool& first) {
    const auto& buffer = listOf(mixList).mBuffers[j];
    first = written[j] == 0;
    if (first) {
      written[j] = 1;
      std::memset(buffer.mData, 0, buffer.mDataByteSize);
    }
    return static_cast<float*>(buffer.mData);
  }

  /// Gathers the input of this step's cycle, once per step. The IO thread.
  void prepare(UInt64 now) {
    if (step == now) return;
    step = now;
    touched = true;
    IODevice& d = *device;
    d.clock(counter, static_cast<Float64>(counter * d.frames), stamps);
    if (!d.fillsInput) std::fill(input.begin(), input.end(), 0.0F);
    d.gather(stamps, listOf(inputList));
    std::fill(written.begin(), written.end(), UInt8{0});
  }

  /// Adds the processes playing to it and delivers the cycle's mix. The IO thread.
  void finish() {
    touched = false;
    IODevice& d = *device;
    const auto& mixBuffers = listOf(mixList);
    for (UInt32 j = 0; j < mixBuffers.mNumberBuffers; ++j) {
      if (written[j] == 0) std::memset(mixBuffers.mBuffers[j].mData, 0, mixBuffers.mBuffers[j].mDataByteSize);
    }
    const DeviceVoices* current = acquire(published, inUse);
    for (const auto& voice : current->voices) {
      UInt32 first = 0;
      for (UInt32 i = 0; i < mixBuffers.mNumberBuffers; ++i) {
        const auto& buffer = mixBuffers.mBuffers[i];
        voice->source.addTo(voice->position, static_cast<float*>(buffer.mData), d.frames, buffer.mNumberChannels,
                            first);
        first += buffer.mNumberChannels;
      }
      voice->position += d.frames;
    }
    inUse.store(nullptr);
    d.deliver(stamps, mixBuffers);
    ++counter;
  }
};

/// What a client run's cycle calls: its started IO procs (those that run on the IO thread, and
/// those handed off to another thread), and the voices its taps hear.
struct ClientVoices {
  struct TapVoice {
    std::shared_ptr<Voice> voice;
    UInt32 buffer = 0;  // the input buffer of the tap
  };
  std::vector<std::shared_ptr<const AudioDeviceIOBlock>> procs;
  std::vector<std::shared_ptr<HandOffIOProc>> handOffs;
  std::vector<TapVoice> tapVoices;
  // The IO thread's, per hand-off IO proc: the cycle was handed over and is to be collected.
  mutable std::vector<UInt8> handed;
};

/// The started IO procs of one device, with the device runs and taps its buffers come from.
struct IOEngine::ClientRun {
  AudioObjectID id = 0;
  UInt32 frames = defaultBufferFrameSize;
  Float64 sampleRate = 48000;
  std::vector<DeviceRun*> devices;  // every device run it uses, each counted once in its users
  DeviceRun* master = nullptr;      // its clock; none for an aggregate of taps only
  struct Target {
    DeviceRun* run = nullptr;
    UInt32 buffer = 0;
  };
  std::vector<Target> outputTargets;  // per output buffer: the device mix it is added to
  struct TapBuffer {
    AudioObjectID tap = 0;
    UInt32 buffer = 0;  // its input buffer
  };
  std::vector<TapBuffer> taps;
  std::vector<float> own;  // tap buffers and silence for a stream its device does not have
  std::vector<std::byte> inputTemplate, inputList;
  std::vector<float> output, sum;
  std::vector<std::byte> outputTemplate, outputList, sumList;
  std::vector<float*> ownSums;      // per output buffer: its part of `sum`
  std::vector<UInt8> direct;        // per output buffer: the first IO proc writes its device's mix in this cycle
  std::vector<UInt64> composition;  // what it was built from, to see a change
  std::shared_ptr<std::atomic<UInt64>> overloads;  // cycles that missed their deadline; kept per device

  std::map<std::pair<std::size_t, pid_t>, std::shared_ptr<Voice>> tapVoiceOf;  // control side
  std::unique_ptr<ClientVoices> clients;
  std::atomic<ClientVoices*> published{nullptr};
  std::atomic<ClientVoices*> inUse{nullptr};

  // The IO thread's.
  UInt64 counter = 0;
  UInt64 due = 0;  // the multiple of the period its next cycle is due at; 0 before its first
  double periodTicks = 0;
  UInt64 anchor = 0;  // host time of sample 0 when it has no master
  IOCycle stamps;
  const ClientVoices* current = nullptr;  // between `begin` and `end`
  bool cycling = false;                   // `begin` ran in this step
  bool overloaded = false;                // a deadline was missed (or cycles skipped) since the last `end`
  bool announce = false;                  // `end` counted an overload that is yet to be announced

  /// The first half of a cycle: gathers the input, hands the cycle to every hand-off IO proc
  /// (waking them all at once) and lays out the sums. The IO thread.
  void begin(UInt64 step) {
    cycling = true;
    for (DeviceRun* run : devices) run->prepare(step);
    if (master != nullptr) {
      stamps = master->stamps;
    } else {
      constexpr UInt32 valid = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
      const auto sampleTime = static_cast<Float64>(counter * frames);
      stamps.counter = counter;
      stamps.now.mSampleTime = sampleTime;
      stamps.now.mHostTime = anchor + static_cast<UInt64>(static_cast<double>(counter) * periodTicks);
      stamps.now.mFlags = valid;
      stamps.inputTime = stamps.now;
      stamps.inputTime.mSampleTime = sampleTime - frames;
      stamps.outputTime = stamps.now;
    }
    std::fill(own.begin(), own.end(), 0.0F);
    current = acquire(published, inUse);
    const auto& inputBuffers = listOf(inputTemplate);
    for (const auto& tapVoice : current->tapVoices) {
      const auto& buffer = inputBuffers.mBuffers[tapVoice.buffer];
      tapVoice.voice->source.addTo(tapVoice.voice->position, static_cast<float*>(buffer.mData), frames,
                                   buffer.mNumberChannels);
      tapVoice.voice->position += frames;
    }
    if (current->procs.empty() && current->handOffs.empty()) return;

    // Where each output buffer's sum goes: straight into its device's mix when this client is
    // the first to write that buffer in the step and their shapes agree, else into the client's
    // own sum, added to the device's mix afterwards.
    auto& sums = listOf(sumList);
    for (std::size_t i = 0; i < outputTargets.size(); ++i) {
      const Target& target = outputTargets[i];
      auto& buffer = sums.mBuffers[i];
      direct[i] = 0;
      if (target.run != nullptr &&
          listOf(target.run->mixList).mBuffers[target.buffer].mNumberChannels == buffer.mNumberChannels) {
        bool fresh = false;
        auto* const mixed = target.run->claim(target.buffer, fresh);
        if (fresh) {
          direct[i] = 1;
          buffer.mData = mixed;
          continue;
        }
      }
      buffer.mData = ownSums[i];
      std::memset(buffer.mData, 0, buffer.mDataByteSize);
    }
    for (std::size_t i = 0; i < current->handOffs.size(); ++i) {
      const auto outcome = current->handOffs[i]->handOver(&stamps.now, &listOf(inputTemplate), &stamps.inputTime,
                                                          &listOf(outputTemplate), &stamps.outputTime);
      current->handed[i] = outcome == HandOffIOProc::Outcome::handed ? 1 : 0;
      if (outcome == HandOffIOProc::Outcome::missed) overloaded = true;
    }
  }

  /// The second half: runs the IO procs of the IO thread, then collects the hand-off IO procs'
  /// output against `deadline`, and adds the sums to the devices' mixes. A cycle that ends past
  /// its deadline, or whose hand-off IO proc did not answer in time, is an overload. The IO thread.
  void end(std::chrono::steady_clock::time_point deadline) {
    cycling = false;
    const ClientVoices* voices = current;
    current = nullptr;
    if (voices->procs.empty() && voices->handOffs.empty()) {
      inUse.store(nullptr);
      finishCycle();
      return;
    }
    auto& sums = listOf(sumList);
    bool first = true;
    for (const auto& proc : voices->procs) {
      // The first IO proc writes straight into the zeroed sums, the others into a zeroed scratch
      // block that is added to them. Each gets fresh copies of the lists, which it may change.
      if (!first) std::fill(output.begin(), output.end(), 0.0F);
      std::memcpy(inputList.data(), inputTemplate.data(), inputList.size());
      std::memcpy(outputList.data(), (first ? sumList : outputTemplate).data(), outputList.size());
      (*proc)(&stamps.now, &listOf(inputList), &stamps.inputTime, &listOf(outputList), &stamps.outputTime);
      if (!first) {
        const auto& scratch = listOf(outputTemplate);
        for (UInt32 i = 0; i < sums.mNumberBuffers; ++i) addBuffer(scratch.mBuffers[i], sums.mBuffers[i], frames);
      }
      first = false;
    }
    if (!voices->procs.empty() && std::chrono::steady_clock::now() > deadline) overloaded = true;
    // Every hand-off IO proc was woken in `begin`; they all answer against the same deadline.
    for (std::size_t i = 0; i < voices->handOffs.size(); ++i) {
      if (voices->handed[i] == 0) continue;
      if (voices->handOffs[i]->collect(deadline, sums) == HandOffIOProc::Outcome::missed) overloaded = true;
    }
    inUse.store(nullptr);
    for (std::size_t i = 0; i < outputTargets.size(); ++i) {
      const Target& target = outputTargets[i];
      if (target.run == nullptr || direct[i] != 0) continue;
      bool fresh = false;
      target.run->claim(target.buffer, fresh);
      addBuffer(sums.mBuffers[i], listOf(target.run->mixList).mBuffers[target.buffer], frames);
    }
    finishCycle();
  }

  void finishCycle() {
    ++counter;
    if (overloaded) {
      overloaded = false;
      announce = true;
      overloads->fetch_add(1, std::memory_order_relaxed);
    }
  }
};

/// What the IO thread runs.
struct IOEngine::Schedule {
  std::vector<ClientRun*> clients;
  std::vector<DeviceRun*> devices;
};

IOEngine::IOEngine(IOMachine& machine, FaultPlan& faults, IOClock clock, std::chrono::nanoseconds manualDeadline)
    : machine_(machine), faults_(faults), manual_(clock == IOClock::manual), manualDeadline_(manualDeadline) {}

IOEngine::~IOEngine() { reset(); }

// ---- IO procs

OSStatus IOEngine::createIOProc(AudioDeviceIOProcID* outID, AudioObjectID device, const DispatchQueue* queue,
                                AudioDeviceIOBlock block) {
  if (onIOThread || queue != nullptr || !block) return kAudioHardwareIllegalOperationError;
  if (!describedFrameSize(device)) return kAudioHardwareBadDeviceError;
  const std::lock_guard lock(control_);
  if (const OSStatus status = faults_.takeCreationFault(FaultPlan::Creation::ioProc)) return status;
  const UInt64 number = nextProc_++;
  procs_[number] = {device, std::make_shared<const AudioDeviceIOBlock>(std::move(block)), nullptr, false};
  *outID = reinterpret_cast<AudioDeviceIOProcID>(static_cast<std::uintptr_t>(number));
  return 0;
}

OSStatus IOEngine::createHandOffIOProc(AudioDeviceIOProcID* outID, AudioObjectID device,
                                       std::shared_ptr<HandOffIOProc> proc) {
  if (onIOThread || !proc) return kAudioHardwareIllegalOperationError;
  if (!describedFrameSize(device)) return kAudioHardwareBadDeviceError;
  const std::lock_guard lock(control_);
  if (const OSStatus status = faults_.takeCreationFault(FaultPlan::Creation::ioProc)) return status;
  const UInt64 number = nextProc_++;
  procs_[number] = {device, nullptr, std::move(proc), false};
  *outID = reinterpret_cast<AudioDeviceIOProcID>(static_cast<std::uintptr_t>(number));
  return 0;
}

OSStatus IOEngine::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc) {
  if (onIOThread) return kAudioHardwareIllegalOperationError;
  const std::lock_guard lock(control_);
  const auto found = procs_.find(reinterpret_cast<std::uintptr_t>(proc));
  if (found == procs_.end() || found->second.device != device) return kAudioHardwareBadObjectError;
  const bool started = found->second.started;
  procs_.erase(found);
  if (started) (void)updateRun(device);
  return 0;
}

OSStatus IOEngine::start(AudioObjectID device, AudioDeviceIOProcID proc) {
  if (onIOThread) return kAudioHardwareIllegalOperationError;
  const std::lock_guard lock(control_);
  const auto found = procs_.find(reinterpret_cast<std::uintptr_t>(proc));
  if (found == procs_.end() || found->second.device != device) return kAudioHardwareBadObjectError;
  if (found->second.started) return 0;
  if (const OSStatus status = faults_.takeCreationFault(FaultPlan::Creation::deviceStart)) return status;
  found->second.started = true;
  const OSStatus status = updateRun(device);
  if (status != 0) found->second.started = false;
  return status;
}

OSStatus IOEngine::stop(AudioObjectID device, AudioDeviceIOProcID proc) {
  if (onIOThread) return kAudioHardwareIllegalOperationError;
  const std::lock_guard lock(control_);
  const auto found = procs_.find(reinterpret_cast<std::uintptr_t>(proc));
  if (found == procs_.end() || found->second.device != device) return kAudioHardwareBadObjectError;
  if (!found->second.started) return 0;
  found->second.started = false;
  return updateRun(device);
}

// ---- runs

struct IOEngine::Retired {
  std::vector<std::unique_ptr<ClientRun>> clients;
  std::vector<std::unique_ptr<DeviceRun>> devices;
};

UInt32 IOEngine::periodOf(AudioObjectID device) const {
  if (const auto size = frameSizes_.find(device); size != frameSizes_.end()) return size->second;
  return describedFrameSize(device).value_or(defaultBufferFrameSize);
}

OSStatus IOEngine::useDevice(AudioObjectID device, UInt32 frames, DeviceRun*& run) {
  if (const auto found = deviceRuns_.find(device); found != deviceRuns_.end()) {
    // A running device keeps its period; a client with another one cannot share its cycles.
    if (found->second->device->frames != frames) return kAudioHardwareIllegalOperationError;
    ++found->second->users;
    run = found->second.get();
    return 0;
  }
  std::string uid;
  auto made = makeDevice(device, uid);
  if (!made) return kAudioHardwareBadDeviceError;
  made->frames = frames;
  if (const OSStatus status = made->start()) return status;
  auto fresh = std::make_unique<DeviceRun>(device, uid, std::move(made));
  fresh->users = 1;
  run = fresh.get();
  deviceRuns_[device] = std::move(fresh);
  return 0;
}

void IOEngine::releaseDevice(DeviceRun* run, Retired& retired) {
  if (--run->users > 0) return;
  const auto found = deviceRuns_.find(run->id);
  retired.devices.push_back(std::move(found->second));
  deviceRuns_.erase(found);
}

OSStatus IOEngine::makeClientRun(AudioObjectID device, std::unique_ptr<ClientRun>& result, Retired& retired) {
  const auto kind = machine_.ioDevice(device).kind;
  if (kind == IOMachine::Device::Kind::none) return kAudioHardwareBadDeviceError;
  const bool aggregate = kind == IOMachine::Device::Kind::aggregate;
  auto run = std::make_unique<ClientRun>();
  run->id = device;
  run->frames = periodOf(device);
  const UInt32 frames = run->frames;

  // Where each input and output buffer of the client lies: a device run's buffer, or its own.
  struct Source {
    DeviceRun* run = nullptr;
    UInt32 buffer = 0;
    AudioObjectID tap = 0;
    UInt32 channels = 0;
  };
  std::vector<Source> inputs;
  std::vector<Source> outputs;
  const auto failWith = [&](OSStatus status) {
    for (DeviceRun* used : run->devices) releaseDevice(used, retired);
    return status;
  };
  // The device run of `id`, taken once per client run.
  const auto deviceRun = [&](AudioObjectID id, DeviceRun*& out) -> OSStatus {
    for (DeviceRun* used : run->devices) {
      if (used->id == id) {
        out = used;
        return 0;
      }
    }
    if (const OSStatus status = useDevice(id, frames, out)) return status;
    run->devices.push_back(out);
    return 0;
  };

  if (aggregate) {
    const auto io = machine_.aggregateIO(device);
    if (!io) return kAudioHardwareBadDeviceError;
    run->sampleRate = io->sampleRate;
    std::map<AudioObjectID, UInt32> nextInput;
    std::map<AudioObjectID, UInt32> nextOutput;
    for (const auto& input : io->inputs) {
      run->composition.insert(run->composition.end(), {input.device, input.tap, input.stream, input.channels});
      if (input.device == 0) {
        inputs.push_back({nullptr, 0, input.tap, input.channels});
        continue;
      }
      DeviceRun* used = nullptr;
      if (const OSStatus status = deviceRun(input.device, used)) return failWith(status);
      inputs.push_back({used, nextInput[input.device]++, 0, input.channels});
    }
    for (const auto& output : io->outputs) {
      run->composition.insert(run->composition.end(), {output.device, 1, output.stream, output.channels});
      DeviceRun* used = nullptr;
      if (const OSStatus status = deviceRun(output.device, used)) return failWith(status);
      outputs.push_back({used, nextOutput[output.device]++, 0, output.channels});
    }
    run->composition.push_back(io->master);
    for (DeviceRun* used : run->devices) {
      if (used->id == io->master) run->master = used;
    }
    if (run->master == nullptr && !run->devices.empty()) run->master = run->devices.front();
  } else {
    DeviceRun* used = nullptr;
    if (const OSStatus status = deviceRun(device, used)) return status;
    run->master = used;
    run->sampleRate = used->device->sampleRate;
    const auto& in = used->device->inputChannels;
    const auto& out = used->device->outputChannels;
    for (UInt32 i = 0; i < in.size(); ++i) inputs.push_back({used, i, 0, in[i]});
    for (UInt32 i = 0; i < out.size(); ++i) outputs.push_back({used, i, 0, out[i]});
  }

  // The input list points into the device runs' input buffers; taps, and streams that a device
  // run does not have as described, get buffers of the client's own.
  std::vector<UInt32> inputChannels;
  std::vector<UInt32> ownChannels;
  std::vector<bool> shared;
  for (const auto& input : inputs) {
    inputChannels.push_back(input.channels);
    shared.push_back(input.run != nullptr && input.buffer < input.run->device->inputChannels.size() &&
                     input.run->device->inputChannels[input.buffer] == input.channels);
    if (!shared.back()) ownChannels.push_back(input.channels);
  }
  run->own.resize(sampleCount(ownChannels, frames));
  run->inputTemplate = bufferList(inputChannels, nullptr, frames);
  auto& inputList = listOf(run->inputTemplate);
  float* own = run->own.data();
  for (UInt32 i = 0; i < inputs.size(); ++i) {
    const auto& input = inputs[i];
    if (shared[i]) {
      inputList.mBuffers[i].mData = listOf(input.run->inputList).mBuffers[input.buffer].mData;
    } else {
      inputList.mBuffers[i].mData = own;
      own += static_cast<std::size_t>(input.channels) * frames;
    }
    if (input.tap != 0) run->taps.push_back({input.tap, i});
  }
  run->inputList = run->inputTemplate;

  std::vector<UInt32> outputChannels;
  for (const auto& output : outputs) {
    outputChannels.push_back(output.channels);
    const bool present = output.buffer < output.run->device->outputChannels.size();
    run->outputTargets.push_back({present ? output.run : nullptr, output.buffer});
  }
  run->output.resize(sampleCount(outputChannels, frames));
  run->sum.resize(run->output.size());
  run->outputTemplate = bufferList(outputChannels, run->output.data(), frames);
  run->outputList = run->outputTemplate;
  run->sumList = bufferList(outputChannels, run->sum.data(), frames);
  for (UInt32 i = 0; i < outputChannels.size(); ++i) {
    run->ownSums.push_back(static_cast<float*>(listOf(run->sumList).mBuffers[i].mData));
  }
  run->direct.resize(outputChannels.size());

  run->periodTicks = frames / run->sampleRate * hostTicksPerSecond();
  run->anchor = mach_absolute_time();
  auto& overloads = overloads_[device];
  if (!overloads) overloads = std::make_shared<std::atomic<UInt64>>(0);
  run->overloads = overloads;
  result = std::move(run);
  return 0;
}

OSStatus IOEngine::updateRun(AudioObjectID device) {
  const bool wanted = std::any_of(procs_.begin(), procs_.end(), [&](const auto& entry) {
    return entry.second.device == device && entry.second.started;
  });
  Retired retired;
  const auto running = clientRuns_.find(device);
  if (wanted && running == clientRuns_.end()) {
    std::unique_ptr<ClientRun> run;
    if (const OSStatus status = makeClientRun(device, run, retired)) {
      publishSchedule();
      finish(retired);
      return status;
    }
    clientRuns_[device] = std::move(run);
  } else if (!wanted && running != clientRuns_.end()) {
    removeRun(device, retired);
  }
  publishClients();
  publishSchedule();
  finish(retired);
  return 0;
}

void IOEngine::removeRun(AudioObjectID device, Retired& retired) {
  const auto found = clientRuns_.find(device);
  if (found == clientRuns_.end()) return;
  for (DeviceRun* used : found->second->devices) releaseDevice(used, retired);
  retired.clients.push_back(std::move(found->second));
  clientRuns_.erase(found);
}

// Caller holds control_, and has published a schedule without the retired runs.
void IOEngine::finish(Retired& retired) {
  retired.clients.clear();
  for (auto& stopped : retired.devices) {
    stopped->device->stop();
    // A simulated device with a record file writes what it kept.
    const auto path = machine_.machineState().read([&](const MachineDescription& machine) {
      for (const auto& d : machine.devices) {
        if (d.uid == stopped->uid) return d.record.path;
      }
      return std::string();
    });
    const auto recorder = recorders_.find(stopped->uid);
    if (!path.empty() && recorder != recorders_.end()) {
      const auto problem =
          writeWAV(path, recorder->second->contents(), recorder->second->channels(), stopped->device->sampleRate);
      if (!problem.empty()) {
        std::fprintf(stderr, "audio service: cannot write the recording %s of %s: %s\n", path.c_str(),
                     stopped->uid.c_str(), problem.c_str());
      }
    }
  }
  retired.devices.clear();
}

// Caller holds control_. Publishes to every run what it hears now: the started IO procs of each
// client run, the processes each tap of a running aggregate mixes down, and the processes each
// device run plays, less those that a tap mutes.
void IOEngine::publishClients() {
  struct TapInfo {
    std::set<pid_t> pids;
    CATapMuteBehavior mute = CATapUnmuted;
  };
  std::map<AudioObjectID, TapInfo> taps;
  for (auto& mix : machine_.tapMixes()) taps[mix.tap] = {std::move(mix.pids), mix.mute};
  struct Playing {
    pid_t pid = 0;
    Signal signal;
    std::string device;
  };
  const auto playing = machine_.machineState().read([&](const MachineDescription& machine) {
    std::vector<Playing> result;
    for (const auto& process : machine.processes) {
      if (!process.playing) continue;
      result.push_back({process.pid, process.signal,
                        process.outputDevice.empty() ? machine.defaultOutputDevice : process.outputDevice});
    }
    return result;
  });
  // A process tapped "muted" is not heard on its device while the tap exists; "muted when
  // tapped" while a running aggregate reads the tap.
  std::set<pid_t> muted;
  std::set<AudioObjectID> readTaps;
  for (const auto& [id, run] : clientRuns_) {
    for (const auto& tap : run->taps) readTaps.insert(tap.tap);
  }
  for (const auto& [id, tap] : taps) {
    if (tap.mute == CATapMuted || (tap.mute == CATapMutedWhenTapped && readTaps.contains(id))) {
      muted.insert(tap.pids.begin(), tap.pids.end());
    }
  }
  const auto voice = [](std::shared_ptr<Voice>& kept, const Playing& process, Float64 rate) {
    if (kept) return true;
    try {
      kept = std::make_shared<Voice>(process.signal, rate);
      return true;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "audio service: process %d: %s\n", static_cast<int>(process.pid), error.what());
      return false;
    }
  };

  for (auto& [id, run] : deviceRuns_) {
    auto voices = std::make_unique<DeviceVoices>();
    std::map<pid_t, std::shared_ptr<Voice>> heard;
    for (const auto& process : playing) {
      if (run->uid.empty() || process.device != run->uid || muted.contains(process.pid)) continue;
      auto& kept = heard[process.pid] = run->voiceOf[process.pid];
      if (voice(kept, process, run->device->sampleRate)) voices->voices.push_back(kept);
    }
    run->voiceOf = std::move(heard);
    replace(run->voices, std::move(voices), run->published, run->inUse);
  }
  for (auto& [id, run] : clientRuns_) {
    auto clients = std::make_unique<ClientVoices>();
    for (const auto& [number, proc] : procs_) {
      if (proc.device != id || !proc.started) continue;
      if (proc.handOff) {
        clients->handOffs.push_back(proc.handOff);
      } else {
        clients->procs.push_back(proc.block);
      }
    }
    clients->handed.resize(clients->handOffs.size());
    std::map<std::pair<std::size_t, pid_t>, std::shared_ptr<Voice>> heard;
    for (std::size_t t = 0; t < run->taps.size(); ++t) {
      const auto tap = taps.find(run->taps[t].tap);
      if (tap == taps.end()) continue;
      for (const auto& process : playing) {
        if (!tap->second.pids.contains(process.pid)) continue;
        auto& kept = heard[{t, process.pid}] = run->tapVoiceOf[{t, process.pid}];
        if (voice(kept, process, run->sampleRate)) clients->tapVoices.push_back({kept, run->taps[t].buffer});
      }
    }
    run->tapVoiceOf = std::move(heard);
    replace(run->clients, std::move(clients), run->published, run->inUse);
  }
}

// Caller holds control_. Hands the IO thread the runs as they are, starting the thread for the
// first run and stopping it after the last.
void IOEngine::publishSchedule() {
  auto schedule = std::make_unique<Schedule>();
  for (auto& [id, run] : clientRuns_) schedule->clients.push_back(run.get());
  for (auto& [id, run] : deviceRuns_) schedule->devices.push_back(run.get());
  const bool empty = schedule->clients.empty();
  replace(schedule_, std::move(schedule), publishedSchedule_, scheduleInUse_);
  if (!empty && !thread_.joinable()) {
    {
      const std::lock_guard lock(wakeMutex_);
      quit_ = false;
    }
    threads_.fetch_add(1);
    thread_ = std::thread([this] { ioLoop(); });
  } else if (empty && thread_.joinable()) {
    {
      const std::lock_guard lock(wakeMutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
}

void IOEngine::ioLoop() {
  onIOThread = true;
  // Real-time priority where the system allows it; otherwise the highest ordinary one it may take.
  if (!manual_) (void)promoteToRealTime();
  const UInt64 epoch = mach_absolute_time();
  UInt64 step = 0;
  std::unique_lock lock(wakeMutex_);
  for (;;) {
    if (manual_) {
      wake_.wait(lock, [this] { return quit_ || cyclesDone_ < cyclesRequested_; });
    }
    if (quit_) break;
    lock.unlock();
    UInt64 next = ~UInt64{0};
    Schedule* schedule = acquire(publishedSchedule_, scheduleInUse_);
    {
      // The step is real-time work: the guard counts any allocation or blocking lock in it.
      const realtime::CycleScope guarded(guard_);
      const UInt64 now = mach_absolute_time();
      const auto started = std::chrono::steady_clock::now();
      UInt64 cycles = 0;
      // First every due run hands its cycle over (all hand-off IO procs wake at once), then each
      // finishes its cycle against its own deadline: the step's start and one IO period (the
      // manual deadline on the manual clock).
      for (ClientRun* run : schedule->clients) {
        if (manual_) {
          run->begin(step);
          ++cycles;
          continue;
        }
        // Due at epoch + k * period; a run that fell behind by more than a period skips ahead,
        // and the cycles it skips are an overload.
        const auto at = [&](UInt64 k) {
          return epoch + static_cast<UInt64>(static_cast<double>(k) * run->periodTicks);
        };
        const auto current = static_cast<UInt64>(static_cast<double>(now - epoch) / run->periodTicks);
        if (run->due == 0 || run->due + 1 < current) {
          if (run->due != 0) run->overloaded = true;
          run->due = current + 1;
        }
        if (at(run->due) <= now) {
          run->begin(step);
          ++cycles;
          ++run->due;
        }
        next = std::min(next, at(run->due));
      }
      for (ClientRun* run : schedule->clients) {
        if (!run->cycling) continue;
        const auto budget = manual_ ? manualDeadline_
                                    : std::chrono::nanoseconds(static_cast<std::int64_t>(
                                          1e9 * static_cast<double>(run->frames) / run->sampleRate));
        run->end(started + budget);
      }
      for (DeviceRun* run : schedule->devices) {
        if (run->touched) run->finish();
      }
      // The IO thread is the only writer of both counts.
      guard_.cycles.store(guard_.cycles.load(std::memory_order_relaxed) + cycles, std::memory_order_relaxed);
      guard_.steps.store(guard_.steps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    // Overloads are announced after the step, outside the real-time part: the announcement
    // reaches the listeners' queues, which may allocate and lock.
    for (ClientRun* run : schedule->clients) {
      if (!run->announce) continue;
      run->announce = false;
      overloadTotal_.fetch_add(1, std::memory_order_relaxed);
      machine_.overloaded(run->id);
    }
    scheduleInUse_.store(nullptr);
    ++step;
    lock.lock();
    if (manual_) {
      if (++cyclesDone_ == cyclesRequested_) wake_.notify_all();
      continue;
    }
    // Waits at most a few milliseconds at a time, so that a host clock that is moved by hand
    // (System/EmulatedSystem.h) is followed too.
    const UInt64 later = mach_absolute_time();
    if (next > later && !quit_) {
      const double nanoseconds = static_cast<double>(next - later) * 1e9 / hostTicksPerSecond();
      wake_.wait_for(lock, std::min(std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds)),
                                    std::chrono::nanoseconds(std::chrono::milliseconds(5))));
    }
  }
  cyclesDone_ = cyclesRequested_;
  wake_.notify_all();
  threads_.fetch_sub(1);
}

void IOEngine::runCycles(UInt64 cycles) {
  std::unique_lock lock(wakeMutex_);
  if (!manual_ || !thread_.joinable() || quit_) return;
  cyclesRequested_ += cycles;
  wake_.notify_all();
  wake_.wait(lock, [this] { return cyclesDone_ >= cyclesRequested_; });
}

void IOEngine::refresh() {
  const std::lock_guard lock(control_);
  publishClients();
}

void IOEngine::compositesChanged() {
  const std::lock_guard lock(control_);
  Retired retired;
  std::vector<AudioObjectID> runs;
  for (const auto& [id, run] : clientRuns_) runs.push_back(id);
  for (const AudioObjectID id : runs) {
    const auto kind = machine_.ioDevice(id).kind;
    if (kind == IOMachine::Device::Kind::none) {
      // A device that is gone takes its IO procs with it.
      std::erase_if(procs_, [&](const auto& entry) { return entry.second.device == id; });
      removeRun(id, retired);
      continue;
    }
    if (kind != IOMachine::Device::Kind::aggregate) continue;
    std::unique_ptr<ClientRun> fresh;
    const OSStatus status = makeClientRun(id, fresh, retired);
    if (status == 0 && fresh->composition == clientRuns_[id]->composition) {
      for (DeviceRun* used : fresh->devices) releaseDevice(used, retired);
      continue;
    }
    // The aggregate runs on with its new streams: its IO procs see the new buffer lists.
    removeRun(id, retired);
    if (status == 0) {
      clientRuns_[id] = std::move(fresh);
    } else {
      for (auto& [number, proc] : procs_) {
        if (proc.device == id) proc.started = false;
      }
    }
  }
  publishClients();
  publishSchedule();
  finish(retired);
}

void IOEngine::reset() {
  const std::lock_guard lock(control_);
  Retired retired;
  while (!clientRuns_.empty()) removeRun(clientRuns_.begin()->first, retired);
  procs_.clear();
  publishClients();
  publishSchedule();
  finish(retired);
}

UInt32 IOEngine::bufferFrameSize(AudioObjectID device) {
  {
    const std::lock_guard lock(control_);
    if (const auto found = frameSizes_.find(device); found != frameSizes_.end()) return found->second;
  }
  return describedFrameSize(device).value_or(0);
}

OSStatus IOEngine::setBufferFrameSize(AudioObjectID device, UInt32 frames) {
  if (frames < 15 || frames > 4096) return kAudioHardwareIllegalOperationError;
  const std::lock_guard lock(control_);
  frameSizes_[device] = frames;
  return 0;
}

bool IOEngine::isRunning(AudioObjectID device) const {
  const std::lock_guard lock(control_);
  return clientRuns_.contains(device) || deviceRuns_.contains(device);
}

std::size_t IOEngine::ioProcCount() const {
  const std::lock_guard lock(control_);
  return procs_.size();
}

std::vector<float> IOEngine::recording(const std::string& uid) const {
  const std::lock_guard lock(control_);
  const auto found = recorders_.find(uid);
  return found == recorders_.end() ? std::vector<float>() : found->second->contents();
}

RealTimeReport IOEngine::realTimeReport() const {
  RealTimeReport report;
  report.steps = guard_.steps.load(std::memory_order_relaxed);
  report.cycles = guard_.cycles.load(std::memory_order_relaxed);
  report.allocations = guard_.allocations.load(std::memory_order_relaxed);
  report.blockingCalls = guard_.blockingCalls.load(std::memory_order_relaxed);
  report.guarded = realtime::hooksInstalled();
  report.overloads = overloadTotal_.load(std::memory_order_relaxed);
  return report;
}

UInt64 IOEngine::overloadCount(AudioObjectID device) const {
  const std::lock_guard lock(control_);
  const auto found = overloads_.find(device);
  return found == overloads_.end() ? 0 : found->second->load(std::memory_order_relaxed);
}

}  // namespace platform
