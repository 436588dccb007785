#pragma once

// The audio service's state, shared by its rooms (see README.md): the object table, the plug-in
// objects, the simulated objects, the listeners and the inspection and fault interface. Private
// to this folder.

#include <unistd.h>
#include <CoreFoundation/CFRef.hpp>

#include <AudioService/AudioService.hpp>
#include <PlugInHost/PlugInHost.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Listener.hpp"
#include "PropertyValue.hpp"
#include "TapsAndAggregates.hpp"

namespace platform {

class IOEngine;

constexpr AudioObjectID plugInLocalObject = 1;  // a plug-in's own object, inside the plug-in

enum class Kind { system, plugIn, plugInDevice, plugInStream, device, stream, process, tap, aggregate, tapStream };

/// What a service-level object ID stands for.
struct ObjectEntry {
  Kind kind = Kind::system;
  std::size_t plugIn = 0;       // plug-in backed objects: index into the plug-in table
  AudioObjectID localID = 0;    // plug-in backed objects: the plug-in's own ID
  std::string deviceUID;        // simulated devices and streams
  bool input = false;           // simulated streams
  std::size_t streamIndex = 0;  // simulated streams: index among the device's streams of that direction
  AudioObjectID owner = kAudioObjectSystemObject;
  pid_t pid = 0;  // processes
};

/// A simulated device of the machine and the IDs of its streams.
struct HardwareDevice {
  std::string uid;
  AudioObjectID id = 0;
  std::vector<AudioObjectID> inputStreams;
  std::vector<AudioObjectID> outputStreams;
};

/// A simulated process of the machine.
struct ProcessEntry {
  pid_t pid = 0;
  AudioObjectID id = 0;
};

struct PlugInDevice {
  AudioObjectID localID = 0;
  AudioObjectID id = 0;
  std::vector<std::pair<AudioObjectID, AudioObjectID>> streams;  // local ID, service ID
};

struct PlugInEntry {
  LoadedPlugIn* plugIn = nullptr;
  AudioObjectID id = 0;
  std::vector<PlugInDevice> devices;
  bool retired = false;  // from a host that a restart replaced
};

struct Fault {
  AudioObjectID object = 0;
  AudioObjectPropertySelector selector = 0;
  OSStatus status = 0;
  int remaining = 0;
  AudioService::Call call = AudioService::Call::any;
};

struct Substitute {
  AudioObjectID object = 0;
  AudioObjectPropertySelector selector = 0;
  cf::Ref<> value;  // may be empty: the answer is NULL
};

inline AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector,
                                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

/// The properties every object has: its class (with the base class of all objects) and owner.
std::optional<Value> objectValue(AudioClassID classID, AudioObjectID owner, AudioObjectPropertySelector selector);

/// Where a property call goes: answered by the service (a value or a status), or forwarded to a
/// plug-in with the plug-in's own ID.
struct Route {
  OSStatus status = 0;
  std::optional<Value> value;
  LoadedPlugIn* plugIn = nullptr;  // forward to this plug-in...
  AudioObjectID local = 0;         // ...with its own ID
  std::size_t plugInIndex = 0;
  Kind kind = Kind::system;
  // ---- fidelity
  UInt32 valueType = 0;  // forwarded CF values: their custom property data type ('cfst' or 'plst'); 0 otherwise

  /// Calls the plug-in's `operation` on the routed object for this process.
  template <typename Operation, typename... Arguments>
  auto forward(Operation AudioServerPlugInDriverInterface::*operation, const AudioObjectPropertyAddress& address,
               Arguments... arguments) const {
    return (plugIn->interface().*operation)(plugIn->driver(), local, AudioService::callerPID(), &address, arguments...);
  }
};

/// Every member function may be called from any thread; the notes say which lock its caller
/// holds (`mutex` held: the function neither calls a plug-in nor schedules a listener).
struct AudioService::State : std::enable_shared_from_this<State> {
  Options options;
  std::shared_ptr<SimulatedMachine> machine;  // taken under `mutex` when both are held

  // Guards everything below except where noted. Never held while a plug-in is called or a
  // listener is scheduled.
  mutable std::mutex mutex;
  AudioObjectID nextID = 2;
  std::unordered_map<AudioObjectID, ObjectEntry> objects;
  std::vector<HardwareDevice> hardware;
  std::vector<ProcessEntry> processes;
  std::vector<PlugInEntry> plugIns;
  std::vector<Fault> faults;
  std::vector<Substitute> substitutes;
  std::set<AudioObjectID> dropAfterListRead;
  std::set<AudioObjectID> vanished;
  // UIDs of plug-in devices, refreshed before every UID translation.
  std::vector<std::pair<AudioObjectID, std::string>> plugInUIDs;

  // Hosts: the current one last. Replaced hosts stay alive (plug-ins are never unloaded), so a
  // call that raced a restart still reaches a valid plug-in.
  std::vector<std::unique_ptr<PlugInHost>> hosts;
  PlugInHost::ListenerToken hostListener = 0;

