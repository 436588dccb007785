// The IO engine (IOEngine.hpp): IO procs, the runs and domains they need, made and published on
// the control side, and the IO thread, which runs the domains' cycles in host-time order on the
// real-time or the manual clock. The cycles themselves are IORuns.cpp.

#include "IOEngine.hpp"

#include <mach/mach_time.h>

#include <RealTimeGuard/RealTimeGuard.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <set>
#include <stdexcept>
#include <tuple>

#include "IODevices.hpp"
#include "IORuns.hpp"
#include "RealTimeScheduling.hpp"

namespace platform {

namespace {

thread_local bool onIOThread = false;

/// Between the control side's calls only: a client's devices in lockstep run at periods that
/// cannot serve it as they run.
constexpr OSStatus lockstepConflict = 'lkst';

AudioBufferList& listOf(std::vector<std::byte>& bytes) { return *reinterpret_cast<AudioBufferList*>(bytes.data()); }

/// The IO thread's side of the published schedule: announces the pointer it uses in `inUse`, and
/// checks that it is still the published one, so that its replacement waits for it.
Schedule* acquireSchedule(const std::atomic<Schedule*>& published, std::atomic<Schedule*>& inUse) {
  Schedule* current = published.load();
  for (;;) {
    inUse.store(current);
    Schedule* again = published.load();
    if (again == current) return current;
    current = again;
  }
}

/// How a bridge between a member on `member`'s clock and an aggregate on `aggregate`'s is made:
/// the writer is the member for an input, the aggregate for an output.
ClockBridge::Options bridgeOptions(UInt32 channels, const DeviceClock& member, UInt32 memberFrames,
                                   const DeviceClock& aggregate, UInt32 frames, bool drift, bool input) {
  ClockBridge::Options options;
  options.channels = channels;
  options.writerRate = input ? member.rate : aggregate.rate;
  options.readerRate = input ? aggregate.rate : member.rate;
  options.writerFrames = input ? memberFrames : frames;
  options.readerFrames = input ? frames : memberFrames;
  options.mode = drift ? ClockBridge::Mode::resample : ClockBridge::Mode::slip;
  options.hostTicksPerSecond = hostTicksPerSecond();
  // Room for both clocks' jitter, which moves the time stamps the fill is measured with.
  options.extraFrames = static_cast<UInt32>(std::ceil(2e-6 * (member.jitter + aggregate.jitter) * options.writerRate));
  return options;
}

}  // namespace

IOEngine::IOEngine(IOMachine& machine, FaultPlan& faults, IOClock clock, std::chrono::nanoseconds manualDeadline)
    : machine_(machine),
      faults_(faults),
      manual_(clock == IOClock::manual),
      manualDeadline_(manualDeadline),
      manualNow_(mach_absolute_time()),
      epoch_(std::make_unique<StepEpoch>()) {}

IOEngine::~IOEngine() { reset(); }

// ---- IO procs

OSStatus IOEngine::createIOProc(AudioDeviceIOProcID* outID, AudioObjectID device, const DispatchQueue* queue,
                                AudioDeviceIOBlock block) {
  if (onIOThread || queue != nullptr || !block) return kAudioHardwareIllegalOperationError;
  if (!describedFrameSize(machine_, device)) return kAudioHardwareBadDeviceError;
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
  if (!describedFrameSize(machine_, device)) return kAudioHardwareBadDeviceError;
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
  std::vector<std::unique_ptr<Domain>> domains;
};

UInt32 IOEngine::periodOf(AudioObjectID device) const {
  if (const auto size = frameSizes_.find(device); size != frameSizes_.end()) return size->second;
  return describedFrameSize(machine_, device).value_or(defaultBufferFrameSize);
}

UInt32 IOEngine::memberFrames(const DeviceClock& member, const DeviceClock& aggregate, UInt32 frames) {
  const auto scaled = std::lround(frames * member.rate / aggregate.rate);
  return static_cast<UInt32>(std::clamp<long>(scaled, 15, 4096));
}

UInt32 IOEngine::bridgeDelay(const DeviceClock& member, UInt32 memberPeriod, const DeviceClock& aggregate,
                             UInt32 frames, bool drift, bool input) {
  // A bridge measures its converter's delay when it is made: made once per shape and kept.
  using Key = std::tuple<double, double, double, UInt32, double, double, double, UInt32, bool, bool>;
  static std::mutex mutex;
  static std::map<Key, UInt32> delays;
  const Key key{member.rate,   member.ppm,       member.jitter, memberPeriod, aggregate.rate,
                aggregate.ppm, aggregate.jitter, frames,        drift,        input};
  const std::lock_guard lock(mutex);
  if (const auto found = delays.find(key); found != delays.end()) return found->second;
  UInt32 delay = 0;
  try {
    const ClockBridge bridge(bridgeOptions(1, member, memberPeriod, aggregate, frames, drift, input));
    // In the aggregate's frames: an output bridge's reader is the member.
    const double latency = input ? bridge.latencyFrames() : bridge.latencyFrames() * aggregate.rate / member.rate;
    delay = static_cast<UInt32>(std::lround(latency));
  } catch (const std::exception&) {
    delay = 0;  // a bridge that cannot be made carries nothing
  }
  delays.emplace(key, delay);
  return delay;
}

Domain* IOEngine::useDomain(const DeviceClock& clock, UInt32 frames) {
  for (const auto& domain : domains_) {
    if (domain->frames == frames && domain->clock.sameAs(clock)) {
      ++domain->users;
      return domain.get();
    }
  }
  domains_.push_back(std::make_unique<Domain>(clock, frames));
  domains_.back()->users = 1;
  return domains_.back().get();
}

void IOEngine::releaseDomain(Domain* domain, Retired& retired) {
  if (domain == nullptr || --domain->users > 0) return;
  const auto found = std::find_if(domains_.begin(), domains_.end(), [&](const auto& d) { return d.get() == domain; });
  retired.domains.push_back(std::move(*found));
  domains_.erase(found);
}

OSStatus IOEngine::useDevice(AudioObjectID device, UInt32 frames, bool lockstep, DeviceRun*& run) {
  if (const auto found = deviceRuns_.find(device); found != deviceRuns_.end()) {
    // A running device keeps its period: a client in lockstep cycles at a multiple of it (its
    // caller made sure); a bridge takes any.
    if (lockstep && found->second->device->frames != frames) return lockstepConflict;
    ++found->second->users;
    run = found->second.get();
    return 0;
  }
  std::string uid;
  auto made = makeIODevice(machine_, device, manual_, recorders_, uid);
  if (!made) return kAudioHardwareBadDeviceError;
  // A bridged member runs at the aggregate's period in its own frames, as near as it takes.
  made->frames = lockstep ? frames : std::clamp(frames, made->minimumFrames, made->maximumFrames);
  if (const OSStatus status = made->start()) return status;
  Domain* domain = useDomain(made->clock(), made->frames);
  auto fresh = std::make_unique<DeviceRun>(device, uid, std::move(made), domain);
  fresh->users = 1;
  run = fresh.get();
  deviceRuns_[device] = std::move(fresh);
  return 0;
}

std::vector<AudioObjectID> IOEngine::lockstepDevices(const AggregateIO& io) {
  std::vector<AudioObjectID> devices;
  const auto add = [&](AudioObjectID device) {
    if (device != 0 && std::find(devices.begin(), devices.end(), device) == devices.end()) devices.push_back(device);
  };
  add(io.master);
  for (const auto& input : io.inputs) {
    if (!input.bridged) add(input.device);
  }
  for (const auto& output : io.outputs) {
    if (!output.bridged) add(output.device);
  }
  return devices;
}

std::vector<AudioObjectID> IOEngine::lockstepDevices(AudioObjectID device) {
  if (machine_.ioDevice(device).kind != IOMachine::Device::Kind::aggregate) return {device};
  const auto io = machine_.aggregateIO(device);
  return io ? lockstepDevices(*io) : std::vector<AudioObjectID>{};
}

std::optional<UInt32> IOEngine::lockstepPeriod(const std::vector<AudioObjectID>& devices, UInt32 frames) const {
  const Domain* running = nullptr;
  UInt32 planned = frames;
  for (const AudioObjectID device : devices) {
    if (const auto found = deviceRuns_.find(device); found != deviceRuns_.end()) {
      if (running != nullptr && found->second->domain != running) return std::nullopt;
      running = found->second->domain;
    } else if (const auto plan = plannedPeriods_.find(device); plan != plannedPeriods_.end()) {
      planned = std::gcd(planned, plan->second);
    }
  }
  if (running == nullptr) return planned;
  if (frames % running->frames != 0 || planned % running->frames != 0) return std::nullopt;
  return running->frames;
}

OSStatus IOEngine::regroup(AudioObjectID device, Retired& retired) {
  // The devices that must cycle together, and the client runs that cycle with them in lockstep,
  // each bringing its own devices in lockstep; then the runs that bridge one of them.
  const auto lockstep = [](const ClientRun& run) {
    std::vector<AudioObjectID> devices;
    for (const DeviceRun* used : run.devices) {
      if (used->domain == run.domain) devices.push_back(used->id);
    }
    return devices;
  };
  const auto devicesOf = lockstepDevices(device);
  std::set<AudioObjectID> devices(devicesOf.begin(), devicesOf.end());
  std::set<AudioObjectID> clients;
  UInt32 period = periodOf(device);
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [id, run] : clientRuns_) {
      const auto used = lockstep(*run);
      if (clients.contains(id) || std::none_of(used.begin(), used.end(), [&](auto d) { return devices.contains(d); })) {
        continue;
      }
      clients.insert(id);
      devices.insert(used.begin(), used.end());
      period = std::gcd(period, run->frames);
      grew = true;
    }
  }
  if (period < minimumBufferFrameSize) return kAudioHardwareIllegalOperationError;
  for (const auto& [id, run] : clientRuns_) {
    if (std::any_of(run->devices.begin(), run->devices.end(),
                    [&](const DeviceRun* d) { return devices.contains(d->id); })) {
      clients.insert(id);
    }
  }

  // They stop, and start again at that period.
  for (const AudioObjectID id : clients) removeRun(id, retired);
  publishClients();
  publishSchedule();
  finish(retired);
  for (const AudioObjectID id : devices) plannedPeriods_[id] = period;
  OSStatus status = 0;
  clients.insert(device);
  for (const AudioObjectID id : clients) {
    std::unique_ptr<ClientRun> run;
    const OSStatus made = makeClientRun(id, run, retired);
    if (made == 0) {
      clientRuns_[id] = std::move(run);
    } else if (id == device) {
      status = made;
    } else {
      // A run that cannot be made again stops, as when its composition can no longer run.
      for (auto& [number, proc] : procs_) {
        if (proc.device == id) proc.started = false;
      }
    }
  }
  plannedPeriods_.clear();
  return status == lockstepConflict ? kAudioHardwareIllegalOperationError : status;
}

