// The service's process taps and aggregate devices (Composites.hpp).

#include "Composites.hpp"

#include <strings.h>

#include <algorithm>
#include <limits>

namespace platform {

namespace {

/// Reads the values of an aggregate's description; a value of the wrong type makes `failed` true.
struct DescriptionReader {
  // Borrowed, not retained: the dictionary has to outlive the reader.
  CFDictionaryRef dictionary;
  bool failed = false;

  // CFDictionaryGetValue follows the get rule, so the result is borrowed from the dictionary and
  // must not be released. Null means the key is absent.
  [[nodiscard]] CFTypeRef value(const char* key) const {
    return CFDictionaryGetValue(dictionary, cf::string(key).get());
  }
  // An absent key is an empty string and no failure, which lets optional texts be left out. A
  // value that cf::utf8 cannot turn into text sets `failed`.
  std::string text(const char* key) {
    const CFTypeRef found = value(key);
    if (found == nullptr) return {};
    const auto utf8 = cf::utf8(found);
    failed = failed || !utf8;
    return utf8.value_or("");
  }
  // Takes a boolean or a number, where any number but 0 is true; an absent key is false. A string
  // fails, and so does 0.5, because CFNumberGetValue reports a lossy conversion to an integer as
  // false.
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
    // An absent list is an empty one, but a value that is present and not an array fails the
    // description.
    if (CFGetTypeID(found) != CFArrayGetTypeID()) {
      failed = true;
      return members;
    }
    const auto array = static_cast<CFArrayRef>(found);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
      const CFTypeRef element = CFArrayGetValueAtIndex(array, i);
      if (element == nullptr || CFGetTypeID(element) != CFDictionaryGetTypeID()) {
        failed = true;
        // Reading goes on after a bad element, though the outcome is settled: `failed` is never
        // cleared, and AggregateDescription::from then refuses the whole description.
        continue;
      }
      // Each element gets a reader of its own, so its failure has to be carried over to this one
      // below. An absent uid reads as empty text without failing, hence the separate check for it.
      DescriptionReader member{static_cast<CFDictionaryRef>(element)};
      AggregateMember entry{member.text(kAudioSubDeviceUIDKey), member.flag(kAudioSubDeviceDriftCompensationKey)};
      failed = failed || member.failed || entry.uid.empty();
      members.push_back(std::move(entry));
    }
    return members;
  }
};

