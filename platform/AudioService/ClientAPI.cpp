// The HAL client functions: each one is answered by the current hardware client, the embedded
// audio service or the machine's audio daemon.

#include <CoreAudio/AudioHardware.h>

#include <AudioService/AudioService.hpp>
#include <AudioService/RemoteService.hpp>
#include <Foundation/PathsInRoot.hpp>
#include <cstdio>
#include <mutex>

namespace platform {

// Gives the HAL's C functions their behaviour: each checks the pointers it must follow, then hands
// the call to the client chosen here. The choice is made anew on every call, first a service
// already running in the process, then the daemon, and last the process's own service, made on
// demand. A service installed between two calls therefore answers the second one. Null pointers
// that are caught here give an illegal-operation status, or 0 where the result is a Boolean.
std::shared_ptr<HardwareClient> HardwareClient::current() {
  // `running` is used and not `current`, which would make a service at once and leave the daemon
  // unasked.
  if (auto service = AudioService::running()) return service;
  try {
    // A null result means no daemon, and control falls through to the process's own service.
    if (auto daemon = RemoteService::shared()) return daemon;
  } catch (const PathOutsideRoot& error) {
    // A socket reached through a link out of the machine's root is no daemon of this machine.
    static std::once_flag told;
    // Every HAL call may come through here, so the message is printed once per process. The lambda
    // may hold `error` by reference because call_once runs it before returning.
    std::call_once(told, [&] { std::fprintf(stderr, "audio: %s; the process's own service answers\n", error.what()); });
  }
  // Once this has made a service, `running` finds it on later calls, and the daemon is not asked
  // again unless the service is uninstalled.
  return AudioService::current();
}

}  // namespace platform

using platform::HardwareClient;

Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress) {
  // There is no status to return here, so a null address reads as a property the object does not
  // have.
  if (inAddress == nullptr) return 0;
  // The temporary shared pointer lives to the end of the statement, so the client stays alive
  // through the call even if another thread replaces the current service.
  return HardwareClient::current()->hasProperty(inObjectID, *inAddress);
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable) {
  // The address is about to become a reference, so it has to be tested before the call.
  if (inAddress == nullptr || outIsSettable == nullptr) return kAudioHardwareIllegalOperationError;
  return HardwareClient::current()->isPropertySettable(inObjectID, *inAddress, outIsSettable);
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize) {
  // The qualifier is not tested here; its size and pointer go on as they came.
  if (inAddress == nullptr || outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
  return HardwareClient::current()->getPropertyDataSize(inObjectID, *inAddress, inQualifierDataSize, inQualifierData,
                                                        outDataSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData) {
  // A null buffer is accepted when the size is 0 and refused when it is, say, 8. `ioDataSize` is
  // tested first because the third test reads through it.
  if (inAddress == nullptr || ioDataSize == nullptr || (outData == nullptr && *ioDataSize > 0)) {
    return kAudioHardwareIllegalOperationError;
  }
  return HardwareClient::current()->getPropertyData(inObjectID, *inAddress, inQualifierDataSize, inQualifierData,
                                                    ioDataSize, outData);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData) {
  // An empty value may come with a null pointer; only a nonzero size needs data behind it.
  if (inAddress == nullptr || (inData == nullptr && inDataSize > 0)) return kAudioHardwareIllegalOperationError;
  return HardwareClient::current()->setPropertyData(inObjectID, *inAddress, inQualifierDataSize, inQualifierData,
                                                    inDataSize, inData);
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             platform::DispatchQueue* inDispatchQueue,
                                             AudioObjectPropertyListenerBlock inListener) {
  // An empty block is refused before it can be registered. The queue is passed on untested, null
  // included.
  if (inAddress == nullptr || !inListener) return kAudioHardwareIllegalOperationError;
  return HardwareClient::current()->addListener(inObjectID, *inAddress, inDispatchQueue, std::move(inListener));
}

// The block is taken by value, as the platform's signature takes it.
OSStatus AudioObjectRemovePropertyListenerBlock(
    AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress, platform::DispatchQueue* inDispatchQueue,
    AudioObjectPropertyListenerBlock inListener) {  // NOLINT(performance-unnecessary-value-param)
  // The same tests as for adding, so a listener that could not have been added is refused here
  // too.
  if (inAddress == nullptr || !inListener) return kAudioHardwareIllegalOperationError;
  return HardwareClient::current()->removeListener(inObjectID, *inAddress, inDispatchQueue, inListener);
}

OSStatus AudioHardwareCreateProcessTap(CATapDescription* inDescription, AudioObjectID* outTapID) {
  if (inDescription == nullptr || outTapID == nullptr) return kAudioHardwareIllegalOperationError;
  return HardwareClient::current()->createProcessTap(*inDescription, outTapID);
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID) {
  // There is no pointer to test; whether the ID names a tap is for the client to answer.
  return HardwareClient::current()->destroyProcessTap(inTapID);
}

OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID* outDeviceID) {
  // Only the output pointer is tested. The description goes on even when null, and the embedded
  // service's core refuses null, or an object that is not a dictionary, with this same status.
  if (outDeviceID == nullptr) return kAudioHardwareIllegalOperationError;
  return HardwareClient::current()->createAggregateDevice(inDescription, outDeviceID);
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID) {
  return HardwareClient::current()->destroyAggregateDevice(inDeviceID);
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID inDevice,
                                            platform::DispatchQueue* inDispatchQueue, AudioDeviceIOBlock inIOBlock) {
  // The device and the block are left to the client, which may answer with a device error instead.
  if (outIOProcID == nullptr) return kAudioHardwareIllegalOperationError;
  return HardwareClient::current()->createIOProc(outIOProcID, inDevice, inDispatchQueue, std::move(inIOBlock));
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
  return HardwareClient::current()->destroyIOProc(inDevice, inIOProcID);
}

OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  return HardwareClient::current()->startIO(inDevice, inProcID);
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  return HardwareClient::current()->stopIO(inDevice, inProcID);
}
