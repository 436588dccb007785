#pragma once

// The emulated audio service: the role of the system audio daemon. It hosts the installed
// audio server plug-ins (PlugInHost), publishes the simulated hardware and processes of the
// machine description, and answers the HAL's client API (CoreAudio/AudioHardware.h) over one
// object model:
//   - the system object (1), one plug-in object per loaded plug-in, the devices that the
//     plug-ins publish and the simulated devices, their streams, and the process objects (the
//     simulated processes and this process itself);
//   - every object has a service-level ID, never reused while the service runs; a restart
//     numbers the objects afresh, so an ID kept across it may name another object; calls on a
//     plug-in's objects are forwarded to the plug-in with its own IDs, and object IDs in the
//     answers are translated back (an object the service has not registered yet is registered
//     on first sight, never answered as 0);
//   - CF values crossing the service are the caller's own copies: a plug-in's answer is copied
//     out and its reference released, a written value is copied in (property-list round trips);
//     a plug-in's custom property passes only when the object declares it in its 'cust' list,
//     and only with property-list values;
//   - the client-side properties ('slay' stream configurations) are derived from the streams
//     and their formats;
//   - a plug-in's PropertiesChanged becomes listener callbacks on the service's IDs; a change
//     of a plug-in's device list is also announced as 'dev#' on the system object.
// The simulated hardware and processes come from a SimulatedMachine, which the service shares
// with process information, the application registry and capture authorization.
// Tests build a service of their own with explicit folders and hardware, install it (which
// installs its machine too), and use the inspection and fault-injection calls below.
//
// Threads: every call may come from any thread, also from a listener block or a plug-in's
// callback (README.md says why that cannot deadlock). One mutex guards the object tables; it
// is never held while a plug-in is called or a listener is scheduled.

#include <CoreAudio/AudioHardware.h>
#include <sys/types.h>
#include <CoreAudio/CATapDescription.hpp>

#include <AudioService/HardwareClient.hpp>
#include <AudioService/SimulatedMachine.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class PlugInHost;

class AudioService final : public HardwareClient {
 public:
  struct Options {
    std::filesystem::path plugInFolder;
    std::filesystem::path storageFolder;
    MachineDescription machine;
    /// Load a private copy of each plug-in executable, so that a restart in the same process
    /// starts the plug-in with clean static state.
    bool loadPrivateCopy = true;
    /// The IO engine's clock: real time (a thread per running device, paced by the host clock)
    /// or manual (cycles run only when `runIOCycles` asks).
    enum class IOClock { realTime, manual };
    IOClock ioClock = IOClock::realTime;
  };
  using IOClock = Options::IOClock;

  /// A service publishing a machine of its own, made from `options.machine`.
  explicit AudioService(Options options);
  /// A service publishing `machine` (`options.machine` is not used).
  AudioService(Options options, std::shared_ptr<SimulatedMachine> machine);
  ~AudioService() override;
  AudioService(const AudioService&) = delete;
  AudioService& operator=(const AudioService&) = delete;

  /// The service that the client API talks to. Started on first use from the emulated
  /// machine's root (its plug-in folder, the daemon's storage) with the current machine.
  static std::shared_ptr<AudioService> current();
  /// The service that the client API talks to, or null when none was started or installed;
  /// starts none. Any thread.
  static std::shared_ptr<AudioService> running();
  /// Makes `service` the one the client API talks to, and its machine the current machine; null
  /// returns to the embedded default service and machine.
  static void install(std::shared_ptr<AudioService> service);

