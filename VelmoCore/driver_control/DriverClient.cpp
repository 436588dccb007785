/*
 * Converts device specs between three forms, the C++ struct, JSON and a Core Foundation property
 * list, and exchanges the list with the driver through the HAL. A read finds the plug-in object,
 * fetches the reply, takes ownership of it, checks its shape and converts it; a write finds the
 * object, builds the array and sends it. HAL errors from either transfer are rethrown as a
 * rejected Failure that keeps the status. JSON input is read more strictly than a driver reply,
 * which may lack a usable name or rate.
 */
#include "driver_control/DriverClient.hpp"

#include <CoreFoundation/CoreFoundation.h>

#include <Foundation/EmulatedMachine.hpp>
#include <Foundation/PathsInRoot.hpp>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include <limits>
#include <system_error>

#include <CoreFoundation/CFRef.hpp>

#include "support/FormatError.hpp"

namespace velmo {

namespace {

/// A required member of a device spec object, of the given JSON type.
const nlohmann::json& requiredMember(const nlohmann::json& object, const char* key, nlohmann::json::value_t type,
                                     const char* typeName) {
  const auto found = object.find(key);
  // A member that is present but null counts as missing, not as mistyped.
  if (found == object.end() || found->is_null()) {
    throw FormatError(FormatError::Kind::missingKey, {key}, std::string("\"") + key + "\" is missing");
  }
  // The JSON library stores a parsed 2 as an unsigned number, whose type differs from
  // number_integer. is_number_integer() accepts signed and unsigned alike and still refuses 2.5.
  const bool matches =
      type == nlohmann::json::value_t::number_integer ? found->is_number_integer() : found->type() == type;
  if (!matches) {
    throw FormatError(FormatError::Kind::wrongType, {key}, std::string("\"") + key + "\" is not " + typeName);
  }
  // The reference points into the caller's object and is valid only while that object lives
  // unchanged.
  return *found;
}

/// The value of a CFNumber holding an integer (a floating number counts when its value is whole
/// and fits); none for anything else.
std::optional<std::int64_t> integerValue(CFTypeRef value) {
  // CFDictionaryGetValue gives null for an absent key, and CFGetTypeID must not be called on null,
  // so the null test comes first.
  if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) return std::nullopt;
  const auto number = static_cast<CFNumberRef>(value);
  // Floating numbers are read as a double first, because reading 2.5 directly as an integer would
  // drop the fraction. Here 2.0 gives 2, and 2.5 gives none.
  if (CFNumberIsFloatType(number)) {
    double real = 0;
    CFNumberGetValue(number, kCFNumberFloat64Type, &real);
    // 2^63 is the first double above the 64-bit range.
    if (!std::isfinite(real) || std::trunc(real) != real || real < -9223372036854775808.0 ||
        real >= 9223372036854775808.0) {
      return std::nullopt;
    }
    // The range test above is what makes this cast defined; -2^63 itself is exactly representable
    // and passes.
    return static_cast<std::int64_t>(real);
  }
  std::int64_t integer = 0;
  CFNumberGetValue(number, kCFNumberSInt64Type, &integer);
  return integer;
}

std::optional<double> realValue(CFTypeRef value) {
  // Integer numbers are accepted too, so 48000 becomes 48000.0. Text such as "48000" is not parsed
  // and gives none.
  if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) return std::nullopt;
  double real = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat64Type, &real);
  return real;
}

// The caller must already have checked that the value is a dictionary. Only the uid and the
// channel count are indispensable.
DriverDeviceSpec specFromDictionary(CFDictionaryRef dictionary) {
  const CFIndex count = CFDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<std::size_t>(count));
  CFDictionaryGetKeysAndValues(dictionary, keys.data(), nullptr);
  // Each key must be text, even one that is not read below; an unknown text key is simply ignored.
  for (const void* key : keys) {
    if (key == nullptr || CFGetTypeID(key) != CFStringGetTypeID()) throw DriverClient::Failure::malformedReply();
  }

  const auto uid = cf::utf8(CFDictionaryGetValue(dictionary, CFSTR(ZENTARI_KEY_UID)));
  const auto channels = integerValue(CFDictionaryGetValue(dictionary, CFSTR(ZENTARI_KEY_CHANNELS)));
  if (!uid || !channels) throw DriverClient::Failure::malformedReply();

  DriverDeviceSpec spec;
  spec.uid = *uid;
  // A name that is absent or not text is replaced by the uid instead of failing the reply.
  spec.name = cf::utf8(CFDictionaryGetValue(dictionary, CFSTR(ZENTARI_KEY_NAME))).value_or(*uid);
  spec.channels = *channels;
  spec.sampleRate = realValue(CFDictionaryGetValue(dictionary, CFSTR(ZENTARI_KEY_SAMPLE_RATE)));
  return spec;
}

