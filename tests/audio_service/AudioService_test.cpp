/*
 * Checks the emulated audio service through the same C calls a client makes, with a loaded driver
 * plug-in behind it. The helpers at the top turn property calls into plain IDs, texts and channel
 * counts and record a failed expectation when a status is not the one named, so a test body reads
 * as a list of facts. Each fixture test gets its own temporary machine and service; it changes the
 * machine or the driver's device list, waits for the notifications, then reads the state back.
 * Device lists are compared by position, simulated hardware first and driver devices after it. The
 * last test leaves the fixture aside and starts the process's default service instead.
 */
#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CFStandIn.h>
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <libproc.h>
#include <unistd.h>
#include <CoreFoundation/CFRef.hpp>

#include <AppKit/NSRunningApplication.hpp>
#include <AudioService/AudioService.hpp>
#include <PlugInHost/PlugInHost.hpp>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "TestMachine.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using velmo::test_support::TestMachine;

// The driver's own property for its device list: one CF array of dictionaries with "uid", "name"
// and "channels". It is declared on the plug-in object and not on its devices, so reads and writes
// go to `plugIn()`.
constexpr AudioObjectPropertySelector deviceListProperty = 'ztdv';

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// Asks for the size first and then for the data, so one read uses two service calls, which matters
// when faults are counted or tied to the size query. The second resize follows the size the read
// gave back, as the list may have become shorter in between. Three devices give 12 bytes and so
// three IDs.
std::vector<AudioObjectID> readIDs(AudioObjectID object, AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  const auto where = address(selector, scope);
  UInt32 size = 0;
  EXPECT_EQ(AudioObjectGetPropertyDataSize(object, &where, 0, nullptr, &size), 0);
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  EXPECT_EQ(AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, ids.data()), 0);
  ids.resize(size / sizeof(AudioObjectID));
  return ids;
}

// Reads one fixed-size value and checks the status against `expected`. The value starts as zero,
// so a call that fails without writing gives 0 or null, and the tests compare with that. For a CF
// type the caller owns the reference it gets and has to release it.
template <typename T>
T read(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus expected = 0) {
  const auto where = address(selector);
  T value{};
  UInt32 size = sizeof value;
  EXPECT_EQ(AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value), expected);
  return value;
}

// The Ref takes over the reference that the read hands out and releases it on return. A null
// string becomes "(null)", so a missing text shows up as a failed comparison.
std::string readText(AudioObjectID object, AudioObjectPropertySelector selector) {
  const cf::Ref<CFStringRef> string(read<CFStringRef>(object, selector));
  return cf::utf8(string.get()).value_or("(null)");
}

// Gives the channel count of each stream in one scope, in stream order; the interface's input
// gives {2, 6}. AudioBufferList has a variable length, so the bytes are sized by the service's
// answer.
std::vector<UInt32> streamLayout(AudioObjectID device, AudioObjectPropertyScope scope) {
  const auto where = address(kAudioDevicePropertyStreamConfiguration, scope);
  UInt32 size = 0;
  EXPECT_EQ(AudioObjectGetPropertyDataSize(device, &where, 0, nullptr, &size), 0);
  // A list of no buffers can be shorter than the declared struct, which already includes one
  // buffer. The minimum size keeps the cast within the allocation, and a buffer count of zero then
  // gives an empty vector.
  std::vector<std::byte> bytes(std::max<UInt32>(size, sizeof(AudioBufferList)));
  EXPECT_EQ(AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, bytes.data()), 0);
  const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
  std::vector<UInt32> channels;
  for (UInt32 i = 0; i < list->mNumberBuffers; ++i) channels.push_back(list->mBuffers[i].mNumberChannels);
  return channels;
}

// Turns a UID or a bundle ID into an object ID. An unknown key is not an error here: the status is
// still 0 and the result is 0, so callers check the ID itself.
AudioObjectID translate(AudioObjectPropertySelector selector, const std::string& key) {
  const auto string = cf::string(key);
  // The qualifier is the reference itself, passed by address with the size of a pointer. `string`
  // owns the text and has to live until the call returns.
  const CFStringRef qualifier = string.get();
  const auto where = address(selector);
  AudioObjectID result = 0;
  UInt32 size = sizeof result;
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, sizeof qualifier, &qualifier, &size, &result),
            0);
  return result;
}

/// Writes a device list of (uid, name, channels) entries to the driver.
OSStatus writeDeviceList(AudioObjectID plugIn, const std::vector<std::tuple<std::string, std::string, int>>& specs) {
  // The CF callbacks make the array and the dictionaries retain what is put in them. That is why
  // the temporary keys, values and entries below can be released at once while the list stays
  // whole.
  const cf::Ref<CFMutableArrayRef> list(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  for (const auto& [uid, name, channels] : specs) {
    const cf::Ref<CFMutableDictionaryRef> entry(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    const auto put = [&](const char* key, const auto& value) {
      CFDictionarySetValue(entry.get(), cf::string(key).get(), value.get());
    };
    put("uid", cf::string(uid));
    put("name", cf::string(name));
    const SInt32 count = channels;
    put("channels", cf::Ref<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberSInt32Type, &count)));
    CFArrayAppendValue(list.get(), entry.get());
  }
  const auto where = address(deviceListProperty);
  // The property's data is one CF reference, so the call gets the address of this variable and the
  // size of a pointer, not the size of the array's contents. The driver's status is returned
  // unchecked because some tests expect a refusal.
  const CFArrayRef data = list.get();
  return AudioObjectSetPropertyData(plugIn, &where, 0, nullptr, sizeof data, &data);
}

