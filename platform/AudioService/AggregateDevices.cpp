// Aggregate devices: composing one from a description, its answers as a device (streams and
// stream configuration built from its present subdevices and taps each time they are asked),
// announcing a subdevice or tap that comes or goes, destroying it, and the seam the IO engine
// runs it through (`aggregateIO`).

#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "IOEngine.hpp"
#include "ServiceState.hpp"

namespace platform {

namespace {

/// Reads the values of an aggregate's description; a value of the wrong type makes `failed` true.
struct DescriptionReader {
  // Borrowed, not retained: the reader must not outlive the dictionary it reads.
  CFDictionaryRef dictionary;
  // Sticky: once set it stays set, so a caller can read every key first and test it once at the
  // end, as `createAggregateDevice` does.
  bool failed = false;

  // The result follows CoreFoundation's Get rule: the dictionary still owns it, and the caller
  // must not release it. Null means the key is absent, which the readers below take as a default
  // and not as a failure.
  [[nodiscard]] CFTypeRef value(const char* key) const {
    return CFDictionaryGetValue(dictionary, cf::string(key).get());
  }
  std::string text(const char* key) {
    const CFTypeRef found = value(key);
    if (found == nullptr) return {};
    const auto utf8 = cf::utf8(found);
    failed = failed || !utf8;
    return utf8.value_or("");
  }
  // Takes a CFBoolean or a CFNumber, where a number other than zero counts as true (2 gives true).
  // An absent key is false; another type, or a number that does not convert to SInt64, sets
  // `failed`.
  bool flag(const char* key) {
    const CFTypeRef found = value(key);
    if (found == nullptr) return false;
    if (CFGetTypeID(found) == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(found)) != 0;
    SInt64 number = 0;
    if (CFGetTypeID(found) == CFNumberGetTypeID() &&
        CFNumberGetValue(static_cast<CFNumberRef>(found), kCFNumberSInt64Type, &number)) {
      return number != 0;
    }
    failed = true;
    return false;
  }
  /// An array of dictionaries with "uid" (required) and "drift".
  std::vector<AggregateMember> members(const char* key) {
    std::vector<AggregateMember> members;
    const CFTypeRef found = value(key);
    if (found == nullptr) return members;
    if (CFGetTypeID(found) != CFArrayGetTypeID()) {
      failed = true;
      return members;
    }
    const auto array = static_cast<CFArrayRef>(found);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
      const CFTypeRef element = CFArrayGetValueAtIndex(array, i);
      // The null test comes first because CFGetTypeID needs a real object. A bad element is
      // skipped but leaves `failed` set, so the shortened list never becomes an aggregate.
      if (element == nullptr || CFGetTypeID(element) != CFDictionaryGetTypeID()) {
        failed = true;
        continue;
      }
      // Each element gets a reader of its own, whose `failed` is merged into this one below.
      // Subdevice and tap lists both come through here, so the same two keys are read for both.
      DescriptionReader member{static_cast<CFDictionaryRef>(element)};
      AggregateMember entry{member.text(kAudioSubDeviceUIDKey), member.flag(kAudioSubDeviceDriftCompensationKey)};
      failed = failed || member.failed || entry.uid.empty();
      members.push_back(std::move(entry));
    }
    return members;
  }
};

// Ignores letter case, so "AB-12" and "ab-12" name the same tap. Used for tap UIDs; devices are
// found through `deviceWithUIDLocked` instead.
bool sameUID(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Lists the members as described, in their order, whether or not they exist now. The array retains
// each string through its callbacks, so the temporary from `cf::string` may go at the end of each
// step.
cf::Ref<> uidArray(const std::vector<AggregateMember>& members) {
  cf::Ref<CFMutableArrayRef> array(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  for (const auto& member : members) CFArrayAppendValue(array.get(), cf::string(member.uid).get());
  return cf::Ref<>(array.release());
}

// The addresses announced on an aggregate when its present members change. Streams are listed for
// global, input and output scope, but the stream configuration only for input and output, since
// its global answer is an empty layout whatever the members are.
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

/// The subdevices and taps of an aggregate that exist now.
struct PresentMembers {
  // In the order of the composition; a UID listed twice appears twice.
  std::vector<AudioObjectID> devices;
  std::vector<std::pair<AudioObjectID, std::size_t>> taps;  // tap, index in the composition

  /// Their object IDs, subdevices first.
  [[nodiscard]] std::vector<AudioObjectID> ids() const {
    auto ids = devices;
    for (const auto& tap : taps) ids.push_back(tap.first);
    return ids;
  }
};

/// The device a subdevice UID names: a physical device (simulated or a plug-in's), never an
/// aggregate. An aggregate could otherwise reach itself through its members (one destroyed and
/// another made under its UID), and reading its streams would never end. Caller holds the
/// service's `mutex`; `deviceWithUID` is its lookup.
template <typename Lookup>
auto subdeviceLookup(const std::vector<AggregateEntry>& aggregates, Lookup deviceWithUID) {
  // Holds `aggregates` by reference, so the returned function is good only while that vector lives
  // and `mutex` is held; do not keep it past the locked block.
  return [&aggregates, deviceWithUID](const std::string& uid) -> std::optional<AudioObjectID> {
    const auto id = deviceWithUID(uid);
    if (id && std::any_of(aggregates.begin(), aggregates.end(),
                          [&](const AggregateEntry& aggregate) { return aggregate.id == *id; })) {
      return std::nullopt;
    }
    return id;
  };
}

/// Caller holds the service's `mutex`; `deviceWithUID` is its lookup.
template <typename Lookup>
PresentMembers presentMembers(const AggregateEntry& aggregate, const std::vector<TapEntry>& taps,
                              Lookup deviceWithUID) {
  PresentMembers present;
  // Members that are not found are left out without an error, so an aggregate lives on when a
  // subdevice goes away.
  for (const auto& member : aggregate.subdevices) {
    if (const auto id = deviceWithUID(member.uid)) present.devices.push_back(*id);
  }
  for (std::size_t i = 0; i < aggregate.taps.size(); ++i) {
    for (const auto& tap : taps) {
      // The index is the place in the composition, not among the present taps, because
      // `tapStreams` is indexed that way. With taps A and B described and only B alive, the result
      // is (B, 1), and `aggregateIO` picks `tapStreams[1]`.
      if (sameUID(tap.description.UUID(), aggregate.taps[i].uid)) present.taps.emplace_back(tap.id, i);
    }
  }
  return present;
}

}  // namespace

// Reads the whole description first, then makes every check under one lock before allocating an
// ID, so a refused description leaves no objects behind. `*device` is written only on success.
OSStatus AudioService::createAggregateDevice(CFDictionaryRef description, AudioObjectID* device) {
  if (description == nullptr || CFGetTypeID(description) != CFDictionaryGetTypeID()) {
    return kAudioHardwareIllegalOperationError;
  }
  DescriptionReader reader{description};
  AggregateEntry entry;
  entry.uid = reader.text(kAudioAggregateDeviceUIDKey);
  entry.name = reader.text(kAudioAggregateDeviceNameKey);
  entry.master = reader.text(kAudioAggregateDeviceMainSubDeviceKey);
  entry.isPrivate = reader.flag(kAudioAggregateDeviceIsPrivateKey);
  entry.stacked = reader.flag(kAudioAggregateDeviceIsStackedKey);
  entry.tapAutoStart = reader.flag(kAudioAggregateDeviceTapAutoStartKey);
  entry.subdevices = reader.members(kAudioAggregateDeviceSubDeviceListKey);
  entry.taps = reader.members(kAudioAggregateDeviceTapListKey);
  entry.creator = AudioService::callerPID();
  entry.composition.reset(CFDictionaryCreateCopy(nullptr, description));
  if (reader.failed || entry.uid.empty()) return kAudioHardwareIllegalOperationError;

  // Runs before `mutex` is taken, as in the other two functions that look devices up by UID, so
  // that the lookups under the lock follow the refresh.
  state_->refreshPlugInUIDs();
  {
    const std::lock_guard lock(state_->mutex);
    auto& composites = state_->composites;
    // A planted failure works once: the exchange returns it and resets it to 0, which means none.
    // It comes ahead of the UID checks, but a description refused above does not use it up.
    if (const OSStatus status = std::exchange(composites.failNextAggregate, 0)) return status;
    const auto lookup = [&](const std::string& uid) { return state_->deviceWithUIDLocked(uid); };
    // This uses the plain lookup and not `subdevice`, which hides aggregates: a UID held by an
    // existing aggregate must count as taken too.
    if (lookup(entry.uid)) return kAudioHardwareIllegalOperationError;
    const auto subdevice = subdeviceLookup(composites.aggregates, lookup);
    for (const auto& member : entry.subdevices) {
      // Every member must exist at creation, although it may disappear later. An aggregate named
      // as a subdevice is refused here as if it did not exist.
      if (!subdevice(member.uid)) return kAudioHardwareBadObjectError;
    }
    for (const auto& member : entry.taps) {
      if (std::none_of(composites.taps.begin(), composites.taps.end(),
                       [&](const TapEntry& tap) { return sameUID(tap.description.UUID(), member.uid); })) {
        return kAudioHardwareBadObjectError;
      }
    }
    ObjectEntry object;
    object.kind = Kind::aggregate;
    entry.id = state_->allocate(object);
    // One input stream is made per described tap, and `streamIndex` is its place in both `taps`
    // and `tapStreams`: two taps get streams with indexes 0 and 1. These streams last as long as
    // the aggregate, even if their tap goes away.
    for (std::size_t i = 0; i < entry.taps.size(); ++i) {
      ObjectEntry stream;
      stream.kind = Kind::tapStream;
      stream.owner = entry.id;
      stream.input = true;
      stream.streamIndex = i;
      entry.tapStreams.push_back(state_->allocate(stream));
    }
    // The starting point for `aggregateMembersMayHaveChanged`, which announces a change only when
    // a later list differs from this one.
    entry.presentMembers = presentMembers(entry, composites.taps, subdevice).ids();
    // Settings planted for `nextAggregate` pass to this aggregate and are cleared, so the one
    // created after it starts without them.
    entry.hiddenLayoutReads = std::exchange(composites.nextHiddenLayoutReads, 0);
    entry.wrongLayout = std::exchange(composites.nextWrongLayout, std::nullopt);
    state_->bindPlantedFaults(AudioService::nextAggregate, entry.id);
    *device = entry.id;
    composites.aggregates.push_back(std::move(entry));
  }
  // Sent once the block above has released `mutex`, like every notification in this file, so that
  // whatever it runs can take the lock itself.
  state_->notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)});
  return kAudioHardwareNoError;
}

