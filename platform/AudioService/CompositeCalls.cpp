// Process taps and aggregate devices as the service's calls make and answer them: creating and
// destroying them (consulting the fault plan, announcing the change), an aggregate's answers that
// come from its present subdevices and taps, and the seam the IO engine runs an aggregate through
// (`aggregateIO`).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "IOEngine.hpp"
#include "ServiceCore.hpp"

namespace platform {

namespace {

// What is announced for an aggregate whose present members changed: its streams and their channel
// layout per scope, and the two lists of active members. One static vector serves all calls.
const std::vector<AudioObjectPropertyAddress>& layoutAddresses() {
  static const std::vector<AudioObjectPropertyAddress> addresses{
      globalAddress(kAudioDevicePropertyStreams),
      globalAddress(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput),
      globalAddress(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput),
      globalAddress(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput),
      globalAddress(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput),
      globalAddress(kAudioAggregateDevicePropertyActiveSubDeviceList),
      globalAddress(kAudioAggregateDevicePropertySubTapList),
  };
  return addresses;
}

}  // namespace

// The fault plan is asked first, so a planned failure returns before a tap exists or anyone is
// told. The new ID is bound to the plan and announced after createTap has succeeded.
OSStatus ServiceCore::createProcessTap(const CATapDescription& description, AudioObjectID* tap) {
  if (const OSStatus status = faults_.takeCreationFault(FaultPlan::Creation::tap)) return status;
  const pid_t creator = CallerScope::callerPID();
  if (const OSStatus status = composites_.createTap(description, creator, *tap)) return status;
  faults_.bind(FaultPlan::nextTap, *tap);
  // A private tap joins its creator's list alone.
  notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyTapList)},
         description.isPrivate() ? std::optional(creator) : std::nullopt);
  // An aggregate may already name this tap's UID, having lost an earlier tap under it. The new tap
  // then joins that aggregate at once.
  aggregateMembersMayHaveChanged();
  return kAudioHardwareNoError;
}

OSStatus ServiceCore::destroyProcessTap(AudioObjectID tap) {
  // Another process's private tap answers as a bad object, the same as an ID that names nothing.
  if (!visibleToCaller(tap)) return kAudioHardwareBadObjectError;
  // Read before the tap is destroyed: privateOwner looks in the list of taps, and for one no
  // longer there it gives no owner, which would announce a private tap's end to everyone.
  const auto owner = privateOwner(tap);
  // Refuses a visible object that is not a tap, and a tap that another call destroyed after the
  // check above.
  if (!composites_.destroyTap(tap)) return kAudioHardwareBadObjectError;
  notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyTapList)}, owner);
  aggregateMembersMayHaveChanged();
  return kAudioHardwareNoError;
}

// The description is checked in full before the fault plan is consulted, so a malformed one gets
// the illegal operation error whatever fault is planned.
OSStatus ServiceCore::createAggregateDevice(CFDictionaryRef description, AudioObjectID* device) {
  if (description == nullptr || CFGetTypeID(description) != CFDictionaryGetTypeID()) {
    return kAudioHardwareIllegalOperationError;
  }
  auto described = AggregateDescription::from(description, CallerScope::callerPID());
  if (!described) return kAudioHardwareIllegalOperationError;
  // Taken now because the description is moved into createAggregate below. An empty audience
  // announces the device to all.
  const auto audience = described->isPrivate ? std::optional(described->creator) : std::nullopt;
  // createAggregate looks up the members' UIDs, plug-in devices among them, so the UIDs are
  // refreshed before it runs.
  plugIns_.refreshUIDs();
  if (const OSStatus status = faults_.takeCreationFault(FaultPlan::Creation::aggregate)) return status;
  if (const OSStatus status = composites_.createAggregate(std::move(*described), *device)) return status;
  faults_.bind(FaultPlan::nextAggregate, *device);
  notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)}, audience);
  return kAudioHardwareNoError;
}

OSStatus ServiceCore::destroyAggregateDevice(AudioObjectID device) {
  if (!visibleToCaller(device)) return kAudioHardwareBadObjectError;
  // As with taps, the owner has to be known before the entry goes. Both announcements below are
  // made after the device has left the list and could no longer find it.
  const auto owner = privateOwner(device);
  if (!composites_.destroyAggregate(device)) return kAudioHardwareBadObjectError;
  faults_.forgetDevice(device);
  io_->compositesChanged();  // its IO stops
  notify(device, {globalAddress(kAudioDevicePropertyDeviceIsAlive)}, owner);
  notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)}, owner);
  return kAudioHardwareNoError;
}

