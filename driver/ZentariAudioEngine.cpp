// ZentariAudioEngine: an audio server plug-in that publishes virtual loopback devices.
//
// One static driver instance per loaded bundle, fixed tables, no heap objects except each
// device's strings and ring buffer. Whatever clients play to a device's output stream comes
// back on its input stream through the device's ring buffer; each device makes its clock from
// the host clock. The set of devices is data: the plug-in object's custom property 'ztdv' holds
// the whole list, writing it replaces the list, and the plug-in keeps it in host storage.
//
// Locks, always taken in this order:
//   storageMutex  serialises every change that is followed by a storage write (device-list
//                 writes and sample-rate changes), so that storage always ends up holding the
//                 state of the last change. Held while calling the host's WriteToStorage.
//   stateMutex    the reference count, the device table as a whole and every property call.
//                 Never held while calling into the host.
//   ioLock        what the real-time IO path reads: slot publication, pending removal and
//                 freeing, device and stream IDs, channels, ring pointer, hostTicksPerFrame,
//                 anchorHostTime and periodCounter. The IO path takes only this lock.

#include <CoreAudio/AudioServerPlugIn.h>
#include <dispatch/dispatch.h>
#include <mach/mach_time.h>
#include <os/lock.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

// C linkage keeps the factory's symbol name unmangled, so it can be looked up by the plain name
// given in Info.plist. Default visibility keeps the symbol exported even in a build that hides
// symbols by default.
#define ZENTARI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---- Constants ----

constexpr UInt32 slotCount = 64;
// Half of slotCount. When no slot is pending removal, a full list of 32 devices can therefore be
// replaced by 32 others even while all the old ones run: the old ones stay in their slots as
// pending and the new ones take the other 32.
constexpr UInt32 maxListDevices = 32;
// Both the length of each ring and the clock's zero time stamp period. With a multiple of this as
// its zero point, sample time modulo kRingFrames is directly the ring frame. A stereo ring takes
// 16384 * 2 * 4 = 131072 bytes, one of 64 channels 4 MB.
constexpr UInt32 kRingFrames = 16384;
// Signed because parseEntries compares it with a number read as SInt32, so that negative input
// fails the range check. It also sizes the byte buffer for the channel layout in deviceProperty.
constexpr SInt32 kMaxChannels = 64;
constexpr SInt32 kDefaultChannels = 2;
constexpr Float64 kDefaultSampleRate = 48000.0;
// Every rate here must be a whole number: a rate change travels through the host as a UInt64
// change action and is converted back to Float64, which would lose a fraction.
constexpr Float64 supportedSampleRates[] = {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0};
constexpr UInt32 supportedSampleRateCount = sizeof supportedSampleRates / sizeof supportedSampleRates[0];
constexpr AudioObjectPropertySelector kDeviceListSelector = 'ztdv';
constexpr OSStatus kNoError = kAudioHardwareNoError;

constexpr CFUUIDBytes kIUnknownBytes = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr CFUUIDBytes kDriverInterfaceBytes = {0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1,
                                               0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17};
constexpr CFUUIDBytes kPlugInTypeBytes = {0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A,
                                          0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB};

// CFUUIDBytes is sixteen single-byte fields without padding, so comparing the memory compares the
// values.
bool sameUUID(const CFUUIDBytes& a, const CFUUIDBytes& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

CFStringRef manufacturer() { return CFSTR("Dorvik Labs"); }
CFStringRef modelUID() { return CFSTR("com.zentari.audio.model.loopback"); }
CFStringRef configurationApplication() { return CFSTR("com.zentari.velmo"); }
// Initialize reads and both storage writers write under this one key. With a different key, lists
// stored earlier would no longer be found and the default device would be published instead.
CFStringRef storageKey() { return CFSTR("devices"); }
// An ordinary UID to applyDeviceList: a written list that names it with 2 channels keeps the
// default device and its IDs, and a list without it removes the device.
CFStringRef defaultDeviceUID() { return CFSTR("com.zentari.audio.device.default"); }
CFStringRef defaultDeviceName() { return CFSTR("Velmo Audio"); }

// Exact comparison is enough because the table holds whole numbers that Float64 represents
// exactly. 44100.5 or NaN matches nothing and is rejected.
bool isSupportedSampleRate(Float64 rate) {
  for (Float64 supported : supportedSampleRates) {
    if (rate == supported) return true;
  }
  return false;
}

// ---- Driver state ----

struct DeviceSlot {
  UInt8 inUse;
  // Set when a list write drops a device with running IO. The slot is then hidden from property
  // calls and StartIO, but GetZeroTimeStamp, DoIOOperation and StopIO still find it.
  UInt8 pendingRemoval;
  // This and the two stream IDs are handed out together by publish as three consecutive numbers,
  // and they stay the same for as long as the device is published.
  UInt32 deviceID;
  UInt32 inputStreamID;
  UInt32 outputStreamID;
  CFStringRef uid;
  CFStringRef name;
  UInt32 channels;
  // Read and written under stateMutex. The IO path does not use it; it works from
  // hostTicksPerFrame, which must be changed along with it.
  Float64 sampleRate;
  Float64 hostTicksPerFrame;
  // Host time of frame 0, set when the first client starts IO. Every zero time stamp is computed
  // from here.
  UInt64 anchorHostTime;
  // Number of whole ring periods since anchorHostTime that GetZeroTimeStamp has reported so far.
  UInt64 periodCounter;
  // Number of StartIO calls not yet matched by StopIO, guarded by stateMutex. While it is above
  // zero the ring must not be freed.
  UInt32 ioRunCount;
  // The two active flags start at 1, are set through the streams' active property and are reported
  // back from there as 0 or 1.
  UInt32 inputStreamActive;
  UInt32 outputStreamActive;
  // Interleaved samples, channels * kRingFrames of them. Frame f starts at index f * channels.
  Float32* ringBuffer;
};

// A device prepared by a list write before it is published.
struct DeviceRecord {
  CFStringRef uid;
  CFStringRef name;
  UInt32 channels;
  Float64 sampleRate;
  Float64 hostTicksPerFrame;
  // Owned by the record until publish moves it into a slot or releaseRecord frees it.
  Float32* ringBuffer;
};

// Collects what applyDeviceList changed, so that the host can be notified after the locks are
// released. A rejected list leaves it empty, because the first change is made only after all
// checks have passed.
struct ChangeRecord {
  bool listChanged;
  UInt32 nameChangedCount;
  // Large enough without a bounds check: each list entry adds at most one ID, and parseEntries
  // admits at most maxListDevices entries.
  AudioObjectID nameChangedIDs[maxListDevices];
};

// Declared ahead of their definitions because the interface table below needs their addresses.
HRESULT QueryInterface(void* inDriver, REFIID inUUID, LPVOID* outInterface);
ULONG AddRef(void* inDriver);
ULONG Release(void* inDriver);
OSStatus Initialize(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);
OSStatus CreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*, AudioObjectID*);
OSStatus DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID);
OSStatus AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*);
OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*);
OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*);
OSStatus AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*);
Boolean HasProperty(AudioServerPlugInDriverRef, AudioObjectID, pid_t, const AudioObjectPropertyAddress*);
OSStatus IsPropertySettable(AudioServerPlugInDriverRef, AudioObjectID, pid_t, const AudioObjectPropertyAddress*,
                            Boolean*);
OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID, pid_t, const AudioObjectPropertyAddress*,
                             UInt32, const void*, UInt32*);
OSStatus GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID, pid_t, const AudioObjectPropertyAddress*, UInt32,
                         const void*, UInt32, UInt32*, void*);
OSStatus SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID, pid_t, const AudioObjectPropertyAddress*, UInt32,
                         const void*, UInt32, const void*);
OSStatus StartIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32);
OSStatus StopIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32);
OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID, UInt32, Float64*, UInt64*, UInt64*);
OSStatus WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, Boolean*, Boolean*);
OSStatus BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                          const AudioServerPlugInIOCycleInfo*);
OSStatus DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, AudioObjectID, UInt32, UInt32, UInt32,
                       const AudioServerPlugInIOCycleInfo*, void*, void*);
OSStatus EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                        const AudioServerPlugInIOCycleInfo*);

