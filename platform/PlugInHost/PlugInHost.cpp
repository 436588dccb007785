/*
 * Loads audio server plug-in bundles into this process and plays the host's side of their
 * interface. Construction scans a folder for .driver bundles, and each is taken from its
 * Info.plist through its factory function to Initialize; a bundle that fails leaves a reason in
 * failures_. A loaded plug-in calls back through a table of C functions, which find their
 * LoadedPlugIn from the host reference, keep its storage on disk and pass property changes to
 * listeners. Configuration changes run later on the host's queue, which is drained before the
 * plug-ins go.
 */
#include "PlugInHost/PlugInHost.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <CoreFoundation/CFRef.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "Dispatch/Dispatch.hpp"
#include "Foundation/EmulatedMachine.hpp"
#include "Foundation/FileSystem.hpp"
#include "System/EmulatedSystem.h"

namespace platform {

namespace {

// Null for a null value as well as for another type, so look-ups in a property list of unknown
// shape can be chained. The result is borrowed from `value`.
CFDictionaryRef dictionaryValue(CFTypeRef value) {
  return value != nullptr && CFGetTypeID(value) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(value)
                                                                           : nullptr;
}

// The value of the first key that names the same UUID (keys may use either case).
CFTypeRef valueForUUIDKey(CFDictionaryRef dictionary, CFUUIDRef uuid) {
  CFIndex count = CFDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<size_t>(count));
  std::vector<const void*> values(static_cast<size_t>(count));
  CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  for (CFIndex i = 0; i < count; ++i) {
    // CFUUIDCreateFromString takes a string, so a key of another type is passed over.
    if (CFGetTypeID(keys[i]) != CFStringGetTypeID()) continue;
    cf::Ref keyUUID(CFUUIDCreateFromString(kCFAllocatorDefault, static_cast<CFStringRef>(keys[i])));
    // Borrowed: the dictionary has to outlive the value.
    if (keyUUID && CFEqual(keyUUID.get(), uuid)) return values[i];
  }
  return nullptr;
}

std::vector<UInt8> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Null when the file cannot be opened, is empty or does not parse; otherwise the caller owns the
// result.
CFPropertyListRef readPropertyList(const std::filesystem::path& path, CFOptionFlags mutability) {
  auto bytes = readFile(path);
  if (bytes.empty()) return nullptr;
  cf::Ref data(CFDataCreate(kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size())));
  return CFPropertyListCreateWithData(kCFAllocatorDefault, static_cast<CFDataRef>(data.get()), mutability, nullptr,
                                      nullptr);
}

// Tells apart the private copies made by this process, even of executables with the same name; the
// process ID in the file name does so between processes.
std::atomic<uint64_t> privateCopyCounter{0};

}  // namespace

// ---- LoadedPlugIn ----

LoadedPlugIn::LoadedPlugIn(PlugInHost& host, std::string bundleID, std::filesystem::path bundlePath,
                           std::filesystem::path storageFile)
    : host_(host),
      bundleID_(std::move(bundleID)),
      bundlePath_(std::move(bundlePath)),
      storageFile_(std::move(storageFile)) {
  // Filled by position, so the order has to stay that of the interface's members.
  context_.interface = {propertiesChangedCallback, copyFromStorageCallback, writeToStorageCallback,
                        deleteFromStorageCallback, requestConfigurationChangeCallback};
  // The callbacks come back to this object through the pointer, so it must stay at one address for
  // as long as the plug-in can call.
  context_.owner = this;
  loadStorage();
}

LoadedPlugIn::~LoadedPlugIn() {
  if (storage_) CFRelease(storage_);
  if (!privateCopy_.empty()) {
    std::error_code ignored;
    // Removing the file does not disturb a module still mapped from it: the system keeps the data
    // until the mapping ends.
    std::filesystem::remove(privateCopy_, ignored);
  }
}