void IOEngine::releaseDevice(DeviceRun* run, Retired& retired) {
  if (--run->users > 0) return;
  const auto found = deviceRuns_.find(run->id);
  releaseDomain(run->domain, retired);
  retired.devices.push_back(std::move(found->second));
  deviceRuns_.erase(found);
}

// The run itself is left as it is: the IO thread may still be cycling it until a schedule
// without it is published. Once per run.
void IOEngine::releaseClientRun(const ClientRun& run, Retired& retired) {
  for (DeviceRun* used : run.devices) releaseDevice(used, retired);
  for (const auto& feed : run.feeds) releaseDomain(feed->domain, retired);
  releaseDomain(run.domain, retired);
}

OSStatus IOEngine::makeClientRun(AudioObjectID device, std::unique_ptr<ClientRun>& result, Retired& retired) {
  const auto kind = machine_.ioDevice(device).kind;
  if (kind == IOMachine::Device::Kind::none) return kAudioHardwareBadDeviceError;
  const bool aggregate = kind == IOMachine::Device::Kind::aggregate;
  auto run = std::make_unique<ClientRun>();
  run->id = device;
  run->frames = periodOf(device);
  const UInt32 frames = run->frames;

  // Where each input and output buffer of the client lies: a device run's buffer (in lockstep,
  // or across a bridge), a tap (in the aggregate's cycle, or fed on its own clock), or its own.
  struct Source {
    DeviceRun* run = nullptr;
    UInt32 buffer = 0;
    AudioObjectID tap = 0;
    UInt32 channels = 0;
    bool bridged = false;
    bool drift = false;
    DeviceClock clock;
    std::string uid;  // a tap's
  };
  std::vector<Source> inputs;
  std::vector<Source> outputs;
  const auto failWith = [&](OSStatus status) {
    releaseClientRun(*run, retired);
    return status;
  };
  // The device run of `id`, taken once per client run.
  const auto deviceRun = [&](AudioObjectID id, UInt32 period, bool lockstep, DeviceRun*& out) -> OSStatus {
    const auto used = std::find_if(run->devices.begin(), run->devices.end(), [&](DeviceRun* r) { return r->id == id; });
    if (used != run->devices.end()) {
      out = *used;
    } else {
      if (const OSStatus status = useDevice(id, period, lockstep, out)) return status;
      run->devices.push_back(out);
    }
    // In lockstep it cycles with the client, in its domain.
    if (lockstep && run->domain != nullptr && out->domain != run->domain) return lockstepConflict;
    return 0;
  };

  DeviceClock clock;  // the client's
  if (aggregate) {
    const auto io = machine_.aggregateIO(device);
    if (!io) return kAudioHardwareBadDeviceError;
    run->sampleRate = io->sampleRate;
    clock = io->clock;
    if (io->master != 0) {
      const auto base = lockstepPeriod(lockstepDevices(*io), frames);
      if (!base) return lockstepConflict;
      if (const OSStatus status = deviceRun(io->master, *base, true, run->master)) return failWith(status);
      run->domain = run->master->domain;
      ++run->domain->users;
    } else {
      run->domain = useDomain(clock, frames);
    }
    std::map<AudioObjectID, UInt32> nextInput;
    std::map<AudioObjectID, UInt32> nextOutput;
    for (const auto& input : io->inputs) {
      run->composition.insert(run->composition.end(),
                              {input.device, input.tap, input.stream, input.channels, input.bridged ? 1U : 0U});
      if (input.device == 0) {
        inputs.push_back({nullptr, 0, input.tap, input.channels, input.bridged, input.drift, input.clock, input.uid});
        continue;
      }
      DeviceRun* used = nullptr;
      const UInt32 period = input.bridged ? memberFrames(input.clock, clock, frames) : run->domain->frames;
      if (const OSStatus status = deviceRun(input.device, period, !input.bridged, used)) return failWith(status);
      inputs.push_back(
          {used, nextInput[input.device]++, 0, input.channels, input.bridged, input.drift, input.clock, {}});
    }
    for (const auto& output : io->outputs) {
      run->composition.insert(run->composition.end(),
                              {output.device, 1, output.stream, output.channels, output.bridged ? 1U : 0U});
      DeviceRun* used = nullptr;
      const UInt32 period = output.bridged ? memberFrames(output.clock, clock, frames) : run->domain->frames;
      if (const OSStatus status = deviceRun(output.device, period, !output.bridged, used)) return failWith(status);
      outputs.push_back(
          {used, nextOutput[output.device]++, 0, output.channels, output.bridged, output.drift, output.clock, {}});
    }
    run->composition.push_back(io->master);
  } else {
    const auto base = lockstepPeriod({device}, frames);
    if (!base) return lockstepConflict;
    if (const OSStatus status = deviceRun(device, *base, true, run->master)) return failWith(status);
    DeviceRun* used = run->master;
    run->domain = used->domain;
    ++run->domain->users;
    run->sampleRate = used->device->sampleRate;
    clock = used->device->clock();
    const auto& in = used->device->inputChannels;
    const auto& out = used->device->outputChannels;
    for (UInt32 i = 0; i < in.size(); ++i) inputs.push_back({used, i, 0, in[i], false, false, clock, {}});
    for (UInt32 i = 0; i < out.size(); ++i) outputs.push_back({used, i, 0, out[i], false, false, clock, {}});
  }

  run->stride = frames / run->domain->frames;
  const bool strided = run->stride > 1;

  // A bridge for a stream of `channels` between the member `source` and the client.
  const auto link = [&](const Source& source, UInt32 memberPeriod, bool input, UInt32 buffer) -> BridgeLink* {
    auto made = std::make_unique<BridgeLink>();
    made->bridge = std::make_unique<ClockBridge>(
        bridgeOptions(source.channels, source.clock, memberPeriod, clock, frames, source.drift, input));
    made->input = input;
    made->client = run.get();
    made->clientBuffer = buffer;
    run->links.push_back(std::move(made));
    return run->links.back().get();
  };

  // The input list points into the device runs' input buffers; taps, bridged streams and streams
  // that a device run does not have as described get buffers of the client's own.
  std::vector<UInt32> inputChannels;
  std::vector<UInt32> ownChannels;
  std::vector<bool> shared;
  for (const auto& input : inputs) {
    inputChannels.push_back(input.channels);
    shared.push_back(!input.bridged && input.run != nullptr && input.buffer < input.run->device->inputChannels.size() &&
                     input.run->device->inputChannels[input.buffer] == input.channels);
    if (strided || !shared.back()) ownChannels.push_back(input.channels);
  }
  run->own.resize(sampleCount(ownChannels, frames));
  run->inputTemplate = bufferList(inputChannels, nullptr, frames);
  auto& inputList = listOf(run->inputTemplate);
  float* own = run->own.data();
  try {
    for (UInt32 i = 0; i < inputs.size(); ++i) {
      const auto& input = inputs[i];
      if (shared[i] && !strided) {
        inputList.mBuffers[i].mData = listOf(input.run->inputList).mBuffers[input.buffer].mData;
      } else {
        inputList.mBuffers[i].mData = own;
        own += static_cast<std::size_t>(input.channels) * frames;
        // Gathered a domain cycle at a time, or cleared each cycle.
        if (shared[i]) {
          run->inputSlices.push_back({input.run, input.buffer, i});
        } else {
          run->zeroed.push_back(i);
        }
      }
      if (input.tap != 0 && !input.bridged) run->taps.push_back({input.tap, i});
      if (input.tap != 0 && input.bridged) {
        // Its processes are heard on the tap's own clock, at the aggregate's period in its frames.
        auto feed = std::make_unique<TapFeed>();
        feed->domain = useDomain(input.clock, memberFrames(input.clock, clock, frames));
        feed->client = run.get();
        feed->buffer = i;
        feed->channels = input.channels;
        feed->block.resize(static_cast<std::size_t>(feed->domain->frames) * input.channels);
        run->feeds.push_back(std::move(feed));
        BridgeLink* made = link(input, run->feeds.back()->domain->frames, true, i);
        made->member = input.uid;
        run->feeds.back()->link = made;
        run->inputLinks.push_back(made);
        run->taps.push_back({input.tap, i});
      } else if (input.bridged && input.run != nullptr) {
        IODevice& member = *input.run->device;
        // A stream the member does not have as described stays silent.
        if (input.buffer >= member.inputChannels.size() || member.inputChannels[input.buffer] != input.channels) {
          continue;
        }
        BridgeLink* made = link(input, member.frames, true, i);
        made->device = input.run;
        made->deviceBuffer = input.buffer;
        made->memberSafetyTicks = member.safetyOffset.input * member.ticksPerFrame();
        made->member = input.run->uid;
        run->inputLinks.push_back(made);
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "audio service: device %u: cannot bridge a member's clock: %s\n", device, error.what());
    return failWith(kAudioHardwareUnspecifiedError);
  }
  // A bridge's read writes every frame of its buffer: the cycle clears only the others (a tap's
  // voices add to theirs).
  std::erase_if(run->zeroed, [&](UInt32 buffer) {
    return std::any_of(run->inputLinks.begin(), run->inputLinks.end(),
                       [buffer](const BridgeLink* link) { return link->clientBuffer == buffer; });
  });
  run->inputList = run->inputTemplate;

  std::vector<UInt32> outputChannels;
  try {
    for (UInt32 i = 0; i < outputs.size(); ++i) {
      const auto& output = outputs[i];
      outputChannels.push_back(output.channels);
      const bool present = output.buffer < output.run->device->outputChannels.size();
      if (!output.bridged) {
        // A strided client plays its sums a domain cycle at a time.
        run->outputTargets.push_back({present && !strided ? output.run : nullptr, output.buffer});
        if (present && strided) run->outputSlices.push_back({output.run, output.buffer, i});
        continue;
      }
      run->outputTargets.push_back({nullptr, output.buffer});
      IODevice& member = *output.run->device;
      if (!present || member.outputChannels[output.buffer] != output.channels) continue;
      BridgeLink* made = link(output, member.frames, false, i);
      made->device = output.run;
      made->deviceBuffer = output.buffer;
      made->memberSafetyTicks = member.safetyOffset.output * member.ticksPerFrame();
      made->scratch.resize(static_cast<std::size_t>(member.frames) * output.channels);
      made->member = output.run->uid;
      run->outputLinks.push_back(made);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "audio service: device %u: cannot bridge a member's clock: %s\n", device, error.what());
    return failWith(kAudioHardwareUnspecifiedError);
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
    OSStatus status = makeClientRun(device, run, retired);
    if (status == 0) {
      clientRuns_[device] = std::move(run);
    } else if (status == lockstepConflict) {
      status = regroup(device, retired);
    }
    if (status != 0) {
      publishSchedule();
      finish(retired);
      return status;
    }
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
  releaseClientRun(*found->second, retired);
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
  retired.domains.clear();
}

// Caller holds control_. Publishes to every run what it hears now: the started IO procs of each
// client run, the processes each tap of a running aggregate mixes down, the processes each
// device run plays (less those that a tap mutes) and the bridges its cycles feed and read.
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

  std::map<const DeviceRun*, DeviceVoices*> voicesOf;
  std::vector<std::pair<DeviceRun*, std::unique_ptr<DeviceVoices>>> deviceVoices;
  for (auto& [id, run] : deviceRuns_) {
    auto voices = std::make_unique<DeviceVoices>();
    std::map<pid_t, std::shared_ptr<Voice>> heard;
    for (const auto& process : playing) {
      if (run->uid.empty() || process.device != run->uid || muted.contains(process.pid)) continue;
      auto& kept = heard[process.pid] = run->voiceOf[process.pid];
      if (voice(kept, process, run->device->sampleRate)) voices->voices.push_back(kept);
    }
    run->voiceOf = std::move(heard);
    voicesOf[run.get()] = voices.get();
    deviceVoices.emplace_back(run.get(), std::move(voices));
  }
  for (const auto& [id, run] : clientRuns_) {
    for (const auto& link : run->links) {
      if (link->device == nullptr) continue;
      auto* voices = voicesOf.at(link->device);
      (link->input ? voices->feeds : voices->pulls).push_back(link.get());
    }
  }
  // The values replaced go once the IO thread's steps are past them.
  std::vector<std::unique_ptr<DeviceVoices>> oldDevices;
  std::vector<std::unique_ptr<ClientVoices>> oldClients;
  oldDevices.reserve(deviceVoices.size());
  oldClients.reserve(clientRuns_.size());
  for (auto& [run, voices] : deviceVoices) oldDevices.push_back(run->voices.replace(std::move(voices)));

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
      // A tap fed on its own clock hears its processes at its own rate.
      const UInt32 buffer = run->taps[t].buffer;
      const auto feed =
          std::find_if(run->feeds.begin(), run->feeds.end(), [buffer](const auto& f) { return f->buffer == buffer; });
      const bool bridged = feed != run->feeds.end();
      const Float64 rate = bridged ? (*feed)->domain->clock.rate : run->sampleRate;
      for (const auto& process : playing) {
        if (!tap->second.pids.contains(process.pid)) continue;
        auto& kept = heard[{t, process.pid}] = run->tapVoiceOf[{t, process.pid}];
        if (voice(kept, process, rate)) clients->tapVoices.push_back({kept, buffer, bridged});
      }
    }
    run->tapVoiceOf = std::move(heard);
    // Misshapen cycles planted for the device stay with the run until its cycles take them over.
    if (const auto fault = faults_.takeMisshapenCycles(id)) {
      run->fault = *fault;
      ++run->faultNumber;
    }
    clients->misshapen = run->fault;
    clients->misshapenNumber = run->faultNumber;
    oldClients.push_back(run->clients.replace(std::move(clients)));
  }
  epoch_->waitPast();
}

