#pragma once

// Typed access to the properties of HAL audio objects, the text form of four-character codes,
// and `HALError`, the error that every failed property call becomes.
//
// Every call uses element 0 (kAudioObjectPropertyElementMain). The operations keep no state
// and may be called from any thread; each returns when the platform call returns.

#include <CoreAudio/AudioHardware.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "support/Error.hpp"

namespace velmo {

/// The text of a four-character code: 'abcd' between apostrophes when all four bytes are
/// printable ASCII (0x20 to 0x7E), else the unsigned decimal of the value.
std::string fourCCText(std::uint32_t code);

/// A HAL call that failed: which call, and the status the platform returned.
/// Description: operation + " failed: " + fourCCText(status) + " (" + signed status + ")".
class HALError : public Error {
 public:
  HALError(std::string operation, std::int32_t status);

  [[nodiscard]] const std::string& operation() const { return operation_; }
  [[nodiscard]] std::int32_t status() const { return status_; }

  friend bool operator==(const HALError& a, const HALError& b) {
    return a.operation_ == b.operation_ && a.status_ == b.status_;
  }

 private:
  std::string operation_;
  std::int32_t status_;
};

namespace HAL {

/// The address of `selector` in `scope`, element 0.
constexpr AudioObjectPropertyAddress propertyAddress(AudioObjectPropertySelector selector,
                                                     AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

namespace detail {
/// Reads `size` bytes into `data`; throws HALError("get " + selector text). Gives the byte count
/// the platform returned.
UInt32 getData(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope, UInt32 size,
               void* data);
/// Writes `size` bytes; throws HALError("set " + selector text).
void setData(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope, UInt32 size,
             const void* data);
/// The size of the property; throws HALError("size " + selector text).
UInt32 dataSize(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope);
}  // namespace detail

/// A plain fixed-size value. The returned byte count is not checked.
template <typename T>
T readValue(AudioObjectID object, AudioObjectPropertySelector selector,
            AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value{};
  detail::getData(object, selector, scope, sizeof(T), &value);
  return value;
}

std::uint32_t readUInt32(AudioObjectID object, AudioObjectPropertySelector selector,
                         AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);

/// The returned size / sizeof(T) elements; empty, without a read, when the reported size holds
/// no whole element. Throws HALError "size ..." or "get ...".
template <typename T>
std::vector<T> readArray(AudioObjectID object, AudioObjectPropertySelector selector,
                         AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  static_assert(std::is_trivially_copyable_v<T>);
  const UInt32 size = detail::dataSize(object, selector, scope);
  if (size < sizeof(T)) return {};
  std::vector<T> elements(size / sizeof(T));
  const UInt32 returned =
      detail::getData(object, selector, scope, static_cast<UInt32>(elements.size() * sizeof(T)), elements.data());
  elements.resize(std::min<std::size_t>(elements.size(), returned / sizeof(T)));
  return elements;
}

/// A list of object IDs: `readArray` of 32-bit IDs.
std::vector<AudioObjectID> readObjectIDs(AudioObjectID object, AudioObjectPropertySelector selector,
                                         AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);

/// A CFString property as UTF-8 text; an absent string reads as the empty text. The string the
/// platform returned is released. Throws HALError "get ...".
std::string readString(AudioObjectID object, AudioObjectPropertySelector selector,
                       AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);

/// Writes a plain fixed-size value, without a qualifier. Throws HALError "set ...".
template <typename T>
void writeValue(AudioObjectID object, AudioObjectPropertySelector selector, const T& value,
                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  static_assert(std::is_trivially_copyable_v<T>);
  // A CF reference is a plain value too: the property data is the reference itself.
  detail::setData(object, selector, scope, sizeof(T), &value);  // NOLINT(bugprone-sizeof-expression)
}

/// Whether the object has the property. Never fails.
bool hasProperty(AudioObjectID object, AudioObjectPropertySelector selector,
                 AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);

/// The channel count of each buffer of the device's stream configuration ('slay') in `scope`,
/// in order; empty when the size is 0. Throws HALError "size stream configuration" or
/// "get stream configuration".
std::vector<std::int64_t> streamChannels(AudioObjectID device, AudioObjectPropertyScope scope);

/// The plug-in object of a loaded bundle, or none. Never fails.
std::optional<AudioObjectID> pluginForBundleID(const std::string& bundleID);
/// The device with this UID, or none. Never fails.
std::optional<AudioObjectID> deviceForUID(const std::string& uid);
/// The HAL process object of a process, or none. Never fails.
std::optional<AudioObjectID> processObjectForPID(std::int32_t pid);

}  // namespace HAL
}  // namespace velmo
