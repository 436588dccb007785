#pragma once

// The plug-in host: what the audio daemon does with audio server plug-ins. It finds the
// "*.driver" bundles in a plug-in folder, reads each bundle's Contents/Info.plist, loads the
// executable, calls the factory registered for the audio server plug-in type, obtains the
// driver interface, and initializes the plug-in with a host interface:
//   - storage persists per plug-in as a property-list file "<bundle identifier>.plist" in the
//     storage folder;
//   - PropertiesChanged calls are recorded and delivered to subscribers;
//   - RequestDeviceConfigurationChange makes the host call PerformDeviceConfigurationChange on
//     its serial dispatch queue, then announce the device's new nominal sample rate to subscribers.
// Plug-ins are never unloaded (as in the daemon). By default each load maps a private copy of
// the executable, so that a new host in the same process (a "daemon restart") starts the plug-in
// with clean static state.
//
// Threads: construct, destroy, subscribe and drain on one owning thread. Subscribers are called
// on the thread that delivers the change (a worker of the process's dispatch pool, which runs
// both the plug-in's dispatch_async_f work and the host's queue), never with a host lock held.
// A host owns no thread.

#include <CoreAudio/AudioServerPlugIn.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {

class PlugInHost;
class DispatchQueue;

struct PropertiesChangedRecord {
  AudioObjectID objectID = kAudioObjectUnknown;
  std::vector<AudioObjectPropertyAddress> addresses;
  bool fromHost = false;  // announced by the host after a configuration change, not by the plug-in
};

struct ConfigurationChangeRecord {
  AudioObjectID deviceID = kAudioObjectUnknown;
  UInt64 changeAction = 0;
  OSStatus status = 0;  // what PerformDeviceConfigurationChange answered
};

// One loaded plug-in: its bundle, its driver interface, its storage and what it told the host.
class LoadedPlugIn {
 public:
  LoadedPlugIn(const LoadedPlugIn&) = delete;
  LoadedPlugIn& operator=(const LoadedPlugIn&) = delete;
  ~LoadedPlugIn();

  [[nodiscard]] const std::string& bundleID() const { return bundleID_; }
  [[nodiscard]] const std::filesystem::path& bundlePath() const { return bundlePath_; }
  [[nodiscard]] const std::filesystem::path& storageFile() const { return storageFile_; }
  [[nodiscard]] AudioServerPlugInDriverRef driver() const { return driver_; }
  [[nodiscard]] const AudioServerPlugInDriverInterface& interface() const { return **driver_; }
  // The bundle's factory function, as registered in its Info.plist.
  [[nodiscard]] CFPlugInFactoryFunction factory() const { return factory_; }

  // What the plug-in and the host announced so far, in order. Any thread.
  [[nodiscard]] std::vector<PropertiesChangedRecord> propertiesChanged() const;
  void clearPropertiesChanged();
  [[nodiscard]] std::vector<ConfigurationChangeRecord> configurationChanges() const;
  // Number of successful WriteToStorage and DeleteFromStorage calls. Any thread.
  [[nodiscard]] uint64_t storageWriteCount() const;
  // A copy of the stored value (the caller releases it), or NULL. Any thread.
  [[nodiscard]] CFPropertyListRef copyStoredValue(CFStringRef key) const;

 private:
  friend class PlugInHost;
  struct HostContext {
    AudioServerPlugInHostInterface interface;  // first member: the plug-in's host reference points here
    LoadedPlugIn* owner;
  };

  LoadedPlugIn(PlugInHost& host, std::string bundleID, std::filesystem::path bundlePath,
               std::filesystem::path storageFile);
  static LoadedPlugIn& from(AudioServerPlugInHostRef host);
  static OSStatus propertiesChangedCallback(AudioServerPlugInHostRef host, AudioObjectID objectID, UInt32 count,
                                            const AudioObjectPropertyAddress* addresses);
  static OSStatus copyFromStorageCallback(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* out);
  static OSStatus writeToStorageCallback(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data);
  static OSStatus deleteFromStorageCallback(AudioServerPlugInHostRef host, CFStringRef key);
  static OSStatus requestConfigurationChangeCallback(AudioServerPlugInHostRef host, AudioObjectID deviceID,
                                                     UInt64 action, void* info);
  void loadStorage();
  bool persistStorage();  // caller holds storageMutex_
  // Puts back the value a failed write or delete replaced (NULL: none). Caller holds storageMutex_.
  void restoreStoredValue(CFStringRef key, CFPropertyListRef value);
  void record(PropertiesChangedRecord change);