  // The client API.
  Boolean hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
  OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                              Boolean* settable) override;
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                               const void* qualifier, UInt32* dataSize) override;
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                           const void* qualifier, UInt32* ioDataSize, void* data) override;
  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                           const void* qualifier, UInt32 dataSize, const void* data) override;
  OSStatus addListener(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueue* queue,
                       AudioObjectPropertyListenerBlock block) override;
  OSStatus removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueue* queue,
                          const AudioObjectPropertyListenerBlock& block) override;

  // For the audio daemon, which answers other processes with this service.
  /// `getPropertyData`, also saying whether the data written is a CF reference (owned by the
  /// caller) rather than plain bytes.
  OSStatus getPropertyValue(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                            const void* qualifier, UInt32* ioDataSize, void* data, bool& isCFValue);
  /// Whether the property's data is a CF reference (a CFString, or a property-list value).
  [[nodiscard]] bool hasCFValue(AudioObjectID object, const AudioObjectPropertyAddress& address);
  /// The process on whose behalf the calls of this thread are made while the scope lives (the
  /// daemon's client); without one, this process. It decides which private aggregates a caller
  /// sees and is the client pid that plug-ins are given.
  class CallerScope {
   public:
    explicit CallerScope(pid_t caller) noexcept;
    ~CallerScope();
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

   private:
    pid_t previous_;
  };
  [[nodiscard]] static pid_t callerPID() noexcept;

  // Inspection.
  [[nodiscard]] PlugInHost& plugInHost();
  /// The machine's description as it now stands.
  [[nodiscard]] MachineDescription machine() const;
  [[nodiscard]] std::shared_ptr<SimulatedMachine> simulatedMachine() const;
  /// The service-level ID of the device with this UID, if it exists.
  [[nodiscard]] std::optional<AudioObjectID> deviceWithUID(const std::string& uid) const;
  [[nodiscard]] std::optional<AudioObjectID> processWithPID(pid_t pid) const;
  [[nodiscard]] std::size_t listenerCount() const;
  /// Waits until every change announced so far has been turned into listener callbacks and
  /// handed to their queues (the callbacks on other queues may still be running).
  void drain();

  // The simulated machine and faults.
  /// Unplugs a simulated device: it leaves the device list ('dev#' changes) and its 'livn'
  /// listeners hear of it. Gives whether there was such a device.
  bool unplugDevice(const std::string& uid);
  /// Plugs a simulated device (in again): it gets a new object ID.
  void plugDevice(const SimulatedDevice& device);
  void addProcess(const SimulatedProcess& process);
  bool removeProcess(pid_t pid);
  void setProcessPlaying(pid_t pid, bool playing);
  void setMicrophoneAuthorization(MicrophoneAuthorization authorization);

  /// Stand-ins for the IDs of the next process tap and the next aggregate device the service
  /// creates: a fault given for one (`failNextCalls`, `answerNextRead`, `publishLayoutAfterReads`,
  /// `answerWrongLayout`) applies to that object from its creation on, so a test can plant a
  /// fault for an object that a caller creates and reads at once.
  static constexpr AudioObjectID nextTap = 0xFFFFFF01;
  static constexpr AudioObjectID nextAggregate = 0xFFFFFF02;

  enum class Call { any, size, data, set };
  /// The next `count` calls of `selector` on `object` (of the kind `call`) fail with `status`.
  void failNextCalls(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus status, int count = 1,
                     Call call = Call::any);
  /// The next data read of `selector` on `object` answers the CF reference `value` (retained
  /// here; the reader gets its own reference, or NULL) instead of asking the object: a property
  /// whose owner answers with something other than what it should.
  void answerNextRead(AudioObjectID object, AudioObjectPropertySelector selector, CFTypeRef value);
  /// The object disappears right after the next read of a list that contains it, without any
  /// notification, as if it had vanished between a list read and its property reads.
  void dropAfterNextListRead(AudioObjectID object);
  /// Restarts the daemon: every plug-in is loaded afresh from a new mapping of its executable
  /// (restoring its stored state), its objects are numbered afresh from the first free ID (the
  /// simulated objects keep theirs), and 'srst' is announced on the system object, with 'dev#'
  /// and 'plg#'.
  void restart();

  // ---- taps and aggregates
  // The client calls (CoreAudio/AudioHardware.h says what they refuse).
  OSStatus createProcessTap(const CATapDescription& description, AudioObjectID* tap) override;
  OSStatus destroyProcessTap(AudioObjectID tap) override;
  OSStatus createAggregateDevice(CFDictionaryRef description, AudioObjectID* device) override;
  OSStatus destroyAggregateDevice(AudioObjectID device) override;

  /// An aggregate device as it was composed, for inspection.
  struct AggregateInfo {
    std::string uid;
    std::string name;
    std::string master;
    bool isPrivate = false;
    bool stacked = false;
    bool tapAutoStart = false;
    pid_t creator = 0;  ///< the process that created it, the only one that sees it when private
  };
  [[nodiscard]] std::optional<AggregateInfo> aggregate(AudioObjectID device) const;
  [[nodiscard]] std::size_t liveTapCount() const;
  [[nodiscard]] std::size_t liveAggregateCount() const;
  /// The next tap creation, or the next aggregate creation, fails with `status`.
  void failNextTapCreation(OSStatus status);
  void failNextAggregateCreation(OSStatus status);
  /// The aggregate's 'slay' answers an empty layout (in either scope) until it was read `reads`
  /// times, as a device still assembling its streams.
  void publishLayoutAfterReads(AudioObjectID device, int reads);
  /// The aggregate's 'slay' answers these layouts from now on instead of its streams.
  void answerWrongLayout(AudioObjectID device, std::vector<UInt32> input, std::vector<UInt32> output);
  /// The system destroys the aggregate without its owner asking, announced like a destroy.
  bool destroyAggregateBehindOwner(AudioObjectID device);

  // IO procs and the IO engine (IOProcs.cpp); the client API's AudioDevice* functions.
  OSStatus createIOProc(AudioDeviceIOProcID* outID, AudioObjectID device, DispatchQueue* queue,
                        AudioDeviceIOBlock block) override;
  OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc) override;
  OSStatus startIO(AudioObjectID device, AudioDeviceIOProcID proc) override;
  OSStatus stopIO(AudioObjectID device, AudioDeviceIOProcID proc) override;
  /// Manual IO clock: runs `cycles` cycles of every running device on the IO thread and returns
  /// when they are done (at once when no device runs). Not from an IO proc.
  void runIOCycles(UInt64 cycles);
  [[nodiscard]] std::size_t ioProcCount() const;
  [[nodiscard]] std::size_t runningIOThreadCount() const;
  /// What a simulated output device with a `record` kept: its last frames, all output channels
  /// interleaved, oldest first. Call while the device runs no cycle (stopped, or between manual
  /// cycles).
  [[nodiscard]] std::vector<float> recording(const std::string& uid) const;
  /// What the real-time guard (AudioService/RealTimeGuard.hpp) saw on the IO thread over every
  /// step since the service was made (restarts included): heap allocations and blocking lock
  /// calls made inside a step, its IO procs and plug-ins' IO operations included. Counted only
  /// when the program links the guard's hooks (`VelmoRealTimeGuard`); `guarded` says whether it
  /// does, and without them the violation counts stay zero. Any thread; read after
  /// `runIOCycles` returns (manual clock) it includes every cycle run so far.
  struct RealTimeReport {
    UInt64 steps = 0;          ///< steps the IO thread ran
    UInt64 cycles = 0;         ///< client-run cycles within those steps (one per running device with IO procs)
    UInt64 allocations = 0;    ///< global operator new/delete calls inside a step
    UInt64 blockingCalls = 0;  ///< blocking lock and wait calls inside a step (platform/RealTimeGuard lists them)
    bool guarded = false;      ///< the hooks are linked, so the two counts above are live
    [[nodiscard]] UInt64 violations() const { return allocations + blockingCalls; }
  };
  [[nodiscard]] RealTimeReport realTimeReport() const;
  /// The next IO proc creation answers `status`.
  void failNextIOProcCreation(OSStatus status);
  /// The next AudioDeviceStart that would start an IO proc answers `status` (such as '!hog').
  void failNextDeviceStart(OSStatus status);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
