/*
 * Translates between the property-list form of the device list and the driver's own types. Reading
 * turns each dictionary into a DeviceEntry that DeviceTable::apply can take; writing walks the
 * table's slots and builds dictionaries with the same four keys. Reading is strict about uid and
 * channels, where a bad value rejects the whole list, and lenient about name and rate, where it
 * falls back to a default.
 */
#include "DeviceList.hpp"

#include <ZentariAudioEngine/DriverContract.h>

namespace zentari::driver {

namespace {

bool isString(CFTypeRef value) { return value != nullptr && CFGetTypeID(value) == CFStringGetTypeID(); }
bool isNumber(CFTypeRef value) { return value != nullptr && CFGetTypeID(value) == CFNumberGetTypeID(); }

// CFNumberCreate reads the value through the pointer, so T must have the size that the type names,
// such as SInt32 with kCFNumberSInt32Type.
template <typename T>
cf::Ref<CFNumberRef> number(CFNumberType type, T value) {
  return cf::Ref<CFNumberRef>(CFNumberCreate(kCFAllocatorDefault, type, &value));
}

}  // namespace

// After a failure, count and entries may hold the devices read so far, so use them only when the
// result is kAudioHardwareNoError.
OSStatus parseDeviceList(CFTypeRef list, DeviceEntry (&entries)[kMaxDevices], UInt32& count) {
  if (list == nullptr || CFGetTypeID(list) != CFArrayGetTypeID()) return kAudioHardwareIllegalOperationError;
  const auto array = static_cast<CFArrayRef>(list);
  CFIndex elementCount = CFArrayGetCount(array);
  // Checked before the loop because entries has room for kMaxDevices and the loop writes without a
  // further bound.
  if (elementCount > static_cast<CFIndex>(kMaxDevices)) return kAudioHardwareIllegalOperationError;
  count = 0;
  for (CFIndex i = 0; i < elementCount; ++i) {
    CFTypeRef element = CFArrayGetValueAtIndex(array, i);
    if (element == nullptr || CFGetTypeID(element) != CFDictionaryGetTypeID()) {
      return kAudioHardwareIllegalOperationError;
    }
    auto dictionary = static_cast<CFDictionaryRef>(element);
    CFTypeRef uid = CFDictionaryGetValue(dictionary, CFSTR(ZENTARI_KEY_UID));
    if (!isString(uid) || CFStringGetLength(static_cast<CFStringRef>(uid)) == 0) {
      return kAudioHardwareIllegalOperationError;
    }
    DeviceEntry entry{static_cast<CFStringRef>(uid), static_cast<CFStringRef>(uid), kDefaultChannels, 0.0};
    CFTypeRef name = CFDictionaryGetValue(dictionary, CFSTR(ZENTARI_KEY_NAME));
    if (isString(name)) entry.name = static_cast<CFStringRef>(name);
    CFTypeRef channels = CFDictionaryGetValue(dictionary, CFSTR(ZENTARI_KEY_CHANNELS));
    if (channels != nullptr) {
      if (!isNumber(channels)) return kAudioHardwareIllegalOperationError;
      SInt32 value = 0;
      CFNumberGetValue(static_cast<CFNumberRef>(channels), kCFNumberSInt32Type, &value);
      // Tested while still signed: -1 cast to UInt32 would become 4294967295.
      if (value < 1 || value > static_cast<SInt32>(kMaxChannels)) return kAudioHardwareIllegalOperationError;
      entry.channels = static_cast<UInt32>(value);
    }
    CFTypeRef rate = CFDictionaryGetValue(dictionary, CFSTR(ZENTARI_KEY_SAMPLE_RATE));
    if (isNumber(rate)) {
      Float64 value = 0.0;
      CFNumberGetValue(static_cast<CFNumberRef>(rate), kCFNumberFloat64Type, &value);
      // Another rate leaves 0, which the device table replaces with its default when it creates
      // the device: 44100 is kept, 22050 is not.
      if (isSupportedSampleRate(value)) entry.sampleRate = value;
    }
    for (UInt32 earlier = 0; earlier < count; ++earlier) {
      if (CFEqual(entries[earlier].uid, entry.uid)) return kAudioHardwareIllegalOperationError;
    }
    entries[count++] = entry;
  }
  return kAudioHardwareNoError;
}

cf::Ref<CFMutableArrayRef> makeDeviceList(const DeviceTable& devices) {
  cf::Ref<CFMutableArrayRef> list(CFArrayCreateMutable(kCFAllocatorDefault, kSlotCount, &kCFTypeArrayCallBacks));
  for (const auto& slot : devices) {
    // Also passes over devices pending removal, whose inUse is already 0.
    if (slot.inUse == 0) continue;
    const auto channels = number(kCFNumberSInt32Type, static_cast<SInt32>(slot.channels));
    const auto rate = number(kCFNumberFloat64Type, slot.sampleRate);
    const void* keys[] = {CFSTR(ZENTARI_KEY_UID), CFSTR(ZENTARI_KEY_NAME), CFSTR(ZENTARI_KEY_CHANNELS),
                          CFSTR(ZENTARI_KEY_SAMPLE_RATE)};
    const void* values[] = {slot.uid, slot.name, channels.get(), rate.get()};
    const cf::Ref<CFDictionaryRef> entry(CFDictionaryCreate(
        kCFAllocatorDefault, keys, values, 4, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    // The array and dictionary callbacks retain what is added, so the local references can go at
    // the end of each pass.
    CFArrayAppendValue(list.get(), entry.get());
  }
  return list;
}

}  // namespace zentari::driver