LoadedPlugIn& LoadedPlugIn::from(AudioServerPlugInHostRef host) {
  // The plug-in holds a pointer to `interface`. As the first member of a standard-layout struct it
  // shares the struct's address, so the cast back to HostContext is valid; both assertions guard
  // this when members are added or moved.
  static_assert(std::is_standard_layout_v<HostContext>);
  static_assert(offsetof(HostContext, interface) == 0);
  return *reinterpret_cast<const HostContext*>(host)->owner;
}

// A missing, unreadable or non-dictionary file gives empty storage. The file itself is left alone
// until the next successful write replaces it.
void LoadedPlugIn::loadStorage() {
  cf::Ref stored(readPropertyList(storageFile_, kCFPropertyListMutableContainers));
  if (stored && CFGetTypeID(stored.get()) == CFDictionaryGetTypeID()) {
    // The containers were asked for as mutable above, which the cast relies on. release() hands
    // the reference to storage_, and the destructor gives it back.
    storage_ = static_cast<CFMutableDictionaryRef>(const_cast<void*>(stored.release()));
  } else {
    storage_ = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                         &kCFTypeDictionaryValueCallBacks);
  }
}

// Undoes a change that could not be saved. Null stands for a key that was not there before, so it
// is removed again. The caller holds storageMutex_.
void LoadedPlugIn::restoreStoredValue(CFStringRef key, CFPropertyListRef value) {
  if (value != nullptr) {
    CFDictionarySetValue(storage_, key, value);
  } else {
    CFDictionaryRemoveValue(storage_, key);
  }
}

// Writes the whole dictionary, not just the changed key, and the caller holds storageMutex_
// meanwhile. False means that the file does not have the new state, and the caller then has to
// roll storage_ back.
bool LoadedPlugIn::persistStorage() {
  cf::Ref data(CFPropertyListCreateData(kCFAllocatorDefault, storage_, kCFPropertyListXMLFormat_v1_0, 0, nullptr));
  if (!data) return false;
  std::error_code error;
  // The error is not looked at here: without the folder the write below fails and gives the false.
  std::filesystem::create_directories(storageFile_.parent_path(), error);
  // A temporary file created exclusively and renamed over the storage file: a link planted at
  // either name is replaced, never followed.
  const auto* bytes = reinterpret_cast<const char*>(CFDataGetBytePtr(static_cast<CFDataRef>(data.get())));
  const auto length = static_cast<std::size_t>(CFDataGetLength(static_cast<CFDataRef>(data.get())));
  return !writeFileAtomically(storageFile_, std::string_view(bytes, length));
}

void LoadedPlugIn::record(PropertiesChangedRecord change) {
  // Copied before `change` is moved into the list. Delivery happens after the lock is released, so
  // a listener may call propertiesChanged() without deadlocking on recordMutex_.
  std::vector<AudioObjectPropertyAddress> addresses = change.addresses;
  AudioObjectID objectID = change.objectID;
  {
    std::lock_guard lock(recordMutex_);
    changes_.push_back(std::move(change));
  }
  host_.deliver(*this, objectID, addresses);
}

OSStatus LoadedPlugIn::propertiesChangedCallback(AudioServerPlugInHostRef host, AudioObjectID objectID, UInt32 count,
                                                 const AudioObjectPropertyAddress* addresses) {
  // A null list is accepted with a count of 0 and gives a record without addresses, which still
  // reaches the listeners.
  if (host == nullptr || (count > 0 && addresses == nullptr)) return kAudioHardwareIllegalOperationError;
  from(host).record({objectID, std::vector<AudioObjectPropertyAddress>(addresses, addresses + count), false});
  return kAudioHardwareNoError;
}

// A key that is not stored is no error: the status is kAudioHardwareNoError and `out` receives
// null. Otherwise the plug-in owns the copy it receives.
OSStatus LoadedPlugIn::copyFromStorageCallback(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* out) {
  if (host == nullptr || key == nullptr || out == nullptr) return kAudioHardwareIllegalOperationError;
  *out = from(host).copyStoredValue(key);
  return kAudioHardwareNoError;
}

