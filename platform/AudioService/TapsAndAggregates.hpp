#pragma once

// Private: the service's process taps and aggregate devices (Taps.cpp, AggregateDevices.cpp),
// guarded by the service's `mutex` like the rest of the object table.

#include <sys/types.h>
#include <CoreAudio/CATapDescription.hpp>
#include <CoreFoundation/CFRef.hpp>

#include <optional>
#include <string>
#include <vector>

#include "PropertyValue.hpp"

namespace platform {

struct TapEntry {
  AudioObjectID id = 0;
  CATapDescription description;
};

/// A subdevice or tap of an aggregate's composition.
struct AggregateMember {
  std::string uid;
  bool drift = false;
};

struct AggregateEntry {
  AudioObjectID id = 0;
  std::string uid;
  std::string name;
  std::string master;  // the main subdevice's UID as composed (may be empty)
  bool isPrivate = false;
  bool stacked = false;
  bool tapAutoStart = false;
  pid_t creator = 0;
  std::vector<AggregateMember> subdevices;
  std::vector<AggregateMember> taps;
  std::vector<AudioObjectID> tapStreams;      // the aggregate's own input stream for each of `taps`
  cf::Ref<CFDictionaryRef> composition;       // a copy of the creation description
  std::vector<AudioObjectID> presentMembers;  // subdevices and taps last announced as present
  // Faults: 'slay' answers an empty layout for this many more data reads; or a wrong layout.
  int hiddenLayoutReads = 0;
  std::optional<std::pair<StreamLayout, StreamLayout>> wrongLayout;  // input, output
};

struct TapsAndAggregates {
  std::vector<TapEntry> taps;
  std::vector<AggregateEntry> aggregates;
  OSStatus failNextTap = 0;        // the next tap creation answers this status
  OSStatus failNextAggregate = 0;  // the next aggregate creation answers this status
  // Layout faults planted for the next aggregate created.
  int nextHiddenLayoutReads = 0;
  std::optional<std::pair<StreamLayout, StreamLayout>> nextWrongLayout;
};

/// The IO buffer size of a device that was not given one, in frames.
constexpr UInt32 defaultBufferFrameSize = 512;

/// How an aggregate device's IO runs: its clock and the sources and destinations of its buffers,
/// from its present subdevices and taps, in stream order. The IO engine builds an aggregate's
/// cycle from this; 'stm#' and 'slay' of the aggregate are answered from it.
struct AggregateIO {
  struct Input {
    AudioObjectID device = 0;  // a subdevice, or 0 for a tap
    AudioObjectID tap = 0;     // a tap, or 0 for a subdevice's stream
    AudioObjectID stream = 0;  // the subdevice's stream, or the aggregate's stream for the tap
    UInt32 channels = 0;
  };
  struct Output {
    AudioObjectID device = 0;
    AudioObjectID stream = 0;
    UInt32 channels = 0;
  };
  AudioObjectID master = 0;  // the clock device: the main subdevice, else the first present one, else 0
  Float64 sampleRate = 48000.0;
  UInt32 bufferFrameSize = defaultBufferFrameSize;
  std::vector<Input> inputs;
  std::vector<Output> outputs;
};

}  // namespace platform