// Destroys all taps and aggregates of all processes in one step, then announces. Each aggregate's
// end goes to the audience it had, while the device and tap lists are announced once, without an
// audience, and not at all when nothing of that sort existed.
void ServiceCore::destroyAllComposites() {
  const auto destroyed = composites_.destroyAll();
  for (std::size_t i = 0; i < destroyed.aggregates.size(); ++i) {
    faults_.forgetDevice(destroyed.aggregates[i]);
    // `owners` runs parallel to `aggregates`: the same index gives the creator of a private
    // aggregate, or nothing for a public one.
    notify(destroyed.aggregates[i], {globalAddress(kAudioDevicePropertyDeviceIsAlive)}, destroyed.owners[i]);
  }
  if (!destroyed.aggregates.empty()) notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)});
  if (destroyed.hadTaps) notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyTapList)});
}

// Called after a tap comes or goes. UIDs are refreshed first because updatePresentMembers resolves
// the described UIDs again. Aggregates whose member IDs differ from last time are announced; the
// IO engine is told in either case.
void ServiceCore::aggregateMembersMayHaveChanged() {
  plugIns_.refreshUIDs();
  for (const AudioObjectID aggregate : composites_.updatePresentMembers()) notify(aggregate, layoutAddresses());
  io_->compositesChanged();
}

// Answers in two stages. Composites::value gives what follows from the description alone and
// clears `complete` when the present members are needed; the rest is worked out here from
// aggregateIO. `status` is written on failure and otherwise left as the caller set it.
std::optional<Value> ServiceCore::compositeValue(AudioObjectID object, const ObjectEntry& entry,
                                                 const AudioObjectPropertyAddress& address, OSStatus& status) {
  bool complete = true;
  auto value = composites_.value(object, entry, address, complete);
  if (complete) {
    // No value from a complete answer means the object has no such property, or has gone
    // meanwhile.
    if (!value) status = kAudioHardwareUnknownPropertyError;
    return value;
  }
  const auto selector = address.mSelector;
  const auto scope = address.mScope;
  // Composites::value leaves an answer incomplete for aggregates and for their streams, so what is
  // not an aggregate here is one of its streams.
  if (entry.kind != Kind::aggregate) return aggregateStreamValue(object, entry, address, status);
  // Answered by the IO engine before aggregateIO is built, since it needs none of the members'
  // layouts.
  if (selector == kAudioDevicePropertyDeviceIsRunning) return UInt32{io_->isRunning(object) ? 1U : 0U};
  // The rest of an aggregate's answers come from its present subdevices and taps.
  const auto io = aggregateIO(object);
  if (!io) {
    status = kAudioHardwareBadObjectError;
    return std::nullopt;
  }
  // The global scope is neither input nor output, so both flags are true and it lists the streams
  // of both directions.
  const bool wantInput = scope != kAudioObjectPropertyScopeOutput;
  const bool wantOutput = scope != kAudioObjectPropertyScopeInput;
  switch (selector) {
    case kAudioDevicePropertyNominalSampleRate:
      return Float64{io->sampleRate};
    // Its time stamps are its main subdevice's, and so are the latency and safety offset they
    // imply; each of its streams adds what its bridge adds ('ltnc' of the stream).
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset: {
      UInt32 frames = 0;
      // The main subdevice is asked under the same address, scope included. With no main subdevice
      // (taps alone), or an answer that is not four bytes long, the result is 0 frames.
      const auto bytes = io->master != 0 ? answerBytes(io->master, address) : std::vector<std::byte>{};
      if (bytes.size() == sizeof frames) std::memcpy(&frames, bytes.data(), sizeof frames);
      return frames;
    }
    case kAudioDevicePropertyAvailableNominalSampleRates:
      // A range of one rate: an aggregate running at 44100 offers 44100 to 44100, because its
      // clock fixes the rate.
      return AudioValueRange{io->sampleRate, io->sampleRate};
    case kAudioDevicePropertyBufferFrameSizeRange:
      return aggregateFrameSizeRange(object, io->master);
    case kAudioDevicePropertyStreams:
    case kAudioObjectPropertyOwnedObjects: {
      std::vector<AudioObjectID> ids;
      // Inputs come before outputs, and within the inputs the subdevices' streams before the
      // taps', which is the order aggregateIO builds.
      if (wantInput) {
        for (const auto& input : io->inputs) ids.push_back(input.stream);
      }
      if (wantOutput) {
        for (const auto& output : io->outputs) ids.push_back(output.stream);
      }
      return ids;
    }
    case kAudioDevicePropertyStreamConfiguration: {
      StreamLayout layout;
      // Channels are listed per direction, in the same order as the streams of that scope. The
      // global scope gives an empty layout.
      if (scope == kAudioObjectPropertyScopeInput) {
        for (const auto& input : io->inputs) layout.channels.push_back(input.channels);
      } else if (scope == kAudioObjectPropertyScopeOutput) {
        for (const auto& output : io->outputs) layout.channels.push_back(output.channels);
      }
      return layout;
    }
    case kAudioAggregateDevicePropertyActiveSubDeviceList: {
      std::vector<AudioObjectID> ids;
      for (const auto& input : io->inputs) {
        // A device has one entry per stream, so repeats are dropped; a tap's input has device 0
        // and is passed over. With inputs from devices 5 and 5 and outputs from 5 and 7 the answer
        // is 5, 7.
        if (input.device != 0 && std::find(ids.begin(), ids.end(), input.device) == ids.end())
          ids.push_back(input.device);
      }
      for (const auto& output : io->outputs) {
        if (std::find(ids.begin(), ids.end(), output.device) == ids.end()) ids.push_back(output.device);
      }
      return ids;
    }
    case kAudioAggregateDevicePropertySubTapList: {
      std::vector<AudioObjectID> ids;
      for (const auto& input : io->inputs) {
        // No check for repeats is needed within one tap: aggregateIO gives each present tap a
        // single input.
        if (input.tap != 0) ids.push_back(input.tap);
      }
      return ids;
    }
    default:
      status = kAudioHardwareUnknownPropertyError;
      return std::nullopt;
  }
}