// The order here is relied on by index: the speakers are devices[0] and the interface devices[1]
// in every list read, and the driver's devices follow. Process 702 is a child of 701 and plays
// nothing, and only 701 is also an application, which gives the lookups a case of each kind. Tests
// call this again to get the description of the speakers they plug back in.
MachineDescription smallMachine() {
  MachineDescription machine;
  machine.devices = {
      {"spk", "Speakers", "model.speakers", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000},
      {"box", "Interface", "model.box", 'usb ', {2, 6}, {4}, 96000},
  };
  machine.defaultOutputDevice = "spk";
  machine.defaultInputDevice = "box";
  machine.processes = {{701, "com.example.player", 1, true, false}, {702, "com.example.helper", 701, false, false}};
  machine.applications = {{701, "com.example.player"}};
  return machine;
}

/// A service of its own on a temporary emulated machine with the built driver installed.
class AudioServiceTest : public ::testing::Test {
 protected:
  // The order matters. Draining the service first lets its pending notifications reach the main
  // queue, which is then emptied while the service still exists. The fixture's own reference goes
  // next, so that it does not hold the service when the machine stops it.
  void TearDown() override {
    service_->inspection().drain();
    drainMainQueue();
    service_.reset();
    machine_.stopService();
  }

  /// A new service on the same folders.
  void start() { service_ = machine_.startService(); }

  // Looks the ID up on each call instead of keeping it, because a restart or a new service numbers
  // its objects again.
  AudioObjectID plugIn() {
    return translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, "com.zentari.audioengine");
  }

  // Has to be declared before `service_`, whose initialiser asks this machine for the service;
  // members are initialised in the order of their declaration.
  TestMachine machine_{{.machine = smallMachine(), .driver = true}};
  std::shared_ptr<AudioService> service_ = machine_.sharedService();
};

// Compares the first published state with the machine description, property by property, and then
// checks that the driver's device is linked both ways: its streams and the plug-in name it, and it
// names the plug-in as its owner.
TEST_F(AudioServiceTest, PublishesSimulatedHardwareAndTheDriversDevices) {
  const auto devices = readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  ASSERT_EQ(devices.size(), 3U);  // two simulated devices, then the driver's default device
  EXPECT_EQ(readText(devices[0], kAudioDevicePropertyDeviceUID), "spk");
  EXPECT_EQ(readText(devices[1], kAudioObjectPropertyName), "Interface");
  EXPECT_EQ(readText(devices[1], kAudioDevicePropertyModelUID), "model.box");
  EXPECT_EQ(read<UInt32>(devices[1], kAudioDevicePropertyTransportType), static_cast<UInt32>('usb '));
  // Each stream is its own buffer: the interface has two input streams of 2 and 6 channels, not
  // one of 8. The speakers have no input, so their input layout is empty.
  EXPECT_EQ(streamLayout(devices[1], kAudioObjectPropertyScopeInput), (std::vector<UInt32>{2, 6}));
  EXPECT_EQ(streamLayout(devices[1], kAudioObjectPropertyScopeOutput), (std::vector<UInt32>{4}));
  EXPECT_EQ(streamLayout(devices[0], kAudioObjectPropertyScopeInput), std::vector<UInt32>{});

  const AudioObjectID velmo = devices[2];
  EXPECT_EQ(readText(velmo, kAudioDevicePropertyDeviceUID), "com.zentari.audio.device.default");
  EXPECT_EQ(readText(velmo, kAudioObjectPropertyName), "Velmo Audio");
  EXPECT_EQ(readText(velmo, kAudioDevicePropertyModelUID), "com.zentari.audio.model.loopback");
  EXPECT_EQ(streamLayout(velmo, kAudioObjectPropertyScopeInput), (std::vector<UInt32>{2}));
  EXPECT_EQ(streamLayout(velmo, kAudioObjectPropertyScopeOutput), (std::vector<UInt32>{2}));
  // Object IDs in the plug-in's answers are the service's.
  const auto streams = readIDs(velmo, kAudioDevicePropertyStreams);
  ASSERT_EQ(streams.size(), 2U);
  for (const auto stream : streams) EXPECT_EQ(read<AudioObjectID>(stream, kAudioObjectPropertyOwner), velmo);
  EXPECT_EQ(read<AudioObjectID>(velmo, kAudioObjectPropertyOwner), plugIn());
  EXPECT_EQ(readIDs(plugIn(), kAudioPlugInPropertyDeviceList), std::vector<AudioObjectID>{velmo});
  EXPECT_EQ(readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyPlugInList), std::vector<AudioObjectID>{plugIn()});

  // The description names its defaults by UID; the service answers with the IDs those devices were
  // given.
  EXPECT_EQ(read<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), devices[0]);
  EXPECT_EQ(read<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), devices[1]);
}

TEST_F(AudioServiceTest, Translations) {
  const auto devices = readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  EXPECT_EQ(translate(kAudioHardwarePropertyTranslateUIDToDevice, "box"), devices[1]);
  EXPECT_EQ(translate(kAudioHardwarePropertyTranslateUIDToDevice, "com.zentari.audio.device.default"), devices[2]);
  EXPECT_EQ(translate(kAudioHardwarePropertyTranslateUIDToDevice, "nothing"), 0U);
  // A driver device's related devices name it by its service ID, not the plug-in's own.
  EXPECT_EQ(readIDs(devices[2], kAudioDevicePropertyRelatedDevices), std::vector<AudioObjectID>{devices[2]});
  EXPECT_NE(plugIn(), 0U);
  EXPECT_EQ(translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, "com.example.other"), 0U);

  // This translation takes a plain pid_t as its qualifier rather than a CF string, so the
  // `translate` helper cannot be used for it.
  const auto where = address(kAudioHardwarePropertyTranslatePIDToProcessObject);
  // One simulated process, the test process itself and a number the machine does not know. The
  // unknown one still gives status 0, with object 0.
  for (const pid_t pid : {701, static_cast<int>(getpid()), 999}) {
    AudioObjectID process = 0;
    UInt32 size = sizeof process;
    ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, sizeof pid, &pid, &size, &process), 0);
    if (pid == 999) {
      EXPECT_EQ(process, 0U);
    } else {
      EXPECT_EQ(read<SInt32>(process, kAudioProcessPropertyPID), pid);
    }
  }
  // A translation without its qualifier is a size error, not a crash.
  AudioObjectID result = 0;
  UInt32 size = sizeof result;
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, &size, &result),
            kAudioHardwareBadPropertySizeError);
}

