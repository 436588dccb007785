#pragma once

// The simulated hardware and processes of the emulated machine, read from its description
// file "<root>/EmulatedMachine.json" (a JSON document; see the project README). When the file
// is absent a default description serves, so the machine always looks plausible.
// `SimulatedMachine` owns the machine as it now stands; process information, the application
// registry, capture authorization and the audio service all answer from it.

#include <CoreAudio/AudioHardwareBase.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

/// What a simulated process plays or a simulated input device hears.
struct Signal {
  enum class Kind { silence, sine, counting, file };
  Kind kind = Kind::silence;
  double frequency = 440.0;  ///< sine: Hz
  double amplitude = 0.25;   ///< sine and file: linear gain
  std::string file{};        ///< file: a WAV file, a path under the emulated root
};

/// Sample `frame` of `channel` of the counting pattern: ((frame mod 2^16) * 64 + channel mod 64)
/// / 2^22, exact in 32-bit float, in [0, 1), different for every frame of a 65536-frame loop and
/// every channel of 64. Any thread.
constexpr float countingSample(std::uint64_t frame, std::uint32_t channel) {
  return static_cast<float>(((frame % 65536U) * 64U) + (channel % 64U)) / static_cast<float>(1U << 22U);
}

/// The IO periods ('fsiz') the platform allows any device, in frames; each device's own range
/// ('fsz#') lies within them.
inline constexpr UInt32 minimumBufferFrameSize = 15;
inline constexpr UInt32 maximumBufferFrameSize = 4096;

/// A device's sample clock against host time: it runs at its nominal rate × (1 + ppm × 10^-6), and
/// jitter moves the host times it reports and when its cycles happen (never its average rate).
struct SimulatedClock {
  double ppm = 0;     ///< the error of its rate, in parts per million (-1000 to 1000)
  double jitter = 0;  ///< time-stamp noise, in microseconds (0 to 1000); deterministic, seeded from the UID
  bool operator==(const SimulatedClock&) const = default;
};

/// A number of frames per direction: a device's latency or its safety offset.
struct ScopedFrames {
  UInt32 input = 0;
  UInt32 output = 0;
  bool operator==(const ScopedFrames&) const = default;
};

/// A real (simulated) audio device: its streams and what it reports.
struct SimulatedDevice {
  std::string uid;
  std::string name;
  std::string modelUID;
  UInt32 transportType = kAudioDeviceTransportTypeBuiltIn;
  std::vector<UInt32> inputStreams;   ///< channel count of each input stream, in stream order
  std::vector<UInt32> outputStreams;  ///< channel count of each output stream
  Float64 sampleRate = 48000.0;
  // ---- sound
  Signal signal{};               ///< what the input streams hear
  UInt32 bufferFrameSize = 512;  ///< the IO period in frames
  /// The IO periods it can take ('fsz#'), in frames: within the platform's 15 to 4096.
  UInt32 minimumBufferFrameSize = platform::minimumBufferFrameSize;
  UInt32 maximumBufferFrameSize = platform::maximumBufferFrameSize;
  struct Record {
    double seconds = 0;     ///< how much of what the output streams played is kept in memory
    std::string path = {};  ///< a WAV file under the emulated root, written when IO stops; empty for none
  } record{};
  // ---- time
  SimulatedClock clock{};       ///< its sample clock; a perfect one keeps host time at its nominal rate
  ScopedFrames latency{};       ///< frames between its jacks and its ring (kAudioDevicePropertyLatency)
  ScopedFrames safetyOffset{};  ///< frames between the IO cycle's time and where it reads or writes its ring
};

/// An audio client process of the HAL.
struct SimulatedProcess {
  pid_t pid = 0;
  std::string bundleID;  ///< empty when the process has none
  pid_t parentPID = 1;
  bool playing = false;    ///< running output
  bool recording = false;  ///< running input
  // ---- sound
  Signal signal{};             ///< what the process plays while it is playing
  std::string outputDevice{};  ///< UID of the device it plays to; empty: the default output device
};

/// An entry of the running-application registry: a pid that is an application.
struct SimulatedApplication {
  pid_t pid = 0;
  std::string bundleID;  ///< empty: an application without a bundle identifier
};

