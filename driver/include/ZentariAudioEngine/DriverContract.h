#pragma once

// What the driver and its clients agree on, and nothing else: the driver's identity, its
// device-list property and that list's format, its limits and its default device. The driver
// and the client share no code; both read these constants.
//
// The string constants are macros as well, so that CFSTR can take them as literals.

#include <cstdint>
#include <string_view>

#define ZENTARI_BUNDLE_ID "com.zentari.audioengine"
#define ZENTARI_MODEL_UID "com.zentari.audio.model.loopback"
#define ZENTARI_DEFAULT_DEVICE_UID "com.zentari.audio.device.default"
#define ZENTARI_DEFAULT_DEVICE_NAME "Velmo Audio"
#define ZENTARI_STORAGE_KEY "devices"
#define ZENTARI_KEY_UID "uid"
#define ZENTARI_KEY_NAME "name"
#define ZENTARI_KEY_CHANNELS "channels"
#define ZENTARI_KEY_SAMPLE_RATE "sampleRate"

namespace zentari {

/// The plug-in bundle's identifier, by which a client finds the plug-in object.
inline constexpr std::string_view bundleID = ZENTARI_BUNDLE_ID;
/// The model UID of every device the driver publishes.
inline constexpr std::string_view modelUID = ZENTARI_MODEL_UID;
/// The device published when nothing is stored yet.
inline constexpr std::string_view defaultDeviceUID = ZENTARI_DEFAULT_DEVICE_UID;
inline constexpr std::string_view defaultDeviceName = ZENTARI_DEFAULT_DEVICE_NAME;

/// The plug-in object's custom property 'ztdv': the whole device list, a property-list array of
/// dictionaries with the keys below ("sampleRate" optional). Writing it replaces the list.
inline constexpr std::uint32_t deviceListSelector = (std::uint32_t{'z'} << 24) | (std::uint32_t{'t'} << 16) |
                                                    (std::uint32_t{'d'} << 8) | std::uint32_t{'v'};
inline constexpr std::string_view keyUID = ZENTARI_KEY_UID;
inline constexpr std::string_view keyName = ZENTARI_KEY_NAME;
inline constexpr std::string_view keyChannels = ZENTARI_KEY_CHANNELS;
inline constexpr std::string_view keySampleRate = ZENTARI_KEY_SAMPLE_RATE;

/// The host-storage key under which the driver keeps the accepted list.
inline constexpr std::string_view storageKey = ZENTARI_STORAGE_KEY;

/// At most this many devices in the list, each with 1 to `maxChannels` channels.
inline constexpr int maxDevices = 32;
inline constexpr int maxChannels = 64;

}  // namespace zentari
