// ZentariAudioEngine: an audio server plug-in that publishes virtual loopback devices.
//
// One static driver instance per loaded bundle, fixed tables, no heap objects except each
// device's strings and ring buffer. The set of devices is data: the plug-in object's custom
// device-list property (DriverContract.h) holds the whole list, writing it replaces the list,
// and the plug-in keeps it in host storage.
//
// This file holds the entry points: the bundle's factory, the IUnknown part, the life cycle and
// the interface table. The table's other slots live in Properties.cpp and LoopbackIO.cpp; the
// state, its locks and their order in DriverState.hpp.

#include <ZentariAudioEngine/DriverContract.h>
#include <mach/mach_time.h>
#include <CoreFoundation/CFRef.hpp>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "DeviceList.hpp"
#include "DriverState.hpp"
#include "LoopbackIO.hpp"
#include "Properties.hpp"

#define ZENTARI_EXPORT extern "C" __attribute__((visibility("default")))

namespace zentari::driver {

namespace {

constexpr OSStatus kNoError = kAudioHardwareNoError;

constexpr CFUUIDBytes kIUnknownBytes = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr CFUUIDBytes kDriverInterfaceBytes = {0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1,
                                               0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17};
constexpr CFUUIDBytes kPlugInTypeBytes = {0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A,
                                          0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB};

bool sameUUID(const CFUUIDBytes& a, const CFUUIDBytes& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- IUnknown (host threads) ----

HRESULT QueryInterface(void* inDriver, REFIID inUUID, LPVOID* outInterface) {
  Driver* driver = Driver::from(inDriver);
  if (driver == nullptr || outInterface == nullptr) return kAudioHardwareBadObjectError;
  if (!sameUUID(inUUID, kIUnknownBytes) && !sameUUID(inUUID, kDriverInterfaceBytes)) return E_NOINTERFACE;
  std::lock_guard lock(driver->stateMutex);
  ++driver->referenceCount;
  *outInterface = driver->ref();
  return S_OK;
}

ULONG AddRef(void* inDriver) {
  Driver* driver = Driver::from(inDriver);
  if (driver == nullptr) return 0;
  std::lock_guard lock(driver->stateMutex);
  return ++driver->referenceCount;
}

ULONG Release(void* inDriver) {
  Driver* driver = Driver::from(inDriver);
  if (driver == nullptr) return 0;
  std::lock_guard lock(driver->stateMutex);
  if (driver->referenceCount > 0) --driver->referenceCount;
  return driver->referenceCount;
}

// ---- Life cycle (host work thread) ----

// Restores the stored device list, or publishes the default device when there is none or it is
// not a valid list.
OSStatus Initialize(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost) {
  Driver* driver = Driver::from(inDriver);
  if (driver == nullptr) return kAudioHardwareBadObjectError;
  {
    std::lock_guard lock(driver->stateMutex);
    driver->host = inHost;
    mach_timebase_info_data_t timebase{};
    mach_timebase_info(&timebase);
    driver->hostTicksPerSecond =
        timebase.numer == 0 ? 1000000000.0 : static_cast<Float64>(timebase.denom) * 1000000000.0 / timebase.numer;
  }
  cf::Ref<CFPropertyListRef> stored;
  if (inHost != nullptr) {
    CFPropertyListRef value = nullptr;
    inHost->CopyFromStorage(inHost, CFSTR(ZENTARI_STORAGE_KEY), &value);
    stored.reset(value);
  }
  DeviceEntry entries[kMaxDevices];
  UInt32 count = 0;
  const bool parsed = stored && parseDeviceList(stored.get(), entries, count) == kNoError;
  std::lock_guard lock(driver->stateMutex);
  ChangeRecord unused{};
  const bool restored = parsed && driver->devices.apply(entries, count, driver->hostTicksPerSecond, unused) == kNoError;
  if (!restored) {
    driver->devices.publishOne(
        {CFSTR(ZENTARI_DEFAULT_DEVICE_UID), CFSTR(ZENTARI_DEFAULT_DEVICE_NAME), kDefaultChannels, kDefaultSampleRate},
        driver->hostTicksPerSecond);
  }
  return kNoError;
}

OSStatus CreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*, AudioObjectID*) {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) { return kAudioHardwareUnsupportedOperationError; }

OSStatus AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*) {
  return kNoError;
}

OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*) {
  return kNoError;
}

// ---- The interface table and the one driver ----

AudioServerPlugInDriverInterface gInterface = {
    nullptr,
    QueryInterface,
    AddRef,
    Release,
    Initialize,
    CreateDevice,
    DestroyDevice,
    AddDeviceClient,
    RemoveDeviceClient,
    PerformDeviceConfigurationChange,
    AbortDeviceConfigurationChange,
    HasProperty,
    IsPropertySettable,
    GetPropertyDataSize,
    GetPropertyData,
    SetPropertyData,
    StartIO,
    StopIO,
    GetZeroTimeStamp,
    WillDoIOOperation,
    BeginIOOperation,
    DoIOOperation,
    EndIOOperation,
};

constinit Driver gDriver{&gInterface};

// The driver reference points at the interface-table pointer, which is the first member of the
// state, so the reference is also the address of the state.
static_assert(std::is_standard_layout_v<Driver> && offsetof(Driver, interface) == 0);

}  // namespace

Driver* Driver::from(const void* driverRef) {
  if (driverRef != gDriver.ref()) return nullptr;
  return static_cast<Driver*>(const_cast<void*>(driverRef));
}

}  // namespace zentari::driver

// The bundle's factory, registered in Info.plist under the audio server plug-in type.
ZENTARI_EXPORT void* ZentariAudioEngine_Create(CFAllocatorRef /*allocator*/, CFUUIDRef requestedTypeUUID) {
  using namespace zentari::driver;
  if (requestedTypeUUID == nullptr || CFGetTypeID(requestedTypeUUID) != CFUUIDGetTypeID()) return nullptr;
  if (!sameUUID(CFUUIDGetUUIDBytes(requestedTypeUUID), kPlugInTypeBytes)) return nullptr;
  return gDriver.ref();
}