// The host calls through this table by position, and the order is fixed by
// AudioServerPlugInDriverInterface; the first member is reserved and null. Entries with equal
// signatures, such as StartIO and StopIO, could be swapped without a compile error, so keep the
// order exactly.
AudioServerPlugInDriverInterface gInterface = {
    nullptr,
    QueryInterface,
    AddRef,
    Release,
    Initialize,
    CreateDevice,
    DestroyDevice,
    AddDeviceClient,
    RemoveDeviceClient,
    PerformDeviceConfigurationChange,
    AbortDeviceConfigurationChange,
    HasProperty,
    IsPropertySettable,
    GetPropertyDataSize,
    GetPropertyData,
    SetPropertyData,
    StartIO,
    StopIO,
    GetZeroTimeStamp,
    WillDoIOOperation,
    BeginIOOperation,
    DoIOOperation,
    EndIOOperation,
};
// A driver reference is a pointer to a pointer to the table, in the COM manner, so this extra
// variable has to exist for as long as the driver is in use.
AudioServerPlugInDriverInterface* gInterfacePointer = &gInterface;
// The driver reference: every interface call receives it as its first argument.
AudioServerPlugInDriverRef const gDriverRef = &gInterfacePointer;

std::mutex storageMutex;
std::mutex stateMutex;
// An unfair lock lets the system raise the priority of its holder while a more urgent thread
// waits, which matters because the real-time IO thread contends for it. It is not recursive.
os_unfair_lock ioLock = OS_UNFAIR_LOCK_INIT;

// Guarded by stateMutex.
UInt32 gReferenceCount = 0;
// Set by Initialize. Code that calls the host copies this pointer under stateMutex and uses the
// copy after releasing the mutex.
AudioServerPlugInHostRef gHost = nullptr;
// Must be set before any device is prepared, since prepareRecord divides it by the sample rate.
// Initialize does so before it applies the stored list.
Float64 hostTicksPerSecond = 0.0;
// Starts above kAudioObjectUnknown (0) and kAudioObjectPlugInObject (1). The first device gets 2
// with streams 3 and 4, the next gets 5, 6 and 7. IDs of removed devices are not handed out again,
// so an old ID held by a client does not come to mean a different device.
UInt32 nextObjectID = 2;
// Membership, IDs, channels, ring pointer, hostTicksPerFrame and the clock fields are written
// under stateMutex and ioLock together; the IO path reads them under ioLock alone. The
// clock's periodCounter is also written by the IO path under ioLock.
DeviceSlot gSlots[slotCount];

// There is a single driver instance, so checking the argument is a pointer comparison.
bool isDriver(const void* driver) { return driver == gDriverRef; }

// Holds ioLock for a scope. publish and freeSlot take it themselves, so they must not be called
// with it held: locking an unfair lock twice on one thread aborts the process.
class IOLock {
 public:
  IOLock() { os_unfair_lock_lock(&ioLock); }
  ~IOLock() { os_unfair_lock_unlock(&ioLock); }
  IOLock(const IOLock&) = delete;
  IOLock& operator=(const IOLock&) = delete;
};

// ---- Device table (caller holds stateMutex) ----

enum class ObjectKind { plugIn, device, inputStream, outputStream };

// Result of a look-up. The slot is null for the plug-in object, and otherwise may be used only
// while the caller still holds stateMutex, because a list write can empty it afterwards.
struct Target {
  ObjectKind kind;
  DeviceSlot* slot;
};

// Finds a published object: the plug-in, a device or one of its streams.
bool findPublished(AudioObjectID objectID, Target& target) {
  if (objectID == kAudioObjectPlugInObject) {
    target = {ObjectKind::plugIn, nullptr};
    return true;
  }
  for (auto& slot : gSlots) {
    // A device pending removal is skipped as well, so its properties disappear as soon as the list
    // write drops it, even though its IO goes on.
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

// Published or pending removal, by device ID only. Caller holds stateMutex or ioLock.
DeviceSlot* findDeviceForIO(AudioObjectID deviceID, bool includePending) {
  // Free slots hold 0 as their device ID, the same value as kAudioObjectUnknown, so that value is
  // refused before the search.
  if (deviceID == kAudioObjectUnknown) return nullptr;
  for (auto& slot : gSlots) {
    // StartIO and the rate change pass false, so nothing new begins on a device that is going
    // away. StopIO and GetZeroTimeStamp pass true, so clients that are already running can finish.
    bool visible = slot.inUse != 0 || (includePending && slot.pendingRemoval != 0);
    if (visible && slot.deviceID == deviceID) return &slot;
  }
  return nullptr;
}

// Accepts a record that is partly filled or all zero: CFRelease must not be given null, hence the
// tests, while free ignores it. Clearing the record at the end makes a second call do nothing.
void releaseRecord(DeviceRecord& record) {
  if (record.uid) CFRelease(record.uid);
  if (record.name) CFRelease(record.name);
  std::free(record.ringBuffer);
  record = DeviceRecord{};
}

// Prepares a new device: copies of uid and name, a zero-filled ring. False when the ring
// cannot be allocated.
bool prepareRecord(CFStringRef uid, CFStringRef name, UInt32 channels, Float64 sampleRate, DeviceRecord& record) {
  // Cleared first, so that the record can still be passed to releaseRecord when the allocation
  // below fails.
  record = DeviceRecord{};
  auto* ring = static_cast<Float32*>(std::calloc(static_cast<size_t>(channels) * kRingFrames, sizeof(Float32)));
  if (ring == nullptr) return false;
  // The device outlives the array or constants these strings come from, so it needs references of
  // its own. The copies are released by releaseRecord or, once published, by freeSlot.
  record.uid = CFStringCreateCopy(kCFAllocatorDefault, uid);
  record.name = CFStringCreateCopy(kCFAllocatorDefault, name);
  record.channels = channels;
  record.sampleRate = sampleRate;
  // With 24,000,000 host ticks per second and a rate of 48000 this gives 500 ticks per frame.
  record.hostTicksPerFrame = hostTicksPerSecond / sampleRate;
  record.ringBuffer = ring;
  return true;
}

// A slot pending removal does not count as free: its ring is still in use by running IO.
DeviceSlot* firstFreeSlot() {
  for (auto& slot : gSlots) {
    if (slot.inUse == 0 && slot.pendingRemoval == 0) return &slot;
  }
  return nullptr;
}

// Publishes a prepared record into a free slot; the slot takes over the record's resources.
void publish(DeviceSlot& slot, DeviceRecord& record) {
  // The whole slot is filled under ioLock so that the IO thread sees either a free slot or a
  // complete device. The clock fields stay zero here; StartIO sets them before the first IO.
  IOLock lock;
  slot = DeviceSlot{};
  slot.inUse = 1;
  slot.deviceID = nextObjectID;
  slot.inputStreamID = nextObjectID + 1;
  slot.outputStreamID = nextObjectID + 2;
  slot.uid = record.uid;
  slot.name = record.name;
  slot.channels = record.channels;
  slot.sampleRate = record.sampleRate;
  slot.hostTicksPerFrame = record.hostTicksPerFrame;
  slot.inputStreamActive = 1;
  slot.outputStreamActive = 1;
  slot.ringBuffer = record.ringBuffer;
  // One ID for the device and one for each of its two streams.
  nextObjectID += 3;
  // Ownership has moved to the slot. Clearing the record keeps a later releaseRecord from freeing
  // the same strings and ring.
  record = DeviceRecord{};
}

// Empties a slot and releases what it owned. No IO may run on it.
void freeSlot(DeviceSlot& slot) {
  // The slot is copied out and cleared under ioLock, and the resources are released after the lock
  // is dropped. This keeps the time the IO thread may have to wait short, since freeing memory can
  // be slow.
  DeviceSlot old;
  {
    IOLock lock;
    old = slot;
    slot = DeviceSlot{};
  }
  if (old.uid) CFRelease(old.uid);
  if (old.name) CFRelease(old.name);
  std::free(old.ringBuffer);
}

// The caller owns the returned number and must release it, as buildDeviceList does.
CFNumberRef makeSInt32(SInt32 value) { return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value); }
CFNumberRef makeFloat64(Float64 value) { return CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &value); }