// Ignores the case of letters, so a tap's UUID is found whether written "AB12" or "ab12".
// Aggregates' UIDs are compared exactly instead.
bool sameUID(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

/// Whether `caller` sees an object made by `creator`, private or not.
bool seenBy(bool isPrivate, pid_t creator, pid_t caller) { return !isPrivate || creator == caller; }

/// Of the entries `viewer` sees whose UID matches, its own private one, else the first.
template <typename Entry, typename Matches, typename Privacy>
const Entry* pickSeen(const std::vector<Entry>& entries, pid_t viewer, Matches matches, Privacy privacy) {
  // The result points into `entries`, so the caller has to hold the lock that guards them for as
  // long as it uses it.
  const Entry* found = nullptr;
  for (const auto& entry : entries) {
    if (!matches(entry)) continue;
    const auto [isPrivate, creator] = privacy(entry);
    if (!seenBy(isPrivate, creator, viewer)) continue;
    // A private entry that passes seenBy was made by the viewer itself, so it wins at once. A
    // shared one is remembered while the search goes on. With a shared entry by process 10 and
    // then a private one by process 20 under the same UID, viewer 20 gets the second and viewer 30
    // the first.
    if (isPrivate) return &entry;
    if (found == nullptr) found = &entry;
  }
  return found;
}

// The array's callbacks retain each string, so the temporary may go at the end of the statement.
// The last line hands the array's one reference over to the general Ref.
cf::Ref<> uidArray(const std::vector<AggregateMember>& members) {
  cf::Ref<CFMutableArrayRef> array(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  for (const auto& member : members) CFArrayAppendValue(array.get(), cf::string(member.uid).get());
  return cf::Ref<>(array.release());
}

}  // namespace

// Reads all keys first and judges once at the end, so a wrong type under any of them refuses the
// description. The uid is the one text that must not be empty here; a missing name is accepted.
std::optional<AggregateDescription> AggregateDescription::from(CFDictionaryRef dictionary, pid_t creator) {
  DescriptionReader reader{dictionary};
  AggregateDescription description;
  description.uid = reader.text(kAudioAggregateDeviceUIDKey);
  description.name = reader.text(kAudioAggregateDeviceNameKey);
  description.master = reader.text(kAudioAggregateDeviceMainSubDeviceKey);
  description.isPrivate = reader.flag(kAudioAggregateDeviceIsPrivateKey);
  description.stacked = reader.flag(kAudioAggregateDeviceIsStackedKey);
  description.tapAutoStart = reader.flag(kAudioAggregateDeviceTapAutoStartKey);
  description.subdevices = reader.members(kAudioAggregateDeviceSubDeviceListKey);
  description.taps = reader.members(kAudioAggregateDeviceTapListKey);
  description.creator = creator;
  // A copy of the dictionary itself is kept because the composition is answered as the client gave
  // it, including keys that are not read here. It also stays the same if the client later changes
  // a mutable original.
  description.composition.reset(CFDictionaryCreateCopy(nullptr, dictionary));
  if (reader.failed || description.uid.empty()) return std::nullopt;
  return description;
}

// ---- taps

// ---- privacy

bool Composites::isVisible(AudioObjectID object, const ObjectEntry& entry, pid_t caller) const {
  // No owner means visible to all. That covers shared composites and also the kinds of object that
  // are never private here.
  const auto owner = privateOwner(object, entry);
  return !owner || *owner == caller;
}

// Gives the creator of a private tap or aggregate, and nothing for a shared one, for other kinds
// of object and for one already destroyed. Callers that need the owner of something they are about
// to destroy must therefore ask beforehand.
std::optional<pid_t> Composites::privateOwner(AudioObjectID object, const ObjectEntry& entry) const {
  // An aggregate's own streams have no privacy of their own: they take that of the aggregate that
  // owns them.
  const bool aggregateStream = entry.kind == Kind::tapStream || entry.kind == Kind::bridgedStream;
  // Returns before taking the lock, since the other kinds are not in the lists it guards.
  if (entry.kind != Kind::tap && entry.kind != Kind::aggregate && !aggregateStream) return std::nullopt;
  const std::lock_guard lock(mutex_);
  if (entry.kind == Kind::tap) {
    for (const auto& tap : taps_) {
      if (tap.id == object) return tap.description.isPrivate() ? std::optional(tap.creator) : std::nullopt;
    }
    return std::nullopt;
  }
  const AudioObjectID owner = aggregateStream ? entry.owner : object;
  for (const auto& aggregate : aggregates_) {
    if (aggregate.id == owner) {
      return aggregate.description.isPrivate ? std::optional(aggregate.description.creator) : std::nullopt;
    }
  }
  return std::nullopt;
}

// ---- taps

OSStatus Composites::createTap(const CATapDescription& description, pid_t creator, AudioObjectID& tap) {
  // The name is answered as a CFString ('lnam', 'tdsc'): text that is not UTF-8 has none.
  if (!cf::string(description.name())) return kAudioHardwareIllegalOperationError;
  const std::lock_guard lock(mutex_);
  // All processes the description names must be live process objects at this moment.
  for (const AudioObjectID process : description.processes()) {
    const auto found = objects_.live(process);
    if (!found || found->kind != Kind::process) return kAudioHardwareBadObjectError;
  }
  // The UUID has to be new among the taps the creator can see. Another process's private tap with
  // the same UUID does not stand in the way, so its existence is not given away.
  if (std::any_of(taps_.begin(), taps_.end(), [&](const TapEntry& entry) {
        return entry.description.UUID() == description.UUID() &&
               seenBy(entry.description.isPrivate(), entry.creator, creator);
      })) {
    return kAudioHardwareIllegalOperationError;  // this description already has its tap
  }
  ObjectEntry entry;
  entry.kind = Kind::tap;
  tap = objects_.allocate(entry);
  taps_.push_back({tap, description, creator});
  return kAudioHardwareNoError;
}

// An aggregate that lists this tap is left as it is, with its stream for it. presentLocked simply
// stops finding the tap, and finds it again if one is made under the same UID.
bool Composites::destroyTap(AudioObjectID tap) {
  const std::lock_guard lock(mutex_);
  const auto found = std::find_if(taps_.begin(), taps_.end(), [&](const TapEntry& entry) { return entry.id == tap; });
  if (found == taps_.end()) return false;
  objects_.forget(tap);
  taps_.erase(found);
  return true;
}

// Lists shared taps and the caller's own private ones, in order of creation.
std::vector<AudioObjectID> Composites::tapIDs(pid_t caller) const {
  const std::lock_guard lock(mutex_);
  std::vector<AudioObjectID> ids;
  for (const auto& tap : taps_) {
    if (seenBy(tap.description.isPrivate(), tap.creator, caller)) ids.push_back(tap.id);
  }
  return ids;
}

std::optional<AudioObjectID> Composites::tapWithUID(const std::string& uid, pid_t caller) const {
  const std::lock_guard lock(mutex_);
  const TapEntry* tap = tapWithUIDLocked(uid, caller);
  return tap != nullptr ? std::optional(tap->id) : std::nullopt;
}

std::size_t Composites::tapCount() const {
  const std::lock_guard lock(mutex_);
  return taps_.size();
}

// Works out which processes each tap hears from the given map of process object IDs to PIDs. A
// process the tap lists but the map lacks adds nothing.
std::vector<TapMix> Composites::tapMixes(const std::map<AudioObjectID, pid_t>& processes) const {
  const std::lock_guard lock(mutex_);
  std::vector<TapMix> mixes;
  for (const auto& tap : taps_) {
    const auto& listed = tap.description.processes();
    TapMix mix{tap.id, {}, tap.description.muteBehavior()};
    for (const auto& [id, pid] : processes) {
      const bool named = std::find(listed.begin(), listed.end(), id) != listed.end();
      // An ordinary tap takes the processes it lists, an exclusive one all the others. With
      // processes 7 and 8 and a list of 7, the ordinary tap gets the PID of 7 and the exclusive
      // one the PID of 8. An exclusive tap with an empty list hears them all.
      if (named != tap.description.isExclusive()) mix.pids.insert(pid);
    }
    mixes.push_back(std::move(mix));
  }
  return mixes;
}

// The caller must hold `mutex_`, and may use the pointer until it lets go of the lock or changes
// `taps_`: creating or erasing a tap can move the entries.
const Composites::TapEntry* Composites::tapWithUIDLocked(const std::string& uid, pid_t viewer) const {
  return pickSeen(
      taps_, viewer, [&](const TapEntry& tap) { return sameUID(tap.description.UUID(), uid); },
      [](const TapEntry& tap) {
        return std::pair{tap.description.isPrivate(), tap.creator};
      });
}

// Same rules as tapWithUIDLocked for the lock and the pointer, but the UID has to match exactly.
const Composites::AggregateEntry* Composites::aggregateWithUIDLocked(const std::string& uid, pid_t viewer) const {
  return pickSeen(
      aggregates_, viewer, [&](const AggregateEntry& aggregate) { return aggregate.description.uid == uid; },
      [](const AggregateEntry& aggregate) {
        return std::pair{aggregate.description.isPrivate, aggregate.description.creator};
      });
}

// The rate in a tap's format is that of the default output device, or 48000 when no device has
// that UID.
Float64 Composites::tapSampleRate() const {
  return machine_.read([](const MachineDescription& description) {
    for (const auto& device : description.devices) {
      if (device.uid == description.defaultOutputDevice) return device.sampleRate;
    }
    return 48000.0;
  });
}

// ---- aggregates

// An aggregate is never a subdevice: its UID could otherwise make an aggregate reach itself
// through its members (one destroyed and another made under its UID), and reading its streams
// would never end.
std::optional<AudioObjectID> Composites::subdeviceWithUID(const std::string& uid) const {
  // A device of the machine comes before a plug-in's when both go by the same UID.
  if (auto id = objects_.hardwareWithUID(uid)) return id;
  return plugIns_.deviceWithUID(uid);
}

// Creation is stricter than what follows: all members must be present now, but may come and go
// later without ending the aggregate.
OSStatus Composites::createAggregate(AggregateDescription description, AudioObjectID& device) {
  const std::lock_guard lock(mutex_);
  const pid_t creator = description.creator;
  // The UID may not be that of a device, nor of an aggregate the creator can see. Another
  // process's private aggregate under the same UID is no obstacle.
  if (subdeviceWithUID(description.uid) || aggregateWithUIDLocked(description.uid, creator) != nullptr) {
    return kAudioHardwareIllegalOperationError;
  }
  for (const auto& member : description.subdevices) {
    if (!subdeviceWithUID(member.uid)) return kAudioHardwareBadObjectError;
  }
  for (const auto& member : description.taps) {
    // Looked up as the creator sees them, so another process's private tap counts as missing.
    if (tapWithUIDLocked(member.uid, creator) == nullptr) return kAudioHardwareBadObjectError;
  }
  AggregateEntry entry;
  ObjectEntry object;
  object.kind = Kind::aggregate;
  // The first ID is allocated here, after the last check that can refuse, so no refusal has to
  // give IDs back.
  entry.id = objects_.allocate(object);
  // One stream for each tap in the description, at the same index. It keeps its ID for the
  // aggregate's whole life, whether or not its tap is present.
  for (std::size_t i = 0; i < description.taps.size(); ++i) {
    ObjectEntry stream;
    stream.kind = Kind::tapStream;
    stream.owner = entry.id;
    stream.input = true;
    stream.streamIndex = i;
    entry.tapStreams.push_back(objects_.allocate(stream));
  }
  // Moved after the loop above, which still reads the taps from `description`, and before
  // presentLocked, which reads them from the entry.
  entry.description = std::move(description);
  const auto present = presentLocked(entry);
  // The starting point for updatePresentMembers: devices first, then taps, in the order used
  // there. Without it the first comparison would report a change that never happened.
  entry.presentMembers = present.devices;
  for (const auto& tap : present.taps) entry.presentMembers.push_back(tap.tap);
  device = entry.id;
  aggregates_.push_back(std::move(entry));
  return kAudioHardwareNoError;
}

// Takes the aggregate's own ID, its tap streams and its bridged streams out of the object table
// together. The taps and subdevices it was made of stay.
bool Composites::destroyAggregate(AudioObjectID device) {
  const std::lock_guard lock(mutex_);
  const auto found = std::find_if(aggregates_.begin(), aggregates_.end(),
                                  [&](const AggregateEntry& entry) { return entry.id == device; });
  if (found == aggregates_.end()) return false;
  objects_.forget(device);
  objects_.forget(found->tapStreams);
  for (const auto& [member, stream] : found->bridgedStreams) objects_.forget(stream);
  aggregates_.erase(found);
  return true;
}

// Empties both lists under one lock and returns what the caller needs for its announcements, since
// nothing can be looked up afterwards.
Composites::Destroyed Composites::destroyAll() {
  const std::lock_guard lock(mutex_);
  Destroyed destroyed;
  for (const auto& aggregate : aggregates_) {
    destroyed.aggregates.push_back(aggregate.id);
    // Pushed in step with the IDs, so that one index serves both vectors.
    destroyed.owners.push_back(aggregate.description.isPrivate ? std::optional(aggregate.description.creator)
                                                               : std::nullopt);
    objects_.forget(aggregate.id);
    objects_.forget(aggregate.tapStreams);
    for (const auto& [member, stream] : aggregate.bridgedStreams) objects_.forget(stream);
  }
  for (const auto& tap : taps_) objects_.forget(tap.id);
  // Has to be read before the list is cleared below.
  destroyed.hadTaps = !taps_.empty();
  aggregates_.clear();
  taps_.clear();
  return destroyed;
}

std::vector<AudioObjectID> Composites::visibleAggregates(pid_t caller) const {
  const std::lock_guard lock(mutex_);
  std::vector<AudioObjectID> ids;
  for (const auto& aggregate : aggregates_) {
    if (!aggregate.description.isPrivate || aggregate.description.creator == caller) ids.push_back(aggregate.id);
  }
  return ids;
}

std::optional<AudioObjectID> Composites::aggregateWithUID(const std::string& uid, pid_t caller) const {
  const std::lock_guard lock(mutex_);
  const AggregateEntry* aggregate = aggregateWithUIDLocked(uid, caller);
  return aggregate != nullptr ? std::optional(aggregate->id) : std::nullopt;
}

bool Composites::isAggregate(AudioObjectID id) const {
  const std::lock_guard lock(mutex_);
  return std::any_of(aggregates_.begin(), aggregates_.end(),
                     [&](const AggregateEntry& aggregate) { return aggregate.id == id; });
}

// Returns a copy, which stays usable after the lock is released and the aggregate is gone.
std::optional<ServiceInspection::AggregateInfo> Composites::info(AudioObjectID device) const {
  const std::lock_guard lock(mutex_);
  for (const auto& entry : aggregates_) {
    if (entry.id == device) {
      const auto& d = entry.description;
      // Filled by position, so the order has to follow the fields of AggregateInfo.
      return ServiceInspection::AggregateInfo{d.uid,     d.name,         d.master, d.isPrivate,
                                              d.stacked, d.tapAutoStart, d.creator};
    }
  }
  return std::nullopt;
}

std::size_t Composites::aggregateCount() const {
  const std::lock_guard lock(mutex_);
  return aggregates_.size();
}

// Resolves the described UIDs to the objects that exist now, with `mutex_` held by the caller.
// Absent members are skipped, and it changes nothing.
PresentComposition Composites::presentLocked(const AggregateEntry& aggregate) const {
  PresentComposition present;
  const auto& description = aggregate.description;
  for (const auto& member : description.subdevices) {
    if (const auto id = subdeviceWithUID(member.uid)) {
      present.devices.push_back(*id);
      // Pushed together with the device, so that `drift` and `devices` share an index even after
      // absent members were left out.
      present.drift.push_back(member.drift);
    }
  }
  present.master = description.master.empty() ? 0 : subdeviceWithUID(description.master).value_or(0);
  // When no main subdevice is named, or the named one is absent, the first present one takes over.
  // The master is 0 when neither can be found, as in an aggregate of taps alone.
  if (present.master == 0 && !present.devices.empty()) present.master = present.devices.front();
  // An aggregate hears only taps its creator sees: another process's private tap is no member
  // of it, even under a UID it names.
  for (std::size_t i = 0; i < description.taps.size(); ++i) {
    // The index counts the described taps, not the present ones. With A absent and B present, B
    // still gets tapStreams[1], so its stream does not change when A comes or goes.
    if (const TapEntry* tap = tapWithUIDLocked(description.taps[i].uid, description.creator)) {
      present.taps.push_back({tap->id, aggregate.tapStreams[i], tap->description.isMono() ? 1U : 2U,
                              description.taps[i].drift, tap->description.UUID()});
    }
  }
  return present;
}

// Compares the present member IDs with those kept from the last time and keeps the new ones, so a
// change is reported once. The changed aggregates are returned, which lets the caller announce
// them after the lock is released.
std::vector<AudioObjectID> Composites::updatePresentMembers() {
  const std::lock_guard lock(mutex_);
  std::vector<AudioObjectID> changed;
  for (auto& aggregate : aggregates_) {
    const auto present = presentLocked(aggregate);
    auto ids = present.devices;
    for (const auto& tap : present.taps) ids.push_back(tap.tap);
    // IDs are compared, not UIDs: a member that went and came back under a new ID counts as a
    // change.
    if (ids == aggregate.presentMembers) continue;
    aggregate.presentMembers = std::move(ids);
    changed.push_back(aggregate.id);
  }
  return changed;
}

// Returns a snapshot. aggregateIO goes on to question the devices with it after this lock is
// released, so a member may have gone by then.
std::optional<PresentComposition> Composites::presentComposition(AudioObjectID aggregate) const {
  const std::lock_guard lock(mutex_);
  for (const auto& entry : aggregates_) {
    if (entry.id == aggregate) return presentLocked(entry);
  }
  return std::nullopt;
}

AudioObjectID Composites::bridgedStream(AudioObjectID aggregate, AudioObjectID member, bool input) {
  const std::lock_guard lock(mutex_);
  for (auto& entry : aggregates_) {
    if (entry.id != aggregate) continue;
    // operator[] adds a 0 for a member not seen before, and the 0 is what tells a new stream from
    // an existing one. The key is the subdevice's stream ID, not the device's.
    auto& stream = entry.bridgedStreams[member];
    if (stream == 0) {
      ObjectEntry object;
      object.kind = Kind::bridgedStream;
      object.owner = aggregate;
      object.input = input;
      object.member = member;
      stream = objects_.allocate(object);
    }
    return stream;
  }
  // The aggregate went away since the caller looked it up; there is no stream to give.
  return 0;
}

// Answers what the description settles. `complete` is true for a final answer, including "no such
// property" as an empty value; false means that compositeValue has to answer from the present
// members.
std::optional<Value> Composites::value(AudioObjectID object, const ObjectEntry& entry,
                                       const AudioObjectPropertyAddress& address, bool& complete) const {
  complete = true;
  const auto selector = address.mSelector;
  const std::lock_guard lock(mutex_);
  if (entry.kind == Kind::tap) {
    const auto tap =
        std::find_if(taps_.begin(), taps_.end(), [&](const TapEntry& candidate) { return candidate.id == object; });
    // The tap was destroyed after the caller resolved the ID. `complete` stays true, so the
    // property is reported as unknown.
    if (tap == taps_.end()) return std::nullopt;
    const auto& description = tap->description;
    switch (selector) {
      case kAudioTapPropertyUID:
        return Text{description.UUID()};
      case kAudioObjectPropertyName:
        return Text{description.name()};
      case kAudioTapPropertyFormat:
        return floatFormat(tapSampleRate(), description.isMono() ? 1 : 2);
      case kAudioTapPropertyDescription:
        return CFAnswer{tapDescriptionDictionary(description)};
      default:
        return objectValue(kAudioTapClassID, kAudioObjectSystemObject, selector);
    }
  }
  const bool aggregateStream = entry.kind == Kind::tapStream || entry.kind == Kind::bridgedStream;
  // A stream is looked up through its aggregate, so it has no answers once that is gone.
  const AudioObjectID owner = aggregateStream ? entry.owner : object;
  const auto aggregate = std::find_if(aggregates_.begin(), aggregates_.end(),
                                      [&](const AggregateEntry& candidate) { return candidate.id == owner; });
  if (aggregate == aggregates_.end()) return std::nullopt;
  const auto& description = aggregate->description;
  if (aggregateStream) {
    switch (selector) {
      case kAudioStreamPropertyDirection:
        // Core Audio's direction is 1 for input and 0 for output.
        return UInt32{entry.input ? 1U : 0U};
      case kAudioStreamPropertyIsActive:
        return UInt32{1};
      // At the aggregate's rate, with the bridge's delay: the caller answers from the present members.
      case kAudioStreamPropertyVirtualFormat:
      case kAudioStreamPropertyPhysicalFormat:
      case kAudioStreamPropertyLatency:
        complete = false;
        return std::nullopt;
      default:
        return objectValue(kAudioStreamClassID, entry.owner, selector);
    }
  }
  // Turns away an entry of any other kind, so the answers below are given for aggregates alone.
  if (entry.kind != Kind::aggregate) return std::nullopt;
  switch (selector) {
    case kAudioObjectPropertyClass:
      return UInt32{kAudioAggregateDeviceClassID};
    case kAudioObjectPropertyBaseClass:
      return UInt32{kAudioDeviceClassID};
    case kAudioObjectPropertyOwner:
      return UInt32{kAudioObjectSystemObject};
    case kAudioObjectPropertyName:
      return Text{description.name};
    case kAudioDevicePropertyDeviceUID:
      return Text{description.uid};
    case kAudioDevicePropertyTransportType:
      return UInt32{kAudioDeviceTransportTypeAggregate};
    case kAudioDevicePropertyDeviceIsAlive:
      // Found in the list, so it is alive; destroyAggregate takes it out before the end is
      // announced.
      return UInt32{1};
    case kAudioAggregateDevicePropertyFullSubDeviceList:
      // Lists all described subdevices, present or not. The active list, which leaves out the
      // absent ones, is answered by compositeValue.
      return CFAnswer{uidArray(description.subdevices)};
    case kAudioAggregateDevicePropertyTapList:
      return CFAnswer{uidArray(description.taps)};
    case kAudioAggregateDevicePropertyComposition:
      // Retained for the answer, so the composition outlives the aggregate if that is destroyed
      // while the answer is in use.
      return CFAnswer{cf::Ref<>::retained(description.composition.get())};
    case kAudioAggregateDevicePropertyMainSubDevice:
      // Goes by the description: the named main subdevice, else the first one listed, even if it
      // is absent. The clock may then be another device's, because presentLocked takes the first
      // one present. Empty when there are no subdevices and none is named.
      return Text{description.master.empty() && !description.subdevices.empty() ? description.subdevices.front().uid
                                                                                : description.master};
    default:
      // Left to compositeValue, which answers from the present members or reports the property as
      // unknown.
      complete = false;
      return std::nullopt;
  }
}

}  // namespace platform
