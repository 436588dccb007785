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
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform {

class LoadedPlugIn;

/// The IO buffer size of a device that was not given one, in frames, as near as its 'fsz#' allows.
constexpr UInt32 defaultBufferFrameSize = 512;

/// A device's sample clock as the IO engine runs it: its nominal rate, the error of its actual
/// rate in parts per million, and the jitter of its time stamps (microseconds, a deterministic
/// noise seeded from the device). The driver's devices keep host time at their nominal rate. Any
/// thread.
struct DeviceClock {
  Float64 rate = 48000.0;
  double ppm = 0;
  double jitter = 0;
  std::uint64_t seed = 0;  // the jitter's noise: its device's own

  /// Frames per host second.
  [[nodiscard]] Float64 actualRate() const { return rate * (1.0 + (ppm * 1e-6)); }
  /// Whether the two are one clock, so that their devices can run in lockstep: the same rate and
  /// error, and no jitter (or the same device's).
  [[nodiscard]] bool sameAs(const DeviceClock& other) const {
    return rate == other.rate && ppm == other.ppm && jitter == other.jitter && (jitter == 0 || seed == other.seed);
  }
  /// The host clock at `rate`: the driver's devices, and anything without a clock of its own.
  static DeviceClock host(Float64 rate) { return {rate}; }
  /// A simulated device's clock.
  static DeviceClock of(const SimulatedDevice& device) {
    std::uint64_t seed = 14695981039346656037ULL;  // FNV-1a of the UID: the same noise on every run
    for (const unsigned char c : device.uid) seed = (seed ^ c) * 1099511628211ULL;
    return {device.sampleRate, device.clock.ppm, device.clock.jitter, seed};
  }
};

/// How an aggregate device's IO runs: its clock and the sources and destinations of its buffers,
/// from its present subdevices and taps, in stream order. The IO engine builds an aggregate's
/// cycle from this; 'stm#', 'slay' and the streams' 'ltnc' of the aggregate are answered from it.
///
/// A member whose clock is the aggregate's runs in lockstep with it: its buffers are the
/// aggregate's buffers. A member on another clock is bridged: it runs its own cycles on its own
/// clock, and each of its streams exchanges frames with the aggregate through a bridge (drift
/// compensated when its composition says "drift", else slipping), behind a stream of the
/// aggregate's own at the aggregate's rate.
struct AggregateIO {
  struct Input {
    AudioObjectID device = 0;  // a subdevice, or 0 for a tap
    AudioObjectID tap = 0;     // a tap, or 0 for a subdevice's stream
    AudioObjectID stream = 0;  // the aggregate's stream: the subdevice's own when in lockstep, else the aggregate's
    UInt32 channels = 0;
    DeviceClock clock;      // the member's: a subdevice's, or a tap's (the default output device's)
    bool bridged = false;   // on another clock than the aggregate's
    bool drift = false;     // its composition asks for drift compensation
    AudioObjectID own = 0;  // a bridged subdevice's own stream behind `stream`
    std::string uid{};      // a tap's UID
  };
  struct Output {
    AudioObjectID device = 0;
    AudioObjectID stream = 0;
    UInt32 channels = 0;
    DeviceClock clock;
    bool bridged = false;
    bool drift = false;
    AudioObjectID own = 0;
  };
  AudioObjectID master = 0;  // the clock device: the main subdevice, else the first present one, else 0
  Float64 sampleRate = 48000.0;
  DeviceClock clock;  // the master's; else its first tap's; else the host clock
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
  /// The IO periods `device` takes, as its 'fsz#' answers (an aggregate: the range its present
  /// subdevices share); none when it answers none.
  [[nodiscard]] virtual std::optional<AudioValueRange> frameSizeRange(AudioObjectID device) = 0;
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