// A new array describing every published device in slot order.
CF_RETURNS_RETAINED CFMutableArrayRef buildDeviceList() {
  CFMutableArrayRef list = CFArrayCreateMutable(kCFAllocatorDefault, slotCount, &kCFTypeArrayCallBacks);
  for (const auto& slot : gSlots) {
    if (slot.inUse == 0) continue;
    CFNumberRef channels = makeSInt32(static_cast<SInt32>(slot.channels));
    CFNumberRef rate = makeFloat64(slot.sampleRate);
    // The same four keys that parseEntries reads, so a list read from the property or from storage
    // can be applied again unchanged.
    const void* keys[] = {CFSTR("uid"), CFSTR("name"), CFSTR("channels"), CFSTR("sampleRate")};
    const void* values[] = {slot.uid, slot.name, channels, rate};
    CFDictionaryRef entry = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 4, &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks);
    // The array retains the entry, and the entry retains its values, so the references made in
    // this loop are released right after.
    CFArrayAppendValue(list, entry);
    CFRelease(entry);
    CFRelease(channels);
    CFRelease(rate);
  }
  return list;
}

struct ListEntry {
  CFStringRef uid;  // not owned: borrowed from the written array for the length of the apply
  // Borrowed like uid. When the entry has no usable name, this is the uid itself.
  CFStringRef name;
  UInt32 channels;
  Float64 sampleRate;  // 0 when not given
};

// The null test must come first: CFGetTypeID may not be called with null, and a missing dictionary
// key yields null.
bool isString(CFTypeRef value) { return value != nullptr && CFGetTypeID(value) == CFStringGetTypeID(); }
bool isNumber(CFTypeRef value) { return value != nullptr && CFGetTypeID(value) == CFNumberGetTypeID(); }

// Turns the written array into entries without touching the device table, so a bad list is
// rejected before anything has changed. A missing or empty uid, a bad channel count or a duplicate
// uid rejects the whole list, whereas an unusable name or sample rate only falls back to a
// default.
OSStatus parseEntries(CFArrayRef array, ListEntry* entries, UInt32& count) {
  CFIndex elementCount = CFArrayGetCount(array);
  // Checked before the loop because the caller's entries array has room for exactly
  // maxListDevices; 33 elements are refused.
  if (elementCount > static_cast<CFIndex>(maxListDevices)) return kAudioHardwareIllegalOperationError;
  count = 0;
  for (CFIndex i = 0; i < elementCount; ++i) {
    CFTypeRef element = CFArrayGetValueAtIndex(array, i);
    if (element == nullptr || CFGetTypeID(element) != CFDictionaryGetTypeID()) {
      return kAudioHardwareIllegalOperationError;
    }
    auto dictionary = static_cast<CFDictionaryRef>(element);
    CFTypeRef uid = CFDictionaryGetValue(dictionary, CFSTR("uid"));
    if (!isString(uid) || CFStringGetLength(static_cast<CFStringRef>(uid)) == 0) {
      return kAudioHardwareIllegalOperationError;
    }
    // Starting values for an entry that gives only a uid: the uid doubles as the name, there are 2
    // channels, and the rate counts as not given.
    ListEntry entry{static_cast<CFStringRef>(uid), static_cast<CFStringRef>(uid), kDefaultChannels, 0.0};
    CFTypeRef name = CFDictionaryGetValue(dictionary, CFSTR("name"));
    if (isString(name)) entry.name = static_cast<CFStringRef>(name);
    CFTypeRef channels = CFDictionaryGetValue(dictionary, CFSTR("channels"));
    if (channels != nullptr) {
      if (!isNumber(channels)) return kAudioHardwareIllegalOperationError;
      SInt32 value = 0;
      CFNumberGetValue(static_cast<CFNumberRef>(channels), kCFNumberSInt32Type, &value);
      // Accepts 1 to 64. Zero would make an empty ring, and a larger count would overrun the
      // layout buffer in deviceProperty.
      if (value < 1 || value > kMaxChannels) return kAudioHardwareIllegalOperationError;
      entry.channels = static_cast<UInt32>(value);
    }
    CFTypeRef rate = CFDictionaryGetValue(dictionary, CFSTR("sampleRate"));
    if (isNumber(rate)) {
      Float64 value = 0.0;
      CFNumberGetValue(static_cast<CFNumberRef>(rate), kCFNumberFloat64Type, &value);
      // An unsupported rate such as 22050 does not reject the list; it leaves 0, which means not
      // given.
      if (isSupportedSampleRate(value)) entry.sampleRate = value;
    }
    // The uid identifies a device, so two entries with the same one would both claim the same
    // slot. With at most 32 entries, comparing each with all the earlier ones takes at most 496
    // comparisons.
    for (UInt32 earlier = 0; earlier < count; ++earlier) {
      if (CFEqual(entries[earlier].uid, entry.uid)) return kAudioHardwareIllegalOperationError;
    }
    entries[count++] = entry;
  }
  return kNoError;
}

// Looks at published slots only. If a UID is removed and then listed again while its old slot is
// still pending, it gets a new device with new IDs beside the old one.
DeviceSlot* findPublishedByUID(CFStringRef uid) {
  for (auto& slot : gSlots) {
    if (slot.inUse != 0 && CFEqual(slot.uid, uid)) return &slot;
  }
  return nullptr;
}

// Validates a device list and, when every check passes, makes the published set equal to it:
// kept devices keep their IDs, others are removed (deferred while their IO runs) and created.
// Caller holds stateMutex.
OSStatus applyDeviceList(CFArrayRef array, ChangeRecord& record) {
  ListEntry entries[maxListDevices];
  UInt32 count = 0;
  if (OSStatus status = parseEntries(array, entries, count); status != kNoError) return status;

  // Plan.
  DeviceSlot* kept[maxListDevices] = {};
  // Indexed like entries: for each i, either kept[i] is set or prepared[i] is filled. Unused
  // elements stay zero, which releaseRecord accepts.
  DeviceRecord prepared[maxListDevices] = {};
  // The same decision seen from the table's side, indexed by slot, for the capacity and removal
  // passes.
  bool keptSlot[slotCount] = {};
  UInt32 preparedCount = 0;
  bool planningFailed = false;
  for (UInt32 i = 0; i < count; ++i) {
    DeviceSlot* existing = findPublishedByUID(entries[i].uid);
    // The ring size and the stream formats depend on the channel count, so a changed count means a
    // new device. If a UID published with 2 channels is listed with 8, the old device is removed
    // and another with new IDs takes over the UID.
    if (existing != nullptr && existing->channels == entries[i].channels) {
      // A kept device carries on at its current sample rate; of the entry's values only the name
      // is applied to it.
      kept[i] = existing;
      keptSlot[existing - gSlots] = true;
      continue;
    }
    Float64 rate = entries[i].sampleRate != 0.0 ? entries[i].sampleRate : kDefaultSampleRate;
    // All memory for new devices is obtained here, while the table is still untouched, so running
    // out of memory leaves the published set as it was.
    if (!prepareRecord(entries[i].uid, entries[i].name, entries[i].channels, rate, prepared[i])) {
      planningFailed = true;
      break;
    }
    ++preparedCount;
  }

  // Capacity.
  UInt32 freeSlots = 0;
  for (UInt32 s = 0; s < slotCount; ++s) {
    const auto& slot = gSlots[s];
    bool freeNow = slot.inUse == 0 && slot.pendingRemoval == 0;
    // An idle device that the list drops is freed before the new ones are published, so its slot
    // counts. One with running IO keeps its slot as pending and does not. With 60 free slots, 3
    // idle and 1 running device and nothing kept, 63 slots are available.
    bool freedByThisWrite = slot.inUse != 0 && slot.ioRunCount == 0 && !keptSlot[s];
    if (freeNow || freedByThisWrite) ++freeSlots;
  }
  if (planningFailed || preparedCount > freeSlots) {
    // Nothing has been published yet, so every prepared record still owns its resources and is
    // released here.
    for (auto& item : prepared) releaseRecord(item);
    return kAudioHardwareUnspecifiedError;
  }

  // Remove.
  for (UInt32 s = 0; s < slotCount; ++s) {
    auto& slot = gSlots[s];
    if (slot.inUse == 0 || keptSlot[s]) continue;
    if (slot.ioRunCount > 0) {
      // Both flags change under one hold of ioLock. In between, the slot would look free to the IO
      // thread, whose calls would fail. The last StopIO frees the slot later.
      IOLock lock;
      slot.inUse = 0;
      slot.pendingRemoval = 1;
    } else {
      // No client is running, so strings and ring can be released at once and the slot is ready
      // for reuse below.
      freeSlot(slot);
    }
    record.listChanged = true;
  }

  // Add and rename.
  for (UInt32 i = 0; i < count; ++i) {
    if (kept[i] == nullptr) {
      // Capacity was checked above, so a free slot exists.
      publish(*firstFreeSlot(), prepared[i]);
      record.listChanged = true;
    } else if (!CFEqual(kept[i]->name, entries[i].name)) {
      // stateMutex alone is enough for this swap because the IO path does not read names. The old
      // string is released only after the slot points to the new one.
      CFStringRef oldName = kept[i]->name;
      kept[i]->name = CFStringCreateCopy(kCFAllocatorDefault, entries[i].name);
      CFRelease(oldName);
      // The host is told about a rename per device, so the device's ID is recorded and not just
      // the fact of a change.
      record.nameChangedIDs[record.nameChangedCount++] = kept[i]->deviceID;
    }
  }
  return kNoError;
}

