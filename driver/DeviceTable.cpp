/*
 * Keeps a fixed array of device slots and changes which of them are published. A slot is free,
 * published (inUse) or pending removal, the last while IO still runs on a device that is no longer
 * listed. A new device is first prepared with its strings and ring, then moved into a slot under
 * ioLock, so the IO thread does not wait for allocations. Applying a list plans and checks
 * everything before it touches a slot.
 */
#include "DeviceTable.hpp"

#include <CoreFoundation/CFRef.hpp>

#include <cstdlib>
#include <memory>
#include <utility>

namespace zentari::driver {

namespace {

struct FreeRing {
  void operator()(Float32* ring) const { std::free(ring); }
};

// A device prepared before it is published; what it still owns is released when it goes away.
struct PreparedDevice {
  cf::Ref<CFStringRef> uid;
  cf::Ref<CFStringRef> name;
  UInt32 channels = 0;
  Float64 sampleRate = 0.0;
  Float64 hostTicksPerFrame = 0.0;
  std::unique_ptr<Float32, FreeRing> ring;
};

// Prepares a new device: copies of uid and name, a zero-filled ring, the default rate when the
// entry gives none. False when the ring cannot be allocated.
bool prepare(const DeviceEntry& entry, Float64 hostTicksPerSecond, PreparedDevice& device) {
  // Widened to size_t before the multiplication. Two channels need 2 * 16384 samples of 4 bytes,
  // which is 131072 bytes, and the zeros are silence.
  device.ring.reset(
      static_cast<Float32*>(std::calloc(static_cast<size_t>(entry.channels) * kRingFrames, sizeof(Float32))));
  if (!device.ring) return false;
  device.uid.reset(CFStringCreateCopy(kCFAllocatorDefault, entry.uid));
  device.name.reset(CFStringCreateCopy(kCFAllocatorDefault, entry.name));
  device.channels = entry.channels;
  device.sampleRate = entry.sampleRate != 0.0 ? entry.sampleRate : kDefaultSampleRate;
  // With 24000000 ticks per second and a rate of 48000 this gives 500 ticks per frame.
  device.hostTicksPerFrame = hostTicksPerSecond / device.sampleRate;
  return true;
}

// Publishes a prepared device into a free slot, which takes over its resources.
void publish(DeviceSlot& slot, PreparedDevice& device, UInt32& nextObjectID, os_unfair_lock& ioLock) {
  IOLock lock(ioLock);
  slot = DeviceSlot{};
  slot.inUse = 1;
  slot.deviceID = nextObjectID;
  slot.inputStreamID = nextObjectID + 1;
  slot.outputStreamID = nextObjectID + 2;
  slot.uid = device.uid.release();
  slot.name = device.name.release();
  slot.channels = device.channels;
  slot.sampleRate = device.sampleRate;
  slot.hostTicksPerFrame = device.hostTicksPerFrame;
  slot.inputStreamActive = 1;
  slot.outputStreamActive = 1;
  slot.ringBuffer = device.ring.release();
  // Each device takes three IDs: starting at 2, the first gets 2, 3 and 4 and the next 5, 6 and 7.
  // The counter only moves forward, so a replacement does not inherit the IDs of the device it
  // replaces.
  nextObjectID += 3;
}

}  // namespace

bool isSupportedSampleRate(Float64 rate) {
  for (Float64 supported : kSupportedSampleRates) {
    if (rate == supported) return true;
  }
  return false;
}

bool DeviceTable::findPublished(AudioObjectID objectID, Target& target) {
  if (objectID == kAudioObjectPlugInObject) {
    target = {ObjectKind::plugIn, nullptr};
    return true;
  }
  for (auto& slot : slots_) {
    if (slot.inUse == 0) continue;
    if (slot.deviceID == objectID) {
      target = {ObjectKind::device, &slot};
      return true;
    }
    if (slot.inputStreamID == objectID) {
      target = {ObjectKind::inputStream, &slot};
      return true;
    }
    if (slot.outputStreamID == objectID) {
      target = {ObjectKind::outputStream, &slot};
      return true;
    }
  }
  return false;
}

DeviceSlot* DeviceTable::findPublishedByUID(CFStringRef uid) {
  for (auto& slot : slots_) {
    if (slot.inUse != 0 && CFEqual(slot.uid, uid)) return &slot;
  }
  return nullptr;
}

DeviceSlot* DeviceTable::findDevice(AudioObjectID deviceID, bool includePending) {
  if (deviceID == kAudioObjectUnknown) return nullptr;
  for (auto& slot : slots_) {
    bool visible = slot.inUse != 0 || (includePending && slot.pendingRemoval != 0);
    if (visible && slot.deviceID == deviceID) return &slot;
  }
  return nullptr;
}

const DeviceSlot* DeviceTable::findObjectForIO(AudioObjectID objectID) const {
  for (const auto& slot : slots_) {
    if (slot.inUse == 0 && slot.pendingRemoval == 0) continue;
    if (slot.deviceID == objectID || slot.inputStreamID == objectID || slot.outputStreamID == objectID) return &slot;
  }
  return nullptr;
}

DeviceSlot* DeviceTable::firstFreeSlot() {
  for (auto& slot : slots_) {
    if (slot.inUse == 0 && slot.pendingRemoval == 0) return &slot;
  }
  return nullptr;
}

void DeviceTable::free(DeviceSlot& slot) {
  DeviceSlot old;
  {
    IOLock lock(ioLock_);
    // Copied out and cleared in one locked step, so the IO thread sees either the whole device or
    // an empty slot and does not wait for the releases below.
    old = slot;
    slot = DeviceSlot{};
  }
  // Released here, outside ioLock.
  const cf::Ref<CFStringRef> uid(old.uid);
  const cf::Ref<CFStringRef> name(old.name);
  std::free(old.ringBuffer);
}

OSStatus DeviceTable::apply(const DeviceEntry* entries, UInt32 count, Float64 hostTicksPerSecond,
                            ChangeRecord& record) {
  // Plan.
  DeviceSlot* kept[kMaxDevices] = {};
  PreparedDevice prepared[kMaxDevices];
  bool keptSlot[kSlotCount] = {};
  UInt32 preparedCount = 0;
  for (UInt32 i = 0; i < count; ++i) {
    DeviceSlot* existing = findPublishedByUID(entries[i].uid);
    // The ring is sized by the channel count, so a changed count means a new device with new IDs
    // under the same uid.
    if (existing != nullptr && existing->channels == entries[i].channels) {
      kept[i] = existing;
      keptSlot[existing - slots_] = true;
      continue;
    }
    // Returning here leaves the table as it was, and the devices prepared so far release their
    // strings and rings.
    if (!prepare(entries[i], hostTicksPerSecond, prepared[i])) return kAudioHardwareUnspecifiedError;
    ++preparedCount;
  }

  // Capacity.
  UInt32 freeSlots = 0;
  for (UInt32 s = 0; s < kSlotCount; ++s) {
    const auto& slot = slots_[s];
    bool freeNow = slot.inUse == 0 && slot.pendingRemoval == 0;
    // A device being removed counts only when its IO is stopped; with IO running it becomes
    // pending and still occupies its slot.
    bool freedByThisWrite = slot.inUse != 0 && slot.ioRunCount == 0 && !keptSlot[s];
    if (freeNow || freedByThisWrite) ++freeSlots;
  }
  if (preparedCount > freeSlots) return kAudioHardwareUnspecifiedError;

  // Remove.
  for (UInt32 s = 0; s < kSlotCount; ++s) {
    auto& slot = slots_[s];
    if (slot.inUse == 0 || keptSlot[s]) continue;
    if (slot.ioRunCount > 0) {
      // Both flags change under one lock, because a slot with both at 0 counts as free and the IO
      // lookups would miss it.
      IOLock lock(ioLock_);
      slot.inUse = 0;
      slot.pendingRemoval = 1;
    } else {
      free(slot);
    }
    record.listChanged = true;
  }

  // Add and rename.
  for (UInt32 i = 0; i < count; ++i) {
    if (kept[i] == nullptr) {
      // Capacity was checked above, so a free slot exists.
      publish(*firstFreeSlot(), prepared[i], nextObjectID_, ioLock_);
      record.listChanged = true;
    } else if (!CFEqual(kept[i]->name, entries[i].name)) {
      // Swapped without ioLock because the name is not among the fields that the IO path reads.
      // The old string is released at the end of this block.
      const cf::Ref<CFStringRef> oldName(
          std::exchange(kept[i]->name, CFStringCreateCopy(kCFAllocatorDefault, entries[i].name)));
      // Appends to the record, so the caller must pass it zeroed. Each entry adds at most one ID,
      // which keeps the index below kMaxDevices.
      record.nameChangedIDs[record.nameChangedCount++] = kept[i]->deviceID;
    }
  }
  return kAudioHardwareNoError;
}

void DeviceTable::publishOne(const DeviceEntry& entry, Float64 hostTicksPerSecond) {
  PreparedDevice device;
  if (!prepare(entry, hostTicksPerSecond, device)) return;
  DeviceSlot* slot = firstFreeSlot();
  // When the table is full, the prepared device still owns its resources and releases them on
  // return.
  if (slot != nullptr) publish(*slot, device, nextObjectID_, ioLock_);
}

}  // namespace zentari::driver