// Removes the aggregate and its tap streams; the subdevices and the taps themselves stay. An ID
// that is unknown or already destroyed gives kAudioHardwareBadObjectError and no notification.
OSStatus AudioService::destroyAggregateDevice(AudioObjectID device) {
  {
    const std::lock_guard lock(state_->mutex);
    auto& aggregates = state_->composites.aggregates;
    const auto found = std::find_if(aggregates.begin(), aggregates.end(),
                                    [&](const AggregateEntry& entry) { return entry.id == device; });
    if (found == aggregates.end()) return kAudioHardwareBadObjectError;
    state_->forget(device);
    for (const AudioObjectID stream : found->tapStreams) state_->forget(stream);
    // Invalidates `found`, so the tap streams it lists have to be forgotten before this.
    aggregates.erase(found);
  }
  state_->io->compositesChanged();  // its IO stops
  // The object is already forgotten by now, so a listener that asks this ID for a value finds no
  // object in `compositeValue`, not an answer of 0.
  state_->notify(device, {globalAddress(kAudioDevicePropertyDeviceIsAlive)});
  state_->notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)});
  return kAudioHardwareNoError;
}

// False means there was no such aggregate, the only failure `destroyAggregateDevice` reports.
bool AudioService::destroyAggregateBehindOwner(AudioObjectID device) {
  return destroyAggregateDevice(device) == kAudioHardwareNoError;
}

