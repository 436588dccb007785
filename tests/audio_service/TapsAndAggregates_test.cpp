// Process taps and aggregate devices of the emulated audio service, through the client API only,
// with the built driver bundle publishing its virtual device.

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <CoreAudio/CATapDescription.hpp>
#include <CoreFoundation/CFRef.hpp>

#include <AudioService/AudioService.hpp>
#include <atomic>
#include <functional>
#include <map>

#include "ClientCalls.hpp"
#include "TestMachine.hpp"

namespace platform {
namespace {

using velmo::test_support::TestMachine;

// Each device has streams in one direction only: the microphone one mono input, the speakers one
// stereo output. Their rates differ, 48000 against 44100, so a test can tell which device a format
// was taken from. Both processes play, and only 702 also records.
MachineDescription machine() {
  MachineDescription machine;
  machine.devices = {
      {"mic", "Microphone", "model.mic", kAudioDeviceTransportTypeBuiltIn, {1}, {}, 48000},
      {"spk", "Speakers", "model.speakers", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 44100},
  };
  machine.defaultOutputDevice = "spk";
  machine.defaultInputDevice = "mic";
  machine.processes = {{701, "com.example.player", 1, true, false}, {702, "com.example.call", 1, true, true}};
  return machine;
}

// Each test gets its own machine and service, so object lists and live counts start without taps
// or aggregates from another test.
class TapsAndAggregatesTest : public ::testing::Test {
 protected:
  // Pending work is drained first, in the service and then on the main queue, while the service
  // still exists. The fixture then gives up its own reference before the machine stops the
  // service.
  void TearDown() override {
    service_->inspection().drain();
    drainMainQueue();
    service_.reset();
    machine_.stopService();
  }

  /// A tap of the player, and its UID.
  std::pair<AudioObjectID, std::string> playerTap() {
    // Taps name processes by audio object ID and not by PID, so 701 is translated first.
    auto description = CATapDescription::stereoMixdownOfProcesses({processObject(701)});
    description.setName("Player tap");
    description.setPrivate(true);
    description.setMuteBehavior(CATapMutedWhenTapped);
    AudioObjectID tap = 0;
    // EXPECT is used here because ASSERT returns without a value and so only compiles in void
    // functions. Callers check the tap ID themselves where it matters.
    EXPECT_EQ(AudioHardwareCreateProcessTap(&description, &tap), 0);
    // The UUID of the description becomes the UID of the tap, so it can be returned without
    // reading it back from the service.
    return {tap, description.UUID()};
  }

  /// An aggregate of the microphone and the speakers.
  AudioObjectID hardwareAggregate(const std::string& uid = "com.example.aggregate.hardware") {
    AudioObjectID device = 0;
    // With no tap in the list, this aggregate has the layout {1} for input and {2} for output,
    // which later tests compare against.
    EXPECT_EQ(createAggregate(aggregateDescription(uid, {member("mic", true), member("spk", true)}, {}), &device), 0);
    return device;
  }