// The process objects, the libproc call and the application lookup all have to describe the same
// emulated machine, while the real test process stays visible among the simulated ones.
TEST_F(AudioServiceTest, ProcessesAndTheirMachineLookups) {
  const auto processes = readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  ASSERT_EQ(processes.size(), 3U);  // the two simulated ones and this process
  EXPECT_EQ(readText(processes[0], kAudioProcessPropertyBundleID), "com.example.player");
  EXPECT_EQ(read<UInt32>(processes[0], kAudioProcessPropertyIsRunningOutput), 1U);
  EXPECT_EQ(read<UInt32>(processes[1], kAudioProcessPropertyIsRunningOutput), 0U);
  EXPECT_EQ(read<SInt32>(processes[2], kAudioProcessPropertyPID), getpid());

  proc_bsdinfo info{};
  // proc_pidinfo gives the number of bytes it filled in, so success is the full size of the struct
  // and not 0.
  ASSERT_EQ(proc_pidinfo(702, PROC_PIDTBSDINFO, 0, &info, sizeof info), static_cast<int>(sizeof info));
  EXPECT_EQ(info.pbi_ppid, 701U);
  ASSERT_EQ(proc_pidinfo(getpid(), PROC_PIDTBSDINFO, 0, &info, sizeof info), static_cast<int>(sizeof info));
  EXPECT_EQ(info.pbi_ppid, static_cast<uint32_t>(getppid()));
  // A buffer one byte too small gets nothing, not a cut struct; the answer is 0, the same as for
  // the unknown process below.
  EXPECT_EQ(proc_pidinfo(getpid(), PROC_PIDTBSDINFO, 0, &info, sizeof info - 1), 0);
  EXPECT_EQ(proc_pidinfo(0x7FFFFFF0, PROC_PIDTBSDINFO, 0, &info, sizeof info), 0);

  const auto player = NSRunningApplication::runningApplicationWithProcessIdentifier(701);
  ASSERT_NE(player, nullptr);
  EXPECT_EQ(player->bundleIdentifier(), "com.example.player");
  // 702 is a process but is not listed as an application, so the lookup gives null though libproc
  // knows it.
  EXPECT_EQ(NSRunningApplication::runningApplicationWithProcessIdentifier(702), nullptr);

  // Processes come, change and go, and the list says so.
  std::atomic<int> listChanges{0};
  // A listener is a shared pointer to a const function because its removal is matched by handle,
  // not by content. The same handle is therefore kept for the remove call at the end, which also
  // has to come before the captured counter goes out of scope.
  const auto listener = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
      [&](UInt32, const AudioObjectPropertyAddress*) { ++listChanges; });
  const auto where = address(kAudioHardwarePropertyProcessObjectList);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &where, &DispatchQueue::main(), listener), 0);
  service_->machineControl().addProcess({703, "com.example.new", 1, true, false});
  // The listener's queue is the main one and the test runs on the main thread, so nothing is
  // delivered until the test runs that queue itself.
  EXPECT_TRUE(runMainQueueUntil([&] { return listChanges == 1; }));
  EXPECT_TRUE(service_->machineControl().removeProcess(701));
  EXPECT_TRUE(runMainQueueUntil([&] { return listChanges == 2; }));
  // The object of the removed process is gone with it. The read fails and leaves the value at 0.
  EXPECT_EQ(read<SInt32>(processes[0], kAudioProcessPropertyPID, kAudioHardwareBadObjectError), 0);
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &where, &DispatchQueue::main(), listener),
            0);
}

// Follows a write to the driver's list all the way round: the plug-in takes it, tells the service,
// the service updates its own device list and the client's listener hears of it on the main queue.
TEST_F(AudioServiceTest, DriverListWriteIsHeardAsADeviceListChange) {
  const AudioObjectID velmo = translate(kAudioHardwarePropertyTranslateUIDToDevice, "com.zentari.audio.device.default");
  std::atomic<int> changes{0};
  std::atomic<bool> onMain{false};
  const auto listener = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
      [&](UInt32 count, const AudioObjectPropertyAddress* addresses) {
        onMain = isMainThread();
        // One notification can carry several addresses, so each is looked at and only those for
        // the device list are counted.
        for (UInt32 i = 0; i < count; ++i) changes += addresses[i].mSelector == kAudioHardwarePropertyDevices ? 1 : 0;
      });
  const auto where = address(kAudioHardwarePropertyDevices);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &where, &DispatchQueue::main(), listener), 0);

  // The default device is written again beside the new one, since a write replaces the whole list;
  // leaving a device out removes it, as the later write does.
  ASSERT_EQ(writeDeviceList(plugIn(), {{"com.zentari.audio.device.default", "Velmo Audio", 2},
                                       {"com.example.studio", "Studio", 8}}),
            0);
  service_->inspection().drain();
  // Waits for at least one change and not for an exact number, so the test does not depend on how
  // many notifications one write causes.
  EXPECT_TRUE(runMainQueueUntil([&] { return changes > 0; }));
  EXPECT_TRUE(onMain);

  const auto devices = readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  ASSERT_EQ(devices.size(), 4U);
  EXPECT_EQ(devices[2], velmo);  // kept devices keep their ID
  EXPECT_EQ(readText(devices[3], kAudioDevicePropertyDeviceUID), "com.example.studio");
  EXPECT_EQ(streamLayout(devices[3], kAudioObjectPropertyScopeOutput), (std::vector<UInt32>{8}));

  // The driver's own answer to its list comes through, owned by the caller.
  const cf::Ref<CFArrayRef> list(read<CFArrayRef>(plugIn(), deviceListProperty));
  ASSERT_TRUE(list);
  EXPECT_EQ(CFArrayGetCount(list.get()), 2);

  // A rejected list changes nothing and the driver's status comes back.
  EXPECT_EQ(writeDeviceList(plugIn(), {{"dup", "A", 2}, {"dup", "B", 2}}), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), devices);

  // Removing the default device: it leaves the list; its ID is never given again.
  changes = 0;
  ASSERT_EQ(writeDeviceList(plugIn(), {{"com.example.studio", "Studio", 8}}), 0);
  service_->inspection().drain();
  EXPECT_TRUE(runMainQueueUntil([&] { return changes > 0; }));
  const auto after = readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  ASSERT_EQ(after.size(), 3U);
  // The studio moves from position 3 to position 2 but keeps its ID; the ID follows the device,
  // not its place in the list.
  EXPECT_EQ(after[2], devices[3]);
  EXPECT_EQ(read<UInt32>(velmo, kAudioDevicePropertyTransportType, kAudioHardwareBadObjectError), 0U);

  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &where, &DispatchQueue::main(), listener),
            0);
}