// The IO periods every present subdevice can take: the intersection of their ranges. When they
// have no period in common the aggregate takes its clock device's range (its other members then
// run at a period they do not list, as they do when a client sets one on a running device).
AudioValueRange ServiceCore::aggregateFrameSizeRange(AudioObjectID aggregate, AudioObjectID master) {
  // The widest range to start from. It is also the answer when no present device reports a range.
  const AudioValueRange bounds{minimumBufferFrameSize, maximumBufferFrameSize};
  const auto rangeOf = [&](AudioObjectID device) -> std::optional<AudioValueRange> {
    const auto bytes = answerBytes(device, globalAddress(kAudioDevicePropertyBufferFrameSizeRange));
    // A device that does not answer with exactly one range gives nothing, and so leaves the common
    // range as it is.
    if (bytes.size() != sizeof(AudioValueRange)) return std::nullopt;
    AudioValueRange range{};
    std::memcpy(&range, bytes.data(), sizeof range);
    return range;
  };
  AudioValueRange common = bounds;
  const auto present = composites_.presentComposition(aggregate);
  for (const AudioObjectID device : present ? present->devices : std::vector<AudioObjectID>{}) {
    if (const auto range = rangeOf(device)) {
      // The highest minimum and the lowest maximum survive. Ranges 32 to 4096 and 64 to 512 leave
      // 64 to 512; ranges 16 to 64 and 128 to 512 leave a minimum of 128 above a maximum of 64,
      // which is the case of no common period.
      common.mMinimum = std::max(common.mMinimum, range->mMinimum);
      common.mMaximum = std::min(common.mMaximum, range->mMaximum);
    }
  }
  if (common.mMinimum <= common.mMaximum) return common;
  // Without a main subdevice, or when it reports no range, the service's own bounds are the
  // answer.
  return (master != 0 ? rangeOf(master) : std::nullopt).value_or(bounds);
}

// ---- the IO engine's view (IOMachine)

IOMachine::Device ServiceCore::ioDevice(AudioObjectID id) const {
  // Returned with its defaults when the ID is not live or names something that is not a device, so
  // the caller has to look at the kind first.
  Device device;
  const auto found = objects_.live(id);
  if (!found) return device;
  switch (found->kind) {
    case Kind::plugInDevice:
      device.kind = Device::Kind::plugIn;
      // A plug-in's device is reached by its plug-in together with the plug-in's own ID for it,
      // not by the service's ID.
      device.plugIn = plugIns_.plugIn(found->plugIn);
      device.local = found->localID;
      break;
    case Kind::device:
      device.kind = Device::Kind::simulated;
      device.uid = found->deviceUID;
      break;
    case Kind::aggregate:
      device.kind = Device::Kind::aggregate;
      break;
    default:
      break;
  }
  return device;
}

