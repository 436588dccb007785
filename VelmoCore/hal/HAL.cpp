/*
 * Wraps the CoreAudio property calls so that a failed read or write becomes a `HALError` carrying
 * the operation and status. The typed reads go through `detail`, which builds the address, makes
 * the call and throws; `streamChannels` makes its own calls because its data has variable length.
 * Lookups by bundle ID, UID or process number go through `translate` instead and answer none
 * rather than throw.
 */
#include "hal/HAL.hpp"

#include <CoreFoundation/CFRef.hpp>

#include <cstddef>
#include <cstring>
#include <memory>

namespace velmo {

// Takes the bytes from the highest down, so 0x61626364 gives 'abcd'. A single unprintable byte
// discards the text so far and gives the whole number instead: 3 has a zero top byte and becomes
// "3".
std::string fourCCText(std::uint32_t code) {
  std::string text = "'";
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<unsigned char>((code >> shift) & 0xFFU);
    if (byte < 0x20 || byte > 0x7E) return std::to_string(code);
    text += static_cast<char>(byte);
  }
  return text + "'";
}

// The base class is built before the members, so the message reads `operation` before it is moved
// from. A status of -50 reads "failed: 4294967246 (-50)", as the code text treats the bits as
// unsigned.
HALError::HALError(std::string operation, std::int32_t status)
    : Error(operation + " failed: " + fourCCText(static_cast<std::uint32_t>(status)) + " (" + std::to_string(status) +
            ")"),
      operation_(std::move(operation)),
      status_(status) {}

namespace HAL {

namespace {

std::string selectorText(AudioObjectPropertySelector selector) { return fourCCText(selector); }

/// Reads a 4-byte object ID from the system object with a qualifier; none on failure or 0.
std::optional<AudioObjectID> translate(AudioObjectPropertySelector selector, UInt32 qualifierSize,
                                       const void* qualifier) {
  const auto address = propertyAddress(selector);
  AudioObjectID result = kAudioObjectUnknown;
  UInt32 size = sizeof result;
  const OSStatus status =
      AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, qualifierSize, qualifier, &size, &result);
  // A lookup can succeed and still find nothing, leaving the unknown object ID, so both are
  // tested.
  if (status != 0 || result == kAudioObjectUnknown) return std::nullopt;
  return result;
}

std::optional<AudioObjectID> translateText(AudioObjectPropertySelector selector, const std::string& text) {
  const auto string = cf::string(text);
  if (!string) return std::nullopt;
  // A named variable is needed because the call takes the address of the reference; `string` stays
  // in scope until the call has returned.
  const CFStringRef reference = string.get();
  // The qualifier is the CFString reference itself.
  return translate(selector, sizeof reference, &reference);  // NOLINT(bugprone-sizeof-expression)
}

}  // namespace

namespace detail {

UInt32 getData(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope, UInt32 size,
               void* data) {
  const auto address = propertyAddress(selector, scope);
  // Goes in as the buffer's capacity and comes back as the bytes written, which `readArray` uses
  // to drop elements that were not filled.
  UInt32 ioSize = size;
  const OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &ioSize, data);
  if (status != 0) throw HALError("get " + selectorText(selector), status);
  return ioSize;
}

void setData(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope, UInt32 size,
             const void* data) {
  const auto address = propertyAddress(selector, scope);
  const OSStatus status = AudioObjectSetPropertyData(object, &address, 0, nullptr, size, data);
  if (status != 0) throw HALError("set " + selectorText(selector), status);
}

UInt32 dataSize(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  const auto address = propertyAddress(selector, scope);
  UInt32 size = 0;
  const OSStatus status = AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size);
  if (status != 0) throw HALError("size " + selectorText(selector), status);
  return size;
}

}  // namespace detail

std::uint32_t readUInt32(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  return readValue<std::uint32_t>(object, selector, scope);
}

std::vector<AudioObjectID> readObjectIDs(AudioObjectID object, AudioObjectPropertySelector selector,
                                         AudioObjectPropertyScope scope) {
  return readArray<AudioObjectID>(object, selector, scope);
}

std::string readString(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  CFStringRef reference = nullptr;
  // The property data is one CFString reference.
  detail::getData(object, selector, scope, sizeof reference, &reference);  // NOLINT(bugprone-sizeof-expression)
  // Takes ownership before the conversion, so the string is released even if building the text
  // throws.
  const cf::Ref<CFStringRef> string(reference);
  return cf::text(string.get());
}

bool hasProperty(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  const auto address = propertyAddress(selector, scope);
  return AudioObjectHasProperty(object, &address) != 0;
}

std::vector<std::int64_t> streamChannels(AudioObjectID device, AudioObjectPropertyScope scope) {
  const auto address = propertyAddress(kAudioDevicePropertyStreamConfiguration, scope);
  UInt32 size = 0;
  OSStatus status = AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size);
  if (status != 0) throw HALError("size stream configuration", status);
  if (size == 0) return {};

  // The buffer list is variable-length; keep it aligned for its pointer members.
  const std::size_t words = (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  // Rounded up to whole units, so the storage is never smaller than `size`. With a 16-byte
  // `max_align_t`, 40 bytes need (40 + 15) / 16 = 3 units.
  const auto storage = std::make_unique<std::max_align_t[]>(words);
  UInt32 returned = size;
  status = AudioObjectGetPropertyData(device, &address, 0, nullptr, &returned, storage.get());
  if (status != 0) throw HALError("get stream configuration", status);

  // Only what the platform returned is read: a list that claims more buffers than its bytes
  // hold gives the buffers that are there.
  returned = std::min(returned, size);
  // The offset of the first buffer includes the padding after the count, which the size of the
  // count alone would miss.
  constexpr std::size_t header = offsetof(AudioBufferList, mBuffers);
  if (returned < header) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(storage.get());
  UInt32 numberBuffers = 0;
  std::memcpy(&numberBuffers, bytes + offsetof(AudioBufferList, mNumberBuffers), sizeof numberBuffers);
  // With an 8-byte header and 16-byte buffers, 40 returned bytes hold (40 - 8) / 16 = 2 buffers; a
  // list claiming 3 still gives 2. The subtraction cannot wrap, since shorter results have already
  // left.
  const std::size_t available = (returned - header) / sizeof(AudioBuffer);
  const std::size_t count = std::min<std::size_t>(numberBuffers, available);
  std::vector<std::int64_t> channels;
  channels.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    AudioBuffer buffer;
    // Copies the entry out of the raw bytes; only its channel count is used, and its data pointer
    // is not followed.
    std::memcpy(&buffer, bytes + header + index * sizeof(AudioBuffer), sizeof buffer);
    channels.push_back(buffer.mNumberChannels);
  }
  return channels;
}

std::optional<AudioObjectID> pluginForBundleID(const std::string& bundleID) {
  return translateText(kAudioHardwarePropertyTranslateBundleIDToPlugIn, bundleID);
}

std::optional<AudioObjectID> deviceForUID(const std::string& uid) {
  return translateText(kAudioHardwarePropertyTranslateUIDToDevice, uid);
}

std::optional<AudioObjectID> processObjectForPID(std::int32_t pid) {
  // Here the qualifier is the number itself, passed by address with its 4-byte size, so no string
  // is created.
  return translate(kAudioHardwarePropertyTranslatePIDToProcessObject, sizeof pid, &pid);
}

}  // namespace HAL
}  // namespace velmo
