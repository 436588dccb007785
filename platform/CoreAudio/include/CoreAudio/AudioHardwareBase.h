#pragma once

// The audio object model shared by the HAL client side and the plug-in side: object IDs,
// property addresses, selectors, scopes, class IDs and status codes.

#include "CoreAudio/CoreAudioTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// These names are all aliases of UInt32, so the compiler accepts a class ID where an object ID or
// a selector is expected; argument order has to be checked by eye.
typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

// Three 32-bit fields with no padding, 12 bytes in all. C++ gives the struct no operator==, so
// comparisons go field by field.
typedef struct {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

enum {
  // Zero stands for no object, which is also what a zero-initialised ID field holds.
  kAudioObjectUnknown = 0,
  kAudioObjectSystemObject = 1,
  // Same number as the system object: ID 1 is the root of whichever side is asked, the HAL for a
  // client or the plug-in for its host.
  kAudioObjectPlugInObject = 1,
};

// Status codes.
enum {
  // Must stay 0: a reply on the daemon's wire carries its operation's fields when the status is 0.
  kAudioHardwareNoError = 0,
  kAudioHardwareNotRunningError = 'stop',
  kAudioHardwareUnspecifiedError = 'what',
  kAudioHardwareUnknownPropertyError = 'who?',
  kAudioHardwareBadPropertySizeError = '!siz',
  kAudioHardwareIllegalOperationError = 'nope',
  kAudioHardwareBadObjectError = '!obj',
  kAudioHardwareBadDeviceError = '!dev',
  kAudioHardwareBadStreamError = '!str',
  kAudioHardwareUnsupportedOperationError = 'unop',
  kAudioDeviceUnsupportedFormatError = '!dat',
  kAudioDevicePermissionsError = '!hog',
};

// Scopes and elements.
enum {
  kAudioObjectPropertyScopeGlobal = 'glob',
  kAudioObjectPropertyScopeInput = 'inpt',
  kAudioObjectPropertyScopeOutput = 'outp',
  kAudioObjectPropertyScopePlayThrough = 'ptru',
  kAudioObjectPropertyElementMain = 0,
  // Elements are plain numbers starting at 0, so the wildcard is the highest 32-bit value rather
  // than '****'.
  kAudioObjectPropertyElementWildcard = 0xFFFFFFFF,
  kAudioObjectPropertySelectorWildcard = '****',
  kAudioObjectPropertyScopeWildcard = '****',
  kAudioObjectClassIDWildcard = '****',
};

// Class IDs.
enum {
  kAudioObjectClassID = 'aobj',
  kAudioSystemObjectClassID = 'asys',
  kAudioPlugInClassID = 'aplg',
  kAudioDeviceClassID = 'adev',
  kAudioStreamClassID = 'astr',
  kAudioBoxClassID = 'abox',
  kAudioClockDeviceClassID = 'aclk',
  kAudioControlClassID = 'actl',
};

// Properties of every object.
enum {
  kAudioObjectPropertyBaseClass = 'bcls',
  kAudioObjectPropertyClass = 'clas',
  kAudioObjectPropertyOwner = 'stdv',
  kAudioObjectPropertyName = 'lnam',
  kAudioObjectPropertyManufacturer = 'lmak',
  kAudioObjectPropertyOwnedObjects = 'ownd',
  kAudioObjectPropertyControlList = 'ctrl',
  kAudioObjectPropertyCustomPropertyInfoList = 'cust',
};

// Plug-in properties.
enum {
  kAudioPlugInPropertyBundleID = 'piid',
  kAudioPlugInPropertyDeviceList = 'dev#',
  kAudioPlugInPropertyTranslateUIDToDevice = 'uidd',
  kAudioPlugInPropertyResourceBundle = 'rsrc',
};

// Device properties.
enum {
  kAudioDevicePropertyConfigurationApplication = 'capp',
  // The trailing space is part of the code: 'uid ' is 0x75696420, while 'uid' would be 0x00756964
  // and match nothing here.
  kAudioDevicePropertyDeviceUID = 'uid ',
  kAudioDevicePropertyModelUID = 'muid',
  kAudioDevicePropertyTransportType = 'tran',
  kAudioDevicePropertyRelatedDevices = 'akin',
  kAudioDevicePropertyClockDomain = 'clkd',
  kAudioDevicePropertyDeviceIsAlive = 'livn',
  kAudioDevicePropertyDeviceIsRunning = 'goin',
  kAudioDevicePropertyDeviceCanBeDefaultDevice = 'dflt',
  kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = 'sflt',
  kAudioDevicePropertyLatency = 'ltnc',
  kAudioDevicePropertyStreams = 'stm#',
  kAudioDevicePropertySafetyOffset = 'saft',
  kAudioDevicePropertyNominalSampleRate = 'nsrt',
  kAudioDevicePropertyAvailableNominalSampleRates = 'nsr#',
  kAudioDevicePropertyIsHidden = 'hidn',
  kAudioDevicePropertyPreferredChannelsForStereo = 'dch2',
  kAudioDevicePropertyPreferredChannelLayout = 'srnd',
  kAudioDevicePropertyClockIsStable = 'cstb',
  kAudioDevicePropertyZeroTimeStampPeriod = 'ring',
  // Announced (never read) when a cycle of the device missed its deadline.
  kAudioDeviceProcessorOverload = 'over',
};

enum {
  kAudioDeviceTransportTypeUnknown = 0,
  kAudioDeviceTransportTypeBuiltIn = 'bltn',
  kAudioDeviceTransportTypeAggregate = 'grup',
  kAudioDeviceTransportTypeVirtual = 'virt',
};

// Stream properties.
enum {
  kAudioStreamPropertyIsActive = 'sact',
  kAudioStreamPropertyDirection = 'sdir',
  kAudioStreamPropertyTerminalType = 'term',
  kAudioStreamPropertyStartingChannel = 'schn',
  // Equal to the device selector 'ltnc', so one switch cannot have a case for both names; the
  // object's class tells the two apart.
  kAudioStreamPropertyLatency = kAudioDevicePropertyLatency,
  kAudioStreamPropertyVirtualFormat = 'sfmt',
  kAudioStreamPropertyAvailableVirtualFormats = 'sfma',
  kAudioStreamPropertyPhysicalFormat = 'pft ',
  kAudioStreamPropertyAvailablePhysicalFormats = 'pfta',
};

enum {
  kAudioStreamTerminalTypeUnknown = 0,
  kAudioStreamTerminalTypeLine = 'line',
};

#ifdef __cplusplus
}
#endif

// ---- taps and aggregates
#ifdef __cplusplus
extern "C" {
#endif

// Class IDs of process taps and aggregate devices (an aggregate device's base class is the device).
enum {
  kAudioTapClassID = 'tcls',
  // Differs from 'adev', so comparing an object's class with kAudioDeviceClassID alone misses
  // aggregates; the base class has to be compared too.
  kAudioAggregateDeviceClassID = 'aagg',
};

// The IO buffer size of a device, in frames (a UInt32, settable), and the sizes it can take (an
// AudioValueRange).
enum {
  kAudioDevicePropertyBufferFrameSize = 'fsiz',
  kAudioDevicePropertyBufferFrameSizeRange = 'fsz#',
};

#ifdef __cplusplus
}
#endif