OSStatus LoadedPlugIn::writeToStorageCallback(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data) {
  if (host == nullptr || key == nullptr || data == nullptr) return kAudioHardwareIllegalOperationError;
  // The whole dictionary is saved as XML, so one value that XML cannot hold would make each later
  // save fail too.
  if (!CFPropertyListIsValid(data, kCFPropertyListXMLFormat_v1_0)) return kAudioHardwareIllegalOperationError;
  // Stored as an immutable deep copy: later changes by the plug-in do not reach storage.
  cf::Ref copy(CFPropertyListCreateDeepCopy(kCFAllocatorDefault, data, kCFPropertyListImmutable));
  if (!copy) return kAudioHardwareIllegalOperationError;
  auto& plugIn = from(host);
  std::lock_guard lock(plugIn.storageMutex_);
  const CFPropertyListRef previous = CFDictionaryGetValue(plugIn.storage_, key);
  // The dictionary's own reference goes when the value is replaced, so the old value is retained
  // here for the rollback.
  const auto kept = cf::Ref<>::retained(previous);
  CFDictionarySetValue(plugIn.storage_, key, copy.get());
  if (!plugIn.persistStorage()) {
    plugIn.restoreStoredValue(key, kept.get());  // what is read back must match the file
    return kAudioHardwareUnspecifiedError;
  }
  ++plugIn.storageWrites_;
  return kAudioHardwareNoError;
}

// Deleting a key that is not stored still rewrites the file and counts as a write.
OSStatus LoadedPlugIn::deleteFromStorageCallback(AudioServerPlugInHostRef host, CFStringRef key) {
  if (host == nullptr || key == nullptr) return kAudioHardwareIllegalOperationError;
  auto& plugIn = from(host);
  std::lock_guard lock(plugIn.storageMutex_);
  const CFPropertyListRef previous = CFDictionaryGetValue(plugIn.storage_, key);
  const auto kept = cf::Ref<>::retained(previous);
  CFDictionaryRemoveValue(plugIn.storage_, key);
  if (!plugIn.persistStorage()) {
    plugIn.restoreStoredValue(key, kept.get());
    return kAudioHardwareUnspecifiedError;
  }
  ++plugIn.storageWrites_;
  return kAudioHardwareNoError;
}

// Only queues the change: the returned status says that the request was taken, not that it worked.
// `info` is passed on untouched, so what it points to has to stay valid until the plug-in has
// performed the change.
OSStatus LoadedPlugIn::requestConfigurationChangeCallback(AudioServerPlugInHostRef host, AudioObjectID deviceID,
                                                          UInt64 action, void* info) {
  if (host == nullptr) return kAudioHardwareIllegalOperationError;
  auto& plugIn = from(host);
  plugIn.host_.post([&plugIn, deviceID, action, info] {
    // load() sets driver_ before it calls Initialize, so a request made from inside Initialize
    // finds it too.
    AudioServerPlugInDriverRef driver = plugIn.driver_;
    OSStatus status = (*driver)->PerformDeviceConfigurationChange(driver, deviceID, action, info);
    {
      // Held for the list alone. The plug-in may report property changes while it performs the
      // change, and record() takes the same mutex.
      std::lock_guard lock(plugIn.recordMutex_);
      plugIn.configurationChanges_.push_back({deviceID, action, status});
    }
    // A refused change stays in configurationChanges_ with its status, but listeners hear nothing
    // of it. The `true` below marks a record made by the host, where the plug-in's own reports
    // carry false.
    if (status == kAudioHardwareNoError) {
      plugIn.record(
          {deviceID,
           {{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}},
           true});
    }
  });
  return kAudioHardwareNoError;
}

std::vector<PropertiesChangedRecord> LoadedPlugIn::propertiesChanged() const {
  std::lock_guard lock(recordMutex_);
  return changes_;
}