std::optional<Value> ServiceCore::aggregateStreamValue(AudioObjectID stream, const ObjectEntry& entry,
                                                       const AudioObjectPropertyAddress& address, OSStatus& status) {
  // A tap's or bridged stream records its aggregate as owner, and that is where its rate and clock
  // come from.
  const AudioObjectID aggregate = entry.owner;
  const auto io = aggregateIO(aggregate);
  // The stream's place in the aggregate: a tap's or a bridged subdevice's stream that is not
  // present now answers as a stream of the aggregate's rate with what it would carry.
  struct Place {
    // The defaults serve a stream whose member is absent: two channels, not bridged, and a latency
    // of 0 because there is no stream behind it.
    UInt32 channels = 2;
    DeviceClock clock;
    bool bridged = false;
    bool drift = false;
    AudioObjectID own = 0;
    bool input = true;
    AudioObjectID device = 0;  // a subdevice's; 0 for a tap
  } place;
  if (!io) {
    status = kAudioHardwareBadObjectError;
    return std::nullopt;
  }
  for (const auto& input : io->inputs) {
    if (input.stream == stream) {
      // The fields are filled by position, so their order here has to follow the order in Place.
      place = {input.channels, input.clock, input.bridged, input.drift, input.own, true, input.device};
    }
  }
  for (const auto& output : io->outputs) {
    if (output.stream == stream) {
      place = {output.channels, output.clock, output.bridged, output.drift, output.own, false, output.device};
    }
  }
  if (address.mSelector == kAudioStreamPropertyLatency) {
    UInt32 own = 0;  // the subdevice's stream's own latency
    const auto bytes = place.own != 0 ? answerBytes(place.own, address) : std::vector<std::byte>{};
    if (bytes.size() == sizeof own) std::memcpy(&own, bytes.data(), sizeof own);
    // Without a bridge nothing is added to the stream's own latency.
    if (!place.bridged) return UInt32{own};
    // The member runs at the aggregate's period in its frames, as near as its 'fsz#' allows.
    const UInt32 frames = io_->bufferFrameSize(aggregate);
    // The aggregate's period counted in the member's frames: 512 frames at 48000 Hz last as long
    // as about 470 at 44100 Hz.
    UInt32 memberPeriod = IOEngine::memberFrames(place.clock, io->clock, frames);
    // A tap has no device to ask, so its period is left unclamped.
    const auto range = place.device != 0
                           ? answerBytes(place.device, globalAddress(kAudioDevicePropertyBufferFrameSizeRange))
                           : std::vector<std::byte>{};
    if (range.size() == sizeof(AudioValueRange)) {
      AudioValueRange takes{};
      std::memcpy(&takes, range.data(), sizeof takes);
      // The limits are rounded inwards to whole frames, so that the clamped period stays within
      // the range: 14.5 to 4096.7 becomes 15 to 4096.
      memberPeriod = static_cast<UInt32>(
          std::clamp(static_cast<double>(memberPeriod), std::ceil(takes.mMinimum), std::floor(takes.mMaximum)));
    }
    return UInt32{own + IOEngine::bridgeDelay(place.clock, memberPeriod, io->clock, frames, place.drift, place.input)};
  }
  // Latency is dealt with above, and the other selectors Composites::value leaves open for a
  // stream are its virtual and physical formats. Both get the aggregate's rate, even when the
  // member runs at another.
  return floatFormat(io->sampleRate, place.channels);
}

// A simulated device's clock comes from the machine's description. Any other device, such as a
// plug-in's, is taken to run on the host's clock at the nominal rate it reports, or at 48000 when
// it reports none.
DeviceClock ServiceCore::clockOf(AudioObjectID device) {
  if (const auto found = objects_.live(device); found && found->kind == Kind::device) {
    const auto described = machine_->read([&](const MachineDescription& machine) -> std::optional<DeviceClock> {
      for (const auto& d : machine.devices) {
        if (d.uid == found->deviceUID) return DeviceClock::of(d);
      }
      return std::nullopt;
    });
    if (described) return *described;
  }
  Float64 rate = 48000.0;
  const auto bytes = answerBytes(device, globalAddress(kAudioDevicePropertyNominalSampleRate));
  if (bytes.size() == sizeof rate) std::memcpy(&rate, bytes.data(), sizeof rate);
  return DeviceClock::host(rate);
}

// Taps run on the clock of the default output device. When the machine has no such device they run
// on the host's clock at 48000, the same fallback as Composites::tapSampleRate.
DeviceClock ServiceCore::tapClock() const {
  return machine_->read([](const MachineDescription& machine) {
    for (const auto& device : machine.devices) {
      if (device.uid == machine.defaultOutputDevice) return DeviceClock::of(device);
    }
    return DeviceClock::host(48000.0);
  });
}

