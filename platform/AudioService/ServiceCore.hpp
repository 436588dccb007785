#pragma once

// The audio service's core: the parts that hold its state, each with its own lock (the object
// table, the plug-ins' objects, the taps and aggregates, the fault plan, the listeners), the IO
// engine, and the paths that go across them: the property calls (resolve a call, then answer it
// or forward it to a plug-in), creating and destroying taps and aggregates, the machine's
// changes, and what tests and the audio daemon ask. `AudioService` is its face for clients; it
// is also the IO engine's IOMachine. Private to this folder; README.md says what lives where.
//
// Threads: every call may come from any thread (see README.md for the exceptions). The core has
// no lock of its own: it holds no part's lock while it calls another part, a plug-in or a
// listener's queue.

#include <CoreAudio/AudioHardware.h>
#include <sys/types.h>
#include <CoreAudio/CATapDescription.hpp>

#include <AudioService/CallerScope.hpp>
#include <AudioService/DaemonHooks.hpp>
#include <AudioService/FaultPlan.hpp>
#include <AudioService/MachineControl.hpp>
#include <AudioService/ServiceInspection.hpp>
#include <AudioService/ServiceOptions.hpp>
#include <AudioService/SimulatedMachine.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Composites.hpp"
#include "IOMachine.hpp"
#include "Listeners.hpp"
#include "ObjectTable.hpp"
#include "PlugInObjects.hpp"
#include "PropertyValue.hpp"