void LoadedPlugIn::clearPropertiesChanged() {
  std::lock_guard lock(recordMutex_);
  changes_.clear();
}

std::vector<ConfigurationChangeRecord> LoadedPlugIn::configurationChanges() const {
  std::lock_guard lock(recordMutex_);
  return configurationChanges_;
}

uint64_t LoadedPlugIn::storageWriteCount() const {
  std::lock_guard lock(storageMutex_);
  return storageWrites_;
}

// Copied under the lock, because a write or delete on another thread could release the stored
// value. The caller owns the result; null means that the key is not stored.
CFPropertyListRef LoadedPlugIn::copyStoredValue(CFStringRef key) const {
  std::lock_guard lock(storageMutex_);
  CFTypeRef value = CFDictionaryGetValue(storage_, key);
  return value ? CFPropertyListCreateDeepCopy(kCFAllocatorDefault, value, kCFPropertyListImmutable) : nullptr;
}

// ---- PlugInHost ----

PlugInHost::PlugInHost(const std::filesystem::path& plugInFolder, std::filesystem::path storageFolder)
    : PlugInHost(plugInFolder, std::move(storageFolder), Options{}) {}

PlugInHost::PlugInHost(const std::filesystem::path& plugInFolder, std::filesystem::path storageFolder, Options options)
    : storageFolder_(std::move(storageFolder)),
      options_(options),
      queue_(std::make_unique<DispatchQueue>("com.velmo.plug-in-host", DispatchQueue::global())) {
  std::vector<std::filesystem::path> bundles;
  std::error_code error;
  // An unreadable or missing folder ends the loop through `error`, leaving a host without plug-ins
  // instead of throwing.
  for (std::filesystem::directory_iterator it(plugInFolder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".driver" && std::filesystem::is_directory(it->path())) bundles.push_back(it->path());
  }
  // Directory order is unspecified. Sorting fixes the load order and also which of two bundles
  // with the same identifier wins: of A.driver and B.driver, A loads and B is listed as a failure.
  std::sort(bundles.begin(), bundles.end());
  for (const auto& bundle : bundles) load(bundle);
}

PlugInHost::~PlugInHost() {
  // Queued configuration changes refer to the plug-ins, so they have to finish while plugIns_ and
  // retired_ still exist.
  drain();
  queue_.reset();
}

std::filesystem::path PlugInHost::defaultPlugInFolder() {
  return systemPath("/Library/Audio/Plug-Ins/HAL", "the plug-in folder");
}

std::filesystem::path PlugInHost::defaultStorageFolder() {
  return systemPath("/Library/Preferences/Audio/Data", "the plug-in storage");
}

// The host keeps ownership. A plug-in whose Initialize failed is in retired_ and is not found
// here, so a later bundle with its identifier can still load.
LoadedPlugIn* PlugInHost::plugInWithBundleID(std::string_view bundleID) const {
  for (const auto& plugIn : plugIns_) {
    if (plugIn->bundleID() == bundleID) return plugIn.get();
  }
  return nullptr;
}