// Empties both lists under a single lock, so no caller sees some composites gone and others left.
// The IDs and `hadTaps` are saved before the lists are cleared, because the notifications need
// them afterwards.
void AudioService::State::destroyAllComposites() {
  std::vector<AudioObjectID> aggregates;
  bool hadTaps = false;
  {
    const std::lock_guard lock(mutex);
    for (const auto& aggregate : composites.aggregates) {
      aggregates.push_back(aggregate.id);
      forget(aggregate.id);
      for (const AudioObjectID stream : aggregate.tapStreams) forget(stream);
    }
    for (const auto& tap : composites.taps) forget(tap.id);
    hadTaps = !composites.taps.empty();
    composites.aggregates.clear();
    composites.taps.clear();
  }
  for (const AudioObjectID aggregate : aggregates)
    notify(aggregate, {globalAddress(kAudioDevicePropertyDeviceIsAlive)});
  if (!aggregates.empty()) notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)});
  if (hadTaps) notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyTapList)});
}

// Works out each aggregate's present members again and compares them, order included, with the
// stored list. If [10, 11, 30] becomes [10, 30] because device 11 left, the new list is stored and
// the aggregate is announced once; a second call finds no difference.
void AudioService::State::aggregateMembersMayHaveChanged() {
  refreshPlugInUIDs();
  std::vector<AudioObjectID> changed;
  {
    const std::lock_guard lock(mutex);
    const auto lookup = subdeviceLookup(composites.aggregates,
                                        [&](const std::string& uid) { return deviceWithUIDLocked(uid); });
    for (auto& aggregate : composites.aggregates) {
      auto present = presentMembers(aggregate, composites.taps, lookup).ids();
      if (present == aggregate.presentMembers) continue;
      aggregate.presentMembers = std::move(present);
      changed.push_back(aggregate.id);
    }
  }
  for (const AudioObjectID aggregate : changed) notify(aggregate, layoutAddresses());
  // Called even when no list changed, and after the notifications.
  io->compositesChanged();
}

