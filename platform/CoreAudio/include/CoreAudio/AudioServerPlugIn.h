#pragma once

// The audio server plug-in interface, as a plug-in and the audio service that loads it see it:
// the driver interface table that a plug-in implements, the host interface it calls back, the
// IO cycle information, and the type and interface UUIDs.
//
// A plug-in bundle registers a factory under kAudioServerPlugInTypeUUID. The factory returns
// an AudioServerPlugInDriverRef: the address of a pointer to the driver's interface table. The
// host calls every slot with that reference as the first argument.

#include "CoreAudio/AudioHardwareBase.h"
#include "CoreFoundation/CFPlugInCOM.h"
#include "CoreFoundation/CoreFoundation.h"

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// 443ABAB8-E7B3-491A-B985-BEB9187030DB
#define kAudioServerPlugInTypeUUID                                                                                \
  CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, \
                                 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB)

// EEA5773D-CC43-49F1-8E00-8F96E7D23B17
#define kAudioServerPlugInDriverInterfaceUUID                                                                     \
  CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, \
                                 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17)

// Custom property data types.
enum {
  kAudioServerPlugInCustomPropertyDataTypeNone = 0,
  kAudioServerPlugInCustomPropertyDataTypeCFString = 'cfst',
  kAudioServerPlugInCustomPropertyDataTypeCFPropertyList = 'plst',
};

typedef struct {
  AudioObjectPropertySelector mSelector;
  UInt32 mPropertyDataType;
  UInt32 mQualifierDataType;
} AudioServerPlugInCustomPropertyInfo;

// IO operations.
enum {
  kAudioServerPlugInIOOperationThread = 'thrd',
  kAudioServerPlugInIOOperationCycle = 'cycl',
  kAudioServerPlugInIOOperationReadInput = 'read',
  kAudioServerPlugInIOOperationConvertInput = 'cinp',
  kAudioServerPlugInIOOperationProcessInput = 'pinp',
  kAudioServerPlugInIOOperationProcessOutput = 'pout',
  kAudioServerPlugInIOOperationMixOutput = 'mixo',
  kAudioServerPlugInIOOperationProcessMix = 'pmix',
  kAudioServerPlugInIOOperationConvertMix = 'cmix',
  kAudioServerPlugInIOOperationWriteMix = 'rite',
};

typedef struct {
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  CFStringRef mBundleID;
} AudioServerPlugInClientInfo;

typedef struct {
  UInt64 mIOCycleCounter;
  UInt32 mNominalIOBufferFrameSize;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  AudioTimeStamp mMainHostTime;
  AudioTimeStamp mDeviceHostTime;
} AudioServerPlugInIOCycleInfo;

typedef struct AudioServerPlugInHostInterface AudioServerPlugInHostInterface;
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;

// What the host offers a plug-in. Every call may come from any plug-in thread except the
// real-time IO path.
struct AudioServerPlugInHostInterface {
  // Tells the host (and through it every client) that properties of an object changed.
  // Any plug-in thread but the real-time IO thread.
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef inHost, AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                const AudioObjectPropertyAddress* inAddresses);
  // Persistent storage of property-list values per plug-in. *outData is a new value the caller
  // releases, or NULL when nothing is stored under the key.
  // Any plug-in thread but the real-time IO thread.
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey, CFPropertyListRef* outData);
  // Any plug-in thread but the real-time IO thread.
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey, CFPropertyListRef inData);
  // Any plug-in thread but the real-time IO thread.
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey);
  // Asks the host to call PerformDeviceConfigurationChange later, when it is safe to change.
  // Any plug-in thread but the real-time IO thread.
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef inHost, AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void* inChangeInfo);
};

typedef struct AudioServerPlugInDriverInterface AudioServerPlugInDriverInterface;
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

// The driver interface table, in slot order (slot 0 is reserved, as in every COM-style table).
// Each slot says which host thread calls it. Host work threads may call the non-IO slots
// concurrently; the IO slots of one device come from that device's IO thread only.
struct AudioServerPlugInDriverInterface {
  void* _reserved;
  // 1 to 3: the IUnknown part.
  // The thread that loads the plug-in, and later any host thread.
  HRESULT (*QueryInterface)(void* inDriver, REFIID inUUID, LPVOID* outInterface);
  // The thread that loads the plug-in, and later any host thread.
  ULONG (*AddRef)(void* inDriver);
  // Any host thread.
  ULONG (*Release)(void* inDriver);
  // 4 to 10: life cycle and device management.
  // The thread that loads the plug-in, once, before any slot below.
  OSStatus (*Initialize)(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);
  // A host work thread.
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef inDriver, CFDictionaryRef inDescription,
                           const AudioServerPlugInClientInfo* inClientInfo, AudioObjectID* outDeviceObjectID);
  // A host work thread.
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID);
  // A host work thread.
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                              const AudioServerPlugInClientInfo* inClientInfo);
  // A host work thread.
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                 const AudioServerPlugInClientInfo* inClientInfo);
  // A host work thread, after RequestDeviceConfigurationChange, when the device may change.
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void* inChangeInfo);
  // A host work thread, after RequestDeviceConfigurationChange, instead of Perform.
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                             UInt64 inChangeAction, void* inChangeInfo);
  // 11 to 15: properties.
  // A host work thread.
  Boolean (*HasProperty)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                         const AudioObjectPropertyAddress* inAddress);
  // A host work thread.
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                                 const AudioObjectPropertyAddress* inAddress, Boolean* outIsSettable);
  // A host work thread.
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                  pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                  UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);
  // A host work thread.
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                              const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                              const void* inQualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData);
  // A host work thread.
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                              const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                              const void* inQualifierData, UInt32 inDataSize, const void* inData);
  // 16 to 22: IO.
  // A host work thread.
  OSStatus (*StartIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID);
  // A host work thread.
  OSStatus (*StopIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID);
  // The device's real-time IO thread.
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                               Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
  // The device's real-time IO thread.
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                UInt32 inOperationID, Boolean* outWillDo, Boolean* outWillDoInPlace);
  // The device's real-time IO thread.
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                               UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
  // The device's real-time IO thread.
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                            AudioObjectID inStreamObjectID, UInt32 inClientID, UInt32 inOperationID,
                            UInt32 inIOBufferFrameSize, const AudioServerPlugInIOCycleInfo* inIOCycleInfo,
                            void* ioMainBuffer, void* ioSecondaryBuffer);
  // The device's real-time IO thread.
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                             UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
};

#ifdef __cplusplus
}
#endif
