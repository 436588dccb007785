#pragma once

// The HAL's client API: property access on audio objects and property listeners, answered by
// the emulated audio service (AudioService/AudioService.hpp). In a process the service starts
// on first use from the emulated machine's root; tests install a service of their own.
//
// Where the platform takes a block and a dispatch queue, this takes a shared C++ callable (its
// identity is the handle that removal must pass back) and a dispatch queue of the stand-in.

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreAudio/CoreAudioTypes.h>
#include <Dispatch/Dispatch.hpp>

#include <functional>
#include <memory>

// Selectors of the system object.
enum : AudioObjectPropertySelector {
  kAudioHardwarePropertyDevices = 'dev#',
  kAudioHardwarePropertyDefaultInputDevice = 'dIn ',
  kAudioHardwarePropertyDefaultOutputDevice = 'dOut',
  kAudioHardwarePropertyDefaultSystemOutputDevice = 'sOut',
  kAudioHardwarePropertyTranslateUIDToDevice = 'uidd',
  kAudioHardwarePropertyPlugInList = 'plg#',
  kAudioHardwarePropertyTranslateBundleIDToPlugIn = 'bidp',
  kAudioHardwarePropertyProcessObjectList = 'prs#',
  kAudioHardwarePropertyTranslatePIDToProcessObject = 'id2p',
  kAudioHardwarePropertyServiceRestarted = 'srst',
};

// Device selectors answered on the client side.
enum : AudioObjectPropertySelector {
  kAudioDevicePropertyStreamConfiguration = 'slay',
};

// Process objects.
enum : AudioClassID {
  kAudioProcessClassID = 'clnt',
};
enum : AudioObjectPropertySelector {
  kAudioProcessPropertyPID = 'ppid',
  kAudioProcessPropertyBundleID = 'pbid',
  kAudioProcessPropertyDevices = 'pdv#',
  kAudioProcessPropertyIsRunning = 'pir?',
  kAudioProcessPropertyIsRunningInput = 'piri',
  kAudioProcessPropertyIsRunningOutput = 'piro',
};

enum : AudioObjectPropertyElement {
  kAudioObjectPropertyElementMaster = kAudioObjectPropertyElementMain,
};

/// A property listener: called with the number of changed addresses and the addresses.
using AudioObjectPropertyListenerBlock =
    std::shared_ptr<const std::function<void(UInt32 inNumberAddresses, const AudioObjectPropertyAddress* inAddresses)>>;

// Property access. Any thread. CF objects returned in property data belong to the caller.
Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress);
OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable);
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData);

// Listeners. The block runs on `inDispatchQueue` (the global queue when null) after a change.
// Removal takes the same object, address, queue and block handle. Any thread.
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             platform::DispatchQueue* inDispatchQueue,
                                             AudioObjectPropertyListenerBlock inListener);
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                platform::DispatchQueue* inDispatchQueue,
                                                AudioObjectPropertyListenerBlock inListener);

// ---- taps and aggregates

class CATapDescription;

// The system object's list of process taps, and a tap's UID translated to its object (the
// qualifier is a CFStringRef; 0 when no tap has it).
enum : AudioObjectPropertySelector {
  kAudioHardwarePropertyTapList = 'tps#',
  kAudioHardwarePropertyTranslateUIDToTap = 'uidt',
};

// Process tap objects.
enum : AudioObjectPropertySelector {
  kAudioTapPropertyUID = 'tuid',          // CFString: the description's UUID text
  kAudioTapPropertyDescription = 'tdsc',  // see AudioHardwareCreateProcessTap
  kAudioTapPropertyFormat = 'tfmt',       // AudioStreamBasicDescription
};

// Aggregate device objects.
enum : AudioObjectPropertySelector {
  kAudioAggregateDevicePropertyFullSubDeviceList = 'grup',    // CFArray of subdevice UIDs, as composed
  kAudioAggregateDevicePropertyActiveSubDeviceList = 'agrp',  // object IDs of the present subdevices
  kAudioAggregateDevicePropertyComposition = 'acom',          // CFDictionary: the creation description
  kAudioAggregateDevicePropertyMainSubDevice = 'amst',        // CFString: the main (clock) subdevice's UID
  kAudioAggregateDevicePropertyMasterSubDevice = kAudioAggregateDevicePropertyMainSubDevice,
  kAudioAggregateDevicePropertyTapList = 'tap#',     // CFArray of tap UIDs, as composed
  kAudioAggregateDevicePropertySubTapList = 'atap',  // object IDs of the present taps
};

// Keys of an aggregate device's description.
#define kAudioAggregateDeviceUIDKey "uid"
#define kAudioAggregateDeviceNameKey "name"
#define kAudioAggregateDeviceIsPrivateKey "private"
#define kAudioAggregateDeviceIsStackedKey "stacked"
#define kAudioAggregateDeviceMainSubDeviceKey "master"
#define kAudioAggregateDeviceMasterSubDeviceKey kAudioAggregateDeviceMainSubDeviceKey
#define kAudioAggregateDeviceSubDeviceListKey "subdevices"
#define kAudioAggregateDeviceTapListKey "taps"
#define kAudioAggregateDeviceTapAutoStartKey "tapautostart"
#define kAudioSubDeviceUIDKey "uid"
#define kAudioSubDeviceDriftCompensationKey "drift"
#define kAudioSubTapUIDKey "uid"
#define kAudioSubTapDriftCompensationKey "drift"

// Process taps. Any thread. Creation refuses a description whose name is not UTF-8 text with
// kAudioHardwareIllegalOperationError, one that names a process object that does not exist with
// kAudioHardwareBadObjectError; its 'tdsc' reads as a CFDictionary with the
// description's settings ("uuid", "name", "private", "mute", "processes", "exclusive",
// "mixdown", "mono"), owned by the caller.
OSStatus AudioHardwareCreateProcessTap(CATapDescription* inDescription, AudioObjectID* outTapID);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID);

// Aggregate devices. Any thread. A description that is not a dictionary, lacks "uid", repeats the
// UID of a device the caller sees, or holds a value of the wrong type is refused with 'nope'; a
// subdevice or tap UID that names none the caller sees with '!obj' (an aggregate is never a
// subdevice). Another process's private tap or aggregate is, for the caller, no object at all.
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);

// ---- IO procs
// An IO proc: a block called once per IO cycle on the device's real-time IO thread, with the
// cycle's time, its input (one buffer per input stream, interleaved 32-bit float) and a zeroed
// output list (one buffer per output stream) to fill. The outputs of all IO procs of a device are
// mixed.

typedef struct OpaqueAudioDeviceIOProcID* AudioDeviceIOProcID;
using AudioDeviceIOBlock = std::function<void(const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
                                              const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
                                              const AudioTimeStamp* inOutputTime)>;

// `inDispatchQueue` must be null: the block runs on the device's IO thread. A device that is none
// answers '!dev'; an IO proc that is not one of the device's answers '!obj'. Client threads, not
// an IO proc.
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID inDevice,
                                            platform::DispatchQueue* inDispatchQueue, AudioDeviceIOBlock inIOBlock);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
// Starting the first IO proc of a device starts the device's IO; stopping its last one stops it.
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
