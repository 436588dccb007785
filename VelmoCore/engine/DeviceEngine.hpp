#pragma once

// One running virtual device: the process taps that capture its application and system-audio
// sources, the private aggregate device that joins them with the virtual loopback device (the
// clock master) and the real input and monitor devices, and the IO callback that runs the
// device's mixer on every cycle of that aggregate device.
//
// `DeviceEngine::start` builds it from a resolution (giving the aggregate device the virtual
// device's IO period, `bufferFrameSize`, before IO starts, and reading what each route's latency
// is at that period) and reports every failure through the device's runtime; whatever it created
// before the engine exists it destroys again. From then on the engine owns its taps, aggregate
// device and IO callback, and `stop()` (also run when the last reference goes away) destroys them,
// re-reading each UID first so that an object ID the system has meanwhile given to another object
// is left alone.

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/CATapDescription.hpp>
#include <CoreFoundation/CFRef.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "configuration/Configuration.hpp"
#include "engine/HALSnapshot.hpp"
#include "engine/Resolution.hpp"
#include "engine/RouteLatency.hpp"
#include "engine/RunningEngine.hpp"
#include "hal/HALListener.hpp"
#include "mixing/AggregateLayout.hpp"
#include "mixing/Mixer.hpp"
#include "support/UUID.hpp"

namespace velmo {

/// A process tap an engine owns.
struct TapRecord {
  AudioObjectID id = kAudioObjectUnknown;
  std::string uid;

  friend bool operator==(const TapRecord&, const TapRecord&) = default;
};

/// What one created tap contributes to the aggregate device.
struct TapChannels {
  UUID source;      ///< the `id` of the source the tap captures for
  std::string uid;  ///< the tap's UID
  std::int64_t channels = 0;

  friend bool operator==(const TapChannels&, const TapChannels&) = default;
};

/// The effective gain of each source, then of each monitor, in configuration order: the values
/// for the mixer's gain slots.
std::vector<float> gainVector(const VirtualDevice& device);

/// The description of the tap for `source`, whose resolved input is a process or global tap, on
/// the virtual device named `deviceName`.
CATapDescription tapDescription(const Source& source, const ResolvedInput& input, const std::string& deviceName);

/// The aggregate device's creation dictionary: its UID and name, private, not stacked, the
/// virtual device as master, the resolution's subdevices (drift compensation for all but the
/// master) and the taps in creation order, taps started automatically.
cf::Ref<CFDictionaryRef> aggregateDescription(const std::string& aggregateUID, const std::string& deviceName,
                                              const EngineResolution& resolution, const std::vector<TapRecord>& taps);

/// The streams the aggregate device is expected to show: on the input side each subdevice's
/// input streams, then one stream per tap; on the output side each subdevice's output streams.
AggregateLayout aggregateLayout(const EngineResolution& resolution, const std::vector<TapChannels>& taps);

/// Where each usable source's audio enters the aggregate device: its input device, or its tap.
/// Sources whose tap was not created are absent.
std::map<UUID, AggregateMember> memberMap(const EngineResolution& resolution, const std::vector<TapChannels>& taps);

/// "Aggregate stream layout mismatch: expected input [..] output [..], observed input [..]
/// output [..]".
std::string layoutMismatchText(const std::vector<std::int64_t>& expectedInput,
                               const std::vector<std::int64_t>& expectedOutput,
                               const std::vector<std::int64_t>& observedInput,
                               const std::vector<std::int64_t>& observedOutput);

class DeviceEngine final : public RunningEngine {
  struct Token {};  // keeps construction to `start`

 public:
  /// Waits between two reads of the layout check.
  using Sleep = std::function<void(std::chrono::duration<double>)>;

  struct StartOptions {
    /// The layout check's wait; the calling thread sleeps when empty.
    Sleep sleep;
  };

  /// How many times, and how far apart, start reads the aggregate device's stream layout before
  /// giving up on it.
  static constexpr int layoutAttempts = 20;
  static constexpr std::chrono::duration<double> layoutInterval{0.05};