// Two listeners on the same property and one on another show that a change reaches each matching
// listener once, and that removing one leaves the others in place.
TEST_F(AudioServiceTest, ListenersAreIndependentAndStopWhenRemoved) {
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  // Each call makes a new handle, even for the same counter. The failed removal below depends on
  // this: a fresh handle on `first` does the same work as `a` but is not the one that was added.
  auto make = [](std::atomic<int>& counter) {
    return std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
        [&counter](UInt32, const AudioObjectPropertyAddress*) { ++counter; });
  };
  const auto a = make(first);
  const auto b = make(second);
  const auto where = address(kAudioHardwarePropertyDevices);
  // A queue of the test's own runs the listeners off the main thread, so the main queue need not
  // be run here.
  DispatchQueue queue("com.example.listeners");
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &where, &queue, a), 0);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &where, &queue, b), 0);
  // A listener for another property hears nothing of this one.
  const auto processes = address(kAudioHardwarePropertyProcessObjectList);
  std::atomic<int> other{0};
  const auto c = make(other);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &processes, &queue, c), 0);

  ASSERT_TRUE(service_->machineControl().unplugDevice("spk"));
  // The empty block runs after the listener blocks already queued, so the counters are settled
  // when sync returns. This relies on the notifications being queued before `unplugDevice`
  // returns.
  queue.sync([] {});
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(other, 0);

  // Removal needs the same handle; then only the other listener hears.
  EXPECT_NE(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &where, &queue, make(first)), 0);
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &where, &queue, a), 0);
  service_->machineControl().plugDevice(smallMachine().devices[0]);
  queue.sync([] {});
  // `first` stays at 1 because `a` was removed before the speakers came back, while `second` goes
  // from 1 to 2.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &where, &queue, b), 0);
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &processes, &queue, c), 0);
  EXPECT_EQ(service_->inspection().listenerCount(), 0U);
  // A listener on an object that does not exist is accepted and removed like any other.
  const auto ghost = address(kAudioDevicePropertyDeviceIsAlive);
  EXPECT_EQ(AudioObjectAddPropertyListenerBlock(12345, &ghost, &queue, a), 0);
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(12345, &ghost, &queue, a), 0);
}

// An ID belongs to one stay of a device on the machine, while its UID names it across stays. A
// client that has to find the device again must therefore go by the UID.
TEST_F(AudioServiceTest, UnpluggedDeviceLeavesAndComesBackWithANewID) {
  const auto before = readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  std::atomic<int> alive{0};
  const auto listener = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
      [&](UInt32, const AudioObjectPropertyAddress*) { ++alive; });
  const auto where = address(kAudioDevicePropertyDeviceIsAlive);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(before[0], &where, &DispatchQueue::main(), listener), 0);

  ASSERT_TRUE(service_->machineControl().unplugDevice("spk"));
  // The second call finds no such device and says so instead of failing.
  EXPECT_FALSE(service_->machineControl().unplugDevice("spk"));
  EXPECT_TRUE(runMainQueueUntil([&] { return alive == 1; }));
  EXPECT_EQ(readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).size(), 2U);
  // With the default output gone the answer is 0; the interface is not chosen in its place though
  // it has an output. Once the speakers are back they are the default again under their new ID, so
  // the choice is kept by UID.
  EXPECT_EQ(read<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), 0U);

  service_->machineControl().plugDevice(smallMachine().devices[0]);
  const AudioObjectID again = translate(kAudioHardwarePropertyTranslateUIDToDevice, "spk");
  EXPECT_NE(again, 0U);
  EXPECT_NE(again, before[0]);
  EXPECT_EQ(read<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), again);
  // The listener is still registered under the old ID after its object has gone, and it has to be
  // removed with that same ID.
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(before[0], &where, &DispatchQueue::main(), listener), 0);
}