// Builds the full picture of an aggregate anew on each call: clock, inputs and outputs with their
// streams, and which of them need a bridge. Empty when the ID names no aggregate.
std::optional<AggregateIO> ServiceCore::aggregateIO(AudioObjectID aggregate) {
  plugIns_.refreshUIDs();
  const auto present = composites_.presentComposition(aggregate);
  if (!present) return std::nullopt;
  AggregateIO io;
  io.master = present->master;
  // The aggregate keeps its main subdevice's clock; with taps alone, theirs.
  const DeviceClock taps = tapClock();
  // Three cases: a main subdevice gives its own clock; taps alone give the tap clock; with neither
  // present, the host's clock at 48000 stands in.
  io.clock = io.master != 0 ? clockOf(io.master) : present->taps.empty() ? DeviceClock::host(48000.0) : taps;
  io.sampleRate = io.clock.rate;
  for (const auto& tap : present->taps) {
    // All taps share one clock, so they are bridged together or not at all. Device and own stream
    // are 0, which is how other code here tells a tap's input from a subdevice's.
    io.inputs.push_back({0, tap.tap, tap.stream, tap.channels, taps, !taps.sameAs(io.clock), tap.drift, 0, tap.uid});
  }
  // Each subdevice is asked through the service's own answers: a plug-in's object IDs in them
  // become service IDs.
  const auto ask = [&](AudioObjectID device, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
    return answerBytes(device, globalAddress(selector, scope));
  };
  // Gathered apart so that they can be put ahead of the taps' inputs at the end.
  std::vector<AggregateIO::Input> deviceInputs;
  for (std::size_t d = 0; d < present->devices.size(); ++d) {
    const AudioObjectID device = present->devices[d];
    const DeviceClock clock = clockOf(device);
    // The main subdevice is the clock, so it is not bridged; another subdevice is bridged when its
    // clock differs from the aggregate's.
    const bool bridged = device != io.master && !clock.sameAs(io.clock);
    const bool drift = present->drift[d];
    for (const bool input : {true, false}) {
      const auto scope = input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
      const auto layoutBytes = ask(device, kAudioDevicePropertyStreamConfiguration, scope);
      const auto streamBytes = ask(device, kAudioDevicePropertyStreams, scope);
      // An answer too short to hold the buffer count gives this direction no streams; the other
      // direction is still read.
      if (layoutBytes.size() < sizeof(UInt32)) continue;
      UInt32 count = 0;
      std::memcpy(&count, layoutBytes.data(), sizeof count);
      std::vector<AudioObjectID> streams(streamBytes.size() / sizeof(AudioObjectID));
      if (!streams.empty()) std::memcpy(streams.data(), streamBytes.data(), streams.size() * sizeof(AudioObjectID));
      for (UInt32 i = 0; i < count; ++i) {
        AudioBuffer buffer{};
        // The answer is an AudioBufferList laid out as bytes, so each buffer is copied out at its
        // offset. With 64-bit pointers the buffers start at byte 8 and take 16 bytes each, which
        // puts buffer 1 at byte 24.
        std::memcpy(&buffer, layoutBytes.data() + offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer),
                    sizeof buffer);
        // Buffer i belongs to stream i. A buffer with no stream ID to match keeps its channels and
        // gets stream 0.
        const AudioObjectID own = i < streams.size() ? streams[i] : 0;
        // A bridged subdevice's stream is carried by a stream of the aggregate's own, at its rate.
        const AudioObjectID stream = bridged && own != 0 ? composites_.bridgedStream(aggregate, own, input) : own;
        // Kept for bridged streams so that aggregateStreamValue can ask the subdevice's stream for
        // its own latency.
        const AudioObjectID behind = bridged ? own : 0;
        if (input) {
          deviceInputs.push_back({device, 0, stream, buffer.mNumberChannels, clock, bridged, drift, behind});
        } else {
          io.outputs.push_back({device, stream, buffer.mNumberChannels, clock, bridged, drift, behind});
        }
      }
    }
  }
  // The subdevices' inputs go first, in the order of the description, then the taps'. Stream lists
  // and channel layouts both read this order, so they agree with each other.
  io.inputs.insert(io.inputs.begin(), deviceInputs.begin(), deviceInputs.end());
  return io;
}

std::vector<TapMix> ServiceCore::tapMixes() const { return composites_.tapMixes(objects_.processPIDs()); }

}  // namespace platform
