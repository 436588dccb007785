#pragma once

// The device list's format: the plug-in object's device-list property and the stored list are a
// property-list array of dictionaries with "uid", "name", "channels" and "sampleRate" (see
// DriverContract.h). This file reads a written list into device entries and makes the list of
// the published devices; the device table knows nothing of it.

#include <CoreFoundation/CFRef.hpp>

#include "DeviceTable.hpp"

namespace zentari::driver {

// Checks a written list and fills `entries` with its devices: an array of at most kMaxDevices
// dictionaries, each with a non-empty string uid (unique in the list), an optional string name
// (the uid when absent or not a string), an optional number of channels from 1 to kMaxChannels
// (kDefaultChannels when absent) and an optional sample rate (ignored unless a supported rate).
// kAudioHardwareIllegalOperationError when a check fails. The entries borrow the list's strings.
// Any thread; it touches only `list`.
OSStatus parseDeviceList(CFTypeRef list, DeviceEntry (&entries)[kMaxDevices], UInt32& count);

// A new array describing every published device in slot order, each with all four keys.
// Caller holds stateMutex.
cf::Ref<CFMutableArrayRef> makeDeviceList(const DeviceTable& devices);

}  // namespace zentari::driver