namespace {

/// A property's data as the service answers it (service IDs in lists); empty when it fails.
std::vector<std::byte> answerBytes(const Route& route, const AudioObjectPropertyAddress& address) {
  // Two sources: a value the service holds itself, or the plug-in behind the route. Text and
  // CFAnswer are turned away because they stand for CF objects, which a plain byte vector cannot
  // own.
  if (route.value) {
    UInt32 size = sizeOf(*route.value);
    std::vector<std::byte> bytes(size);
    if (std::holds_alternative<Text>(*route.value) || std::holds_alternative<CFAnswer>(*route.value) ||
        copyOut(*route.value, &size, bytes.data()) != 0) {
      return {};
    }
    bytes.resize(size);
    return bytes;
  }
  if (route.plugIn == nullptr) return {};
  UInt32 size = 0;
  // The size is asked first to allocate the buffer, then the data. A failure of either call gives
  // an empty vector, which callers treat as no answer.
  if (route.forward(&AudioServerPlugInDriverInterface::GetPropertyDataSize, address, 0U, nullptr, &size) != 0) {
    return {};
  }
  std::vector<std::byte> bytes(size);
  UInt32 written = 0;
  if (route.forward(&AudioServerPlugInDriverInterface::GetPropertyData, address, 0U, nullptr, size, &written,
                    static_cast<void*>(bytes.data())) != 0) {
    return {};
  }
  // A plug-in may write less than it announced: 12 bytes announced and 8 written leave 8, that is
  // two object IDs and not three.
  bytes.resize(written);
  return bytes;
}

}  // namespace