  // Must be declared before service_, since members are initialized in declaration order and
  // service_ is obtained from this one.
  TestMachine machine_{{.machine = machine(), .driver = true}};
  std::shared_ptr<AudioService> service_ = machine_.sharedService();
};

// Needs no tap in the service: the process IDs 5 and 6 are made up, and a description accepts them
// because they are only checked when a tap is created.
TEST_F(TapsAndAggregatesTest, TapDescriptionDefaultsAndFreshUUIDs) {
  const auto mixdown = CATapDescription::stereoMixdownOfProcesses({5, 6});
  const auto global = CATapDescription::stereoGlobalTapButExcludeProcesses({5});
  EXPECT_EQ(mixdown.processes(), (std::vector<AudioObjectID>{5, 6}));
  EXPECT_FALSE(mixdown.isExclusive());
  EXPECT_TRUE(global.isExclusive());
  EXPECT_TRUE(mixdown.isMixdown());
  EXPECT_FALSE(mixdown.isMono());
  EXPECT_FALSE(mixdown.privateTap());
  EXPECT_EQ(mixdown.muteBehavior(), CATapUnmuted);
  EXPECT_NE(mixdown.UUID(), global.UUID());
  // The text form is 32 hexadecimal digits and 4 hyphens. The size is asserted because the next
  // line indexes into the string.
  ASSERT_EQ(mixdown.UUID().size(), 36U);
  // In the 8-4-4-4-12 form the third group starts at index 8 + 1 + 4 + 1 = 14, and its first digit
  // is the UUID version, where 4 means random.
  EXPECT_EQ(mixdown.UUID()[14], '4');
  // CFUUIDCreateFromString works as a parser here, so the text is checked as a whole and not just
  // by its length and one digit.
  const auto uuid = cf::Ref<CFUUIDRef>(CFUUIDCreateFromString(nullptr, cf::string(mixdown.UUID()).get()));
  EXPECT_TRUE(uuid);
}

// Follows one tap from creation through its properties to its destruction, after which its ID must
// no longer answer.
TEST_F(TapsAndAggregatesTest, TapObjectAnswersItsUIDFormatAndDescription) {
  // The listener is set up before the tap is made, or the change of the tap list could pass
  // unheard.
  Heard system(kAudioObjectSystemObject, {address(kAudioHardwarePropertyTapList)});
  const auto [tap, uid] = playerTap();
  ASSERT_NE(tap, 0U);
  EXPECT_TRUE(system.waitFor(kAudioHardwarePropertyTapList));
  EXPECT_EQ(readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyTapList), std::vector<AudioObjectID>{tap});
  EXPECT_EQ(read<AudioClassID>(tap, kAudioObjectPropertyClass), static_cast<AudioClassID>(kAudioTapClassID));
  EXPECT_EQ(readText(tap, kAudioTapPropertyUID), uid);
  EXPECT_EQ(readText(tap, kAudioObjectPropertyName), "Player tap");
  // Float32 stereo at the rate of the output device the player plays to.
  const auto format = read<AudioStreamBasicDescription>(tap, kAudioTapPropertyFormat);
  // One Float64 and eight 32-bit fields make 8 + 8 * 4 = 40 bytes, the size that clients of the
  // property rely on.
  static_assert(sizeof format == 40);
  EXPECT_EQ(format.mChannelsPerFrame, 2U);
  // The speakers run at 44100 and the microphone at 48000, so this value shows that the rate comes
  // from the output side.
  EXPECT_EQ(format.mSampleRate, 44100.0);
  EXPECT_EQ(format.mFormatID, static_cast<AudioFormatID>(kAudioFormatLinearPCM));
  EXPECT_EQ(format.mBitsPerChannel, 32U);
  EXPECT_NE(format.mFormatFlags & kAudioFormatFlagIsFloat, 0U);
  // A CF object read from an audio property belongs to the caller, so the Ref takes it over and
  // releases it.
  const cf::Ref<CFDictionaryRef> description(read<CFDictionaryRef>(tap, kAudioTapPropertyDescription));
  ASSERT_TRUE(description);
  EXPECT_EQ(cf::text(CFDictionaryGetValue(description.get(), cf::string("uuid").get())), uid);
  // Starts at a value that is no mute behavior, so a number that could not be converted fails the
  // comparison below.
  SInt32 mute = -1;
  CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(description.get(), cf::string("mute").get())),
                   kCFNumberSInt32Type, &mute);
  EXPECT_EQ(mute, CATapMutedWhenTapped);
  EXPECT_EQ(service_->inspection().liveTapCount(), 1U);

  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
  // The ID is dead after the first destruction, so a second one reports a bad object and does not
  // succeed silently.
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), kAudioHardwareBadObjectError);
  EXPECT_EQ(readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyTapList), std::vector<AudioObjectID>{});
  EXPECT_EQ(read<CFStringRef>(tap, kAudioTapPropertyUID, kAudioHardwareBadObjectError), nullptr);
  EXPECT_EQ(service_->inspection().liveTapCount(), 0U);
}