  /// Builds and starts the engine of `device`, resolved as `resolution`, and updates `runtime`
  /// (from the same resolution) with the outcome: `running` and the plan's warnings on success;
  /// otherwise the reason, and none is returned with nothing left behind. Never throws. Blocks
  /// the calling thread (the engine start queue) for at most about one second.
  static std::shared_ptr<DeviceEngine> start(const VirtualDevice& device, const EngineResolution& resolution,
                                             DeviceRuntime& runtime, const StartOptions& options = {});

  /// Stops the IO and destroys the IO proc, the aggregate device and the taps, in that order,
  /// after dropping the listeners. The aggregate device and each tap are destroyed only when
  /// their UID still reads as recorded (ignoring letter case) or cannot be read at all. Never
  /// fails; a second call does nothing. Not while another call on this engine runs.
  void stop() override;

  /// Listens to the aggregate device's alive flag and its input and output stream configurations,
  /// delivering to `listener` on the main queue; replaces the listeners of an earlier watch.
  /// Any thread, not while another call on this engine runs.
  void watch(HALListener::Block listener) override;

  /// "the engine's audio device disappeared" when the aggregate device is not alive (or its alive
  /// flag cannot be read); "the engine's audio streams changed" when its stream configurations
  /// differ from the layout (or cannot be read) or the mixer's last cycle saw unexpected buffers;
  /// none otherwise. Any thread, not while another call on this engine runs.
  [[nodiscard]] std::optional<std::string> problem() override;

  /// Listens to the aggregate device's overloads (kAudioDeviceProcessorOverload, 'over'), calling
  /// `onDropout` on the main queue for each; replaces an earlier one. Any thread, not while
  /// another call on this engine runs.
  void watchDropouts(std::function<void()> onDropout) override;

  /// The IO period of the aggregate device in frames, as read back at start (after setting the
  /// virtual device's `bufferFrameSize`, when it has one); none when it could not be read. Any
  /// thread.
  [[nodiscard]] std::optional<UInt32> period() const override;

  /// The latency of every route, computed at start from the properties the aggregate device and
  /// its members answer at its period (engine/RouteLatency.hpp): for each monitor in configuration
  /// order, each source whose audio reaches it. A route whose delays could not be read is left
  /// out; none at all when the period could not be read. Any thread.
  [[nodiscard]] std::vector<RouteLatency> latency() const override;

  /// Writes gains into the mixer's gain table. Main thread.
  void setGains(std::span<const float> gains) override;
  /// The mixer's meters since the previous call. Main thread.
  [[nodiscard]] std::vector<float> takeMeters() override;

  DeviceEngine(Token /*unused*/, EngineResolution resolution, std::shared_ptr<Mixer> mixer, AggregateLayout layout,
               std::string aggregateUID, std::vector<TapRecord> taps, AudioObjectID aggregateID);
  /// Stops the engine.
  ~DeviceEngine() override;
  DeviceEngine(const DeviceEngine&) = delete;
  DeviceEngine& operator=(const DeviceEngine&) = delete;

  [[nodiscard]] const EngineResolution& resolution() const { return resolution_; }
  [[nodiscard]] const std::shared_ptr<Mixer>& mixer() const { return mixer_; }
  [[nodiscard]] const AggregateLayout& layout() const { return layout_; }
  [[nodiscard]] const std::string& aggregateUID() const { return aggregateUID_; }
  [[nodiscard]] const std::vector<TapRecord>& taps() const { return taps_; }
  [[nodiscard]] AudioObjectID aggregateID() const { return aggregateID_; }
  [[nodiscard]] std::optional<AudioDeviceIOProcID> ioProcID() const { return ioProcID_; }
  [[nodiscard]] std::size_t listenerCount() const { return listeners_.size(); }

 private:
  EngineResolution resolution_;
  std::shared_ptr<Mixer> mixer_;  // shared with the IO block
  AggregateLayout layout_;
  std::string aggregateUID_;
  std::vector<TapRecord> taps_;
  AudioObjectID aggregateID_ = kAudioObjectUnknown;
  std::optional<AudioDeviceIOProcID> ioProcID_;
  std::vector<std::shared_ptr<HALListener>> listeners_;
  std::shared_ptr<HALListener> overloadListener_;
  std::optional<UInt32> period_;       // set by start, before the engine is shared
  std::vector<RouteLatency> latency_;  // likewise
};

}  // namespace velmo