/// The capture-device authorization for audio (microphone access).
enum class MicrophoneAuthorization { notDetermined, restricted, denied, authorized };

/// A fault planted when the service starts, on `object` ("system", "plugIn:<bundle ID>",
/// "device:<UID>", or "aggregate": the first aggregate device created). Either a property call
/// that fails: the next `count` calls of `selector` of the kind `call` ("any", "size", "data" or
/// "set") answer `status`; or, with `misshapenCycles` above 0, IO cycles whose buffer lists have
/// another shape than the object's layout says: after `after` ordinary cycles, the next
/// `misshapenCycles` cycles of its IO procs (FaultPlan::misshapeIOCycles).
struct SimulatedFault {
  std::string object;
  UInt32 selector = 0;
  std::string call = "any";
  SInt32 status = 0;
  int count = 1;
  UInt32 misshapenCycles = 0;
  UInt32 after = 0;
};

struct MachineDescription {
  std::vector<SimulatedDevice> devices;
  std::string defaultInputDevice;   ///< UID, empty for none
  std::string defaultOutputDevice;  ///< UID, empty for none
  std::vector<SimulatedProcess> processes;
  std::vector<SimulatedApplication> applications;
  MicrophoneAuthorization microphone = MicrophoneAuthorization::authorized;
  /// What the user answers when the system asks for microphone access.
  MicrophoneAuthorization microphonePromptAnswer = MicrophoneAuthorization::authorized;
  std::vector<SimulatedFault> faults;

  /// A laptop with built-in speakers and microphone, a USB interface, a music player, a
  /// browser with a helper process, and a video call application.
  static MachineDescription defaultDescription();
  /// Parses a description document; throws `MachineDescriptionError` naming the problem.
  static MachineDescription fromJSON(std::string_view document);
  /// The description at `path`, or the default one when there is no file there. Throws
  /// `MachineDescriptionError` for a file that cannot be read or parsed.
  static MachineDescription load(const std::filesystem::path& path);
  /// "<root>/EmulatedMachine.json"
  static std::filesystem::path defaultPath();
};

class MachineDescriptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The emulated machine as it now stands: its description, changed as devices are plugged,
/// processes come and go and the user answers the microphone prompt. Every call may come from
/// any thread; one mutex guards the description and is never held while anything outside this
/// object is called, so it may be taken under any other lock.
class SimulatedMachine {
 public:
  explicit SimulatedMachine(MachineDescription description) : description_(std::move(description)) {}

  /// The machine that process information, the application registry and capture authorization
  /// answer from, and that the default audio service publishes. Made on first use from the
  /// description at the emulated root (no audio service starts for it). Any thread.
  static std::shared_ptr<SimulatedMachine> current();
  /// Makes `machine` the current one; null returns to the default machine, made afresh on its
  /// next use. Any thread.
  static void install(std::shared_ptr<SimulatedMachine> machine);

  /// Calls `reader` with the description under the lock and gives its result. `reader` must
  /// not call out of this object. Any thread.
  template <typename Reader>
  auto read(Reader&& reader) const {
    const std::lock_guard lock(mutex_);
    return reader(std::as_const(description_));
  }
  /// Calls `change` with the description under the lock. The same rule as `read`. Any thread.
  template <typename Change>
  auto update(Change&& change) {
    const std::lock_guard lock(mutex_);
    return change(description_);
  }

  [[nodiscard]] MachineDescription description() const;
  /// The parent of a simulated process; none for a pid that is not one. Any thread.
  [[nodiscard]] std::optional<pid_t> parentOf(pid_t pid) const;
  /// The registry entry of an application; none for a pid that is not one. Any thread.
  [[nodiscard]] std::optional<SimulatedApplication> application(pid_t pid) const;
  /// The microphone decision; when it is not determined, asks the user first: the prompt
  /// answers with the description's answer, remembered as authorized or denied. Gives the
  /// decision and whether the prompt was shown. Any thread.
  std::pair<MicrophoneAuthorization, bool> requestMicrophone();

 private:
  mutable std::mutex mutex_;
  MachineDescription description_;
};

}  // namespace platform
