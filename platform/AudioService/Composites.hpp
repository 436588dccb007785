#pragma once

// The service's process taps and aggregate devices: their tables, their creation and
// destruction, which of an aggregate's subdevices and taps are present, and the answers of a tap
// and of an aggregate that need nothing but its composition. Private to this folder.
//
// Threads: any thread. The composites' own mutex guards the tables. It is the outermost of the
// tables' locks: the plug-in objects' and the object table's locks are taken inside it (device
// lookups by UID, new IDs), never around it; no plug-in is called and no listener is scheduled
// while it is held.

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
  struct Tap {
    AudioObjectID tap = 0;
    AudioObjectID stream = 0;  // the aggregate's input stream for it
    UInt32 channels = 0;
  };
  std::vector<Tap> taps;
};

class Composites {
 public:
  Composites(ObjectTable& objects, const PlugInObjects& plugIns, const SimulatedMachine& machine)
      : objects_(objects), plugIns_(plugIns), machine_(machine) {}

  // ---- taps
  /// A new tap: '!obj' for a named process that is no live process object, 'nope' for a name
  /// that is not UTF-8 text or a description whose tap already exists.
  OSStatus createTap(const CATapDescription& description, AudioObjectID& tap);
  bool destroyTap(AudioObjectID tap);
  [[nodiscard]] std::vector<AudioObjectID> tapIDs() const;
  [[nodiscard]] std::size_t tapCount() const;
  /// What every tap hears, given every process object's pid.
  [[nodiscard]] std::vector<TapMix> tapMixes(const std::map<AudioObjectID, pid_t>& processes) const;

  // ---- aggregates
  /// A new aggregate: 'nope' for a UID that names a device already, '!obj' for a subdevice or
  /// tap UID that names none. The plug-in objects' UIDs must have been refreshed just before.
  OSStatus createAggregate(AggregateDescription description, AudioObjectID& device);
  bool destroyAggregate(AudioObjectID device);
  struct Destroyed {
    std::vector<AudioObjectID> aggregates;
    bool hadTaps = false;
  };
  /// Destroys every tap and aggregate (a restart).
  Destroyed destroyAll();
  /// The aggregates `caller` sees: its own private ones and every public one.
  [[nodiscard]] std::vector<AudioObjectID> visibleAggregates(pid_t caller) const;
  [[nodiscard]] std::optional<AudioObjectID> aggregateWithUID(const std::string& uid) const;
  [[nodiscard]] bool isAggregate(AudioObjectID id) const;
  [[nodiscard]] std::optional<ServiceInspection::AggregateInfo> info(AudioObjectID device) const;
  [[nodiscard]] std::size_t aggregateCount() const;
  /// Records which subdevices and taps of each aggregate are present now, and gives the
  /// aggregates for which that changed. The plug-in objects' UIDs must have been refreshed.
  std::vector<AudioObjectID> updatePresentMembers();
  /// An aggregate's present subdevices and taps; none when it does not exist.
  [[nodiscard]] std::optional<PresentComposition> presentComposition(AudioObjectID aggregate) const;

  /// The answer of a tap, a tap's stream of an aggregate, or one of an aggregate's own
  /// properties (`entry` is the object's table entry). `complete` is false when the property is
  /// an aggregate's that the caller answers from its present members.
  std::optional<Value> value(AudioObjectID object, const ObjectEntry& entry, const AudioObjectPropertyAddress& address,
                             bool& complete) const;

 private:
  struct TapEntry {
    AudioObjectID id = 0;
    CATapDescription description;
  };
  struct AggregateEntry {
    AudioObjectID id = 0;
    AggregateDescription description;
    std::vector<AudioObjectID> tapStreams;      // the aggregate's own input stream for each of its taps
    std::vector<AudioObjectID> presentMembers;  // subdevices and taps last recorded as present
  };
  /// The physical device (simulated or a plug-in's, never an aggregate) a subdevice UID names.
  [[nodiscard]] std::optional<AudioObjectID> subdeviceWithUID(const std::string& uid) const;
  [[nodiscard]] PresentComposition presentLocked(const AggregateEntry& aggregate) const;
  [[nodiscard]] const TapEntry* tapWithUIDLocked(const std::string& uid) const;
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