namespace platform {

class IOEngine;

class ServiceCore final : public std::enable_shared_from_this<ServiceCore>,
                          public IOMachine,
                          public ServiceInspection,
                          public MachineControl,
                          public DaemonHooks {
 public:
  /// A core publishing `machine`; `start` brings it up.
  ServiceCore(ServiceOptions options, std::shared_ptr<SimulatedMachine> machine);
  ~ServiceCore();
  ServiceCore(const ServiceCore&) = delete;
  ServiceCore& operator=(const ServiceCore&) = delete;

  /// Publishes the machine's devices and processes, loads the plug-ins, starts the IO engine and
  /// plants the faults of the machine's description. Once, right after construction.
  void start();
  /// Stops every device, forgets every IO proc and stops hearing the plug-ins, before the core
  /// is let go.
  void stop();

  // ---- the client API, as AudioService gives it (ServiceCalls.cpp, CompositeCalls.cpp)
  Boolean hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address);
  OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address, Boolean* settable);
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                               const void* qualifier, UInt32* dataSize);
  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                           const void* qualifier, UInt32 dataSize, const void* data);
  OSStatus addListener(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueue* queue,
                       AudioObjectPropertyListenerBlock block);
  OSStatus removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueue* queue,
                          const AudioObjectPropertyListenerBlock& block);
  OSStatus createProcessTap(const CATapDescription& description, AudioObjectID* tap);
  OSStatus destroyProcessTap(AudioObjectID tap);
  OSStatus createAggregateDevice(CFDictionaryRef description, AudioObjectID* device);
  OSStatus destroyAggregateDevice(AudioObjectID device);

  /// Whether the process the calling thread calls for (CallerScope) sees `object`: another
  /// process's private tap or aggregate (and its streams) is, for it, no object at all. Any thread.
  [[nodiscard]] bool visibleToCaller(AudioObjectID object) const;

  [[nodiscard]] FaultPlan& faults() { return faults_; }
  /// The IO engine, which answers the IO proc calls itself.
  [[nodiscard]] IOEngine& io() { return *io_; }

  // ---- DaemonHooks (ServiceCalls.cpp)
  OSStatus getPropertyValue(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                            const void* qualifier, UInt32* ioDataSize, void* data, bool& isCFValue) override;
  [[nodiscard]] bool hasCFValue(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
  OSStatus createHandOffIOProc(AudioDeviceIOProcID* outID, AudioObjectID device,
                               std::shared_ptr<HandOffIOProc> proc) override;

  // ---- ServiceInspection (Inspection.cpp)
  [[nodiscard]] PlugInHost& plugInHost() override;
  [[nodiscard]] MachineDescription machine() const override;
  [[nodiscard]] std::shared_ptr<SimulatedMachine> simulatedMachine() const override;
  [[nodiscard]] std::optional<AudioObjectID> deviceWithUID(const std::string& uid) override;
  [[nodiscard]] std::optional<AudioObjectID> processWithPID(pid_t pid) const override;
  [[nodiscard]] std::optional<AggregateInfo> aggregate(AudioObjectID device) const override;
  [[nodiscard]] std::size_t listenerCount() const override;
  [[nodiscard]] std::size_t liveTapCount() const override;
  [[nodiscard]] std::size_t liveAggregateCount() const override;
  [[nodiscard]] std::size_t ioProcCount() const override;
  [[nodiscard]] std::size_t runningIOThreadCount() const override;
  void drain() override;
  void runIOCycles(UInt64 cycles) override;
  [[nodiscard]] std::vector<float> recording(const std::string& uid) const override;
  [[nodiscard]] RealTimeReport realTimeReport() const override;
  [[nodiscard]] UInt64 overloadCount(AudioObjectID device) const override;
  [[nodiscard]] std::vector<BridgeReport> bridges(AudioObjectID aggregate) const override;

  // ---- MachineControl (MachineChanges.cpp)
  bool unplugDevice(const std::string& uid) override;
  void plugDevice(const SimulatedDevice& device) override;
  void addProcess(const SimulatedProcess& process) override;
  bool removeProcess(pid_t pid) override;
  void setProcessPlaying(pid_t pid, bool playing) override;
  void setMicrophoneAuthorization(MicrophoneAuthorization authorization) override;
  void restart() override;

  // ---- IOMachine (CompositeCalls.cpp)
  [[nodiscard]] Device ioDevice(AudioObjectID id) const override;
  [[nodiscard]] std::optional<AggregateIO> aggregateIO(AudioObjectID aggregate) override;
  [[nodiscard]] std::optional<AudioValueRange> frameSizeRange(AudioObjectID device) override;
  [[nodiscard]] std::vector<TapMix> tapMixes() const override;
  [[nodiscard]] const SimulatedMachine& machineState() const override { return *machine_; }
  void overloaded(AudioObjectID device) override;

 private:
  /// Where a property call goes: answered by the service (a value or a status), or forwarded to
  /// a plug-in with the plug-in's own ID.
  struct Route {
    OSStatus status = 0;
    std::optional<Value> value;
    ObjectEntry entry;               // what the object is (kind system for the system object)
    LoadedPlugIn* plugIn = nullptr;  // forward to this plug-in...
    AudioObjectID local = 0;         // ...with its own ID
    std::size_t plugInIndex = 0;
    UInt32 valueType = 0;  // forwarded CF values: their custom property data type ('cfst' or 'plst'); 0 otherwise

    /// Calls the plug-in's `operation` on the routed object for the calling process.
    template <typename Operation, typename... Arguments>
    auto forward(Operation AudioServerPlugInDriverInterface::*operation, const AudioObjectPropertyAddress& address,
                 Arguments... arguments) const {
      return (plugIn->interface().*operation)(plugIn->driver(), local, CallerScope::callerPID(), &address,
                                              arguments...);
    }
  };

  // ServiceCalls.cpp
  /// The shared first half of the five property calls: look up the object, apply an injected
  /// fault for `call` (none for the has/settable questions), and route the call to the service's
  /// own answer or to the plug-in.
  Route resolve(AudioObjectID object, const AudioObjectPropertyAddress& address, std::optional<FaultPlan::Call> call,
                UInt32 qualifierSize, const void* qualifier);
  Route route(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
              const void* qualifier);
  std::optional<Value> systemValue(const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                                   const void* qualifier, OSStatus& status);
  [[nodiscard]] std::vector<AudioObjectID> deviceList() const;
  /// The device with this UID that `caller` sees, from the plug-ins' UIDs as last refreshed.
  [[nodiscard]] std::optional<AudioObjectID> deviceWithUIDAsKnown(const std::string& uid, pid_t caller) const;
  [[nodiscard]] AudioObjectID defaultDevice(bool input) const;
  /// A property's data as the service answers it (service IDs in lists); empty when it fails.
  std::vector<std::byte> answerBytes(AudioObjectID object, const AudioObjectPropertyAddress& address);
  /// Whether `frames` lies within the IO periods the device answers in its 'fsz#' (yes for an
  /// object that answers none).
  bool takesBufferFrameSize(AudioObjectID device, UInt32 frames);

  // CompositeCalls.cpp
  /// The answer of a tap, an aggregate or an aggregate's tap stream.
  std::optional<Value> compositeValue(AudioObjectID object, const ObjectEntry& entry,
                                      const AudioObjectPropertyAddress& address, OSStatus& status);
  /// An aggregate's stream's answer that depends on its present members: its format (at the
  /// aggregate's rate) and its latency (what its bridge adds).
  std::optional<Value> aggregateStreamValue(AudioObjectID stream, const ObjectEntry& entry,
                                            const AudioObjectPropertyAddress& address, OSStatus& status);
  /// A physical device's sample clock: a simulated device's own, else the host clock at its
  /// nominal rate (a plug-in's device).
  DeviceClock clockOf(AudioObjectID device);
  /// The clock of the process taps: the default output device's, where the tapped processes play.
  [[nodiscard]] DeviceClock tapClock() const;
  /// An aggregate's 'fsz#': the IO periods all its present subdevices can take (`master` is its
  /// clock device).
  AudioValueRange aggregateFrameSizeRange(AudioObjectID aggregate, AudioObjectID master);
  /// Announces 'stm#' and 'slay' on every aggregate whose present subdevices or taps changed,
  /// and lets the IO engine run them on with their new streams.
  void aggregateMembersMayHaveChanged();
  /// Destroys every tap and aggregate and announces it (a restart).
  void destroyAllComposites();

  // ServiceCore.cpp
  /// A plug-in announced changes: refresh its device table when its list changed, then tell the
  /// listeners of the service's objects. On the plug-in host's notification thread.
  void onPlugInChange(LoadedPlugIn& plugIn, AudioObjectID local,
                      const std::vector<AudioObjectPropertyAddress>& changed);
  void loadPlugIns();
  /// The creator of a private tap or aggregate (or of an aggregate's tap stream); none otherwise.
  [[nodiscard]] std::optional<pid_t> privateOwner(AudioObjectID object) const;
  /// Announces a change of `object`: to its creator alone when it is private.
  void notify(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed) const {
    listeners_.notify(object, changed, privateOwner(object));
  }
  /// Announces a change of `object` to `audience` alone when there is one (a change about a
  /// private object: the system's lists that it joins or leaves, its own end).
  void notify(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed,
              std::optional<pid_t> audience) const {
    listeners_.notify(object, changed, audience);
  }

  const ServiceOptions options_;
  const std::shared_ptr<SimulatedMachine> machine_;
  ObjectTable objects_;
  PlugInObjects plugIns_{objects_};
  Composites composites_{objects_, plugIns_, *machine_};
  FaultPlan faults_;
  ListenerRegistry listeners_;
  std::unique_ptr<IOEngine> io_;  // made by `start`
};

}  // namespace platform