// Publishes the default device if a slot is free. Caller holds stateMutex.
void publishDefaultDevice() {
  DeviceRecord record{};
  // If the ring cannot be allocated, the driver simply starts without a device.
  if (!prepareRecord(defaultDeviceUID(), defaultDeviceName(), kDefaultChannels, kDefaultSampleRate, record)) return;
  DeviceSlot* slot = firstFreeSlot();
  if (slot == nullptr) {
    releaseRecord(record);
    return;
  }
  publish(*slot, record);
}

// ---- Host callbacks, made later from the global queue ----

struct ConfigurationChangeRequest {
  // Everything the deferred call needs is held by value, because it runs after stateMutex has been
  // released and the slot may have changed by then. If the device has gone in the meantime,
  // PerformDeviceConfigurationChange finds no slot and returns an error.
  AudioServerPlugInHostRef host;
  AudioObjectID deviceID;
  // The new sample rate as a whole number, for example 96000.
  UInt64 changeAction;
};

// Runs on the global queue with no driver lock held and owns its context, which it deletes. The
// host answers by stopping the device's IO and calling PerformDeviceConfigurationChange with the
// same action; the rate changes only there.
void sendConfigurationChangeRequest(void* context) {
  auto* request = static_cast<ConfigurationChangeRequest*>(context);
  request->host->RequestDeviceConfigurationChange(request->host, request->deviceID, request->changeAction, nullptr);
  delete request;
}

// A copy of the change record made on the heap, since writeDeviceList's own copy is gone by the
// time the queue runs the call.
struct Notification {
  AudioServerPlugInHostRef host;
  ChangeRecord record;
};

