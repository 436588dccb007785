// The tap description: a fresh UUID for each, and its dictionary form ('tdsc', and how a tap
// description crosses the audio daemon's wire).

#include <CoreAudio/CATapDescription.hpp>
#include <CoreFoundation/CFRef.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <random>

namespace platform {

namespace {

/// A fresh random (version 4) UUID in its standard upper-case text form. Any thread.
std::string freshUUID() {
  // One generator per thread, seeded on that thread's first call, so no lock is needed.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::array<UInt8, 16> bytes{};
  // Each 64-bit draw fills eight bytes, so two draws make the whole UUID.
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const auto bits = generator();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<UInt8>(bits >> (8 * j));
  }
  // The upper half of byte 6 holds the version: 0xAB becomes 0x4B.
  bytes[6] = static_cast<UInt8>((bytes[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 are set to binary 10, the standard variant: 0xFF becomes 0xBF, so
  // the fourth group starts with 8, 9, A or B.
  bytes[8] = static_cast<UInt8>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before these bytes give the groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    std::array<char, 3> hex{};
    std::snprintf(hex.data(), hex.size(), "%02X", bytes[i]);
    text += hex.data();
  }
  return text;
}

cf::Ref<CFNumberRef> number(SInt64 value) {
  return cf::Ref<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
}

}  // namespace

// The counterpart of tapDescriptionFrom(), which refuses a dictionary lacking any of these keys or
// holding another type under one. A key added, renamed or retyped here has to change there as
// well.
cf::Ref<> tapDescriptionDictionary(const CATapDescription& description) {
  const cf::Ref<CFMutableArrayRef> processes(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  for (const AudioObjectID process : description.processes())
    CFArrayAppendValue(processes.get(), number(process).get());
  cf::Ref<CFMutableDictionaryRef> dictionary(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  const auto put = [&](const char* key, CFTypeRef value) {
    // The dictionary retains both key and value through its callbacks, so the temporary references
    // made for each call may end with the statement.
    CFDictionarySetValue(dictionary.get(), cf::string(key).get(), value);
  };
  const auto flag = [](bool value) { return value ? kCFBooleanTrue : kCFBooleanFalse; };
  put("uuid", cf::string(description.UUID()).get());
  put("name", cf::string(description.name()).get());
  put("private", flag(description.isPrivate()));
  put("mute", number(description.muteBehavior()).get());
  put("processes", processes.get());
  put("exclusive", flag(description.isExclusive()));
  put("mixdown", flag(description.isMixdown()));
  put("mono", flag(description.isMono()));
  return cf::Ref<>(dictionary.release());
}

// Accepts a dictionary only if it is complete: a missing key, a wrong type or a number out of
// range gives nullopt, with no defaults filled in. Additional keys are ignored.
std::optional<CATapDescription> tapDescriptionFrom(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFDictionaryGetTypeID()) return std::nullopt;
  const auto dictionary = static_cast<CFDictionaryRef>(value);
  // A value of the wrong type looks like a missing one, which makes the casts below valid. The
  // result is borrowed from the dictionary and must not be released.
  const auto get = [&](const char* key, CFTypeID type) -> CFTypeRef {
    const void* found = CFDictionaryGetValue(dictionary, cf::string(key).get());
    return found != nullptr && CFGetTypeID(found) == type ? found : nullptr;
  };
  // Takes null, so the result of a failed lookup can be passed straight in. Floating-point numbers
  // are refused even when whole, such as 1.0.
  const auto integer = [](CFTypeRef number, SInt64 low, SInt64 high) -> std::optional<SInt64> {
    SInt64 result = 0;
    if (number == nullptr || CFNumberIsFloatType(static_cast<CFNumberRef>(number)) ||
        !CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberSInt64Type, &result) || result < low ||
        result > high) {
      return std::nullopt;
    }
    return result;
  };
  const CFTypeRef uuid = get("uuid", CFStringGetTypeID());
  const CFTypeRef name = get("name", CFStringGetTypeID());
  const CFTypeRef list = get("processes", CFArrayGetTypeID());
  const auto mute = integer(get("mute", CFNumberGetTypeID()), CATapUnmuted, CATapMutedWhenTapped);
  // The order matters, as the flags are used by index below: 0 private, 1 exclusive, 2 mixdown, 3
  // mono.
  CFTypeRef flags[4] = {get("private", CFBooleanGetTypeID()), get("exclusive", CFBooleanGetTypeID()),
                        get("mixdown", CFBooleanGetTypeID()), get("mono", CFBooleanGetTypeID())};
  if (uuid == nullptr || name == nullptr || list == nullptr || !mute) return std::nullopt;
  for (const CFTypeRef flag : flags) {
    if (flag == nullptr) return std::nullopt;
  }
  const auto on = [](CFTypeRef flag) { return CFBooleanGetValue(static_cast<CFBooleanRef>(flag)) != 0; };
  std::vector<AudioObjectID> processes;
  const auto array = static_cast<CFArrayRef>(list);
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
    const CFTypeRef item = CFArrayGetValueAtIndex(array, i);
    // The type is tested before the call because integer() casts to CFNumberRef without looking.
    // One unsuitable item refuses the whole description, so a tap is never restored with a
    // shortened process list.
    const auto process = integer(item != nullptr && CFGetTypeID(item) == CFNumberGetTypeID() ? item : nullptr, 0,
                                 std::numeric_limits<AudioObjectID>::max());
    if (!process) return std::nullopt;
    processes.push_back(static_cast<AudioObjectID>(*process));
  }
  const auto uuidText = cf::utf8(uuid);
  const auto nameText = cf::utf8(name);
  if (!uuidText || !nameText) return std::nullopt;
  // restored() takes the UUID, the processes and three of the flags; the name, the private flag
  // and the mute behavior follow through setters.
  auto description =
      CATapDescription::restored(*uuidText, std::move(processes), on(flags[1]), on(flags[2]), on(flags[3]));
  description.setName(*nameText);
  description.setPrivate(on(flags[0]));
  description.setMuteBehavior(static_cast<CATapMuteBehavior>(*mute));
  return description;
}

}  // namespace platform

// Each newly constructed description gets its own UUID. `exclusive` decides how the list is read:
// false means the processes to tap, true those to leave out.
CATapDescription::CATapDescription(std::vector<AudioObjectID> processes, bool exclusive)
    : uuid_(platform::freshUUID()), processes_(std::move(processes)), exclusive_(exclusive) {}

CATapDescription CATapDescription::stereoMixdownOfProcesses(std::vector<AudioObjectID> processes) {
  return {std::move(processes), false};
}

// The constructor draws a fresh UUID that is replaced at once by the given one, so the result
// keeps the identity of the description it was made from.
CATapDescription CATapDescription::restored(std::string uuid, std::vector<AudioObjectID> processes, bool exclusive,
                                            bool mixdown, bool mono) {
  CATapDescription description(std::move(processes), exclusive);
  description.uuid_ = std::move(uuid);
  description.mixdown_ = mixdown;
  description.mono_ = mono;
  return description;
}

// With an empty list nothing is left out, so the tap covers all processes.
CATapDescription CATapDescription::stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes) {
  return {std::move(processes), true};
}