// Covers three kinds of planned fault: a number of failing calls, a fault limited to the size
// query, and a device that disappears right after it was listed.
TEST_F(AudioServiceTest, InjectedFaults) {
  const auto devices = readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  // The count is used up call by call: two reads of the name fail, and the third gives "Speakers".
  service_->faults().failNextCalls(devices[0], kAudioObjectPropertyName, kAudioHardwareUnknownPropertyError, 2);
  EXPECT_EQ(read<CFStringRef>(devices[0], kAudioObjectPropertyName, kAudioHardwareUnknownPropertyError), nullptr);
  EXPECT_EQ(read<CFStringRef>(devices[0], kAudioObjectPropertyName, kAudioHardwareUnknownPropertyError), nullptr);
  EXPECT_EQ(readText(devices[0], kAudioObjectPropertyName), "Speakers");

  // Only the size query of the list fails.
  service_->faults().failNextCalls(kAudioObjectSystemObject, kAudioHardwarePropertyDevices,
                                   kAudioHardwareUnspecifiedError, 1, platform::FaultPlan::Call::size);
  const auto where = address(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  // This direct query uses up the single fault. `readIDs` starts with a size query of its own and
  // would otherwise fail on it.
  EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &where, 0, nullptr, &size),
            kAudioHardwareUnspecifiedError);
  EXPECT_EQ(readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), devices);

  // A device vanishes between the list read and the reads of its properties.
  service_->faults().dropAfterNextListRead(devices[1]);
  // The list still holds the interface because the drop happens after the answer. The next read of
  // that device then fails, which is the race a client has to cope with between listing devices
  // and asking about them.
  EXPECT_EQ(readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), devices);
  EXPECT_EQ(read<CFStringRef>(devices[1], kAudioDevicePropertyDeviceUID, kAudioHardwareBadObjectError), nullptr);
  EXPECT_EQ(readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).size(), 2U);
}

TEST_F(AudioServiceTest, FaultsFromTheMachineDescriptionApplyAtStart) {
  auto machine = smallMachine();
  // Each entry gives the target, the property, the kind of call, the status and how many calls
  // fail. The last one names a device that does not exist and must not keep the service from
  // starting.
  machine.faults = {{"plugIn:com.zentari.audioengine", deviceListProperty, "set", 'what', 1},
                    {"device:spk", kAudioObjectPropertyName, "any", 'who?', 2},
                    {"device:absent", kAudioObjectPropertyName, "any", 'who?', 1}};
  // The fixture has already started a service without faults, so a new one is started from the
  // changed description. Faults are picked up at the start.
  service_ = machine_.startService(machine);
  // The "set" fault fails one write with its own status, and the same write then succeeds.
  EXPECT_EQ(writeDeviceList(plugIn(), {{"a", "A", 2}}), static_cast<OSStatus>('what'));
  EXPECT_EQ(writeDeviceList(plugIn(), {{"a", "A", 2}}), 0);
  const AudioObjectID speakers = translate(kAudioHardwarePropertyTranslateUIDToDevice, "spk");
  EXPECT_EQ(read<CFStringRef>(speakers, kAudioObjectPropertyName, 'who?'), nullptr);
  EXPECT_EQ(read<CFStringRef>(speakers, kAudioObjectPropertyName, 'who?'), nullptr);
  EXPECT_EQ(readText(speakers, kAudioObjectPropertyName), "Speakers");
}

// The driver's list has to outlive both a restart inside the process and a wholly new service,
// because it is stored in the machine's folders and not just held in memory.
TEST_F(AudioServiceTest, RestartReloadsThePlugInWithItsStoredList) {
  ASSERT_EQ(writeDeviceList(plugIn(), {{"com.example.kept", "Kept", 4}}), 0);
  service_->inspection().drain();
  const AudioObjectID before = translate(kAudioHardwarePropertyTranslateUIDToDevice, "com.example.kept");
  ASSERT_NE(before, 0U);

  std::atomic<int> restarts{0};
  const auto listener = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
      [&](UInt32, const AudioObjectPropertyAddress*) { ++restarts; });
  const auto where = address(kAudioHardwarePropertyServiceRestarted);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &where, &DispatchQueue::main(), listener), 0);
  service_->machineControl().restart();
  EXPECT_TRUE(runMainQueueUntil([&] { return restarts == 1; }));

  const AudioObjectID after = translate(kAudioHardwarePropertyTranslateUIDToDevice, "com.example.kept");
  EXPECT_NE(after, 0U);
  // The IDs differ because "com.example.kept" was first added while the default device already had
  // its ID. After the restart it is the plug-in's only device and gets an earlier number.
  EXPECT_NE(after, before);
  EXPECT_EQ(readText(after, kAudioObjectPropertyName), "Kept");
  EXPECT_EQ(read<UInt32>(before, kAudioDevicePropertyTransportType, kAudioHardwareBadObjectError), 0U);
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &where, &DispatchQueue::main(), listener),
            0);

  // A whole new service on the same folders (a daemon started afresh) restores the list too.
  service_->inspection().drain();
  start();
  EXPECT_NE(translate(kAudioHardwarePropertyTranslateUIDToDevice, "com.example.kept"), 0U);
}

