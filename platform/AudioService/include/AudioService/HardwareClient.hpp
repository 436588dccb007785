#pragma once

// The HAL's client calls, as one interface with two implementations: the embedded audio service
// of this process (AudioService) and the machine's audio daemon reached over its socket
// (RemoteService). The C functions of CoreAudio/AudioHardware.h call `HardwareClient::current()`.

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/CATapDescription.hpp>

#include <memory>

namespace platform {

class HardwareClient {
 public:
  virtual ~HardwareClient() = default;

  /// What the client API talks to: a service installed in this process (a test's own, or the
  /// embedded service once started); else the machine's audio daemon when its socket answered
  /// this process's first call; else the embedded service, started now. Any thread.
  static std::shared_ptr<HardwareClient> current();

  virtual Boolean hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
  virtual OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      Boolean* settable) = 0;
  virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       UInt32 qualifierSize, const void* qualifier, UInt32* dataSize) = 0;
  virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize, void* data) = 0;
  virtual OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, const void* data) = 0;
  virtual OSStatus addListener(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueue* queue,
                               AudioObjectPropertyListenerBlock block) = 0;
  virtual OSStatus removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueue* queue,
                                  const AudioObjectPropertyListenerBlock& block) = 0;
  virtual OSStatus createProcessTap(const CATapDescription& description, AudioObjectID* tap) = 0;
  virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;
  virtual OSStatus createAggregateDevice(CFDictionaryRef description, AudioObjectID* device) = 0;
  virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;
  virtual OSStatus createIOProc(AudioDeviceIOProcID* outID, AudioObjectID device, DispatchQueue* queue,
                                AudioDeviceIOBlock block) = 0;
  virtual OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
  virtual OSStatus startIO(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
  virtual OSStatus stopIO(AudioObjectID device, AudioDeviceIOProcID proc) = 0;

 protected:
  HardwareClient() = default;
  HardwareClient(const HardwareClient&) = default;
  HardwareClient& operator=(const HardwareClient&) = default;
};

}  // namespace platform
