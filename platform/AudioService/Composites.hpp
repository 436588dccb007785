#pragma once

// The service's process taps and aggregate devices: their tables, their creation and
// destruction, which of an aggregate's subdevices and taps are present, and the answers of a tap
// and of an aggregate that need nothing but its composition. Private to this folder.
//
// Threads: any thread. The composites' own mutex guards the tables. It is the outermost of the
// tables' locks: the plug-in objects' and the object table's locks are taken inside it (device
// lookups by UID, new IDs), never around it; no plug-in is called and no listener is scheduled
// while it is held.
//
// Privacy: a private tap or aggregate is its creator's (the process the creating call was made
// for, CallerScope). For every other process it does not exist: it is absent from the lists, the
// UID lookups and the compositions that process makes, and its ID answers as an unknown one.
// UIDs are unique among what one process sees, not across the machine: a private object's UID is
// its creator's alone, so another process may make an object of its own under the same UID (two
// users running one configuration make aggregates with the same UIDs). The creator of a private
// object then sees both; a lookup by UID gives it its own private object first, the one it made.

#include <CoreAudio/AudioHardware.h>
#include <sys/types.h>
#include <CoreAudio/CATapDescription.hpp>
#include <CoreFoundation/CFRef.hpp>

#include <AudioService/ServiceInspection.hpp>
#include <AudioService/SimulatedMachine.hpp>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "IOMachine.hpp"
#include "ObjectTable.hpp"
#include "PlugInObjects.hpp"
#include "PropertyValue.hpp"

namespace platform {

/// A subdevice or tap of an aggregate's composition.
struct AggregateMember {
  std::string uid;
  bool drift = false;
};

/// An aggregate device as its description composed it.
struct AggregateDescription {
  std::string uid;
  std::string name;
  std::string master;  // the main subdevice's UID as composed (may be empty)
  bool isPrivate = false;
  bool stacked = false;
  bool tapAutoStart = false;
  pid_t creator = 0;
  std::vector<AggregateMember> subdevices;
  std::vector<AggregateMember> taps;
  cf::Ref<CFDictionaryRef> composition;  // a copy of the creation description

  /// The aggregate a creation dictionary describes, created by `creator`; none when the
  /// dictionary has a value of the wrong type or no UID.
  static std::optional<AggregateDescription> from(CFDictionaryRef description, pid_t creator);
};

/// An aggregate's subdevices and taps that exist now, in stream order.
struct PresentComposition {
  AudioObjectID master = 0;  // the clock device: the main subdevice, else the first present one, else 0
  std::vector<AudioObjectID> devices;
  std::vector<bool> drift;  // per device: its composition asks for drift compensation
  struct Tap {
    AudioObjectID tap = 0;
    AudioObjectID stream = 0;  // the aggregate's input stream for it
    UInt32 channels = 0;
    bool drift = false;
    std::string uid;
  };
  std::vector<Tap> taps;
};

class Composites {
 public:
  Composites(ObjectTable& objects, const PlugInObjects& plugIns, const SimulatedMachine& machine)
      : objects_(objects), plugIns_(plugIns), machine_(machine) {}

  // ---- privacy
  /// Whether `caller` sees the tap, aggregate or aggregate tap stream `object` (`entry` is its
  /// table entry); every other kind of object is seen by everyone.
  [[nodiscard]] bool isVisible(AudioObjectID object, const ObjectEntry& entry, pid_t caller) const;
  /// The creator of `object` when it is a private tap or aggregate (or a tap stream of a private
  /// aggregate): the one process that hears of it; none for anything else.
  [[nodiscard]] std::optional<pid_t> privateOwner(AudioObjectID object, const ObjectEntry& entry) const;

  // ---- taps
  /// A new tap made for `creator`: '!obj' for a named process that is no live process object,
  /// 'nope' for a name that is not UTF-8 text or a description whose tap `creator` sees already.
  OSStatus createTap(const CATapDescription& description, pid_t creator, AudioObjectID& tap);
  bool destroyTap(AudioObjectID tap);
  /// The taps `caller` sees.
  [[nodiscard]] std::vector<AudioObjectID> tapIDs(pid_t caller) const;
  /// The tap with this UID that `caller` sees (its own private one first).
  [[nodiscard]] std::optional<AudioObjectID> tapWithUID(const std::string& uid, pid_t caller) const;
  [[nodiscard]] std::size_t tapCount() const;
  /// What every tap hears, given every process object's pid.
  [[nodiscard]] std::vector<TapMix> tapMixes(const std::map<AudioObjectID, pid_t>& processes) const;