// Runs on the global queue without any driver lock, so the host is free to read the changed
// properties back while it handles the calls. It deletes its context at the end.
void sendNotifications(void* context) {
  auto* notification = static_cast<Notification*>(context);
  AudioServerPlugInHostRef host = notification->host;
  if (notification->record.listChanged) {
    // All three properties are computed from the slot table, so adding or removing a device
    // changes them together. The count passed below has to match this array.
    const AudioObjectPropertyAddress addresses[] = {
        {kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
        {kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
        {kDeviceListSelector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
    };
    host->PropertiesChanged(host, kAudioObjectPlugInObject, 3, addresses);
  }
  for (UInt32 i = 0; i < notification->record.nameChangedCount; ++i) {
    const AudioObjectPropertyAddress address = {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain};
    host->PropertiesChanged(host, notification->record.nameChangedIDs[i], 1, &address);
  }
  delete notification;
}

dispatch_queue_t globalQueue() { return dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0); }

// Caller holds stateMutex.
OSStatus requestSampleRateChange(const DeviceSlot& device, Float64 currentRate, Float64 newRate) {
  // Rejecting unsupported rates here lets the client that set the property see the error; the
  // later, asynchronous change could not report it to that client.
  if (!isSupportedSampleRate(newRate)) return kAudioDeviceUnsupportedFormatError;
  // Setting the current rate again succeeds without asking the host for a change, which would
  // interrupt running IO for nothing.
  if (newRate == currentRate) return kNoError;
  if (gHost == nullptr) return kNoError;
  // The nothrow form turns a failed allocation into a status code, since an exception must not
  // escape into the host that called the interface.
  auto* request = new (std::nothrow) ConfigurationChangeRequest{gHost, device.deviceID, static_cast<UInt64>(newRate)};
  if (request == nullptr) return kAudioHardwareUnspecifiedError;
  // Queued and not called directly because the caller holds stateMutex, which must not be held
  // while calling into the host.
  dispatch_async_f(globalQueue(), request, sendConfigurationChangeRequest);
  return kNoError;
}

// ---- Property values ----

// Where a property value goes: nowhere (a size query) or a caller's buffer.
class Reply {
 public:
  // The same property code serves GetPropertyDataSize with this form and GetPropertyData with the
  // next one, so the size announced and the value returned come from one place.
  Reply() = default;  // size query
  Reply(void* data, UInt32 capacity) : data_(static_cast<UInt8*>(data)), capacity_(capacity), sizeOnly_(false) {}

  // Bytes written, or in a size query the bytes needed. Meaningful only when the property call
  // succeeded.
  [[nodiscard]] UInt32 size() const { return size_; }

  // A fixed-size value: a smaller buffer is an error.
  OSStatus fixed(const void* value, UInt32 valueSize) {
    if (!sizeOnly_) {
      // Tested before copying, so a buffer that is too small is left untouched.
      if (capacity_ < valueSize) return kAudioHardwareBadPropertySizeError;
      std::memcpy(data_, value, valueSize);
    }
    size_ = valueSize;
    return kNoError;
  }
  // Takes arrays too: for the two stereo channel numbers T is UInt32[2] and 8 bytes are copied.
  template <typename T>
  OSStatus value(const T& value) {
    return fixed(&value, sizeof value);
  }
  OSStatus u32(UInt32 value) { return fixed(&value, sizeof value); }

  // A list: cut to the whole entries that fit.
  OSStatus list(const void* entries, UInt32 entrySize, UInt32 count) {
    // With 10 bytes of capacity and 4-byte IDs, two IDs are copied and the reported size is 8. A
    // size query reports the full list.
    if (!sizeOnly_) count = capacity_ / entrySize < count ? capacity_ / entrySize : count;
    // The count test also covers empty lists, which are passed with a null pointer.
    if (!sizeOnly_ && count > 0) std::memcpy(data_, entries, static_cast<size_t>(entrySize) * count);
    size_ = entrySize * count;
    return kNoError;
  }

  // A CF object that the caller will own; made only when it is returned.
  template <typename Make>
  OSStatus object(Make make) {
    if (!sizeOnly_) {
      if (capacity_ < sizeof(CFTypeRef)) return kAudioHardwareBadPropertySizeError;
      // Called only after the capacity test, and not at all in a size query. Otherwise a new
      // object would be made that nobody receives or releases.
      CFTypeRef value = make();
      std::memcpy(data_, &value, sizeof value);
    }
    size_ = sizeof(CFTypeRef);
    return kNoError;
  }
  OSStatus retained(CFStringRef value) {
    // The extra reference belongs to whoever asked for the property, so the driver's own string
    // stays valid after the caller releases its copy.
    return object([value] { return CFRetain(value); });
  }

  [[nodiscard]] bool sizeOnly() const { return sizeOnly_; }
  [[nodiscard]] UInt32 capacity() const { return capacity_; }

 private:
  UInt8* data_ = nullptr;
  UInt32 capacity_ = 0;
  bool sizeOnly_ = true;
  UInt32 size_ = 0;
};

// The optional extra input of a property call, borrowed from the caller for the length of that
// call.
struct Qualifier {
  UInt32 size;
  const void* data;

  [[nodiscard]] bool present() const { return size > 0 && data != nullptr; }
  // No qualifier, or a list of class IDs that contains one of the two.
  [[nodiscard]] bool acceptsClass(AudioClassID a, AudioClassID b) const {
    if (!present()) return true;
    // Only whole class IDs are looked at; 6 bytes of qualifier hold one ID and the last 2 bytes
    // are ignored.
    for (UInt32 i = 0; i < size / sizeof(AudioClassID); ++i) {
      AudioClassID classID = 0;
      // Copied byte by byte because the qualifier is a plain pointer with no promise of alignment.
      std::memcpy(&classID, static_cast<const UInt8*>(data) + i * sizeof classID, sizeof classID);
      if (classID == a || classID == b) return true;
    }
    return false;
  }
};

// Interleaved 32-bit float, where a packet is one frame: a stereo device has 8 bytes per frame.
// The rate is a parameter so that the same function can describe the current format and each
// available one.
AudioStreamBasicDescription streamFormat(const DeviceSlot& slot, Float64 rate) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
  format.mBytesPerPacket = 4 * slot.channels;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 4 * slot.channels;
  format.mChannelsPerFrame = slot.channels;
  format.mBitsPerChannel = 32;
  return format;
}

OSStatus plugInProperty(const AudioObjectPropertyAddress& address, Qualifier qualifier, Reply& reply) {
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return reply.u32(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
      return reply.u32(kAudioPlugInClassID);
    case kAudioObjectPropertyOwner:
      return reply.u32(kAudioObjectUnknown);
    case kAudioObjectPropertyManufacturer:
      return reply.retained(manufacturer());
    case kAudioPlugInPropertyResourceBundle:
      return reply.retained(CFSTR(""));
    case kAudioPlugInPropertyDeviceList:
    case kAudioObjectPropertyOwnedObjects: {
      AudioObjectID ids[slotCount];
      UInt32 count = 0;
      // Only the owned-objects property honours a class filter. A filter that names neither the
      // object nor the device class yields an empty list and not an error.
      bool wanted = address.mSelector == kAudioPlugInPropertyDeviceList ||
                    qualifier.acceptsClass(kAudioObjectClassID, kAudioDeviceClassID);
      for (const auto& slot : gSlots) {
        if (wanted && slot.inUse != 0) ids[count++] = slot.deviceID;
      }
      return reply.list(ids, sizeof(AudioObjectID), count);
    }
    case kAudioPlugInPropertyTranslateUIDToDevice: {
      // HasProperty and IsPropertySettable ask for the size without a qualifier. Answering before
      // the qualifier is checked keeps the property visible to them.
      if (reply.sizeOnly()) return reply.u32(0);
      if (qualifier.data == nullptr || qualifier.size < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
      CFStringRef uid = nullptr;
      std::memcpy(&uid, qualifier.data,
                  sizeof uid);  // NOLINT(bugprone-sizeof-expression): the qualifier holds a reference
      // isString also covers a null reference. A UID that is not published is not an error: the
      // answer is kAudioObjectUnknown.
      const DeviceSlot* slot = isString(uid) ? findPublishedByUID(uid) : nullptr;
      return reply.u32(slot ? slot->deviceID : AudioObjectID{kAudioObjectUnknown});
    }
    case kAudioObjectPropertyCustomPropertyInfoList: {
      // The host has to be told about a custom property and its data type before clients can use
      // it. The value is declared as a property list, and no qualifier is taken.
      const AudioServerPlugInCustomPropertyInfo info = {kDeviceListSelector,
                                                        kAudioServerPlugInCustomPropertyDataTypeCFPropertyList,
                                                        kAudioServerPlugInCustomPropertyDataTypeNone};
      return reply.list(&info, sizeof info, 1);
    }
    case kDeviceListSelector:
      // Each read builds a new array that the caller owns, so later changes to the table do not
      // affect a list already returned.
      return reply.object([] { return static_cast<CFTypeRef>(buildDeviceList()); });
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

// Global scope yields both streams with the input first, input scope only the input stream and
// output scope only the output stream.
OSStatus streamsOfDevice(const DeviceSlot& slot, AudioObjectPropertyScope scope, Reply& reply) {
  AudioObjectID streams[2];
  UInt32 count = 0;
  if (scope != kAudioObjectPropertyScopeOutput) streams[count++] = slot.inputStreamID;
  if (scope != kAudioObjectPropertyScopeInput) streams[count++] = slot.outputStreamID;
  return reply.list(streams, sizeof(AudioObjectID), count);
}

OSStatus deviceProperty(const DeviceSlot& slot, const AudioObjectPropertyAddress& address, Qualifier qualifier,
                        Reply& reply) {
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return reply.u32(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
      return reply.u32(kAudioDeviceClassID);
    case kAudioObjectPropertyOwner:
      return reply.u32(kAudioObjectPlugInObject);
    case kAudioObjectPropertyName:
      return reply.retained(slot.name);
    case kAudioObjectPropertyManufacturer:
      return reply.retained(manufacturer());
    case kAudioDevicePropertyDeviceUID:
      return reply.retained(slot.uid);
    case kAudioDevicePropertyModelUID:
      return reply.retained(modelUID());
    case kAudioDevicePropertyConfigurationApplication:
      return reply.retained(configurationApplication());
    case kAudioDevicePropertyTransportType:
      return reply.u32(kAudioDeviceTransportTypeVirtual);
    case kAudioDevicePropertyRelatedDevices:
      // The device is related only to itself: its input and output already belong to one device
      // object.
      return reply.list(&slot.deviceID, sizeof(AudioObjectID), 1);
    case kAudioDevicePropertyClockDomain:
      return reply.u32(0);
    case kAudioDevicePropertyClockIsStable:
    case kAudioDevicePropertyDeviceIsAlive:
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
      return reply.u32(1);
    case kAudioDevicePropertyDeviceIsRunning:
      return reply.u32(slot.ioRunCount > 0 ? 1 : 0);
    case kAudioDevicePropertyIsHidden:
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset:
      return reply.u32(0);
    case kAudioDevicePropertyZeroTimeStampPeriod:
      // GetZeroTimeStamp advances in steps of kRingFrames, so the period announced here must be
      // the same constant or the host would misjudge the clock.
      return reply.u32(kRingFrames);
    case kAudioDevicePropertyNominalSampleRate:
      return reply.value(slot.sampleRate);
    case kAudioDevicePropertyAvailableNominalSampleRates: {
      AudioValueRange ranges[supportedSampleRateCount];
      // Each rate is a range whose minimum and maximum are equal, which is how discrete rates are
      // expressed.
      for (UInt32 i = 0; i < supportedSampleRateCount; ++i) {
        ranges[i] = {supportedSampleRates[i], supportedSampleRates[i]};
      }
      return reply.list(ranges, sizeof(AudioValueRange), supportedSampleRateCount);
    }
    case kAudioDevicePropertyPreferredChannelsForStereo: {
      // Channel numbers start at 1. A mono device gives 1 for both sides because it has no second
      // channel.
      const UInt32 channels[2] = {1, slot.channels >= 2 ? 2U : 1U};
      return reply.value(channels);
    }
    case kAudioDevicePropertyPreferredChannelLayout: {
      // AudioChannelLayout ends in an array of variable length, so the value is assembled in a
      // byte buffer sized for kMaxChannels. The header is three UInt32 fields; for 2 channels the
      // result is 12 + 2 * 20 = 52 bytes.
      constexpr UInt32 kHeader = offsetof(AudioChannelLayout, mChannelDescriptions);
      UInt8 bytes[kHeader + sizeof(AudioChannelDescription) * kMaxChannels] = {};
      const UInt32 header[3] = {kAudioChannelLayoutTag_UseChannelDescriptions, 0, slot.channels};
      std::memcpy(bytes, header, sizeof header);
      for (UInt32 i = 0; i < slot.channels; ++i) {
        AudioChannelDescription description{};
        // Up to two channels get labels 1 and 2, which Core Audio defines as left and right.
        // Larger devices get numbered discrete labels, since no speaker positions are known for
        // them.
        description.mChannelLabel = slot.channels <= 2 ? i + 1 : kAudioChannelLabel_Discrete_0 + i;
        std::memcpy(bytes + kHeader + i * sizeof description, &description, sizeof description);
      }
      // Only the descriptions actually used are returned, not the whole buffer.
      return reply.fixed(bytes, kHeader + static_cast<UInt32>(sizeof(AudioChannelDescription)) * slot.channels);
    }
    case kAudioObjectPropertyControlList:
      return reply.list(nullptr, sizeof(AudioObjectID), 0);
    case kAudioDevicePropertyStreams:
      return streamsOfDevice(slot, address.mScope, reply);
    case kAudioObjectPropertyOwnedObjects:
      // A class filter that excludes streams gives an empty list, as on the plug-in object.
      if (!qualifier.acceptsClass(kAudioObjectClassID, kAudioStreamClassID)) {
        return reply.list(nullptr, sizeof(AudioObjectID), 0);
      }
      return streamsOfDevice(slot, address.mScope, reply);
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

// Both streams of a device share this code and the same format; they differ only in direction and
// active flag.
OSStatus streamProperty(const DeviceSlot& slot, bool input, const AudioObjectPropertyAddress& address, Reply& reply) {
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return reply.u32(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
      return reply.u32(kAudioStreamClassID);
    case kAudioObjectPropertyOwner:
      return reply.u32(slot.deviceID);
    case kAudioObjectPropertyOwnedObjects:
      return reply.list(nullptr, sizeof(AudioObjectID), 0);
    case kAudioStreamPropertyIsActive:
      return reply.u32(input ? slot.inputStreamActive : slot.outputStreamActive);
    case kAudioStreamPropertyDirection:
      return reply.u32(input ? 1 : 0);
    case kAudioStreamPropertyTerminalType:
      return reply.u32(kAudioStreamTerminalTypeLine);
    case kAudioStreamPropertyStartingChannel:
      return reply.u32(1);
    case kAudioStreamPropertyLatency:
      return reply.u32(0);
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
      return reply.value(streamFormat(slot, slot.sampleRate));
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats: {
      // One format per supported rate, alike in everything but the rate, since a device's channel
      // count and sample type are fixed while it is published.
      AudioStreamRangedDescription formats[supportedSampleRateCount];
      for (UInt32 i = 0; i < supportedSampleRateCount; ++i) {
        formats[i].mFormat = streamFormat(slot, supportedSampleRates[i]);
        formats[i].mSampleRateRange = {supportedSampleRates[i], supportedSampleRates[i]};
      }
      return reply.list(formats, sizeof(AudioStreamRangedDescription), supportedSampleRateCount);
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

// Answers a property of a published object. Caller holds stateMutex.
OSStatus readProperty(const Target& target, const AudioObjectPropertyAddress& address, Qualifier qualifier,
                      Reply& reply) {
  // Only the plug-in branch may leave the slot alone; for the other kinds findPublished has filled
  // it in.
  switch (target.kind) {
    case ObjectKind::plugIn:
      return plugInProperty(address, qualifier, reply);
    case ObjectKind::device:
      return deviceProperty(*target.slot, address, qualifier, reply);
    case ObjectKind::inputStream:
      return streamProperty(*target.slot, true, address, reply);
    case ObjectKind::outputStream:
      return streamProperty(*target.slot, false, address, reply);
  }
  return kAudioHardwareUnknownPropertyError;
}

// ---- Interface: IUnknown ----

HRESULT QueryInterface(void* inDriver, REFIID inUUID, LPVOID* outInterface) {
  if (!isDriver(inDriver) || outInterface == nullptr) return kAudioHardwareBadObjectError;
  if (!sameUUID(inUUID, kIUnknownBytes) && !sameUUID(inUUID, kDriverInterfaceBytes)) return E_NOINTERFACE;
  std::lock_guard lock(stateMutex);
  // By COM rules the interface handed out carries a reference, which the caller gives back through
  // Release.
  ++gReferenceCount;
  *outInterface = gDriverRef;
  return S_OK;
}

ULONG AddRef(void* inDriver) {
  if (!isDriver(inDriver)) return 0;
  std::lock_guard lock(stateMutex);
  return ++gReferenceCount;
}

ULONG Release(void* inDriver) {
  if (!isDriver(inDriver)) return 0;
  std::lock_guard lock(stateMutex);
  // The count stops at zero, so a surplus Release cannot wrap it to a huge value. Nothing is torn
  // down at zero because the driver instance is static.
  if (gReferenceCount > 0) --gReferenceCount;
  return gReferenceCount;
}

// ---- Interface: life cycle ----

OSStatus Initialize(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost) {
  // Runs in three steps: record the host and the clock rate, read storage with no lock held, then
  // publish the stored devices. The first step must come before the last, because preparing a
  // device needs hostTicksPerSecond.
  if (!isDriver(inDriver)) return kAudioHardwareBadObjectError;
  {
    std::lock_guard lock(stateMutex);
    gHost = inHost;
    mach_timebase_info_data_t timebase{};
    mach_timebase_info(&timebase);
    // The timebase gives nanoseconds per tick as numer / denom, so ticks per second is the inverse
    // times 1e9. With 125 / 3 that is 3 * 1e9 / 125 = 24,000,000; with 1 / 1 it is 1e9, which is
    // also the fallback when no timebase was obtained.
    hostTicksPerSecond =
        timebase.numer == 0 ? 1000000000.0 : static_cast<Float64>(timebase.denom) * 1000000000.0 / timebase.numer;
  }
  CFPropertyListRef stored = nullptr;
  // stateMutex has been released here, since it must not be held during a call into the host.
  if (inHost != nullptr) inHost->CopyFromStorage(inHost, storageKey(), &stored);
  {
    std::lock_guard lock(stateMutex);
    ChangeRecord unused{};
    // The type test comes first because stored data could be any property list. A stored empty
    // array is valid and restores zero devices; the default device appears only when there is no
    // list or the list is refused.
    bool restored = stored != nullptr && CFGetTypeID(stored) == CFArrayGetTypeID() &&
                    applyDeviceList(static_cast<CFArrayRef>(stored), unused) == kNoError;
    if (!restored) publishDefaultDevice();
  }
  // CopyFromStorage returns an object the caller owns. The devices hold their own strings by now,
  // so it can be released.
  if (stored != nullptr) CFRelease(stored);
  return kNoError;
}

// Devices are not created or destroyed through these two entries; the set changes only through the
// device-list property.
OSStatus CreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*, AudioObjectID*) {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) { return kAudioHardwareUnsupportedOperationError; }

// The driver keeps no state per client. Running clients are counted by StartIO and StopIO instead.
OSStatus AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*) {
  return kNoError;
}

OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*) {
  return kNoError;
}

// Host work thread.
OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                          UInt64 inChangeAction, void* /*inChangeInfo*/) {
  if (!isDriver(inDriver)) return kAudioHardwareBadObjectError;
  // The action carries the rate that requestSampleRateChange put in. It is checked against the
  // table again because it comes back as a bare number from the host.
  auto rate = static_cast<Float64>(inChangeAction);
  if (!isSupportedSampleRate(rate)) return kAudioHardwareIllegalOperationError;
  // Taken before stateMutex, in the order the locks require, and held until the write is done, so
  // that a list write at the same moment cannot store an older state after this one.
  std::lock_guard storageLock(storageMutex);
  CFMutableArrayRef list = nullptr;
  AudioServerPlugInHostRef host = nullptr;
  {
    std::lock_guard lock(stateMutex);
    DeviceSlot* slot = findDeviceForIO(inDeviceObjectID, false);
    if (slot == nullptr) return kAudioHardwareBadDeviceError;
    // Only hostTicksPerFrame needs ioLock as well, because the IO thread reads it; the sample rate
    // itself is read under stateMutex.
    slot->sampleRate = rate;
    {
      IOLock ioGuard;
      slot->hostTicksPerFrame = hostTicksPerSecond / rate;
    }
    // The list is a snapshot taken while the table is locked. The slow storage write then happens
    // without blocking property calls or StartIO.
    list = buildDeviceList();
    host = gHost;
  }
  if (host != nullptr) host->WriteToStorage(host, storageKey(), list);
  CFRelease(list);
  return kNoError;
}

// Requesting a change alters nothing in the driver, so there is nothing to undo when the host
// abandons it.
OSStatus AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) { return kNoError; }

// ---- Interface: properties (host work threads) ----

OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t,
                             const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                             const void* inQualifierData, UInt32* outDataSize) {
  if (!isDriver(inDriver) || inAddress == nullptr || outDataSize == nullptr) {
    return kAudioHardwareIllegalOperationError;
  }
  std::lock_guard lock(stateMutex);
  Target target{};
  if (!findPublished(inObjectID, target)) return kAudioHardwareBadObjectError;
  Reply reply;
  OSStatus status = readProperty(target, *inAddress, {inQualifierDataSize, inQualifierData}, reply);
  // The output is written only on success, so the caller's variable keeps its value when the
  // property is unknown.
  if (status == kNoError) *outDataSize = reply.size();
  return status;
}

Boolean HasProperty(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                    const AudioObjectPropertyAddress* inAddress) {
  // A property exists exactly when its size can be asked for, so no second list of selectors has
  // to be maintained. The call takes stateMutex, which is not recursive, so this function must not
  // hold it.
  UInt32 size = 0;
  return GetPropertyDataSize(inDriver, inObjectID, inClientProcessID, inAddress, 0, nullptr, &size) == kNoError;
}

OSStatus IsPropertySettable(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                            const AudioObjectPropertyAddress* inAddress, Boolean* outIsSettable) {
  if (outIsSettable == nullptr) return kAudioHardwareIllegalOperationError;
  UInt32 size = 0;
  // Makes an unknown object or property return its own error before settability is considered.
  OSStatus status = GetPropertyDataSize(inDriver, inObjectID, inClientProcessID, inAddress, 0, nullptr, &size);
  if (status != kNoError) return status;
  std::lock_guard lock(stateMutex);
  Target target{};
  // Looked up a second time because the mutex was released after the size query, and a list write
  // may have removed the object in between.
  if (!findPublished(inObjectID, target)) return kAudioHardwareBadObjectError;
  AudioObjectPropertySelector selector = inAddress->mSelector;
  switch (target.kind) {
    case ObjectKind::plugIn:
      *outIsSettable = selector == kDeviceListSelector;
      break;
    case ObjectKind::device:
      *outIsSettable = selector == kAudioDevicePropertyNominalSampleRate;
      break;
    case ObjectKind::inputStream:
    case ObjectKind::outputStream:
      *outIsSettable = selector == kAudioStreamPropertyVirtualFormat ||
                       selector == kAudioStreamPropertyPhysicalFormat || selector == kAudioStreamPropertyIsActive;
      break;
  }
  return kNoError;
}

OSStatus GetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t,
                         const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                         const void* inQualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData) {
  if (!isDriver(inDriver) || inAddress == nullptr || outDataSize == nullptr || outData == nullptr) {
    return kAudioHardwareIllegalOperationError;
  }
  std::lock_guard lock(stateMutex);
  Target target{};
  if (!findPublished(inObjectID, target)) return kAudioHardwareBadObjectError;
  // Wraps the caller's buffer. From here the path is the same as for a size query, except that
  // values are copied.
  Reply reply(outData, inDataSize);
  OSStatus status = readProperty(target, *inAddress, {inQualifierDataSize, inQualifierData}, reply);
  if (status == kNoError) *outDataSize = reply.size();
  return status;
}

OSStatus writeDeviceList(UInt32 inDataSize, const void* inData) {
  if (inDataSize < sizeof(CFArrayRef)) return kAudioHardwareBadPropertySizeError;
  CFTypeRef value = nullptr;
  // The buffer holds a reference to the array, not the array's contents. The reference remains the
  // caller's; whatever the devices keep is copied from it.
  std::memcpy(&value, inData, sizeof value);
  if (value == nullptr || CFGetTypeID(value) != CFArrayGetTypeID()) return kAudioHardwareIllegalOperationError;

  // Covers both the change and the storage write. If two writers could interleave here, the one
  // that changed the table first might store its list last, and the next start would restore the
  // wrong set.
  std::lock_guard storageLock(storageMutex);
  ChangeRecord record{};
  OSStatus status = kNoError;
  CFMutableArrayRef list = nullptr;
  AudioServerPlugInHostRef host = nullptr;
  {
    std::lock_guard lock(stateMutex);
    // On any error the table is unchanged and the record stays empty, so neither a storage write
    // nor a notification follows.
    status = applyDeviceList(static_cast<CFArrayRef>(value), record);
    list = buildDeviceList();
    host = gHost;
  }
  if (status == kNoError && host != nullptr) host->WriteToStorage(host, storageKey(), list);
  CFRelease(list);
  // Writing a list equal to the current set still refreshes storage but sends no notification.
  if (host != nullptr && (record.listChanged || record.nameChangedCount > 0)) {
    auto* notification = new (std::nothrow) Notification{host, record};
    // Sent from the queue, after this call has given up its locks or without waiting for them,
    // because the host may react by calling back into the driver.
    if (notification != nullptr) dispatch_async_f(globalQueue(), notification, sendNotifications);
  }
  return status;
}

OSStatus SetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t,
                         const AudioObjectPropertyAddress* inAddress, UInt32 /*inQualifierDataSize*/,
                         const void* /*inQualifierData*/, UInt32 inDataSize, const void* inData) {
  if (!isDriver(inDriver) || inAddress == nullptr || inData == nullptr) return kAudioHardwareIllegalOperationError;
  // Handled before stateMutex is taken: writeDeviceList takes storageMutex first and then
  // stateMutex, so entering it with stateMutex held would break the lock order and lock the mutex
  // twice.
  if (inObjectID == kAudioObjectPlugInObject) {
    if (inAddress->mSelector == kDeviceListSelector) return writeDeviceList(inDataSize, inData);
    return kAudioHardwareUnknownPropertyError;
  }
  std::lock_guard lock(stateMutex);
  Target target{};
  if (!findPublished(inObjectID, target)) return kAudioHardwareBadObjectError;
  // The slot is never null here, because the only object without one, the plug-in, was handled
  // above.
  DeviceSlot& slot = *target.slot;
  bool isStream = target.kind == ObjectKind::inputStream || target.kind == ObjectKind::outputStream;
  switch (inAddress->mSelector) {
    case kAudioDevicePropertyNominalSampleRate: {
      // A selector that does not fit the kind of object leaves the switch and ends as an unknown
      // property, like the stream cases below.
      if (target.kind != ObjectKind::device) break;
      if (inDataSize < sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
      Float64 rate = 0;
      std::memcpy(&rate, inData, sizeof rate);
      // Success means that the change was accepted, not that it has happened: the device reports
      // the old rate until the host performs the change.
      return requestSampleRateChange(slot, slot.sampleRate, rate);
    }
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat: {
      if (!isStream) break;
      AudioStreamBasicDescription format{};
      if (inDataSize < sizeof format) return kAudioHardwareBadPropertySizeError;
      std::memcpy(&format, inData, sizeof format);
      // A format can change only the sample rate. Anything but 32-bit linear PCM with the device's
      // own channel count is refused.
      if (format.mFormatID != kAudioFormatLinearPCM || format.mChannelsPerFrame != slot.channels ||
          format.mBitsPerChannel != 32) {
        return kAudioDeviceUnsupportedFormatError;
      }
      return requestSampleRateChange(slot, slot.sampleRate, format.mSampleRate);
    }
    case kAudioStreamPropertyIsActive: {
      if (!isStream) break;
      UInt32 active = 0;
      if (inDataSize < sizeof active) return kAudioHardwareBadPropertySizeError;
      std::memcpy(&active, inData, sizeof active);
      (target.kind == ObjectKind::inputStream ? slot.inputStreamActive : slot.outputStreamActive) = active != 0;
      return kNoError;
    }
    default:
      break;
  }
  return kAudioHardwareUnknownPropertyError;
}

// ---- Interface: IO ----

// Host work threads.
OSStatus StartIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 /*inClientID*/) {
  if (!isDriver(inDriver)) return kAudioHardwareBadObjectError;
  std::lock_guard lock(stateMutex);
  DeviceSlot* slot = findDeviceForIO(inDeviceObjectID, false);
  if (slot == nullptr) return kAudioHardwareBadDeviceError;
  // Only the first client clears the ring and restarts the clock. A client that joins later shares
  // the running timeline, which a reset would break for the others.
  if (slot->ioRunCount == 0) {
    // Removes samples left from the previous run. The memset needs no ioLock since no IO is
    // running on the device yet, and it would hold up the IO threads of other devices.
    std::memset(slot->ringBuffer, 0, sizeof(Float32) * slot->channels * kRingFrames);
    UInt64 now = mach_absolute_time();
    // Anchor and counter must change together, because the IO path computes time stamps from both.
    IOLock ioGuard;
    slot->anchorHostTime = now;
    slot->periodCounter = 0;
  }
  ++slot->ioRunCount;
  return kNoError;
}

// Host work threads.
OSStatus StopIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 /*inClientID*/) {
  if (!isDriver(inDriver)) return kAudioHardwareBadObjectError;
  std::lock_guard lock(stateMutex);
  // Pending devices are included, since this call is what finally lets them go.
  DeviceSlot* slot = findDeviceForIO(inDeviceObjectID, true);
  if (slot == nullptr) return kAudioHardwareBadDeviceError;
  if (slot->ioRunCount > 0) --slot->ioRunCount;
  // The last client of a removed device has stopped, so the removal that applyDeviceList put off
  // is completed here.
  if (slot->ioRunCount == 0 && slot->pendingRemoval != 0) freeSlot(*slot);
  return kNoError;
}