// The object is looked up anew for each read or write and not remembered, so a driver loaded
// between two calls is found by the second.
AudioObjectID loadedPluginObject() {
  const auto plugin = DriverClient::pluginObject();
  if (!plugin) throw DriverClient::Failure::notLoaded();
  return *plugin;
}

}  // namespace

nlohmann::json DriverDeviceSpec::toJSON() const {
  nlohmann::json object = nlohmann::json::object();
  object[ZENTARI_KEY_UID] = uid;
  object[ZENTARI_KEY_NAME] = name;
  object[ZENTARI_KEY_CHANNELS] = channels;
  // Leaving the member out lets fromJSON restore the same empty rate.
  if (sampleRate) object[ZENTARI_KEY_SAMPLE_RATE] = *sampleRate;
  return object;
}

DriverDeviceSpec DriverDeviceSpec::fromJSON(const nlohmann::json& object) {
  if (!object.is_object()) throw FormatError(FormatError::Kind::wrongType, {}, "a device is not an object");
  DriverDeviceSpec spec;
  // Members are checked in the order uid, name, channels, sampleRate, so the first bad one decides
  // the error. Unknown members are ignored.
  spec.uid = requiredMember(object, ZENTARI_KEY_UID, nlohmann::json::value_t::string, "a string").get<std::string>();
  spec.name = requiredMember(object, ZENTARI_KEY_NAME, nlohmann::json::value_t::string, "a string").get<std::string>();
  const auto& channels =
      requiredMember(object, ZENTARI_KEY_CHANNELS, nlohmann::json::value_t::number_integer, "an integer");
  // The count is a signed 64-bit integer: a larger unsigned value must not wrap to a negative one.
  if (channels.is_number_unsigned() && channels.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
    // 9223372036854775807 is the largest count accepted; 9223372036854775808 ends here.
    throw FormatError(FormatError::Kind::corrupted, {ZENTARI_KEY_CHANNELS},
                      "\"" ZENTARI_KEY_CHANNELS "\" does not fit in a 64-bit integer");
  }
  spec.channels = channels.get<std::int64_t>();
  // An absent rate and a null rate both leave the field empty.
  if (const auto rate = object.find(ZENTARI_KEY_SAMPLE_RATE); rate != object.end() && !rate->is_null()) {
    if (!rate->is_number()) {
      throw FormatError(FormatError::Kind::wrongType, {ZENTARI_KEY_SAMPLE_RATE},
                        "\"" ZENTARI_KEY_SAMPLE_RATE "\" is not a number");
    }
    spec.sampleRate = rate->get<double>();
  }
  return spec;
}

std::uint32_t fourCCFromText(std::string_view text) {
  std::uint32_t value = 0;
  for (std::size_t index = 0; index < text.size() && index < 4; ++index) {
    // Each step moves the earlier bytes up by eight bits: "AB" gives 65 * 256 + 66 = 16706. The
    // cast keeps bytes from 0x80 upwards positive, and the limit of four bytes fits 32 bits
    // exactly.
    value = value * 256U + static_cast<unsigned char>(text[index]);
  }
  return value;
}

DriverDeviceSpec driverSpec(const VirtualDevice& device) {
  return DriverDeviceSpec{device.uid, device.name, device.channels, std::nullopt};
}

std::vector<DriverDeviceSpec> driverSpecs(const LoopConfiguration& configuration) {
  std::vector<DriverDeviceSpec> specs;
  for (const auto& device : configuration.devices) {
    // A disabled device is absent from the result, so writing that list, which replaces the
    // driver's own, removes it there.
    if (device.enabled) specs.push_back(driverSpec(device));
  }
  return specs;
}