// Shows why a client must not keep an ID across a restart: the number can come back as a different
// device, so a stale ID may work and name the wrong thing.
TEST_F(AudioServiceTest, RestartNumbersTheObjectsAfresh) {
  constexpr auto uidToDevice = kAudioHardwarePropertyTranslateUIDToDevice;
  ASSERT_EQ(writeDeviceList(plugIn(), {{"com.zentari.audio.device.default", "Velmo Audio", 2},
                                       {"com.example.studio", "Studio", 8}}),
            0);
  service_->inspection().drain();
  const auto before = readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  ASSERT_EQ(before.size(), 4U);
  const AudioObjectID keptByAClient = before[2];  // the default device
  const AudioObjectID studio = before[3];
  const AudioObjectID plugInBefore = plugIn();
  // Dropping the default device leaves a gap at its ID. The running service keeps that gap, which
  // the failing read below shows; only the restart fills it.
  ASSERT_EQ(writeDeviceList(plugIn(), {{"com.example.studio", "Studio", 8}}), 0);
  service_->inspection().drain();
  // While the service runs, a gone device's ID is not given again.
  EXPECT_EQ(read<UInt32>(keptByAClient, kAudioDevicePropertyTransportType, kAudioHardwareBadObjectError), 0U);

  service_->machineControl().restart();
  service_->inspection().drain();
  // The plug-in and its only device take the first free IDs: the ID a client kept for the
  // default device now names the studio.
  EXPECT_EQ(plugIn(), plugInBefore);
  EXPECT_EQ(translate(uidToDevice, "com.example.studio"), keptByAClient);
  EXPECT_EQ(readText(keptByAClient, kAudioDevicePropertyDeviceUID), "com.example.studio");
  // The studio's former ID now names nothing, since the studio has moved down to the default
  // device's number.
  EXPECT_EQ(read<UInt32>(studio, kAudioDevicePropertyTransportType, kAudioHardwareBadObjectError), 0U);
  // The simulated devices are numbered as before, ahead of the plug-in's.
  EXPECT_EQ(readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices),
            (std::vector<AudioObjectID>{before[0], before[1], keptByAClient}));
}

/// The plug-in's own reference for a device's name, asked of the plug-in directly (owned).
cf::Ref<CFStringRef> plugInsOwnName(LoadedPlugIn& loaded, const std::string& uid) {
  // The calls below go through the plug-in's own function table and past the service, so the
  // string that comes back is the plug-in's and not a copy.
  const auto& driver = loaded.interface();
  const auto key = cf::string(uid);
  const CFStringRef qualifier = key.get();
  // The plug-in numbers its objects itself, and a service ID would mean nothing to it. The UID is
  // therefore translated by the plug-in into its local ID first.
  const auto translateUID = address(kAudioPlugInPropertyTranslateUIDToDevice);
  AudioObjectID local = 0;
  UInt32 written = 0;
  EXPECT_EQ(driver.GetPropertyData(loaded.driver(), kAudioObjectPlugInObject, getpid(), &translateUID,
                                   sizeof(CFTypeRef), &qualifier, sizeof local, &written, &local),
            0);
  const auto name = address(kAudioObjectPropertyName);
  CFStringRef answer = nullptr;
  EXPECT_EQ(
      driver.GetPropertyData(loaded.driver(), local, getpid(), &name, 0, nullptr, sizeof(CFTypeRef), &written, &answer),
      0);
  return cf::Ref<CFStringRef>(answer);
}

// Reference counts and the number of live CF objects show who owns what: reads give the caller a
// separate object, and writes give the plug-in one.
TEST_F(AudioServiceTest, ValuesCrossingTheServiceAreTheCallersOwnCopies) {
  const std::string uid = "com.zentari.audio.device.default";
  const AudioObjectID velmo = translate(kAudioHardwarePropertyTranslateUIDToDevice, uid);
  auto& loaded = *service_->inspection().plugInHost().plugInWithBundleID("com.zentari.audioengine");
  const auto plugInsName = plugInsOwnName(loaded, uid);
  // This baseline already includes the reference held by `plugInsName`. It must stay the same
  // through the service's reads and the caller's release.
  const CFIndex plugInsReferences = CFGetRetainCount(plugInsName.get());
  service_->inspection().drain();  // no change is still being delivered while the live objects are counted

  // A read gives a new object that only the caller holds: a missing release shows in the live
  // count, and no release of the caller's (one too many included) can reach the plug-in's string.
  const CFIndex live = VelmoCFGetLiveObjectCount();
  // Held as a bare reference rather than a Ref so that the test decides when it is released and
  // can count the live objects before and after.
  const auto name = read<CFStringRef>(velmo, kAudioObjectPropertyName);
  EXPECT_EQ(VelmoCFGetLiveObjectCount(), live + 1);
  EXPECT_NE(name, plugInsName.get());
  EXPECT_EQ(CFGetRetainCount(name), 1);
  EXPECT_EQ(CFGetRetainCount(plugInsName.get()), plugInsReferences);
  EXPECT_EQ(cf::text(name), "Velmo Audio");
  CFRelease(name);
  EXPECT_EQ(VelmoCFGetLiveObjectCount(), live);
  EXPECT_EQ(CFGetRetainCount(plugInsName.get()), plugInsReferences);
  EXPECT_EQ(readText(velmo, kAudioObjectPropertyName), "Velmo Audio");

  // The plug-in's custom property value comes out as a copy as well, down to its leaves, all
  // of which the caller's one release frees.
  const auto list = read<CFArrayRef>(plugIn(), deviceListProperty);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(CFGetRetainCount(list), 1);
  // The copy is an array with dictionaries, strings and numbers inside, so the count rises by more
  // than one. Its return to `live` after one release shows that nothing inside the copy is left
  // behind.
  EXPECT_GT(VelmoCFGetLiveObjectCount(), live);
  CFRelease(list);
  EXPECT_EQ(VelmoCFGetLiveObjectCount(), live);

  // A written value reaches the plug-in as a copy: the caller's own object keeps one reference.
  const cf::Ref<CFMutableArrayRef> written(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  const cf::Ref<CFMutableDictionaryRef> entry(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(entry.get(), cf::string("uid").get(), cf::string("com.example.copied").get());
  CFDictionarySetValue(entry.get(), cf::string("name").get(), cf::string("Copied").get());
  const SInt32 channels = 2;
  CFDictionarySetValue(entry.get(), cf::string("channels").get(),
                       cf::Ref<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberSInt32Type, &channels)).get());
  CFArrayAppendValue(written.get(), entry.get());
  const auto where = address(deviceListProperty);
  const CFArrayRef data = written.get();
  ASSERT_EQ(AudioObjectSetPropertyData(plugIn(), &where, 0, nullptr, sizeof(CFTypeRef), &data), 0);
  // A count of 1 means neither the service nor the plug-in kept the caller's array.
  EXPECT_EQ(CFGetRetainCount(written.get()), 1);
  // Alters the dictionary inside the array after the write. The device is still called "Copied",
  // so the copy went down to the entries and was not just a new outer array.
  CFDictionarySetValue(entry.get(), cf::string("name").get(), cf::string("Changed afterwards").get());
  service_->inspection().drain();
  EXPECT_EQ(
      readText(translate(kAudioHardwarePropertyTranslateUIDToDevice, "com.example.copied"), kAudioObjectPropertyName),
      "Copied");
}