  std::mutex resyncMutex;  // serialises reading plug-in device lists

  mutable std::mutex listenerMutex;  // guards listeners
  std::vector<Listener> listeners;

  // ---- the object table (ObjectTable.cpp); caller holds `mutex`
  AudioObjectID allocate(ObjectEntry entry);
  void forget(AudioObjectID id);
  Route route(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
              const void* qualifier);
  std::optional<Value> systemValue(const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                                   const void* qualifier, OSStatus& status);
  [[nodiscard]] std::vector<AudioObjectID> deviceListLocked() const;
  [[nodiscard]] std::optional<AudioObjectID> deviceWithUIDLocked(const std::string& uid) const;
  [[nodiscard]] std::optional<AudioObjectID> processWithPIDLocked(pid_t pid) const;

  /// The shared first half of the five property calls: look up the object, apply an injected
  /// fault for `call` (none for the has/settable questions), and route the call to the service's
  /// own answer or to the plug-in. Called without `mutex` (AudioService.cpp).
  Route resolve(AudioObjectID object, const AudioObjectPropertyAddress& address, std::optional<Call> call,
                UInt32 qualifierSize, const void* qualifier);

  // ---- plug-in objects (PlugInObjects.cpp)
  void loadPlugIns();
  bool resync(std::size_t index);
  [[nodiscard]] AudioObjectID serviceIDLocked(std::size_t index, AudioObjectID local) const;
  void onPlugInChange(LoadedPlugIn& plugIn, AudioObjectID local,
                      const std::vector<AudioObjectPropertyAddress>& changed);
  void translateAnswer(std::size_t index, const AudioObjectPropertyAddress& address, UInt32 size, void* data);
  void refreshPlugInUIDs();
  void retirePlugInsLocked();
  static std::optional<Value> plugInValue(LoadedPlugIn& plugIn, AudioObjectID local, Kind kind,
                                          const AudioObjectPropertyAddress& address);

  // ---- simulated objects (SimulatedObjects.cpp); caller holds `mutex`
  void addHardware(const SimulatedDevice& device);
  void addProcessEntry(pid_t pid);
  std::optional<Value> hardwareDeviceValue(const ObjectEntry& entry, const AudioObjectPropertyAddress& address);
  std::optional<Value> hardwareStreamValue(const ObjectEntry& entry, const AudioObjectPropertyAddress& address);
  std::optional<Value> processValue(const ObjectEntry& entry, const AudioObjectPropertyAddress& address);
  [[nodiscard]] AudioObjectID defaultDeviceLocked(bool input) const;

  // ---- listeners (Listeners.cpp)
  void notify(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed) const;

  // ---- injected faults (Inspection.cpp); caller holds `mutex`
  OSStatus takeFault(AudioObjectID object, AudioObjectPropertySelector selector, Call call);
  std::optional<Substitute> takeSubstitute(AudioObjectID object, AudioObjectPropertySelector selector);
  void afterListRead(const std::vector<AudioObjectID>& listed);
  /// The faults planted for `placeholder` (AudioService::nextTap or nextAggregate) now apply to
  /// the object `id` that was just created.
  void bindPlantedFaults(AudioObjectID placeholder, AudioObjectID id);

  // ---- taps and aggregates (Taps.cpp, AggregateDevices.cpp); guarded by `mutex`
  TapsAndAggregates composites;
  /// The answer for a tap, an aggregate or an aggregate's stream. Called without `mutex`.
  std::optional<Value> compositeValue(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      std::optional<Call> call, OSStatus& status);
  std::optional<Value> tapValueLocked(AudioObjectID object, const AudioObjectPropertyAddress& address);
  [[nodiscard]] std::vector<AudioObjectID> tapListLocked() const;
  [[nodiscard]] Float64 tapSampleRateLocked(const CATapDescription& description) const;
  /// The aggregate's clock, sources and destinations as they are now. Called without `mutex`.
  std::optional<AggregateIO> aggregateIO(AudioObjectID aggregate);
  /// Announces 'stm#' and 'slay' on every aggregate whose present subdevices or taps changed.
  /// Called without `mutex`.
  void aggregateMembersMayHaveChanged();
  /// Destroys every tap and aggregate and announces it (a restart). Called without `mutex`.
  void destroyAllComposites();

  // ---- IO
  std::unique_ptr<IOEngine> io;  // made by the constructor; its own lock (IOEngine.hpp)

  // ---- fidelity (PlugInObjects.cpp)
  /// How a forwarded property's value crosses the boundary: 0 for plain data, a custom property
  /// data type ('cfst' or 'plst') for a CF value; none for a custom selector that the object does
  /// not declare in its 'cust' list. Calls the plug-in; called without `mutex`.
  static std::optional<UInt32> plugInValueType(const Route& route, const AudioObjectPropertyAddress& address);
  /// Its own copy of a CF value of the custom property data type `type`, through a property-list
  /// round trip; null when `value` is no such value. Any thread, any lock.
  static cf::Ref<> copyValue(CFTypeRef value, UInt32 type);
};

}  // namespace platform