// Caller holds control_. Hands the IO thread the domains with their runs as they are, starting
// the thread for the first run and stopping it after the last.
void IOEngine::publishSchedule() {
  auto schedule = std::make_unique<Schedule>();
  // Domains joined by a bridge run together: on the manual clock, while any client run of the
  // group has cycles to go, so that no bridge is left without its writer or its reader.
  std::map<const Domain*, const Domain*> group;
  const std::function<const Domain*(const Domain*)> root = [&](const Domain* domain) {
    const auto found = group.find(domain);
    return found == group.end() || found->second == domain ? domain : root(found->second);
  };
  const auto join = [&](const Domain* a, const Domain* b) { group[root(a)] = root(b); };
  for (const auto& [id, run] : clientRuns_) {
    for (const auto& feed : run->feeds) join(feed->domain, run->domain);
    for (const auto& link : run->links) {
      if (link->device != nullptr) join(link->device->domain, run->domain);
    }
  }
  for (const auto& domain : domains_) {
    Schedule::Part part;
    part.domain = domain.get();
    for (auto& [id, run] : deviceRuns_) {
      if (run->domain == part.domain) part.devices.push_back(run.get());
    }
    for (auto& [id, run] : clientRuns_) {
      if (run->domain == part.domain) part.clients.push_back(run.get());
      if (root(run->domain) == root(part.domain)) part.serves.push_back(run.get());
      for (const auto& feed : run->feeds) {
        if (feed->domain == part.domain) part.feeds.push_back(feed.get());
      }
    }
    schedule->parts.push_back(std::move(part));
  }
  for (auto& [id, run] : clientRuns_) schedule->clients.push_back(run.get());
  const bool empty = schedule->clients.empty();
  Schedule* old = publishedSchedule_.exchange(schedule.get());
  while (old != nullptr && scheduleInUse_.load() == old) std::this_thread::yield();
  schedule_ = std::move(schedule);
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

// ---- the IO thread

void IOEngine::ioLoop() {
  onIOThread = true;
  // Real-time priority where the system allows it; otherwise the highest ordinary one it may take.
  if (!manual_) (void)promoteToRealTime();
  std::unique_lock lock(wakeMutex_);
  for (;;) {
    if (manual_) wake_.wait(lock, [this] { return quit_ || !requestDone_; });
    if (quit_) break;
    if (manual_) {
      const UInt64 request = request_;
      const UInt64 cycles = cyclesRequested_;
      lock.unlock();
      runRequest(request, cycles);
      lock.lock();
      requestDone_ = true;
      wake_.notify_all();
      continue;
    }
    lock.unlock();
    const UInt64 next = runDue();
    lock.lock();
    // Waits at most a few milliseconds at a time, so that a host clock that is moved by hand
    // (System/EmulatedSystem.h) is followed too.
    const UInt64 now = mach_absolute_time();
    if (next > now && !quit_) {
      const double nanoseconds = static_cast<double>(next - now) * 1e9 / hostTicksPerSecond();
      wake_.wait_for(lock, std::min(std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds)),
                                    std::chrono::nanoseconds(std::chrono::milliseconds(5))));
    }
  }
  requestDone_ = true;
  wake_.notify_all();
  threads_.fetch_sub(1);
}

