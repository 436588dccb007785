// Private taps and aggregate devices through the embedded service, with two caller processes
// (CallerScope marks whom a call is made for, as the audio daemon marks each client's calls): for
// the other process a private object does not exist in any lookup, exactly as an unknown object;
// its creator sees it; a UID is unique only among what one process sees.

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <CoreAudio/CATapDescription.hpp>
#include <CoreFoundation/CFRef.hpp>

#include <AudioService/AudioService.hpp>
#include <AudioService/CallerScope.hpp>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ClientCalls.hpp"
#include "TestMachine.hpp"

namespace platform {
namespace {

using velmo::test_support::TestMachine;

constexpr pid_t ownerPID = 4600001;
constexpr pid_t otherPID = 4600002;
constexpr AudioObjectID unknownObject = 999999;
const std::string privateAggregateUID = "com.example.private";

MachineDescription machine() {
  MachineDescription machine;
  machine.devices = {{"spk", "Speakers", "model.speakers", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000}};
  machine.defaultOutputDevice = "spk";
  machine.processes = {{701, "com.example.player", 1, true, false}};
  return machine;
}

bool contains(const std::vector<AudioObjectID>& ids, AudioObjectID id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

AudioObjectID translate(AudioObjectPropertySelector selector, const std::string& uid) {
  const auto string = cf::string(uid);
  const CFStringRef qualifier = string.get();
  const auto where = address(selector);
  AudioObjectID object = 0;
  UInt32 size = sizeof object;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): the qualifier is the CFString reference
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, sizeof qualifier, &qualifier, &size, &object),
            0);
  return object;
}

/// The status of a property data read of `object`.
OSStatus readStatus(AudioObjectID object, AudioObjectPropertySelector selector,
                    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  const auto where = address(selector, scope);
  std::vector<std::byte> bytes(256);
  UInt32 size = static_cast<UInt32>(bytes.size());
  const OSStatus status = AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, bytes.data());
  if (status == 0 && size == sizeof(CFTypeRef) &&
      (selector == kAudioObjectPropertyName || selector == kAudioTapPropertyUID)) {
    CFTypeRef value = nullptr;
    std::memcpy(&value, bytes.data(), sizeof value);
    if (value != nullptr) CFRelease(value);
  }
  return status;
}

cf::Ref<> tapMember(const std::string& uid) {
  return dictionary({{kAudioSubTapUIDKey, text(uid)}, {kAudioSubTapDriftCompensationKey, flag(false)}});
}

/// An aggregate of the speakers and the given taps, private or not.
cf::Ref<> aggregateOver(const std::string& uid, const std::vector<std::string>& taps, bool isPrivate) {
  std::vector<cf::Ref<>> members;
  for (const auto& tap : taps) members.push_back(tapMember(tap));
  return dictionary({{kAudioAggregateDeviceUIDKey, text(uid)},
                     {kAudioAggregateDeviceNameKey, text("Aggregate " + uid)},
                     {kAudioAggregateDeviceIsPrivateKey, flag(isPrivate)},
                     {kAudioAggregateDeviceMainSubDeviceKey, text("spk")},
                     {kAudioAggregateDeviceSubDeviceListKey, array({member("spk", false)})},
                     {kAudioAggregateDeviceTapListKey, array(members)}});
}

class PrivacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const CallerScope owner(ownerPID);
    auto description = CATapDescription::stereoMixdownOfProcesses({processObject(701)});
    description.setPrivate(true);
    tapUID_ = description.UUID();
    ASSERT_EQ(AudioHardwareCreateProcessTap(&description, &tap_), 0);
    ASSERT_EQ(createAggregate(aggregateOver(privateAggregateUID, {tapUID_}, true), &aggregate_), 0);
    const auto inputs = readIDs(aggregate_, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
    ASSERT_EQ(inputs.size(), 1U);  // the tap's stream: the speakers have no input
    tapStream_ = inputs[0];
  }

  void TearDown() override {
    service_->inspection().drain();
    drainMainQueue();
    service_.reset();
    machine_.stopService();
  }

  TestMachine machine_{{.machine = machine(), .driver = false}};
  std::shared_ptr<AudioService> service_ = machine_.sharedService();
  AudioObjectID tap_ = 0;
  AudioObjectID aggregate_ = 0;
  AudioObjectID tapStream_ = 0;
  std::string tapUID_;
};