// The service passes on a custom property only for the object that declares it, and checks the
// form of a written value before the device list can change.
TEST_F(AudioServiceTest, CustomPropertiesFollowThePlugInsDeclaration) {
  const AudioObjectID velmo = translate(kAudioHardwarePropertyTranslateUIDToDevice, "com.zentari.audio.device.default");
  // Selectors no object of the plug-in declares are unknown to every kind of call.
  for (const AudioObjectID object : {plugIn(), velmo}) {
    // Two objects with two selectors give four pairs. The plug-in with its own list property is
    // skipped, which leaves three that must be unknown to all five calls.
    for (const AudioObjectPropertySelector selector : {AudioObjectPropertySelector{'zzzz'}, deviceListProperty}) {
      if (object == plugIn() && selector == deviceListProperty) continue;  // declared by the plug-in object
      SCOPED_TRACE(selector);
      const auto where = address(selector);
      EXPECT_FALSE(AudioObjectHasProperty(object, &where));
      Boolean settable = 0;
      EXPECT_EQ(AudioObjectIsPropertySettable(object, &where, &settable), kAudioHardwareUnknownPropertyError);
      UInt32 size = 0;
      EXPECT_EQ(AudioObjectGetPropertyDataSize(object, &where, 0, nullptr, &size), kAudioHardwareUnknownPropertyError);
      CFTypeRef value = nullptr;
      // The failed size query may have left anything in `size`, so it is set again to describe the
      // buffer of the read.
      size = sizeof value;
      EXPECT_EQ(AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value),
                kAudioHardwareUnknownPropertyError);
      const CFStringRef text = CFSTR("x");
      EXPECT_EQ(AudioObjectSetPropertyData(object, &where, 0, nullptr, sizeof(CFTypeRef), &text),
                kAudioHardwareUnknownPropertyError);
    }
  }

  // The declared list property takes property-list values only, as one CF reference.
  const auto where = address(deviceListProperty);
  EXPECT_TRUE(AudioObjectHasProperty(plugIn(), &where));
  // A CFUUID is a proper CF object but not one of the property-list types, so it tests the kind of
  // value and not whether the reference is valid.
  const cf::Ref<CFUUIDRef> notAPropertyList(
      CFUUIDCreateFromString(nullptr, CFSTR("6F1A2B3C-4D5E-4F60-8172-839405A6B7C8")));
  // Here the outer array is an allowed type and only its element is not, so a check of the top
  // level alone would let it through.
  const cf::Ref<CFMutableArrayRef> holdingOne(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  CFArrayAppendValue(holdingOne.get(), notAPropertyList.get());
  struct Case {
    CFTypeRef value;
    UInt32 size;
    OSStatus status;
  };
  // In the third case the data pointer is valid and the reference it points to is null. The fourth
  // passes 4 bytes where a 64-bit reference takes 8; its value is also unsuitable, so the size
  // error shows that the size is judged first.
  for (const auto& [value, size, status] :
       {Case{notAPropertyList.get(), sizeof(CFTypeRef), kAudioHardwareIllegalOperationError},
        Case{holdingOne.get(), sizeof(CFTypeRef), kAudioHardwareIllegalOperationError},
        Case{nullptr, sizeof(CFTypeRef), kAudioHardwareIllegalOperationError},
        Case{holdingOne.get(), sizeof(UInt32), kAudioHardwareBadPropertySizeError}}) {
    EXPECT_EQ(AudioObjectSetPropertyData(plugIn(), &where, 0, nullptr, size, &value), status);
  }
  // After all the refused writes the plug-in still has its one default device.
  EXPECT_EQ(readIDs(plugIn(), kAudioPlugInPropertyDeviceList), std::vector<AudioObjectID>{velmo});
}