// Works in two steps: under `mutex` it collects the present devices, the master and the tap
// inputs; then, unlocked, it asks each device for its streams, layout and rate. Nothing is cached,
// so each call reflects the members of that moment. No value means the aggregate does not exist.
std::optional<AggregateIO> AudioService::State::aggregateIO(AudioObjectID aggregate) {
  refreshPlugInUIDs();
  AggregateIO io;
  std::vector<AudioObjectID> devices;
  {
    const std::lock_guard lock(mutex);
    const auto found = std::find_if(composites.aggregates.begin(), composites.aggregates.end(),
                                    [&](const AggregateEntry& entry) { return entry.id == aggregate; });
    if (found == composites.aggregates.end()) return std::nullopt;
    const auto lookup = subdeviceLookup(composites.aggregates,
                                        [&](const std::string& uid) { return deviceWithUIDLocked(uid); });
    const auto present = presentMembers(*found, composites.taps, lookup);
    devices = present.devices;
    // The described master wins if it is present; otherwise the first present subdevice stands in,
    // so with devices [10, 11] and an absent master the result is 10. With no subdevices it stays
    // 0 and no rate is read.
    io.master = found->master.empty() ? 0 : lookup(found->master).value_or(0);
    if (io.master == 0 && !devices.empty()) io.master = devices.front();
    for (const auto& tap : present.taps) {
      const auto entry = std::find_if(composites.taps.begin(), composites.taps.end(),
                                      [&](const TapEntry& candidate) { return candidate.id == tap.first; });
      // `entry` needs no end check: the tap was found in this same list under this same lock. The
      // leading 0 is the device, and it is how `compositeValue` tells a tap input from a
      // subdevice's input.
      io.inputs.push_back({0, tap.first, found->tapStreams[tap.second], entry->description.isMono() ? 1U : 2U});
    }
  }
  // Asks a subdevice through the service's own lookup, without `mutex`: a plug-in's object IDs
  // in the answer become service IDs.
  const auto ask = [&](AudioObjectID device, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
    const auto address = globalAddress(selector, scope);
    const auto route = resolve(device, address, std::nullopt, 0, nullptr);
    auto bytes = answerBytes(route, address);
    // Only a plug-in's answer needs translating; values the service holds carry service IDs
    // already.
    if (route.plugIn != nullptr) {
      translateAnswer(route.plugInIndex, address, static_cast<UInt32>(bytes.size()), bytes.data());
    }
    return bytes;
  };
  std::vector<AggregateIO::Input> deviceInputs;
  for (const AudioObjectID device : devices) {
    for (const bool input : {true, false}) {
      const auto scope = input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
      const auto layoutBytes = ask(device, kAudioDevicePropertyStreamConfiguration, scope);
      const auto streamBytes = ask(device, kAudioDevicePropertyStreams, scope);
      // Too short to hold the buffer count, as an empty, failed answer is: the device then adds
      // nothing in this direction, and the others go on.
      if (layoutBytes.size() < sizeof(UInt32)) continue;
      UInt32 count = 0;
      std::memcpy(&count, layoutBytes.data(), sizeof count);
      std::vector<AudioObjectID> streams(streamBytes.size() / sizeof(AudioObjectID));
      if (!streams.empty()) std::memcpy(streams.data(), streamBytes.data(), streams.size() * sizeof(AudioObjectID));
      for (UInt32 i = 0; i < count; ++i) {
        AudioBuffer buffer{};
        std::memcpy(&buffer, layoutBytes.data() + offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer),
                    sizeof buffer);
        // Buffers and streams are paired by position. A buffer without a matching stream keeps its
        // channels and gets stream 0.
        const AudioObjectID stream = i < streams.size() ? streams[i] : 0;
        if (input) {
          deviceInputs.push_back({device, 0, stream, buffer.mNumberChannels});
        } else {
          io.outputs.push_back({device, stream, buffer.mNumberChannels});
        }
      }
    }
  }
  // Subdevice inputs go ahead of the tap inputs gathered earlier, and this order shows in both the
  // stream list and the layout. A two-channel device input plus a mono tap gives input channels 2,
  // 1.
  io.inputs.insert(io.inputs.begin(), deviceInputs.begin(), deviceInputs.end());
  if (io.master != 0) {
    const auto rate = ask(io.master, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal);
    // Copied only when exactly one Float64 came back; otherwise `sampleRate` keeps the initial
    // value of `AggregateIO`.
    if (rate.size() == sizeof(Float64)) std::memcpy(&io.sampleRate, rate.data(), sizeof(Float64));
  }
  return io;
}