// Refusals come with two statuses: a bad object when the description names something that is not a
// process, and an illegal operation when the description itself cannot be used.
TEST_F(TapsAndAggregatesTest, BadTapDescriptionsAreRefused) {
  const AudioObjectID speakers = deviceWithUID("spk");
  struct Case {
    const char* what;
    // A function and not a finished description, so that each one is built when its turn in the
    // loop comes.
    std::function<CATapDescription()> make;
  };
  const std::vector<Case> cases{
      {"unknown process", [] { return CATapDescription::stereoMixdownOfProcesses({9999}); }},
      {"a device, not a process", [&] { return CATapDescription::stereoMixdownOfProcesses({speakers}); }},
      {"one of two unknown",
       [] {
         // One valid process does not rescue the list: the whole tap is refused, and none is made
         // for 701 alone.
         return CATapDescription::stereoMixdownOfProcesses({processObject(701), 9999});
       }},
      {"unknown exclusion", [] { return CATapDescription::stereoGlobalTapButExcludeProcesses({9999}); }},
  };
  for (const auto& c : cases) {
    auto description = c.make();
    AudioObjectID tap = 0;
    EXPECT_EQ(AudioHardwareCreateProcessTap(&description, &tap), kAudioHardwareBadObjectError) << c.what;
    // The output ID must stay untouched on failure, so a caller that starts from 0 can tell that
    // it has no tap.
    EXPECT_EQ(tap, 0U) << c.what;
  }
  AudioObjectID tap = 0;
  EXPECT_EQ(AudioHardwareCreateProcessTap(nullptr, &tap), kAudioHardwareIllegalOperationError);
  // A name that is not UTF-8 has no CFString for 'lnam' and 'tdsc'.
  auto unnamed = CATapDescription::stereoMixdownOfProcesses({processObject(701)});
  // 0xE9 opens a three-byte sequence in UTF-8, and no bytes follow it here, so the name cannot be
  // decoded.
  unnamed.setName("Caf\xE9");
  EXPECT_EQ(AudioHardwareCreateProcessTap(&unnamed, &tap), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(tap, 0U);
  EXPECT_EQ(service_->inspection().liveTapCount(), 0U);
  // One description makes one tap.
  auto description = CATapDescription::stereoGlobalTapButExcludeProcesses({processObject(702)});
  EXPECT_EQ(AudioHardwareCreateProcessTap(&description, &tap), 0);
  // The first tap is still alive and carries the UUID of this description as its UID, so a second
  // tap would share it. The count below stays at 1.
  EXPECT_EQ(AudioHardwareCreateProcessTap(&description, &tap), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(service_->inspection().liveTapCount(), 1U);
}

// The widest composition in these tests: a plug-in device, two hardware devices and a tap. It
// checks that identity, stream order, stream ownership and the member lists all agree with the
// description.
TEST_F(TapsAndAggregatesTest, AggregateOfVirtualDeviceMicrophoneSpeakersAndTap) {
  const auto [tap, tapUID] = playerTap();
  const AudioObjectID virtualDevice = deviceWithUID(virtualUID);
  ASSERT_NE(virtualDevice, 0U);
  Heard system(kAudioObjectSystemObject, {address(kAudioHardwarePropertyDevices)});
  const auto description = aggregateDescription("com.example.aggregate.1",
                                                {member(virtualUID, false), member("mic", true), member("spk", true)},
                                                {member(tapUID, true)});
  AudioObjectID device = 0;
  // Asserted because the checks below all read from this device ID.
  ASSERT_EQ(createAggregate(description, &device), 0);
  EXPECT_TRUE(system.waitFor(kAudioHardwarePropertyDevices));

  const auto devices = readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  EXPECT_NE(std::find(devices.begin(), devices.end(), device), devices.end());
  EXPECT_EQ(deviceWithUID("com.example.aggregate.1"), device);
  EXPECT_EQ(read<AudioClassID>(device, kAudioObjectPropertyClass),
            static_cast<AudioClassID>(kAudioAggregateDeviceClassID));
  EXPECT_EQ(read<AudioClassID>(device, kAudioObjectPropertyBaseClass), static_cast<AudioClassID>(kAudioDeviceClassID));
  EXPECT_EQ(readText(device, kAudioDevicePropertyDeviceUID), "com.example.aggregate.1");
  EXPECT_EQ(readText(device, kAudioObjectPropertyName), "Engine (Test)");
  EXPECT_EQ(readText(device, kAudioAggregateDevicePropertyMainSubDevice), virtualUID);
  EXPECT_EQ(read<UInt32>(device, kAudioDevicePropertyDeviceIsAlive), 1U);
  EXPECT_EQ(read<UInt32>(device, kAudioDevicePropertyTransportType),
            static_cast<UInt32>(kAudioDeviceTransportTypeAggregate));
  EXPECT_EQ(read<UInt32>(device, kAudioDevicePropertyBufferFrameSize), 512U);
  // The aggregate runs at the rate of its main subdevice, compared here with the live value so
  // that the test does not depend on a fixed number.
  EXPECT_EQ(read<Float64>(device, kAudioDevicePropertyNominalSampleRate),
            read<Float64>(virtualDevice, kAudioDevicePropertyNominalSampleRate));

  // Inputs: the subdevices' input streams in order, then the tap; outputs: the subdevices'.
  EXPECT_EQ(streamLayout(device, kAudioObjectPropertyScopeInput), (std::vector<UInt32>{2, 1, 2}));
  // The virtual device gives the first stereo stream and the speakers the second. The microphone
  // has no outputs, and the tap adds to the input side only.
  EXPECT_EQ(streamLayout(device, kAudioObjectPropertyScopeOutput), (std::vector<UInt32>{2, 2}));
  const auto inputs = readIDs(device, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
  ASSERT_EQ(inputs.size(), 3U);
  // The aggregate lists the very stream objects of its subdevices, so the IDs are equal and not
  // merely the formats.
  EXPECT_EQ(inputs[0], readIDs(virtualDevice, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput).at(0));
  EXPECT_EQ(read<AudioObjectID>(inputs[1], kAudioObjectPropertyOwner), deviceWithUID("mic"));
  // The stream of a tap has no subdevice behind it, so the aggregate itself owns it.
  EXPECT_EQ(read<AudioObjectID>(inputs[2], kAudioObjectPropertyOwner), device);
  EXPECT_EQ(read<AudioStreamBasicDescription>(inputs[2], kAudioStreamPropertyVirtualFormat).mChannelsPerFrame, 2U);
  EXPECT_EQ(readIDs(device, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput).size(), 2U);

  EXPECT_EQ(readTexts(device, kAudioAggregateDevicePropertyFullSubDeviceList),
            (std::vector<std::string>{virtualUID, "mic", "spk"}));
  EXPECT_EQ(readTexts(device, kAudioAggregateDevicePropertyTapList), std::vector<std::string>{tapUID});
  // The full list above holds UIDs as they were described, while this one holds object IDs of the
  // devices that are present. The two differ once a subdevice is unplugged.
  EXPECT_EQ(readIDs(device, kAudioAggregateDevicePropertyActiveSubDeviceList),
            (std::vector<AudioObjectID>{virtualDevice, deviceWithUID("mic"), deviceWithUID("spk")}));
  EXPECT_EQ(readIDs(device, kAudioAggregateDevicePropertySubTapList), std::vector<AudioObjectID>{tap});
  const cf::Ref<CFDictionaryRef> composition(read<CFDictionaryRef>(device, kAudioAggregateDevicePropertyComposition));
  // CFEqual compares by content, so the service may hand back a copy as long as no key was lost or
  // changed.
  EXPECT_TRUE(CFEqual(composition.get(), description.get()));

  // A private aggregate is its creator's; inspection shows the composition.
  const auto info = service_->inspection().aggregate(device);
  // Asserted because the result is optional and is dereferenced by the lines below.
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->isPrivate);
  EXPECT_FALSE(info->stacked);
  EXPECT_TRUE(info->tapAutoStart);
  EXPECT_EQ(info->master, virtualUID);
  EXPECT_EQ(info->creator, getpid());
  EXPECT_EQ(service_->inspection().liveAggregateCount(), 1U);
}

// Each case spoils one part of a description that is otherwise good, and none may leave a device,
// a count or an output ID behind.
TEST_F(TapsAndAggregatesTest, BadAggregateDescriptionsAreRefusedAndLeaveNothing) {
  const std::string tapUID = playerTap().second;
  // Builds a good description with one key replaced, or left out when the value is empty. With the
  // UID key and {}, three entries remain; with the private key, which the base lacks, the value is
  // added as a fifth.
  const auto valid = [&](const char* key, cf::Ref<> value) {
    std::vector<std::pair<const char*, cf::Ref<>>> entries{
        {kAudioAggregateDeviceUIDKey, text("com.example.aggregate.bad")},
        {kAudioAggregateDeviceNameKey, text("Bad")},
        {kAudioAggregateDeviceSubDeviceListKey, array({member("mic", false)})},
        {kAudioAggregateDeviceTapListKey, array({member(tapUID, true)})},
    };
    // The old entry must go before the new one is added, or the key would be in the list twice.
    std::erase_if(entries, [&](const auto& entry) { return std::string(entry.first) == key; });
    if (value) entries.emplace_back(key, std::move(value));
    return dictionary(entries);
  };
  struct Case {
    const char* what;
    cf::Ref<> description;
    OSStatus status;
  };
  // A description that is malformed or claims a UID in use is an illegal operation. A well-formed
  // one that names a subdevice or tap that does not exist is a bad object.
  const OSStatus nope = kAudioHardwareIllegalOperationError;
  const OSStatus badObject = kAudioHardwareBadObjectError;
  const std::vector<Case> cases{
      {"missing uid", valid(kAudioAggregateDeviceUIDKey, {}), nope},
      {"empty uid", valid(kAudioAggregateDeviceUIDKey, text("")), nope},
      {"uid of a device", valid(kAudioAggregateDeviceUIDKey, text("spk")), nope},
      {"uid of the virtual device", valid(kAudioAggregateDeviceUIDKey, text(virtualUID)), nope},
      {"unknown subdevice", valid(kAudioAggregateDeviceSubDeviceListKey, array({member("nothing", false)})), badObject},
      {"unknown tap", valid(kAudioAggregateDeviceTapListKey, array({member("NOT-A-TAP", true)})), badObject},
      {"uid not a string", valid(kAudioAggregateDeviceUIDKey, number(7)), nope},
      {"name not a string", valid(kAudioAggregateDeviceNameKey, number(7)), nope},
      {"private not a flag", valid(kAudioAggregateDeviceIsPrivateKey, text("yes")), nope},
      {"master not a string", valid(kAudioAggregateDeviceMainSubDeviceKey, flag(true)), nope},
      {"subdevices not an array", valid(kAudioAggregateDeviceSubDeviceListKey, text("mic")), nope},
      {"subdevice not a dictionary", valid(kAudioAggregateDeviceSubDeviceListKey, array({text("mic")})), nope},
      {"subdevice without uid",
       valid(kAudioAggregateDeviceSubDeviceListKey, array({dictionary({{"drift", flag(true)}})})), nope},
      {"drift not a flag",
       valid(kAudioAggregateDeviceTapListKey, array({dictionary({{"uid", text(tapUID)}, {"drift", text("no")}})})),
       nope},
      {"description not a dictionary", array({}), nope},
      {"no description", {}, nope},
  };
  // Taken before the loop, so that the comparison after it catches a device that was published and
  // left behind by a refused creation.
  const auto before = readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  for (const auto& c : cases) {
    AudioObjectID device = 0;
    EXPECT_EQ(createAggregate(c.description, &device), c.status) << c.what;
    EXPECT_EQ(device, 0U) << c.what;
    // Checked after each case and not just at the end, so a failure names the case that leaked.
    EXPECT_EQ(service_->inspection().liveAggregateCount(), 0U) << c.what;
  }
  EXPECT_EQ(readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), before);
  // The same description with all its values right is accepted; its UID is then taken.
  AudioObjectID device = 0;
  EXPECT_EQ(createAggregate(valid(kAudioAggregateDeviceNameKey, text("Good")), &device), 0);
  // The name differs but the UID is the same, so it is the UID that has to be unique.
  EXPECT_EQ(createAggregate(valid(kAudioAggregateDeviceNameKey, text("Again")), &device), nope);
  EXPECT_EQ(service_->inspection().liveAggregateCount(), 1U);
}

// An aggregate keeps naming its members by UID, so its streams shrink when a member goes away and
// grow again when it returns, and each change reaches listeners.
TEST_F(TapsAndAggregatesTest, UnpluggedSubdeviceLeavesTheAggregateAndListenersHearIt) {
  const AudioObjectID device = hardwareAggregate();
  EXPECT_EQ(streamLayout(device, kAudioObjectPropertyScopeInput), std::vector<UInt32>{1});
  {
    // The inner block ends the life of this listener before the next step, so the replugging below
    // is heard by a new one.
    Heard heard(device, {address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput)});
    ASSERT_TRUE(service_->machineControl().unplugDevice("mic"));
    EXPECT_TRUE(heard.waitFor(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput));
  }
  // The mono input was the microphone's, so the input layout goes from {1} to empty while the
  // output of the speakers stays.
  EXPECT_EQ(streamLayout(device, kAudioObjectPropertyScopeInput), std::vector<UInt32>{});
  EXPECT_EQ(streamLayout(device, kAudioObjectPropertyScopeOutput), std::vector<UInt32>{2});
  EXPECT_EQ(readIDs(device, kAudioAggregateDevicePropertyActiveSubDeviceList),
            std::vector<AudioObjectID>{deviceWithUID("spk")});
  {
    Heard heard(device, {address(kAudioDevicePropertyStreams)});
    // Plugs in the same description, and so the same UID, which is how the aggregate recognizes
    // its member. It does not have to be created again.
    service_->machineControl().plugDevice(machine().devices[0]);
    EXPECT_TRUE(heard.waitFor(kAudioDevicePropertyStreams));
  }
  EXPECT_EQ(streamLayout(device, kAudioObjectPropertyScopeInput), std::vector<UInt32>{1});
  // A destroyed tap leaves the aggregate's inputs too.
  const auto [tap, tapUID] = playerTap();
  AudioObjectID withTap = 0;
  // An aggregate may consist of a tap alone; its input layout is then just the stereo stream of
  // the tap.
  ASSERT_EQ(createAggregate(aggregateDescription("com.example.aggregate.tap", {}, {member(tapUID, true)}), &withTap),
            0);
  EXPECT_EQ(streamLayout(withTap, kAudioObjectPropertyScopeInput), std::vector<UInt32>{2});
  Heard heard(withTap, {address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput)});
  // Destroying the tap does not destroy the aggregate, which stays readable with an empty input
  // layout.
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
  EXPECT_TRUE(heard.waitFor(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput));
  EXPECT_EQ(streamLayout(withTap, kAudioObjectPropertyScopeInput), std::vector<UInt32>{});
}