void IOEngine::runRequest(UInt64 request, UInt64 cycles) {
  for (;;) {
    Schedule* schedule = acquireSchedule(publishedSchedule_, scheduleInUse_);
    // Every client run cycles `cycles` times in this call; one that joins during it too.
    for (ClientRun* run : schedule->clients) {
      if (run->request == request) continue;
      run->request = request;
      run->goal = run->counter + cycles;
    }
    // A domain runs while a client run it serves has cycles to go; the earliest cycles first.
    UInt64 at = std::numeric_limits<UInt64>::max();
    for (auto& part : schedule->parts) {
      Domain& domain = *part.domain;
      if (!domain.anchored) domain.anchorAt(manualNow_);
      domain.due = std::any_of(part.serves.begin(), part.serves.end(),
                               [](const ClientRun* run) { return run->counter < run->goal; });
      if (domain.due) at = std::min(at, domain.nextAt);
    }
    if (at == std::numeric_limits<UInt64>::max()) {
      scheduleInUse_.store(nullptr);
      return;
    }
    for (auto& part : schedule->parts) part.domain->due = part.domain->due && part.domain->nextAt == at;
    manualNow_ = std::max(manualNow_, at);
    step(*schedule, std::chrono::steady_clock::now());
    announce(*schedule);
    scheduleInUse_.store(nullptr);
  }
}