// One row per lookup: what its creator gets, and what another process gets, which is what an
// unknown object (or a UID that names none) gets.
TEST_F(PrivacyTest, APrivateTapOrAggregateIsAbsentFromEveryLookupOfAnotherProcess) {
  struct Lookup {
    const char* what;
    std::function<std::string()> ask;      // as the calling process
    std::function<std::string()> unknown;  // the same lookup of nothing
  };
  const auto status = [](OSStatus value) { return std::to_string(value); };
  const auto yes = [](bool value) { return std::string(value ? "yes" : "no"); };
  const std::vector<Lookup> lookups{
      {"device list ('dev#')",
       [&] { return yes(contains(readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), aggregate_)); },
       [&] { return yes(false); }},
      {"tap list ('tps#')",
       [&] { return yes(contains(readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyTapList), tap_)); },
       [&] { return yes(false); }},
      {"aggregate UID to device ('uidd')",
       [&] { return std::to_string(translate(kAudioHardwarePropertyTranslateUIDToDevice, privateAggregateUID)); },
       [&] { return std::to_string(translate(kAudioHardwarePropertyTranslateUIDToDevice, "com.example.none")); }},
      {"tap UID to tap ('uidt')",
       [&] { return std::to_string(translate(kAudioHardwarePropertyTranslateUIDToTap, tapUID_)); },
       [&] { return std::to_string(translate(kAudioHardwarePropertyTranslateUIDToTap, "com.example.none")); }},
      {"aggregate's name", [&] { return status(readStatus(aggregate_, kAudioObjectPropertyName)); },
       [&] { return status(readStatus(unknownObject, kAudioObjectPropertyName)); }},
      {"aggregate's IO period ('fsiz')",
       [&] { return status(readStatus(aggregate_, kAudioDevicePropertyBufferFrameSize)); },
       [&] { return status(readStatus(unknownObject, kAudioDevicePropertyBufferFrameSize)); }},
      {"aggregate's streams", [&] { return status(readStatus(aggregate_, kAudioDevicePropertyStreams)); },
       [&] { return status(readStatus(unknownObject, kAudioDevicePropertyStreams)); }},
      {"tap's UID", [&] { return status(readStatus(tap_, kAudioTapPropertyUID)); },
       [&] { return status(readStatus(unknownObject, kAudioTapPropertyUID)); }},
      {"aggregate's tap stream format",
       [&] { return status(readStatus(tapStream_, kAudioStreamPropertyVirtualFormat)); },
       [&] { return status(readStatus(unknownObject, kAudioStreamPropertyVirtualFormat)); }},
      {"has a name",
       [&] {
         const auto where = address(kAudioObjectPropertyName);
         return yes(AudioObjectHasProperty(tap_, &where) != 0);
       },
       [&] {
         const auto where = address(kAudioObjectPropertyName);
         return yes(AudioObjectHasProperty(unknownObject, &where) != 0);
       }},
      {"data size",
       [&] {
         const auto where = address(kAudioObjectPropertyName);
         UInt32 size = 0;
         return status(AudioObjectGetPropertyDataSize(aggregate_, &where, 0, nullptr, &size));
       },
       [&] {
         const auto where = address(kAudioObjectPropertyName);
         UInt32 size = 0;
         return status(AudioObjectGetPropertyDataSize(unknownObject, &where, 0, nullptr, &size));
       }},
      {"settable IO period",
       [&] {
         const auto where = address(kAudioDevicePropertyBufferFrameSize);
         Boolean settable = 0;
         return status(AudioObjectIsPropertySettable(aggregate_, &where, &settable));
       },
       [&] {
         const auto where = address(kAudioDevicePropertyBufferFrameSize);
         Boolean settable = 0;
         return status(AudioObjectIsPropertySettable(unknownObject, &where, &settable));
       }},
      {"composition over the tap by its UID",
       [&] {
         AudioObjectID device = 0;
         const OSStatus result = createAggregate(aggregateOver("com.example.over", {tapUID_}, false), &device);
         if (result == 0) {
           EXPECT_EQ(AudioHardwareDestroyAggregateDevice(device), 0);
         }
         return status(result);
       },
       [&] {
         AudioObjectID device = 0;
         return status(createAggregate(aggregateOver("com.example.over", {"com.example.none"}, false), &device));
       }},
      {"an IO proc on the aggregate",
       [&] {
         AudioDeviceIOProcID proc = nullptr;
         const OSStatus result =
             AudioDeviceCreateIOProcIDWithBlock(&proc, aggregate_, nullptr,
                                                [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                                   AudioBufferList*, const AudioTimeStamp*) {});
         if (result == 0) {
           EXPECT_EQ(AudioDeviceDestroyIOProcID(aggregate_, proc), 0);
         }
         return status(result);
       },
       [&] {
         AudioDeviceIOProcID proc = nullptr;
         return status(
             AudioDeviceCreateIOProcIDWithBlock(&proc, unknownObject, nullptr,
                                                [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                                   AudioBufferList*, const AudioTimeStamp*) {}));
       }},
  };
  for (const auto& lookup : lookups) {
    SCOPED_TRACE(lookup.what);
    std::string unknown;
    std::string owners;
    std::string others;
    {
      const CallerScope owner(ownerPID);
      unknown = lookup.unknown();
      owners = lookup.ask();
    }
    {
      const CallerScope other(otherPID);
      EXPECT_EQ(lookup.unknown(), unknown);
      others = lookup.ask();
    }
    EXPECT_EQ(others, unknown) << "another process finds the private object";
    EXPECT_NE(owners, unknown) << "its creator does not find it";
  }
  // Destroying is a lookup too: another process cannot, its creator can.
  {
    const CallerScope other(otherPID);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate_), kAudioHardwareBadObjectError);
    EXPECT_EQ(AudioHardwareDestroyProcessTap(tap_), kAudioHardwareBadObjectError);
    const auto where = address(kAudioDevicePropertyBufferFrameSize);
    const UInt32 frames = 256;
    EXPECT_EQ(AudioObjectSetPropertyData(aggregate_, &where, 0, nullptr, sizeof frames, &frames),
              kAudioHardwareBadObjectError);
  }
  EXPECT_EQ(service_->inspection().liveAggregateCount(), 1U);
  EXPECT_EQ(service_->inspection().liveTapCount(), 1U);
  const CallerScope owner(ownerPID);
  EXPECT_EQ(readIDs(aggregate_, kAudioAggregateDevicePropertySubTapList), std::vector<AudioObjectID>{tap_});
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate_), 0);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap_), 0);
}