namespace DriverClient {

// Private, so the factories below choose the kind and the HAL error together: only rejected
// carries an error.
Failure::Failure(Kind kind, const std::string& description, std::optional<HALError> error)
    : Error(description), kind_(kind), halError_(std::move(error)) {}

Failure Failure::rejected(HALError error) {
  // The text is built before the error is moved from in the next statement.
  const std::string description = "The driver rejected the device list: " + error.description();
  return Failure(Kind::rejected, description, std::move(error));
}

Failure Failure::notLoaded() {
  return Failure(Kind::notLoaded,
                 "The Velmo driver is not loaded by coreaudiod. Install it to " + std::string(installedBundlePath) +
                     " and restart coreaudiod.",
                 std::nullopt);
}

Failure Failure::malformedReply() {
  return Failure(Kind::malformedReply, "The driver returned a device list in an unexpected format.", std::nullopt);
}

std::optional<AudioObjectID> pluginObject() { return HAL::pluginForBundleID(std::string(driverBundleID)); }

// Looks only at the file system. A bundle can exist here while pluginObject() still finds nothing,
// because the audio daemon has not loaded it.
bool isInstalled() {
  std::error_code error;
  try {
    // With the error_code overload, a path that cannot be examined gives false instead of an
    // exception.
    return std::filesystem::exists(platform::systemPath(std::string(installedBundlePath)), error);
  } catch (const platform::PathOutsideRoot&) {
    return false;  // a bundle reached through a link out of the machine's root is not installed there
  }
}

// The caller keeps ownership of the reply, and the elements are only borrowed from it. One bad
// entry fails the whole list; an empty array gives an empty list.
std::vector<DriverDeviceSpec> deviceListFromPropertyList(CFTypeRef reply) {
  if (reply == nullptr || CFGetTypeID(reply) != CFArrayGetTypeID()) throw Failure::malformedReply();
  const auto array = static_cast<CFArrayRef>(reply);
  const CFIndex count = CFArrayGetCount(array);
  // Every element must be a dictionary before any is converted.
  for (CFIndex index = 0; index < count; ++index) {
    const void* element = CFArrayGetValueAtIndex(array, index);
    if (element == nullptr || CFGetTypeID(element) != CFDictionaryGetTypeID()) throw Failure::malformedReply();
  }
  std::vector<DriverDeviceSpec> specs;
  specs.reserve(static_cast<std::size_t>(count));
  for (CFIndex index = 0; index < count; ++index) {
    specs.push_back(specFromDictionary(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(array, index))));
  }
  return specs;
}

CFArrayRef makeDeviceListPropertyList(const std::vector<DriverDeviceSpec>& specs) {
  CFMutableArrayRef array =
      CFArrayCreateMutable(kCFAllocatorDefault, static_cast<CFIndex>(specs.size()), &kCFTypeArrayCallBacks);
  for (const auto& spec : specs) {
    CFMutableDictionaryRef entries = CFDictionaryCreateMutable(kCFAllocatorDefault, 4, &kCFTypeDictionaryKeyCallBacks,
                                                               &kCFTypeDictionaryValueCallBacks);
    // Owns the creation reference and releases it at the end of each pass; the array holds its own
    // reference by then.
    const cf::Ref<> dictionary(entries);
    const auto uid = cf::string(spec.uid);
    const auto name = cf::string(spec.name);
    // Written as a signed 64-bit integer, so integerValue reads it back without going through a
    // double.
    const cf::Ref<> channels(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &spec.channels));
    // Text that is not UTF-8 cannot become a CFString; the key is then left out and the
    // driver refuses (uid) or falls back to the uid (name).
    if (uid) CFDictionarySetValue(entries, CFSTR(ZENTARI_KEY_UID), uid.get());
    if (name) CFDictionarySetValue(entries, CFSTR(ZENTARI_KEY_NAME), name.get());
    CFDictionarySetValue(entries, CFSTR(ZENTARI_KEY_CHANNELS), channels.get());
    if (spec.sampleRate) {
      const cf::Ref<> rate(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &*spec.sampleRate));
      CFDictionarySetValue(entries, CFSTR(ZENTARI_KEY_SAMPLE_RATE), rate.get());
    }
    CFArrayAppendValue(array, entries);
  }
  return array;
}

std::vector<DriverDeviceSpec> getDeviceList() {
  const AudioObjectID plugin = loadedPluginObject();
  // Starts as null, so a read that delivers no object ends as a malformed reply.
  CFTypeRef reply = nullptr;
  try {
    HAL::detail::getData(plugin, deviceListSelector(), kAudioObjectPropertyScopeGlobal, sizeof reply, &reply);
  } catch (const HALError& error) {
    // The error is rebuilt with the name of this operation, and only the status is carried over.
    throw Failure::rejected(HALError("get device list", error.status()));
  }
  // Ownership is taken before the conversion, so the reply is released even when the conversion
  // throws.
  const cf::Ref<> owned(reply);
  return deviceListFromPropertyList(owned.get());
}

void setDeviceList(const std::vector<DriverDeviceSpec>& specs) {
  const AudioObjectID plugin = loadedPluginObject();
  // Takes over the reference the builder returns and keeps the array alive until the write has
  // finished.
  const cf::Ref<CFArrayRef> array(makeDeviceListPropertyList(specs));
  const CFArrayRef reference = array.get();
  try {
    HAL::writeValue(plugin, deviceListSelector(), reference);
  } catch (const HALError& error) {
    throw Failure::rejected(HALError("set device list", error.status()));
  }
}

}  // namespace DriverClient
}  // namespace velmo