UInt64 IOEngine::runDue() {
  Schedule* schedule = acquireSchedule(publishedSchedule_, scheduleInUse_);
  const UInt64 now = mach_absolute_time();
  bool any = false;
  for (auto& part : schedule->parts) {
    Domain& domain = *part.domain;
    if (!domain.anchored) domain.anchorAt(now);
    // A domain that fell behind by more than a period skips ahead: its clients overload.
    if (domain.skipAhead(now)) {
      for (ClientRun* run : part.clients) run->late = true;
    }
    domain.due = domain.nextAt <= now;
    any = any || domain.due;
  }
  if (any) {
    step(*schedule, std::chrono::steady_clock::now());
    announce(*schedule);
  }
  UInt64 next = std::numeric_limits<UInt64>::max();
  for (const auto& part : schedule->parts) next = std::min(next, part.domain->nextAt);
  scheduleInUse_.store(nullptr);
  return next;
}

void IOEngine::step(Schedule& schedule, std::chrono::steady_clock::time_point started) {
  // The step is real-time work: the guard counts any allocation or blocking lock in it. What it
  // reads of the runs is published for it as of its start (`epoch_`).
  epoch_->enter();
  const realtime::CycleScope guarded(guard_);
  UInt64 cycles = 0;
  const auto due = [&](auto&& each) {
    for (auto& part : schedule.parts) {
      if (part.domain->due) each(part);
    }
  };
  // Inputs first (feeding the bridges), then every client's first half (all hand-off IO procs
  // wake at once), then their second halves against their deadlines, then the deliveries.
  due([](Schedule::Part& part) {
    for (DeviceRun* run : part.devices) run->prepare();
    for (TapFeed* feed : part.feeds) feed->cycle();
  });
  due([&](Schedule::Part& part) {
    for (ClientRun* run : part.clients) {
      run->take();
      if (run->due) ++cycles;
    }
  });
  // The budget is one period of the domain: its devices deliver in this step what a cycle played
  // first, a strided client's cycle included.
  due([&](Schedule::Part& part) {
    const auto budget = manual_ ? manualDeadline_
                                : std::chrono::nanoseconds(static_cast<std::int64_t>(
                                      1e9 * static_cast<double>(part.domain->frames) / part.domain->clock.rate));
    for (ClientRun* run : part.clients) run->give(started + budget);
  });
  due([](Schedule::Part& part) {
    for (DeviceRun* run : part.devices) run->finish();
    part.domain->advance();
  });
  // The IO thread is the only writer of both counts.
  guard_.cycles.store(guard_.cycles.load(std::memory_order_relaxed) + cycles, std::memory_order_relaxed);
  guard_.steps.store(guard_.steps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  epoch_->leave();
}

// Overloads are announced after the step, outside its real-time part: the announcement reaches
// the listeners' queues, which may allocate and lock. One 'over' per step with overloads.
void IOEngine::announce(Schedule& schedule) {
  for (ClientRun* run : schedule.clients) {
    if (run->announce == 0) continue;
    overloadTotal_.fetch_add(run->announce, std::memory_order_relaxed);
    run->announce = 0;
    machine_.overloaded(run->id);
  }
}

void IOEngine::runCycles(UInt64 cycles) {
  const std::lock_guard calls(manualCalls_);
  std::unique_lock lock(wakeMutex_);
  if (!manual_ || !thread_.joinable() || quit_ || cycles == 0) return;
  ++request_;
  cyclesRequested_ = cycles;
  requestDone_ = false;
  wake_.notify_all();
  wake_.wait(lock, [this] { return requestDone_; });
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
      releaseClientRun(*fresh, retired);
      continue;
    }
    // The aggregate runs on with its new streams: its IO procs see the new buffer lists.
    removeRun(id, retired);
    if (status == 0) {
      clientRuns_[id] = std::move(fresh);
    } else if (status == lockstepConflict && regroup(id, retired) == 0) {
      continue;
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
  return describedFrameSize(machine_, device).value_or(0);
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

std::vector<BridgeReport> IOEngine::bridges(AudioObjectID aggregate) const {
  const std::lock_guard lock(control_);
  std::vector<BridgeReport> reports;
  const auto found = clientRuns_.find(aggregate);
  if (found == clientRuns_.end()) return reports;
  for (const auto& link : found->second->links) {
    const auto counters = link->bridge->counters();
    BridgeReport report;
    report.member = link->member;
    report.input = link->input;
    report.buffer = link->clientBuffer;
    report.drift = link->bridge->options().mode == ClockBridge::Mode::resample;
    report.slips = counters.slips;
    report.underruns = counters.underruns;
    report.overruns = counters.overruns;
    report.framesDropped = counters.framesDropped;
    report.framesRepeated = counters.framesRepeated;
    report.fill = counters.fill;
    report.target = link->bridge->targetFill();
    report.halfWindow = link->bridge->halfWindow();
    report.correction = counters.correction;
    report.latency = link->bridge->latencyFrames();
    reports.push_back(std::move(report));
  }
  return reports;
}

}  // namespace platform