void PlugInHost::load(const std::filesystem::path& bundlePath) {
  auto fail = [&](std::string description) { failures_.push_back({bundlePath, std::move(description)}); };

  // `info` owns everything looked up below, the type and factory tables included, so it has to
  // live to the end of the look-ups.
  cf::Ref info(readPropertyList(bundlePath / "Contents" / "Info.plist", kCFPropertyListImmutable));
  CFDictionaryRef infoDictionary = dictionaryValue(info.get());
  if (infoDictionary == nullptr) return fail("Contents/Info.plist is missing or not a dictionary");
  std::string bundleID = cf::text(CFDictionaryGetValue(infoDictionary, CFSTR("CFBundleIdentifier")));
  std::string executable = cf::text(CFDictionaryGetValue(infoDictionary, CFSTR("CFBundleExecutable")));
  if (bundleID.empty() || executable.empty()) return fail("Info.plist names no bundle identifier or executable");
  if (plugInWithBundleID(bundleID) != nullptr) return fail("a plug-in with this bundle identifier is already loaded");
  // The identifier names the plug-in's storage file in the storage folder.
  if (bundleID.find('/') != std::string::npos || bundleID == "." || bundleID == "..") {
    return fail("the bundle identifier is not a file name");
  }

  // Two steps lead to the function name: CFPlugInTypes maps the plug-in type's UUID to an array of
  // factory UUIDs, and CFPlugInFactories maps a factory's UUID to its function. The first factory
  // in the array is the one used.
  CFDictionaryRef types = dictionaryValue(CFDictionaryGetValue(infoDictionary, CFSTR("CFPlugInTypes")));
  CFDictionaryRef factories = dictionaryValue(CFDictionaryGetValue(infoDictionary, CFSTR("CFPlugInFactories")));
  CFTypeRef factoryIDs = types ? valueForUUIDKey(types, kAudioServerPlugInTypeUUID) : nullptr;
  if (factories == nullptr || factoryIDs == nullptr || CFGetTypeID(factoryIDs) != CFArrayGetTypeID() ||
      CFArrayGetCount(static_cast<CFArrayRef>(factoryIDs)) == 0) {
    return fail("no factory is registered for the audio server plug-in type");
  }
  cf::Ref factoryUUID(CFUUIDCreateFromString(
      kCFAllocatorDefault, static_cast<CFStringRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(factoryIDs), 0))));
  std::string factoryName =
      factoryUUID ? cf::text(valueForUUIDKey(factories, static_cast<CFUUIDRef>(factoryUUID.get()))) : std::string();
  if (factoryName.empty()) return fail("the factory registered for the plug-in type has no function name");

  auto executablePath = bundlePath / "Contents" / "MacOS" / executable;
  std::filesystem::path privateCopy;
  // dlopen gives the module already loaded when it is asked for the same file again; a copy is a
  // file of its own and so gets fresh global state. In process 412 the third copy, of an
  // executable Foo, is velmo-plugin-412-2-Foo.
  if (options_.loadPrivateCopy) {
    privateCopy =
        std::filesystem::temp_directory_path() / ("velmo-plugin-" + std::to_string(getpid()) + "-" +
                                                  std::to_string(privateCopyCounter.fetch_add(1)) + "-" + executable);
    std::error_code error;
    std::filesystem::copy_file(executablePath, privateCopy, std::filesystem::copy_options::overwrite_existing, error);
    if (error) return fail("cannot copy the executable: " + error.message());
  }
  // From here on a failure also removes the private copy (a module that was mapped stays mapped).
  auto failLoaded = [&](std::string description) {
    if (!privateCopy.empty()) {
      std::error_code ignored;
      std::filesystem::remove(privateCopy, ignored);
    }
    fail(std::move(description));
  };
  const auto& loadPath = options_.loadPrivateCopy ? privateCopy : executablePath;
  // RTLD_NOW makes an unresolved symbol fail here rather than in some later call, and RTLD_LOCAL
  // keeps one plug-in's symbols from resolving another's.
  void* module = dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = dlerror();  // NOLINT(concurrency-mt-unsafe): plug-ins load on the owning thread only
    return failLoaded(std::string("cannot load the executable: ") + (reason ? reason : "unknown error"));
  }
  auto factory = reinterpret_cast<CFPlugInFactoryFunction>(dlsym(module, factoryName.c_str()));
  if (factory == nullptr) return failLoaded("the executable does not export " + factoryName);

  auto* unknown = static_cast<AudioServerPlugInDriverRef>(factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID));
  if (unknown == nullptr) return failLoaded("the factory returned no interface");
  void* driverInterface = nullptr;
  HRESULT result =
      (*unknown)->QueryInterface(unknown, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &driverInterface);
  if (result != S_OK || driverInterface == nullptr) {
    return failLoaded("the plug-in does not offer the driver interface");
  }
  auto driver = static_cast<AudioServerPlugInDriverRef>(driverInterface);
  (*driver)->AddRef(driver);

  std::string storageName = bundleID + ".plist";
  std::unique_ptr<LoadedPlugIn> plugIn(new LoadedPlugIn(*this, bundleID, bundlePath, storageFolder_ / storageName));
  // All set before Initialize, during which the plug-in may already call back into the host.
  plugIn->module_ = module;
  plugIn->privateCopy_ = privateCopy;
  plugIn->driver_ = driver;
  plugIn->factory_ = factory;
  // Stays valid after the move below, which moves the pointer and not the object.
  LoadedPlugIn& loaded = *plugIn;
  plugIns_.push_back(std::move(plugIn));
  OSStatus status = (*driver)->Initialize(driver, &loaded.context_.interface);
  if (status != kAudioHardwareNoError) {
    // Not offered, but kept alive: the plug-in may still hold its host reference.
    retired_.push_back(std::move(plugIns_.back()));
    plugIns_.pop_back();
    // Not failLoaded: the retired object owns the private copy by now and removes it when it is
    // destroyed.
    return fail("Initialize failed with status " + std::to_string(status));
  }
}

