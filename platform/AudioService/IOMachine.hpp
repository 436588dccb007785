#pragma once

// What the IO engine needs of the audio service, and nothing more: which kind of device an
// object is (and how to reach a plug-in's), an aggregate device's composition for IO, what each
// process tap mixes down, and the simulated machine (its devices, its processes and their
// signals). The service implements it; the IO engine sees the service only through it.
// Private to this folder.
//
// Threads: every call from a client thread, never from the IO thread, except `overloaded`, which
// the IO thread makes between its steps; implementations take their own locks and call no IO
// engine function.

#include <CoreAudio/AudioHardware.h>
#include <sys/types.h>
#include <CoreAudio/CATapDescription.hpp>

#include <AudioService/SimulatedMachine.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform {

class LoadedPlugIn;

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

/// What a process tap mixes down.
struct TapMix {
  AudioObjectID tap = 0;
  std::set<pid_t> pids;  // the processes it hears
  CATapMuteBehavior mute = CATapUnmuted;
};

class IOMachine {
 public:
  /// A device as the IO engine can run it.
  struct Device {
    enum class Kind { none, simulated, plugIn, aggregate };
    Kind kind = Kind::none;          ///< none: no live device
    LoadedPlugIn* plugIn = nullptr;  ///< a plug-in's device: its plug-in...
    AudioObjectID local = 0;         ///< ...and the plug-in's own ID for it
    std::string uid;                 ///< a simulated device's UID
  };
  [[nodiscard]] virtual Device ioDevice(AudioObjectID id) const = 0;
  /// The aggregate's clock, sources and destinations as they are now; none when it is no aggregate.
  [[nodiscard]] virtual std::optional<AggregateIO> aggregateIO(AudioObjectID aggregate) = 0;
  /// What every process tap hears now.
  [[nodiscard]] virtual std::vector<TapMix> tapMixes() const = 0;
  [[nodiscard]] virtual const SimulatedMachine& machineState() const = 0;
  /// A cycle of `device` missed its deadline: announce kAudioDeviceProcessorOverload ('over') to
  /// its listeners. The IO thread, between steps.
  virtual void overloaded(AudioObjectID device) = 0;

 protected:
  IOMachine() = default;
  ~IOMachine() = default;
  IOMachine(const IOMachine&) = default;
  IOMachine& operator=(const IOMachine&) = default;
};

}  // namespace platform
