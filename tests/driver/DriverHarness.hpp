#pragma once

// A plug-in host with temporary folders that loads the freshly built ZentariAudioEngine bundle,
// and small helpers that drive the plug-in through its interface table only.

#include <CoreAudio/AudioServerPlugIn.h>
#include <ZentariAudioEngine/DriverContract.h>
#include <CoreFoundation/CFRef.hpp>
#include <Foundation/FileSystem.hpp>
#include <PlugInHost/PlugInHost.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace driver_test {

constexpr AudioObjectPropertySelector kDeviceList = zentari::deviceListSelector;

// One entry of a device list as a client writes it; absent fields are left out of the dictionary.
struct Spec {
  Spec(std::string uid_, std::optional<std::string> name_ = std::nullopt,  // NOLINT: implicit for lists
       std::optional<int32_t> channels_ = std::nullopt, std::optional<double> sampleRate_ = std::nullopt)
      : uid(std::move(uid_)), name(std::move(name_)), channels(channels_), sampleRate(sampleRate_) {}
  Spec(const char* uid_) : Spec(std::string(uid_)) {}  // NOLINT: implicit for lists
  std::string uid;
  std::optional<std::string> name;
  std::optional<int32_t> channels;
  std::optional<double> sampleRate;
};
cf::Ref<> makeList(const std::vector<Spec>& specs);
cf::Ref<> makeEntry(const Spec& spec);

// A device as the plug-in reports it.
struct Device {
  std::string uid;
  std::string name;
  int32_t channels = 0;
  double sampleRate = 0;
  bool operator==(const Device&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Device& device);
// asPublished: also checks the number types the plug-in publishes (SInt32 channels, Float64
// rate); a list read back from a property-list file has plain integers.
std::vector<Device> parseList(CFTypeRef list, bool asPublished = true);

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);

class DriverHarness {
 public:
  DriverHarness();
  DriverHarness(const DriverHarness&) = delete;
  DriverHarness& operator=(const DriverHarness&) = delete;
  ~DriverHarness();

  // Loads the bundle afresh (a daemon restart): a new host and a fresh copy of the executable,
  // with the same storage folder.
  void restart();

  [[nodiscard]] platform::PlugInHost& host() { return *host_; }
  [[nodiscard]] platform::LoadedPlugIn& plugIn() { return *plugIn_; }
  [[nodiscard]] AudioServerPlugInDriverRef driver() const { return plugIn_->driver(); }
  [[nodiscard]] const AudioServerPlugInDriverInterface& api() const { return plugIn_->interface(); }
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::filesystem::path storageFolder() const { return root_ / "storage"; }
  // The host's storage file of the driver.
  [[nodiscard]] std::filesystem::path storageFile() const {
    return storageFolder() / (std::string(zentari::bundleID) + ".plist");
  }

  void drain() { host_->drain(); }

  // Property access through the interface table.
  OSStatus size(AudioObjectID object, AudioObjectPropertyAddress where, UInt32& out, UInt32 qualifierSize = 0,
                const void* qualifier = nullptr);
  OSStatus read(AudioObjectID object, AudioObjectPropertyAddress where, std::vector<UInt8>& out, UInt32 capacity,
                UInt32 qualifierSize = 0, const void* qualifier = nullptr);
  template <typename T>
  OSStatus get(AudioObjectID object, AudioObjectPropertyAddress where, T& value) {
    UInt32 written = 0;
    return api().GetPropertyData(driver(), object, 0, &where, 0, nullptr, sizeof value, &written, &value);
  }
  template <typename T>
  OSStatus set(AudioObjectID object, AudioObjectPropertyAddress where, const T& value) {
    return api().SetPropertyData(driver(), object, 0, &where, 0, nullptr, sizeof value, &value);
  }
  uint32_t u32(AudioObjectID object, AudioObjectPropertySelector selector);
  std::string string(AudioObjectID object, AudioObjectPropertySelector selector);
  double nominalRate(AudioObjectID device);

  std::vector<AudioObjectID> deviceIDs();
  std::vector<Device> devices();  // the device-list read
  AudioObjectID idOf(const std::string& uid);
  OSStatus writeList(CFTypeRef list);
  OSStatus writeList(const std::vector<Spec>& specs);
  // The device list held in storage, or nullopt.
  std::optional<std::vector<Device>> storedDevices();
  // Replaces the storage file before a restart.
  void writeStorageFile(CFPropertyListRef devicesValue);

 private:
  platform::TemporaryFolder folder_{"velmo-driver-test"};
  const std::filesystem::path& root_ = folder_.path();
  std::unique_ptr<platform::PlugInHost> host_;
  platform::LoadedPlugIn* plugIn_ = nullptr;
};

}  // namespace driver_test