// Real-time IO thread: takes only ioLock, allocates nothing.
OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 /*inClientID*/,
                          Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed) {
  if (!isDriver(inDriver)) return kAudioHardwareBadObjectError;
  UInt64 now = mach_absolute_time();
  UInt64 hostTime = 0;
  UInt64 periods = 0;
  {
    IOLock lock;
    DeviceSlot* slot = findDeviceForIO(inDeviceObjectID, true);
    if (slot == nullptr) return kAudioHardwareBadDeviceError;
    // Host ticks for one trip round the ring. At 500 ticks per frame it is 500 * 16384 = 8,192,000
    // ticks, about 0.34 seconds at 24 MHz.
    Float64 period = slot->hostTicksPerFrame * kRingFrames;
    UInt64 anchor = slot->anchorHostTime;
    UInt64 n = slot->periodCounter;
    // Computed from the anchor by multiplication and not by adding to the last time stamp, so the
    // rounding to whole ticks does not build up over many periods.
    UInt64 next = anchor + static_cast<UInt64>(static_cast<Float64>(n + 1) * period);
    // Moves on by at most one period per call. With the anchor at 0 and a period of 8,192,000, a
    // call at tick 9,000,000 raises the counter from 0 to 1 and reports host time 8,192,000 with
    // sample time 16384; the next call before tick 16,384,000 reports the same pair.
    if (next <= now) {
      slot->periodCounter = n + 1;
      hostTime = next;
    } else {
      hostTime = anchor + static_cast<UInt64>(static_cast<Float64>(n) * period);
    }
    // Read after the possible increment and still under the lock, so that sample time and host
    // time describe the same period.
    periods = slot->periodCounter;
  }
  if (outSampleTime != nullptr) *outSampleTime = static_cast<Float64>(periods * kRingFrames);
  if (outHostTime != nullptr) *outHostTime = hostTime;
  if (outSeed != nullptr) *outSeed = 1;
  return kNoError;
}

