#pragma once

// Property values that the audio service answers itself, and their writing into a caller's
// buffer with the HAL's size rules.

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CFRef.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

/// A device's stream configuration in one scope: one buffer per stream.
struct StreamLayout {
  std::vector<UInt32> channels;
};
/// Text, answered as a new CFString that the caller owns.
struct Text {
  std::string value;
};
/// A CF value answered as it is, with one more reference for the caller (may be NULL).
struct CFAnswer {
  cf::Ref<> value;
};
using Value = std::variant<UInt32, SInt32, Float64, Text, std::vector<AudioObjectID>, StreamLayout,
                           AudioStreamBasicDescription, AudioValueRange, CFAnswer>;

/// The size of `value`'s data.
UInt32 sizeOf(const Value& value);

/// Copies `value` into the caller's buffer of `*ioDataSize` bytes and sets it to the bytes
/// written. A list is cut to whole elements that fit; any other value needs its full size. CF
/// values are created or retained for the caller, who releases them.
OSStatus copyOut(const Value& value, UInt32* ioDataSize, void* data);

/// The properties every object has: its class (with the base class of all objects) and owner.
std::optional<Value> objectValue(AudioClassID classID, AudioObjectID owner, AudioObjectPropertySelector selector);

inline AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector,
                                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

/// Interleaved 32-bit float linear PCM.
AudioStreamBasicDescription floatFormat(Float64 sampleRate, UInt32 channels);

}  // namespace platform