  PlugInHost& host_;
  HostContext context_{};
  std::string bundleID_;
  std::filesystem::path bundlePath_;
  std::filesystem::path storageFile_;
  std::filesystem::path privateCopy_;  // removed when the plug-in object goes away
  void* module_ = nullptr;
  AudioServerPlugInDriverRef driver_ = nullptr;
  CFPlugInFactoryFunction factory_ = nullptr;

  mutable std::mutex storageMutex_;  // guards storage_ and storageWrites_
  CFMutableDictionaryRef storage_ = nullptr;
  uint64_t storageWrites_ = 0;

  mutable std::mutex recordMutex_;  // guards changes_ and configurationChanges_
  std::vector<PropertiesChangedRecord> changes_;
  std::vector<ConfigurationChangeRecord> configurationChanges_;
};

struct PlugInLoadFailure {
  std::filesystem::path bundlePath;
  std::string description;
};

class PlugInHost {
 public:
  struct Options {
    // Map a private copy of each executable, so that its static state starts clean even when
    // the same bundle was loaded before in this process.
    bool loadPrivateCopy = true;
  };
  using Listener =
      std::function<void(LoadedPlugIn& plugIn, AudioObjectID objectID, const std::vector<AudioObjectPropertyAddress>&)>;
  using ListenerToken = uint64_t;

  // Loads every bundle in the plug-in folder, in name order. A bundle that cannot be loaded is
  // skipped and listed in loadFailures().
  PlugInHost(const std::filesystem::path& plugInFolder, std::filesystem::path storageFolder);
  PlugInHost(const std::filesystem::path& plugInFolder, std::filesystem::path storageFolder, Options options);
  PlugInHost(const PlugInHost&) = delete;
  PlugInHost& operator=(const PlugInHost&) = delete;
  // Waits for outstanding host work (drain). The plug-ins stay mapped.
  ~PlugInHost();

  // The emulated machine's folders: /Library/Audio/Plug-Ins/HAL and the daemon's storage.
  static std::filesystem::path defaultPlugInFolder();
  static std::filesystem::path defaultStorageFolder();

  [[nodiscard]] const std::vector<std::unique_ptr<LoadedPlugIn>>& plugIns() const { return plugIns_; }
  [[nodiscard]] LoadedPlugIn* plugInWithBundleID(std::string_view bundleID) const;
  [[nodiscard]] const std::vector<PlugInLoadFailure>& loadFailures() const { return failures_; }

  ListenerToken addPropertiesChangedListener(Listener listener);
  // Returns once the listener is gone and no delivery is running on another thread, so that
  // what the listener uses may be released right after. Called from inside a delivery, it does
  // not wait for that delivery.
  void removePropertiesChangedListener(ListenerToken token);

  // Blocks until the global queue and the host's queue (which targets it) are idle, so that every
  // notification and configuration change triggered so far has been delivered. Not from a
  // dispatch worker thread.
  void drain();

 private:
  friend class LoadedPlugIn;

  void load(const std::filesystem::path& bundlePath);
  void deliver(LoadedPlugIn& plugIn, AudioObjectID objectID, const std::vector<AudioObjectPropertyAddress>& addresses);
  void post(std::function<void()> work);

  std::filesystem::path storageFolder_;
  Options options_;
  std::unique_ptr<DispatchQueue> queue_;  // configuration changes, one at a time
  std::vector<std::unique_ptr<LoadedPlugIn>> plugIns_;
  std::vector<std::unique_ptr<LoadedPlugIn>> retired_;  // loaded, but Initialize failed
  std::vector<PlugInLoadFailure> failures_;

  std::mutex listenerMutex_;  // guards listeners_, nextToken_ and delivering_
  std::vector<std::pair<ListenerToken, std::shared_ptr<Listener>>> listeners_;
  ListenerToken nextToken_ = 1;
  std::vector<std::thread::id> delivering_;  // one entry per delivery in progress
  std::condition_variable deliveryEnded_;
};

}  // namespace platform
