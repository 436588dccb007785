#pragma once

// The plug-ins' objects: each loaded plug-in, the devices it publishes and their streams, with
// their service-level IDs, and the UIDs of those devices for UID lookups. Calls on them are
// forwarded to the plug-in with its own IDs; object IDs in its answers are turned back into
// service IDs. Private to this folder.
//
// Threads: any thread. `resyncMutex_` serialises reading a plug-in's device list and is the only
// lock held while a plug-in is called; `mutex_` guards the tables and is never held while a
// plug-in is called. Both are taken outside the object table's lock, never inside it.

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CFRef.hpp>

#include <AudioService/ServiceOptions.hpp>
#include <AudioService/SimulatedMachine.hpp>
#include <PlugInHost/PlugInHost.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ObjectTable.hpp"
#include "PropertyValue.hpp"

namespace platform {

constexpr AudioObjectID plugInLocalObject = 1;  // a plug-in's own object, inside the plug-in

class PlugInObjects {
 public:
  explicit PlugInObjects(ObjectTable& objects) : objects_(objects) {}
  ~PlugInObjects();
  PlugInObjects(const PlugInObjects&) = delete;
  PlugInObjects& operator=(const PlugInObjects&) = delete;

  /// Loads the plug-ins of the folder in a new host, registers their objects and reads their
  /// device lists. `onChange` hears every plug-in's PropertiesChanged (on the thread that
  /// announced it).
  void load(const ServiceOptions& options, PlugInHost::Listener onChange);
  /// Restart: stops hearing the current host, waits for its deliveries, and forgets its plug-ins'
  /// objects and the cached UIDs. The host stays alive (plug-ins are never unloaded), so a call
  /// that raced the restart still reaches a valid plug-in. Not from a dispatch worker.
  void retire();
  /// Stops hearing every host (the service is going away); deliveries in progress end first.
  void stopListening();
  /// The current host.
  [[nodiscard]] PlugInHost& host() const;

  /// The index of a current (not retired) plug-in.
  [[nodiscard]] std::optional<std::size_t> indexOf(const LoadedPlugIn& plugIn) const;
  [[nodiscard]] std::size_t count() const;
  [[nodiscard]] LoadedPlugIn* plugIn(std::size_t index) const;
  [[nodiscard]] AudioObjectID plugInID(std::size_t index) const;
  /// Reads a plug-in's device list and its devices' streams, and brings the table up to date:
  /// kept devices keep their IDs, new ones get new IDs, gone ones are forgotten. Gives whether
  /// the list changed.
  bool resync(std::size_t index);
  /// The service ID of a plug-in's object, or 0.
  [[nodiscard]] AudioObjectID serviceID(std::size_t index, AudioObjectID local) const;
  /// Turns the object IDs in a plug-in's answer into service IDs. An object the service has not
  /// registered yet (the plug-in's change notification is still on its way) is registered on
  /// first sight rather than answered as 0.
  void translateAnswer(std::size_t index, const AudioObjectPropertyAddress& address, UInt32 size, void* data);
  /// Refreshes the cached device UIDs from the plug-ins, registering first the devices that a
  /// plug-in lists but has not announced yet.
  void refreshUIDs();

  // ---- lookups over the current plug-ins
  [[nodiscard]] std::vector<AudioObjectID> plugInIDs() const;  ///< not vanished
  [[nodiscard]] std::vector<AudioObjectID> deviceIDs() const;  ///< vanished ones included
  /// The device with this UID among those cached by the last `refreshUIDs`, if it is live.
  [[nodiscard]] std::optional<AudioObjectID> deviceWithUID(const std::string& uid) const;
  [[nodiscard]] std::optional<AudioObjectID> plugInWithBundleID(const std::string& bundleID) const;  ///< not vanished

  // ---- answers
  /// What the service answers itself for a plug-in's object, derived from the plug-in's other
  /// properties: a device's stream configuration, and the IO periods it can take ('fsz#': its own
  /// answer within the platform's bounds, else those bounds). None: the call goes to the plug-in.
  static std::optional<Value> plugInValue(LoadedPlugIn& plugIn, AudioObjectID local, Kind kind,
                                          const AudioObjectPropertyAddress& address);
  /// How a forwarded property's value crosses the boundary: 0 for plain data, a custom property
  /// data type ('cfst' or 'plst') for a CF value; none for a custom selector that the object does
  /// not declare in its 'cust' list. Calls the plug-in with `clientPID`.
  static std::optional<UInt32> valueType(LoadedPlugIn& plugIn, AudioObjectID local, pid_t clientPID,
                                         const AudioObjectPropertyAddress& address);
  /// Its own copy of a CF value of the custom property data type `type`, through a property-list
  /// round trip; null when `value` is no such value. Any lock.
  static cf::Ref<> copyValue(CFTypeRef value, UInt32 type);
  /// Whether the data of this selector holds object IDs that `translateAnswer` turns around.
  static bool carriesObjectIDs(AudioObjectPropertySelector selector);

 private:
  struct Device {
    AudioObjectID localID = 0;
    AudioObjectID id = 0;
    std::vector<std::pair<AudioObjectID, AudioObjectID>> streams;  // local ID, service ID
  };
  struct Entry {
    LoadedPlugIn* plugIn = nullptr;
    AudioObjectID id = 0;
    std::vector<Device> devices;
    bool retired = false;  // from a host that a restart replaced
  };
  [[nodiscard]] AudioObjectID serviceIDLocked(std::size_t index, AudioObjectID local) const;

  ObjectTable& objects_;
  std::mutex resyncMutex_;    // serialises reading plug-in device lists
  mutable std::mutex mutex_;  // guards everything below
  std::vector<Entry> plugIns_;
  // Hosts: the current one last. Replaced hosts stay alive (plug-ins are never unloaded).
  std::vector<std::unique_ptr<PlugInHost>> hosts_;
  PlugInHost::ListenerToken hostListener_ = 0;
  std::vector<std::pair<AudioObjectID, std::string>> uids_;  // of the plug-ins' devices, by refreshUIDs
};

}  // namespace platform