  // ---- aggregates
  /// A new aggregate: 'nope' for a UID that names a device its creator sees already, '!obj' for
  /// a subdevice or tap UID that names none its creator sees. The plug-in objects' UIDs must have
  /// been refreshed just before.
  OSStatus createAggregate(AggregateDescription description, AudioObjectID& device);
  bool destroyAggregate(AudioObjectID device);
  struct Destroyed {
    std::vector<AudioObjectID> aggregates;
    std::vector<std::optional<pid_t>> owners;  // each aggregate's creator when it was private
    bool hadTaps = false;
  };
  /// Destroys every tap and aggregate (a restart).
  Destroyed destroyAll();
  /// The aggregates `caller` sees: its own private ones and every public one.
  [[nodiscard]] std::vector<AudioObjectID> visibleAggregates(pid_t caller) const;
  /// The aggregate with this UID that `caller` sees (its own private one first).
  [[nodiscard]] std::optional<AudioObjectID> aggregateWithUID(const std::string& uid, pid_t caller) const;
  [[nodiscard]] bool isAggregate(AudioObjectID id) const;
  [[nodiscard]] std::optional<ServiceInspection::AggregateInfo> info(AudioObjectID device) const;
  [[nodiscard]] std::size_t aggregateCount() const;
  /// Records which subdevices and taps of each aggregate are present now, and gives the
  /// aggregates for which that changed. The plug-in objects' UIDs must have been refreshed.
  std::vector<AudioObjectID> updatePresentMembers();
  /// An aggregate's present subdevices and taps; none when it does not exist.
  [[nodiscard]] std::optional<PresentComposition> presentComposition(AudioObjectID aggregate) const;

  /// The aggregate's own stream for its subdevice's stream `member` when that subdevice is on
  /// another clock (input or output), made on first use and kept while the aggregate lives; 0 when
  /// there is no such aggregate.
  AudioObjectID bridgedStream(AudioObjectID aggregate, AudioObjectID member, bool input);

  /// The answer of a tap, one of an aggregate's own streams, or one of an aggregate's own
  /// properties (`entry` is the object's table entry). `complete` is false when the property is
  /// an aggregate's (or its stream's) that the caller answers from its present members.
  std::optional<Value> value(AudioObjectID object, const ObjectEntry& entry, const AudioObjectPropertyAddress& address,
                             bool& complete) const;

 private:
  struct TapEntry {
    AudioObjectID id = 0;
    CATapDescription description;
    pid_t creator = 0;
  };
  struct AggregateEntry {
    AudioObjectID id = 0;
    AggregateDescription description;
    std::vector<AudioObjectID> tapStreams;                  // the aggregate's own input stream for each of its taps
    std::vector<AudioObjectID> presentMembers;              // subdevices and taps last recorded as present
    std::map<AudioObjectID, AudioObjectID> bridgedStreams;  // a bridged subdevice's stream -> the aggregate's for it
  };
  /// The physical device (simulated or a plug-in's, never an aggregate) a subdevice UID names.
  [[nodiscard]] std::optional<AudioObjectID> subdeviceWithUID(const std::string& uid) const;
  [[nodiscard]] PresentComposition presentLocked(const AggregateEntry& aggregate) const;
  /// The tap with this UID that `viewer` sees, its own private one first.
  [[nodiscard]] const TapEntry* tapWithUIDLocked(const std::string& uid, pid_t viewer) const;
  [[nodiscard]] const AggregateEntry* aggregateWithUIDLocked(const std::string& uid, pid_t viewer) const;
  /// The tapped processes play to the default output device, so a tap runs at its rate.
  [[nodiscard]] Float64 tapSampleRate() const;

  ObjectTable& objects_;
  const PlugInObjects& plugIns_;
  const SimulatedMachine& machine_;
  mutable std::mutex mutex_;  // guards everything below
  std::vector<TapEntry> taps_;
  std::vector<AggregateEntry> aggregates_;
};

}  // namespace platform