OSStatus WillDoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID, UInt32, UInt32 inOperationID,
                           Boolean* outWillDo, Boolean* outWillDoInPlace) {
  if (!isDriver(inDriver)) return kAudioHardwareBadObjectError;
  // The driver takes part in two steps of the IO cycle: handing input to the host and receiving
  // the final output mix. DoIOOperation handles these same two, so both places must change
  // together.
  if (outWillDo != nullptr) {
    *outWillDo = inOperationID == kAudioServerPlugInIOOperationReadInput ||
                 inOperationID == kAudioServerPlugInIOOperationWriteMix;
  }
  // The work is done in the main buffer, which is why DoIOOperation ignores the secondary one.
  if (outWillDoInPlace != nullptr) *outWillDoInPlace = true;
  return kNoError;
}

OSStatus BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                          const AudioServerPlugInIOCycleInfo*) {
  // There is nothing to set up or finish around an operation: each DoIOOperation call is complete
  // in itself.
  return kNoError;
}

OSStatus EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                        const AudioServerPlugInIOCycleInfo*) {
  return kNoError;
}

// The ring frame of a sample time: negative (and NaN) times read from frame 0.
UInt32 ringPosition(Float64 sampleTime) {
  if (!(sampleTime > 0.0)) return 0;
  if (!(sampleTime < 18446744073709551616.0)) {
    // Beyond what converts to a 64-bit integer: the same frame, reduced in floating point.
    Float64 reduced = std::fmod(sampleTime, static_cast<Float64>(kRingFrames));
    // Infinity also arrives here. Its remainder is NaN, which fails both comparisons, so the
    // result is frame 0 and not an undefined conversion.
    return reduced >= 0.0 && reduced < kRingFrames ? static_cast<UInt32>(reduced) : 0;
  }
  // Sample time 20000.0 gives 20000 - 16384 = frame 3616. The fraction of a sample time is
  // dropped.
  return static_cast<UInt32>(static_cast<UInt64>(sampleTime) % kRingFrames);
}