// A listener of another process on a private object is accepted as one on an unknown object is,
// and hears nothing; the system's lists announce a private object's coming and going to its
// creator alone. A public change, announced to both after the private ones, shows that every
// earlier change has been delivered.
TEST_F(PrivacyTest, ChangesOfPrivateObjectsReachTheirCreatorAlone) {
  const auto devices = address(kAudioHardwarePropertyDevices);
  const auto taps = address(kAudioHardwarePropertyTapList);
  const auto alive = address(kAudioDevicePropertyDeviceIsAlive);
  struct Counts {
    int devices = 0;
    int taps = 0;
    int alive = 0;
  };
  const auto makeBlock = [](const std::shared_ptr<Counts>& counts) {
    return std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
        [counts](UInt32 count, const AudioObjectPropertyAddress* changed) {
          for (UInt32 i = 0; i < count; ++i) {
            if (changed[i].mSelector == kAudioHardwarePropertyDevices) ++counts->devices;
            if (changed[i].mSelector == kAudioHardwarePropertyTapList) ++counts->taps;
            if (changed[i].mSelector == kAudioDevicePropertyDeviceIsAlive) ++counts->alive;
          }
        });
  };
  const auto ownerHeard = std::make_shared<Counts>();
  const auto otherHeard = std::make_shared<Counts>();
  const auto ownerBlock = makeBlock(ownerHeard);
  const auto otherBlock = makeBlock(otherHeard);
  const auto listen = [&](pid_t pid, const AudioObjectPropertyListenerBlock& block, AudioObjectID object,
                          const AudioObjectPropertyAddress& where) {
    const CallerScope caller(pid);
    return AudioObjectAddPropertyListenerBlock(object, &where, &DispatchQueue::main(), block);
  };
  for (const auto& [pid, block] : {std::pair{ownerPID, ownerBlock}, std::pair{otherPID, otherBlock}}) {
    ASSERT_EQ(listen(pid, block, kAudioObjectSystemObject, devices), 0);
    ASSERT_EQ(listen(pid, block, kAudioObjectSystemObject, taps), 0);
    // Accepted for the other process as on an object that does not exist.
    ASSERT_EQ(listen(pid, block, aggregate_, alive), 0);
  }
  {
    const CallerScope other(otherPID);
    EXPECT_EQ(AudioObjectAddPropertyListenerBlock(unknownObject, &alive, &DispatchQueue::main(), otherBlock), 0);
    EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(unknownObject, &alive, &DispatchQueue::main(), otherBlock), 0);
  }
  {
    const CallerScope owner(ownerPID);
    auto description = CATapDescription::stereoMixdownOfProcesses({processObject(701)});
    description.setPrivate(true);
    AudioObjectID second = 0;
    ASSERT_EQ(AudioHardwareCreateProcessTap(&description, &second), 0);
    ASSERT_EQ(AudioHardwareDestroyProcessTap(second), 0);
    ASSERT_EQ(AudioHardwareDestroyAggregateDevice(aggregate_), 0);
  }
  // A public aggregate: both hear it.
  AudioObjectID shared = 0;
  {
    const CallerScope other(otherPID);
    ASSERT_EQ(createAggregate(aggregateOver("com.example.shared", {}, false), &shared), 0);
  }
  service_->inspection().drain();
  ASSERT_TRUE(runMainQueueUntil([&] { return otherHeard->devices >= 1 && ownerHeard->devices >= 2; }));
  drainMainQueue();
  EXPECT_EQ(ownerHeard->taps, 2) << "its private tap made and destroyed";
  EXPECT_EQ(ownerHeard->devices, 2) << "its private aggregate destroyed, the public one made";
  EXPECT_EQ(ownerHeard->alive, 1);
  EXPECT_EQ(otherHeard->taps, 0);
  EXPECT_EQ(otherHeard->devices, 1) << "only the public aggregate";
  EXPECT_EQ(otherHeard->alive, 0);
  for (const auto& [pid, block] : {std::pair{ownerPID, ownerBlock}, std::pair{otherPID, otherBlock}}) {
    const CallerScope caller(pid);
    EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &devices, &DispatchQueue::main(), block),
              0);
    EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &taps, &DispatchQueue::main(), block),
              0);
    EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(aggregate_, &alive, &DispatchQueue::main(), block), 0);
  }
  const CallerScope other(otherPID);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(shared), 0);
}