// Answers for taps, tap streams and aggregates. What is stored is answered under `mutex`; what
// depends on an aggregate's present members is answered after the lock is released, through
// `aggregateIO`, which takes it again. `status` is written only when no value is returned.
std::optional<Value> AudioService::State::compositeValue(AudioObjectID object,
                                                         const AudioObjectPropertyAddress& address,
                                                         std::optional<Call> call, OSStatus& status) {
  const auto selector = address.mSelector;
  const auto scope = address.mScope;
  {
    const std::lock_guard lock(mutex);
    const auto found = objects.find(object);
    if (found == objects.end()) {
      status = kAudioHardwareBadObjectError;
      return std::nullopt;
    }
    const ObjectEntry& entry = found->second;
    std::optional<Value> value;
    if (entry.kind == Kind::tap) value = tapValueLocked(object, address);
    AggregateEntry* aggregate = nullptr;
    for (auto& candidate : composites.aggregates) {
      // A tap stream is looked up through its owner, an aggregate through its own ID. A tap
      // matches neither, so `aggregate` stays null and the value from `tapValueLocked` is returned
      // below.
      if (candidate.id == (entry.kind == Kind::tapStream ? entry.owner : object)) aggregate = &candidate;
    }
    if (entry.kind == Kind::tapStream && aggregate != nullptr) {
      const std::string& tapUID = aggregate->taps[entry.streamIndex].uid;
      const auto tap = std::find_if(composites.taps.begin(), composites.taps.end(),
                                    [&](const TapEntry& t) { return sameUID(t.description.UUID(), tapUID); });
      // The stream outlives its tap: once the tap is gone, it still answers a format, with 48000
      // Hz and two channels as fallback.
      const Float64 rate = tap != composites.taps.end() ? tapSampleRateLocked(tap->description) : 48000.0;
      const UInt32 channels = tap != composites.taps.end() && tap->description.isMono() ? 1 : 2;
      switch (selector) {
        case kAudioStreamPropertyDirection:
        case kAudioStreamPropertyIsActive:
          value = UInt32{1};
          break;
        case kAudioStreamPropertyVirtualFormat:
        case kAudioStreamPropertyPhysicalFormat:
          value = floatFormat(rate, channels);
          break;
        default:
          value = objectValue(kAudioStreamClassID, entry.owner, selector);
      }
    }
    if (entry.kind == Kind::aggregate && aggregate != nullptr) {
      switch (selector) {
        case kAudioObjectPropertyClass:
          return UInt32{kAudioAggregateDeviceClassID};
        case kAudioObjectPropertyBaseClass:
          return UInt32{kAudioDeviceClassID};
        case kAudioObjectPropertyOwner:
          return UInt32{kAudioObjectSystemObject};
        case kAudioObjectPropertyName:
          return Text{aggregate->name};
        case kAudioDevicePropertyDeviceUID:
          return Text{aggregate->uid};
        case kAudioDevicePropertyTransportType:
          return UInt32{kAudioDeviceTransportTypeAggregate};
        case kAudioDevicePropertyDeviceIsAlive:
          return UInt32{1};
        case kAudioDevicePropertyBufferFrameSize:
          return UInt32{defaultBufferFrameSize};
        case kAudioAggregateDevicePropertyFullSubDeviceList:
          return CFAnswer{uidArray(aggregate->subdevices)};
        case kAudioAggregateDevicePropertyTapList:
          return CFAnswer{uidArray(aggregate->taps)};
        case kAudioAggregateDevicePropertyComposition:
          return CFAnswer{cf::Ref<>::retained(aggregate->composition.get())};
        case kAudioAggregateDevicePropertyMainSubDevice:
          // Gives the UID as described, present or not, and without one the first listed
          // subdevice. This can differ from the `master` in `aggregateIO`, which has to be
          // present.
          return Text{aggregate->master.empty() && !aggregate->subdevices.empty() ? aggregate->subdevices.front().uid
                                                                                  : aggregate->master};
        case kAudioDevicePropertyStreamConfiguration: {
          auto& faulted = *aggregate;
          // A planted wrong layout comes before hidden reads and is not used up by reading. Global
          // scope gets an empty layout, as it does from the real answer.
          if (faulted.wrongLayout) {
            if (scope == kAudioObjectPropertyScopeGlobal) return StreamLayout{};
            return scope == kAudioObjectPropertyScopeInput ? faulted.wrongLayout->first : faulted.wrongLayout->second;
          }
          if (faulted.hiddenLayoutReads > 0) {
            // Only data reads count, so asking for the size does not use one up. With 2 hidden
            // reads the first two data reads get an empty layout and the third the real one; input
            // and output reads share the count.
            if (call == Call::data) --faulted.hiddenLayoutReads;
            return StreamLayout{};
          }
          break;
        }
        default:
          break;
      }
    }
    // Taps and tap streams are finished here; only aggregates go on past the lock.
    if (entry.kind != Kind::aggregate || aggregate == nullptr) {
      if (!value) status = kAudioHardwareUnknownPropertyError;
      return value;
    }
  }

  // Here `io` is the engine held by the state; the local `io` declared next hides it for the rest
  // of the function.
  if (selector == kAudioDevicePropertyDeviceIsRunning) return UInt32{io->isRunning(object) ? 1U : 0U};
  // The rest of an aggregate's answers come from its present subdevices and taps.
  const auto io = aggregateIO(object);
  // The aggregate may have been destroyed after the lock above was released, so its absence has to
  // be handled again.
  if (!io) {
    status = kAudioHardwareBadObjectError;
    return std::nullopt;
  }
  // Each scope excludes only its opposite, so global scope gives inputs followed by outputs.
  const bool wantInput = scope != kAudioObjectPropertyScopeOutput;
  const bool wantOutput = scope != kAudioObjectPropertyScopeInput;
  switch (selector) {
    case kAudioDevicePropertyNominalSampleRate:
      return Float64{io->sampleRate};
    case kAudioDevicePropertyAvailableNominalSampleRates:
      // Lower and upper bound are equal: the aggregate offers just the rate of its master.
      return AudioValueRange{io->sampleRate, io->sampleRate};
    case kAudioDevicePropertyStreams:
    case kAudioObjectPropertyOwnedObjects: {
      std::vector<AudioObjectID> ids;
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
      if (scope == kAudioObjectPropertyScopeInput) {
        for (const auto& input : io->inputs) layout.channels.push_back(input.channels);
      } else if (scope == kAudioObjectPropertyScopeOutput) {
        for (const auto& output : io->outputs) layout.channels.push_back(output.channels);
      }
      return layout;
    }
    // Built from the streams, so a device with both directions must be listed once, and one
    // without any buffers does not appear. An input with device 0 belongs to a tap and is skipped.
    case kAudioAggregateDevicePropertyActiveSubDeviceList: {
      std::vector<AudioObjectID> ids;
      for (const auto& input : io->inputs) {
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
        if (input.tap != 0) ids.push_back(input.tap);
      }
      return ids;
    }
    default:
      status = kAudioHardwareUnknownPropertyError;
      return std::nullopt;
  }
}

