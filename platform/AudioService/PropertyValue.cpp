/*
 * Works out how many bytes a property value takes, writes it into a caller's buffer, and builds
 * two common kinds of value: a PCM format and an object's class or owner. Both visitors switch on
 * the alternative held by the variant, and copyOut checks the buffer against sizeOf before it
 * writes, so the two must agree on each alternative's size. The functions share no state.
 */
#include "PropertyValue.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace platform {

UInt32 sizeOf(const Value& value) {
  struct Visitor {
    UInt32 operator()(UInt32) const { return sizeof(UInt32); }
    UInt32 operator()(SInt32) const { return sizeof(SInt32); }
    UInt32 operator()(Float64) const { return sizeof(Float64); }
    UInt32 operator()(const Text&) const { return sizeof(CFStringRef); }
    UInt32 operator()(const std::vector<AudioObjectID>& ids) const {
      return static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
    }
    UInt32 operator()(const StreamLayout& layout) const {
      // AudioBufferList already declares one buffer, so its sizeof would be wrong here. With
      // 64-bit pointers, two streams take 8 + 2 * 16 = 40 bytes, and no streams take 8.
      return static_cast<UInt32>(offsetof(AudioBufferList, mBuffers) + layout.channels.size() * sizeof(AudioBuffer));
    }
    UInt32 operator()(const AudioStreamBasicDescription&) const { return sizeof(AudioStreamBasicDescription); }
    UInt32 operator()(const AudioValueRange&) const { return sizeof(AudioValueRange); }
    UInt32 operator()(const CFAnswer&) const { return sizeof(CFTypeRef); }
  };
  return std::visit(Visitor{}, value);
}

OSStatus copyOut(const Value& value, UInt32* ioDataSize, void* data) {
  if (const auto* ids = std::get_if<std::vector<AudioObjectID>>(&value)) {
    // Integer division drops a partial element: 10 bytes hold two 4-byte IDs, so three IDs are cut
    // to two and the size becomes 8.
    const std::size_t count = std::min<std::size_t>(ids->size(), *ioDataSize / sizeof(AudioObjectID));
    if (count > 0) std::memcpy(data, ids->data(), count * sizeof(AudioObjectID));
    *ioDataSize = static_cast<UInt32>(count * sizeof(AudioObjectID));
    return kAudioHardwareNoError;
  }
  const UInt32 size = sizeOf(value);
  // Refused before anything is written or any CF object is created, so a failure leaks no
  // reference and leaves the size as it was.
  if (*ioDataSize < size) return kAudioHardwareBadPropertySizeError;
  struct Visitor {
    void* data;
    void operator()(UInt32 v) const { std::memcpy(data, &v, sizeof v); }
    void operator()(SInt32 v) const { std::memcpy(data, &v, sizeof v); }
    void operator()(Float64 v) const { std::memcpy(data, &v, sizeof v); }
    void operator()(const Text& text) const { reference(cf::string(text.value).release()); }
    // Lists have returned above; std::visit still needs an overload for them.
    void operator()(const std::vector<AudioObjectID>&) const {}
    void operator()(const StreamLayout& layout) const {
      auto* list = static_cast<AudioBufferList*>(data);
      list->mNumberBuffers = static_cast<UInt32>(layout.channels.size());
      for (std::size_t i = 0; i < layout.channels.size(); ++i) {
        // Only the channel count is filled in; the buffer has no sample memory.
        list->mBuffers[i] = AudioBuffer{layout.channels[i], 0, nullptr};
      }
    }
    void operator()(const AudioStreamBasicDescription& v) const { std::memcpy(data, &v, sizeof v); }
    void operator()(const AudioValueRange& v) const { std::memcpy(data, &v, sizeof v); }
    // The copy takes a reference of its own and release hands it to the caller, so the answer
    // keeps its own.
    void operator()(const CFAnswer& answer) const { reference(cf::Ref<>(answer.value).release()); }
    void reference(CFTypeRef owned) const { std::memcpy(data, &owned, sizeof owned); }
  };
  std::visit(Visitor{data}, value);
  *ioDataSize = size;
  return kAudioHardwareNoError;
}

AudioStreamBasicDescription floatFormat(Float64 sampleRate, UInt32 channels) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = sampleRate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
  // Interleaved samples of 4 bytes: two channels make 8 bytes per frame, and per packet, which is
  // one frame.
  format.mBytesPerFrame = 4 * channels;
  format.mFramesPerPacket = 1;
  format.mBytesPerPacket = format.mBytesPerFrame;
  format.mChannelsPerFrame = channels;
  format.mBitsPerChannel = 32;
  return format;
}

std::optional<Value> objectValue(AudioClassID classID, AudioObjectID owner, AudioObjectPropertySelector selector) {
  switch (selector) {
    case kAudioObjectPropertyClass:
      return UInt32{classID};
    case kAudioObjectPropertyBaseClass:
      return UInt32{kAudioObjectClassID};
    case kAudioObjectPropertyOwner:
      return UInt32{owner};
    default:
      return std::nullopt;
  }
}

}  // namespace platform