// Between a write and its notification the plug-in already names devices the service has not
// registered. The test holds that gap open and checks that a list read and a translation both give
// such a device a real ID.
TEST_F(AudioServiceTest, APlugInDeviceIsRegisteredOnFirstSightNeverAnsweredAsZero) {
  // Every worker of the dispatch pool (it has four) waits, so the driver's change notification
  // stays queued until the end of the test's reads.
  constexpr int poolWorkers = 4;
  // One condition variable serves both directions: the workers report that they have started, and
  // the test tells them to go on. Both sides wait with a predicate under the mutex, so a wake-up
  // meant for the other side does no harm.
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool released = false;
    // Runs twice when the test passes, once by hand and once from `Releaser`; the second call sets
    // the same flag again and changes nothing.
    void release() {
      const std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    }
  };
  // Shared because the blocks can still be leaving their wait when the test body returns; each
  // holds its own reference to the mutex and the condition.
  const auto hold = std::make_shared<Hold>();
  for (int i = 0; i < poolWorkers; ++i) {
    DispatchQueue::global().async([hold] {
      std::unique_lock lock(hold->mutex);
      ++hold->waiting;
      hold->changed.notify_all();
      hold->changed.wait(lock, [&] { return hold->released; });
    });
  }
  // A failed ASSERT returns from the test at once. The destructor then still frees the workers, so
  // TearDown does not drain a service whose pool is blocked.
  struct Releaser {
    Hold& hold;
    ~Releaser() { hold.release(); }
  } releaser{*hold};
  {
    std::unique_lock lock(hold->mutex);
    // The writes must not start before every worker is held, or a free one could deliver the
    // notification early.
    hold->changed.wait(lock, [&] { return hold->waiting == poolWorkers; });
  }

  const AudioObjectID velmo = translate(kAudioHardwarePropertyTranslateUIDToDevice, "com.zentari.audio.device.default");
  ASSERT_EQ(writeDeviceList(plugIn(), {{"com.zentari.audio.device.default", "Velmo Audio", 2},
                                       {"com.example.studio", "Studio", 8}}),
            0);
  // First way to meet a new device: the plug-in's list already has the studio, and the service has
  // to register it while answering.
  const auto listed = readIDs(plugIn(), kAudioPlugInPropertyDeviceList);
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0], velmo);
  ASSERT_NE(listed[1], 0U);
  EXPECT_EQ(readText(listed[1], kAudioDevicePropertyDeviceUID), "com.example.studio");
  for (const auto stream : readIDs(listed[1], kAudioDevicePropertyStreams)) {
    EXPECT_NE(stream, 0U);
    EXPECT_EQ(read<AudioObjectID>(stream, kAudioObjectPropertyOwner), listed[1]);
  }

  ASSERT_EQ(writeDeviceList(plugIn(), {{"com.zentari.audio.device.default", "Velmo Audio", 2},
                                       {"com.example.studio", "Studio", 8},
                                       {"com.example.booth", "Booth", 2}}),
            0);
  // Second way: a translation by UID, with no list read in between that could have registered the
  // booth.
  const AudioObjectID booth = translate(kAudioHardwarePropertyTranslateUIDToDevice, "com.example.booth");
  ASSERT_NE(booth, 0U);
  EXPECT_EQ(readText(booth, kAudioObjectPropertyName), "Booth");

  // The notifications, once delivered, keep the IDs given on first sight.
  hold->release();
  service_->inspection().drain();
  const auto devices = readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  ASSERT_EQ(devices.size(), 5U);
  EXPECT_EQ(std::vector<AudioObjectID>(devices.begin() + 2, devices.end()),
            (std::vector<AudioObjectID>{velmo, listed[1], booth}));
}

// Gathers the refusals: an unknown object and an unknown property have separate statuses, and a
// buffer that is too small is treated differently for a single value and for a list.
TEST_F(AudioServiceTest, UnknownObjectsAndPropertiesAreErrors) {
  EXPECT_EQ(read<UInt32>(9999, kAudioDevicePropertyTransportType, kAudioHardwareBadObjectError), 0U);
  EXPECT_EQ(read<UInt32>(kAudioObjectSystemObject, 'zzzz', kAudioHardwareUnknownPropertyError), 0U);
  const auto where = address(kAudioHardwarePropertyDevices);
  EXPECT_TRUE(AudioObjectHasProperty(kAudioObjectSystemObject, &where));
  const auto nothing = address('zzzz');
  EXPECT_FALSE(AudioObjectHasProperty(kAudioObjectSystemObject, &nothing));
  // A value too small for its buffer is a size error; a list is cut to what fits.
  UInt16 tooSmall = 0;
  UInt32 size = sizeof tooSmall;
  const auto transport = address(kAudioDevicePropertyTransportType);
  const auto devices = readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  // The transport type takes 4 bytes and the buffer has 2. Half a value would be useless, so the
  // call fails.
  EXPECT_EQ(AudioObjectGetPropertyData(devices[0], &transport, 0, nullptr, &size, &tooSmall),
            kAudioHardwareBadPropertySizeError);
  AudioObjectID first = 0;
  size = sizeof first;
  // There is room for one ID out of three, so the call succeeds with the first device and sets
  // `size` to the 4 bytes written.
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, &size, &first), 0);
  EXPECT_EQ(size, sizeof first);
  EXPECT_EQ(first, devices[0]);
  const UInt32 value = 1;
  // The size and type of the value are right; the write is refused because a device's transport
  // type cannot be set.
  EXPECT_EQ(AudioObjectSetPropertyData(devices[0], &transport, 0, nullptr, sizeof value, &value),
            kAudioHardwareIllegalOperationError);
}

// A plain TEST, because the fixture would start a service of its own and this one needs the
// service that `AudioService::current` starts on first use.
TEST(DefaultAudioService, RestartReloadsThePlugInFromAFreshCopy) {
  // Only the root with the driver: this process starts the default service there.
  const TestMachine machine({.driver = true, .startService = false, .setMachineRoot = true});
  const auto service = AudioService::current();  // the default service, as a client starts it

  const auto* before = service->inspection().plugInHost().plugInWithBundleID("com.zentari.audioengine");
  ASSERT_NE(before, nullptr);
  // Saved by itself so that the comparison after the restart does not have to go through `before`,
  // whose plug-in has been replaced by then.
  const auto factoryBefore = before->factory();
  ASSERT_EQ(writeDeviceList(translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, "com.zentari.audioengine"),
                            {{"com.example.kept", "Kept", 4}}),
            0);
  service->inspection().drain();
  service->machineControl().restart();
  service->inspection().drain();
  // A new mapping of the executable, so the plug-in's static state starts clean; its stored list
  // comes back.
  const auto* after = service->inspection().plugInHost().plugInWithBundleID("com.zentari.audioengine");
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after->factory(), factoryBefore);
  const AudioObjectID kept = translate(kAudioHardwarePropertyTranslateUIDToDevice, "com.example.kept");
  ASSERT_NE(kept, 0U);
  EXPECT_EQ(readText(kept, kAudioObjectPropertyName), "Kept");
}

}  // namespace
}  // namespace platform