// Covers both ways an aggregate could end up inside another: named directly at creation, or put
// later under the UID of a missing member.
TEST_F(TapsAndAggregatesTest, AnAggregateIsNeverASubdevice) {
  const AudioObjectID hardware = hardwareAggregate("com.example.aggregate.hardware");
  // Named as a subdevice, an aggregate is no device to compose.
  AudioObjectID nested = 0;
  // The status is the one for an unknown subdevice, although a device with that UID is published.
  EXPECT_EQ(createAggregate(aggregateDescription("com.example.aggregate.nested",
                                                 {member("com.example.aggregate.hardware", false)}, {}),
                            &nested),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(service_->inspection().liveAggregateCount(), 1U);
  // An aggregate made under the UID of an unplugged subdevice does not take its place, so no
  // aggregate can come to contain itself (its streams would never end).
  ASSERT_TRUE(service_->machineControl().unplugDevice("mic"));
  AudioObjectID impostor = 0;
  // This succeeds because unplugging the microphone freed its UID. The UID of a device that is
  // present is refused.
  ASSERT_EQ(createAggregate(aggregateDescription("mic", {member("spk", false)}, {}), &impostor), 0);
  EXPECT_EQ(readIDs(hardware, kAudioAggregateDevicePropertyActiveSubDeviceList),
            std::vector<AudioObjectID>{deviceWithUID("spk")});
  EXPECT_EQ(streamLayout(hardware, kAudioObjectPropertyScopeInput), std::vector<UInt32>{});
  // Had the new aggregate been taken in as "mic", its stereo output from the speakers would have
  // made this {2, 2}.
  EXPECT_EQ(streamLayout(hardware, kAudioObjectPropertyScopeOutput), std::vector<UInt32>{2});
}

// A planted creation fault is used up by one call, and the same request then succeeds.
TEST_F(TapsAndAggregatesTest, CreationFaultsRefuseTheNextCreationOnly) {
  service_->faults().failNextTapCreation(kAudioDevicePermissionsError);
  auto description = CATapDescription::stereoMixdownOfProcesses({processObject(701)});
  AudioObjectID tap = 0;
  EXPECT_EQ(AudioHardwareCreateProcessTap(&description, &tap), kAudioDevicePermissionsError);
  EXPECT_EQ(service_->inspection().liveTapCount(), 0U);
  // The same description is accepted now, so a refused creation does not use it up; only a tap
  // that was really made does.
  EXPECT_EQ(AudioHardwareCreateProcessTap(&description, &tap), 0);

  service_->faults().failNextAggregateCreation(kAudioHardwareUnspecifiedError);
  AudioObjectID device = 0;
  const auto aggregate = aggregateDescription("com.example.aggregate.faults", {member("spk", true)}, {});
  EXPECT_EQ(createAggregate(aggregate, &device), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(service_->inspection().liveAggregateCount(), 0U);
  // The UID is still free after the failure, or this second attempt would be refused as a
  // duplicate.
  EXPECT_EQ(createAggregate(aggregate, &device), 0);
}

// Covers two faults on an existing aggregate: one that passes after a number of reads and one that
// stays.
TEST_F(TapsAndAggregatesTest, LayoutFaults) {
  const AudioObjectID device = hardwareAggregate();
  // Published only after two reads: until then each scope answers an empty layout.
  service_->faults().publishLayoutAfterReads(device, 2);
  EXPECT_EQ(streamLayout(device, kAudioObjectPropertyScopeInput), std::vector<UInt32>{});
  EXPECT_EQ(streamLayout(device, kAudioObjectPropertyScopeOutput), std::vector<UInt32>{});
  // Both scopes draw on one count: the input read used the first empty answer and the output read
  // the second. With a count per scope, this third read would still be empty.
  EXPECT_EQ(streamLayout(device, kAudioObjectPropertyScopeInput), std::vector<UInt32>{1});
  EXPECT_EQ(streamLayout(device, kAudioObjectPropertyScopeOutput), std::vector<UInt32>{2});
  // A wrong layout stays wrong.
  service_->faults().answerWrongLayout(device, {2, 2}, {});
  // Read repeatedly because, unlike the fault above, this one must not wear off. The true layouts
  // are {1} and {2}, so neither answer can be right by chance.
  for (int read = 0; read < 3; ++read) {
    EXPECT_EQ(streamLayout(device, kAudioObjectPropertyScopeInput), (std::vector<UInt32>{2, 2}));
    EXPECT_EQ(streamLayout(device, kAudioObjectPropertyScopeOutput), std::vector<UInt32>{});
  }
}

// Faults can be planted before their target has an ID. They wait under a placeholder and attach to
// the next tap or aggregate that is really created.
TEST_F(TapsAndAggregatesTest, FaultsPlantedForTheNextTapAndAggregateApplyFromTheirCreation) {
  service_->faults().failNextCalls(platform::FaultPlan::nextTap, kAudioTapPropertyFormat,
                                   kAudioHardwareUnknownPropertyError);
  service_->faults().publishLayoutAfterReads(platform::FaultPlan::nextAggregate, 1);
  // Planted after the layout fault on purpose: the creation it refuses must not take the layout
  // fault with it.
  service_->faults().failNextAggregateCreation(kAudioHardwareIllegalOperationError);
  AudioObjectID refused = 0;
  EXPECT_NE(createAggregate(aggregateDescription("com.example.refused", {member("spk", true)}, {}), &refused), 0);

  const AudioObjectID tap = playerTap().first;
  const auto format = address(kAudioTapPropertyFormat);
  AudioStreamBasicDescription description{};
  UInt32 size = sizeof description;
  // Called directly, so that the planted status itself can be compared.
  EXPECT_EQ(AudioObjectGetPropertyData(tap, &format, 0, nullptr, &size, &description),
            kAudioHardwareUnknownPropertyError);
  // The fault covered a single call, so the second read of the same property gives the real stereo
  // format.
  EXPECT_EQ(read<AudioStreamBasicDescription>(tap, kAudioTapPropertyFormat).mChannelsPerFrame, 2U);
  // A refused creation leaves the planted faults for the aggregate that is created.
  const AudioObjectID device = hardwareAggregate();
  // Output would be {2} without the fault. The empty answer shows that the fault planted before
  // the refused creation reached this aggregate, and its single read is spent here.
  EXPECT_EQ(streamLayout(device, kAudioObjectPropertyScopeOutput), std::vector<UInt32>{});
  EXPECT_EQ(streamLayout(device, kAudioObjectPropertyScopeOutput), std::vector<UInt32>{2});
  service_->faults().answerWrongLayout(platform::FaultPlan::nextAggregate, {7}, {7});
  const AudioObjectID wrong = hardwareAggregate("com.example.aggregate.wrong");
  EXPECT_EQ(streamLayout(wrong, kAudioObjectPropertyScopeInput), std::vector<UInt32>{7});
  // The first aggregate keeps its true layout, so the wrong one was tied to the next creation and
  // not to all aggregates.
  EXPECT_EQ(streamLayout(device, kAudioObjectPropertyScopeInput), std::vector<UInt32>{1});
}

// Runs the same checks for two ways of destruction, through the client call and directly on the
// service. Listeners and later calls must not be able to tell them apart.
TEST_F(TapsAndAggregatesTest, DestroyedAggregateIsGoneAndListenersHearIt) {
  struct Case {
    const char* what;
    std::function<bool(AudioObjectID)> destroy;
  };
  const std::vector<Case> cases{
      {"by its owner", [](AudioObjectID device) { return AudioHardwareDestroyAggregateDevice(device) == 0; }},
      {"behind its owner's back",
       [&](AudioObjectID device) { return service_->destroyAggregateDevice(device) == kAudioHardwareNoError; }},
  };
  for (const auto& c : cases) {
    // Both rounds use the same default UID, so the second creation works only if the first
    // aggregate is fully gone.
    const AudioObjectID device = hardwareAggregate();
    Heard system(kAudioObjectSystemObject, {address(kAudioHardwarePropertyDevices)});
    // Set up on the device itself before it is destroyed, since the notice that it is no longer
    // alive comes from an object that is about to disappear.
    Heard alive(device, {address(kAudioDevicePropertyDeviceIsAlive)});
    ASSERT_TRUE(c.destroy(device)) << c.what;
    EXPECT_TRUE(alive.waitFor(kAudioDevicePropertyDeviceIsAlive)) << c.what;
    EXPECT_TRUE(system.waitFor(kAudioHardwarePropertyDevices)) << c.what;
    EXPECT_EQ(read<CFStringRef>(device, kAudioDevicePropertyDeviceUID, kAudioHardwareBadObjectError), nullptr);
    const auto devices = readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    EXPECT_EQ(std::find(devices.begin(), devices.end(), device), devices.end()) << c.what;
    EXPECT_EQ(service_->inspection().liveAggregateCount(), 0U) << c.what;
    // Also after the service destroyed it, the owner gets an error for its old ID and no second
    // success.
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(device), kAudioHardwareBadObjectError) << c.what;
  }
}

// Taps and aggregates belong to the running service and are not rebuilt after a restart, so
// clients have to hear of the restart and create them again.
TEST_F(TapsAndAggregatesTest, RestartDestroysEveryTapAndAggregate) {
  const auto [tap, tapUID] = playerTap();
  AudioObjectID device = 0;
  ASSERT_EQ(createAggregate(
                aggregateDescription("com.example.aggregate.restart", {member("spk", true)}, {member(tapUID, true)}),
                &device),
            0);
  // Listens for both changes before the restart, as they are caused by the one call below.
  Heard system(kAudioObjectSystemObject,
               {address(kAudioHardwarePropertyServiceRestarted), address(kAudioHardwarePropertyTapList)});
  Heard alive(device, {address(kAudioDevicePropertyDeviceIsAlive)});
  service_->machineControl().restart();
  EXPECT_TRUE(system.waitFor(kAudioHardwarePropertyServiceRestarted));
  EXPECT_TRUE(system.waitFor(kAudioHardwarePropertyTapList));
  EXPECT_TRUE(alive.waitFor(kAudioDevicePropertyDeviceIsAlive));
  EXPECT_EQ(service_->inspection().liveTapCount(), 0U);
  EXPECT_EQ(service_->inspection().liveAggregateCount(), 0U);
  EXPECT_EQ(readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyTapList), std::vector<AudioObjectID>{});
  // The lookup gives 0 when no device has the UID, so the aggregate did not come back under a new
  // ID either.
  EXPECT_EQ(deviceWithUID("com.example.aggregate.restart"), 0U);
}

}  // namespace
}  // namespace platform