// A UID is unique among the objects one process sees. Another process may use the UID of a
// private object for one of its own (two users routing the same configuration); its objects and
// compositions are its own. The creator of the private object sees both and finds its own first.
TEST_F(PrivacyTest, AnotherProcessMayReuseAPrivateUIDForObjectsOfItsOwn) {
  AudioObjectID otherTap = 0;
  AudioObjectID otherAggregate = 0;
  {
    const CallerScope other(otherPID);
    auto description = CATapDescription::restored(tapUID_, {processObject(701)}, false, true, false);
    ASSERT_EQ(AudioHardwareCreateProcessTap(&description, &otherTap), 0);
    ASSERT_EQ(createAggregate(aggregateOver(privateAggregateUID, {tapUID_}, false), &otherAggregate), 0);
    EXPECT_NE(otherTap, tap_);
    EXPECT_NE(otherAggregate, aggregate_);
    EXPECT_EQ(translate(kAudioHardwarePropertyTranslateUIDToTap, tapUID_), otherTap);
    EXPECT_EQ(translate(kAudioHardwarePropertyTranslateUIDToDevice, privateAggregateUID), otherAggregate);
    // Its aggregate is made of the tap it sees, never of the private one under the same UID.
    EXPECT_EQ(readIDs(otherAggregate, kAudioAggregateDevicePropertySubTapList), std::vector<AudioObjectID>{otherTap});
    // A UID it sees is taken.
    AudioObjectID again = 0;
    EXPECT_EQ(createAggregate(aggregateOver(privateAggregateUID, {}, true), &again),
              kAudioHardwareIllegalOperationError);
    auto sameTap = CATapDescription::restored(tapUID_, {processObject(701)}, false, true, false);
    EXPECT_EQ(AudioHardwareCreateProcessTap(&sameTap, &again), kAudioHardwareIllegalOperationError);
  }
  {
    const CallerScope owner(ownerPID);
    // The creator sees its own objects and the other's public ones, and finds its own by UID.
    EXPECT_EQ(translate(kAudioHardwarePropertyTranslateUIDToTap, tapUID_), tap_);
    EXPECT_EQ(translate(kAudioHardwarePropertyTranslateUIDToDevice, privateAggregateUID), aggregate_);
    const auto tapList = readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyTapList);
    EXPECT_TRUE(contains(tapList, tap_) && contains(tapList, otherTap));
    const auto deviceList = readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    EXPECT_TRUE(contains(deviceList, aggregate_) && contains(deviceList, otherAggregate));
    EXPECT_EQ(readIDs(aggregate_, kAudioAggregateDevicePropertySubTapList), std::vector<AudioObjectID>{tap_});
    // Its private tap gone, its aggregate takes the tap it sees under that UID now: the other's
    // public one.
    ASSERT_EQ(AudioHardwareDestroyProcessTap(tap_), 0);
    EXPECT_EQ(readIDs(aggregate_, kAudioAggregateDevicePropertySubTapList), std::vector<AudioObjectID>{otherTap});
  }
  const CallerScope other(otherPID);
  EXPECT_EQ(readIDs(otherAggregate, kAudioAggregateDevicePropertySubTapList), std::vector<AudioObjectID>{otherTap});
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(otherAggregate), 0);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(otherTap), 0);
}

}  // namespace
}  // namespace platform