// Returns a copy made under the lock, which stays usable after the aggregate is destroyed. The
// values are matched to the fields of `AggregateInfo` by position, so the order here must follow
// its declaration.
std::optional<AudioService::AggregateInfo> AudioService::aggregate(AudioObjectID device) const {
  const std::lock_guard lock(state_->mutex);
  for (const auto& entry : state_->composites.aggregates) {
    if (entry.id == device) {
      return AggregateInfo{entry.uid,     entry.name,         entry.master, entry.isPrivate,
                           entry.stacked, entry.tapAutoStart, entry.creator};
    }
  }
  return std::nullopt;
}

std::size_t AudioService::liveAggregateCount() const {
  const std::lock_guard lock(state_->mutex);
  return state_->composites.aggregates.size();
}

// Arms one failure for the next creation that gets past the description checks. A later call
// replaces the status, and 0 disarms it.
void AudioService::failNextAggregateCreation(OSStatus status) {
  const std::lock_guard lock(state_->mutex);
  state_->composites.failNextAggregate = status;
}

// With `nextAggregate` the count waits for the next aggregate created; with the ID of a live one
// it applies at once, and 0 ends the hiding. Another ID changes nothing.
void AudioService::publishLayoutAfterReads(AudioObjectID device, int reads) {
  const std::lock_guard lock(state_->mutex);
  if (device == nextAggregate) state_->composites.nextHiddenLayoutReads = reads;
  for (auto& entry : state_->composites.aggregates) {
    if (entry.id == device) entry.hiddenLayoutReads = reads;
  }
}

// Each number is the channel count of one buffer: input {2} and output {1, 1} answer one stereo
// buffer and two mono ones. Only the stream configuration changes; the stream list still comes
// from the real members. A later call replaces the earlier layouts.
void AudioService::answerWrongLayout(AudioObjectID device, std::vector<UInt32> input, std::vector<UInt32> output) {
  const std::lock_guard lock(state_->mutex);
  if (device == nextAggregate) state_->composites.nextWrongLayout.emplace(StreamLayout{input}, StreamLayout{output});
  for (auto& entry : state_->composites.aggregates) {
    if (entry.id == device) entry.wrongLayout.emplace(StreamLayout{input}, StreamLayout{output});
  }
}

}  // namespace platform