// Real-time IO thread: takes ioLock for the look-up only, allocates nothing.
OSStatus DoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                       AudioObjectID /*inStreamObjectID*/, UInt32 /*inClientID*/, UInt32 inOperationID,
                       UInt32 inIOBufferFrameSize, const AudioServerPlugInIOCycleInfo* inIOCycleInfo,
                       void* ioMainBuffer, void* /*ioSecondaryBuffer*/) {
  if (!isDriver(inDriver) || inIOCycleInfo == nullptr || ioMainBuffer == nullptr) {
    return kAudioHardwareIllegalOperationError;
  }
  // The ring is used after ioLock is released, so the copying does not hold up other threads. It
  // stays allocated because a slot with a run count above zero is freed only by the last StopIO.
  Float32* ring = nullptr;
  UInt32 channels = 0;
  bool found = false;
  bool isDevice = false;
  {
    IOLock lock;
    for (const auto& slot : gSlots) {
      // Devices pending removal are still served, so clients can go on until they stop.
      if (slot.inUse == 0 && slot.pendingRemoval == 0) continue;
      if (slot.deviceID == inDeviceObjectID || slot.inputStreamID == inDeviceObjectID ||
          slot.outputStreamID == inDeviceObjectID) {
        found = true;
        ring = slot.ringBuffer;
        channels = slot.channels;
        isDevice = slot.deviceID == inDeviceObjectID;
        break;
      }
    }
  }
  if (!found) return kAudioHardwareBadDeviceError;
  // The stream IDs take part in the search, but only the device's own ID is accepted for IO.
  if (!isDevice || ring == nullptr) return kAudioHardwareBadDeviceError;
  // With at most one ring of frames, the wrapped tail ends at or before the starting position. A
  // larger block would run into its own beginning and past the end of the ring.
  if (inIOBufferFrameSize > kRingFrames) return kAudioHardwareIllegalOperationError;

  bool reading = inOperationID == kAudioServerPlugInIOOperationReadInput;
  // Other operations succeed without doing anything, in line with the answer from
  // WillDoIOOperation.
  if (!reading && inOperationID != kAudioServerPlugInIOOperationWriteMix) return kNoError;

  // The block of frames starts at the cycle's time in the ring and wraps at its end: head
  // frames from `position`, then the rest from frame 0.
  UInt32 position =
      ringPosition(reading ? inIOCycleInfo->mInputTime.mSampleTime : inIOCycleInfo->mOutputTime.mSampleTime);
  // For 512 frames at position 16000 the head is 384 frames and the tail 128 from frame 0. When
  // the block fits, the tail is 0 and the second copy moves no bytes.
  UInt32 head = kRingFrames - position < inIOBufferFrameSize ? kRingFrames - position : inIOBufferFrameSize;
  const size_t frameBytes = sizeof(Float32) * channels;
  const size_t headBytes = head * frameBytes;
  const size_t tailBytes = (inIOBufferFrameSize - head) * frameBytes;
  Float32* ringHead = ring + static_cast<size_t>(position) * channels;
  auto* buffer = static_cast<Float32*>(ioMainBuffer);
  Float32* bufferTail = buffer + static_cast<size_t>(head) * channels;
  if (reading) {
    std::memcpy(buffer, ringHead, headBytes);
    std::memcpy(bufferTail, ring, tailBytes);
    // Each written frame is heard once: what was read is silence from now on.
    std::memset(ringHead, 0, headBytes);
    // The wrapped part is cleared too, and only after both parts have been copied out.
    std::memset(ring, 0, tailBytes);
  } else {
    // The host has already mixed every client's output: the ring is overwritten, not mixed into.
    std::memcpy(ringHead, buffer, headBytes);
    // A later read whose input sample time falls on the same ring frames picks these samples up,
    // which is how output comes back as input.
    std::memcpy(ring, bufferTail, tailBytes);
  }
  return kNoError;
}

}  // namespace

// The bundle's factory, registered in Info.plist under the audio server plug-in type.
ZENTARI_EXPORT void* ZentariAudioEngine_Create(CFAllocatorRef /*allocator*/, CFUUIDRef requestedTypeUUID) {
  // The type test guards the call below, which needs a real CFUUID; a null or foreign object gets
  // null back.
  if (requestedTypeUUID == nullptr || CFGetTypeID(requestedTypeUUID) != CFUUIDGetTypeID()) return nullptr;
  // Only the audio server plug-in type is served. The host then asks the returned reference for
  // its interface through QueryInterface.
  if (!sameUUID(CFUUIDGetUUIDBytes(requestedTypeUUID), kPlugInTypeBytes)) return nullptr;
  return gDriverRef;
}