PlugInHost::ListenerToken PlugInHost::addPropertiesChangedListener(Listener listener) {
  std::lock_guard lock(listenerMutex_);
  ListenerToken token = nextToken_++;
  // Shared, so that a delivery under way keeps the function alive after its removal.
  listeners_.emplace_back(token, std::make_shared<Listener>(std::move(listener)));
  return token;
}

// On return no other thread is still calling the listener. The wait covers each delivery under
// way, whichever listeners it calls, so the caller must not hold a lock that a listener needs.
void PlugInHost::removePropertiesChangedListener(ListenerToken token) {
  std::unique_lock lock(listenerMutex_);
  std::erase_if(listeners_, [token](const auto& entry) { return entry.first == token; });
  // A delivery that copied the listener before it was removed may still be calling it.
  const auto self = std::this_thread::get_id();
  deliveryEnded_.wait(lock, [&] {
    // Entries of the calling thread are passed over: a listener that removes itself would
    // otherwise wait for its own delivery to end.
    return std::all_of(delivering_.begin(), delivering_.end(), [&](std::thread::id id) { return id == self; });
  });
}

void PlugInHost::deliver(LoadedPlugIn& plugIn, AudioObjectID objectID,
                         const std::vector<AudioObjectPropertyAddress>& addresses) {
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(listenerMutex_);
    listeners.reserve(listeners_.size());
    for (const auto& entry : listeners_) listeners.push_back(entry.second);
    // Entered under the same lock as the copying, so a removal either comes first and the listener
    // is not copied, or finds this delivery and waits for it.
    delivering_.push_back(std::this_thread::get_id());
  }
  // Ends the delivery however the listeners return.
  struct Ending {
    PlugInHost& host;
    ~Ending() {
      {
        std::lock_guard lock(host.listenerMutex_);
        // Takes out one entry only: a listener that causes another delivery on the same thread has
        // the thread listed twice.
        host.delivering_.erase(std::find(host.delivering_.begin(), host.delivering_.end(), std::this_thread::get_id()));
      }
      host.deliveryEnded_.notify_all();
    }
  } ending{*this};
  // Called without the lock, so listeners may add or remove listeners. One removed by an earlier
  // listener of this delivery is still called, as the copied list holds it.
  for (const auto& listener : listeners) (*listener)(plugIn, objectID, addresses);
}

// The work may refer to plug-ins, since the destructor drains the queue before they go.
void PlugInHost::post(std::function<void()> work) { queue_->async(std::move(work)); }

// The host's queue targets the global queue, so the global drain covers its work and the
// plug-ins' dispatch_async_f work, including what either submits while the drain waits.
void PlugInHost::drain() { VelmoDispatchGlobalQueueDrain(); }

}  // namespace platform
