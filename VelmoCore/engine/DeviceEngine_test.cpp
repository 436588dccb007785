// The device engine against the emulated machine with the built driver bundle: taps, the private
// aggregate device, the layout check, the IO proc and its start, the clean-up after every
// failure, stop, watching and health. Faults come from the audio service's fault calls; the IO
// clock is manual, so no cycle runs unless a test runs one.

#include "engine/DeviceEngine.hpp"

#include <gtest/gtest.h>

#include <AudioService/AudioService.hpp>
#include <CoreFoundation/CFRef.hpp>
#include <Dispatch/Dispatch.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "TestBufferList.hpp"
#include "TestMachine.hpp"
#include "engine/HALSnapshot.hpp"
#include "hal/HAL.hpp"

namespace velmo {

/// A status as text, for failure messages.
std::string describe(const DeviceStatus& status) {
  // Only the two alternatives that carry text are spelled out. A status of either kind prints that
  // text, so a failed comparison shows the engine's own message.
  if (const auto* failed = std::get_if<DeviceStatus::Failed>(&status.value())) return "failed: " + failed->message;
  if (const auto* permission = std::get_if<DeviceStatus::PermissionRequired>(&status.value())) {
    return "permission required: " + permission->permission.title();
  }
  // The remaining alternatives are told apart by their position in the variant, which is enough to
  // see that two statuses differ.
  return "status " + std::to_string(status.value().index());
}

// GoogleTest finds this printer by argument-dependent lookup, so it stands in velmo and not in the
// unnamed namespace below. Moved there, it would no longer be found and a failed EXPECT_EQ on a
// status would not print its text.
void PrintTo(const DeviceStatus& status, std::ostream* out) { *out << describe(status); }

namespace {

using platform::AudioService;
using test_support::TestBufferList;
using test_support::TestMachine;

// Both processes run on the machine that machine() describes. Tests remove callPID between
// resolution and start to have a tap refused for a process that is gone.
constexpr pid_t playerPID = 5000401;
constexpr pid_t callPID = 5000402;
// The engine's messages give a status as its four characters followed by its decimal value, so the
// expected texts below carry both spellings, such as 'nope' (1852797029).
constexpr OSStatus nope = kAudioHardwareIllegalOperationError;  // 'nope'
constexpr OSStatus what = kAudioHardwareUnspecifiedError;       // 'what'
constexpr OSStatus hog = kAudioDevicePermissionsError;          // '!hog'
constexpr OSStatus who = kAudioHardwareUnknownPropertyError;    // 'who?'

// Puts n in the last byte and leaves the others zero, so the same n gives the same UUID in each
// run. Only the low eight bits count: id(256) would equal id(0).
UUID id(int n) {
  UUID::Bytes bytes{};
  bytes[15] = static_cast<std::uint8_t>(n);
  return UUID(bytes);
}

const UUID playerSource = id(11);
const UUID systemSource = id(12);
const UUID micSource = id(13);
const UUID offSource = id(14);
const UUID callSource = id(15);
const UUID speakers = id(21);

// The positional values after the kind are enabled, muted, gain and muteOriginal, then the routes
// as pairs of source channel and virtual device channel. A change to the order of Source's fields
// must be followed here and in the three builders below.
Source application(const UUID& source, const std::string& bundleID, const std::string& name, bool muteOriginal) {
  return {source, SourceKind::application(bundleID, name), true, false, 1.0F, muteOriginal, {{0, 0}, {1, 1}}};
}
Source systemAudio() { return {systemSource, SourceKind::systemAudio(), true, false, 0.5F, false, {{0, 0}, {1, 1}}}; }
// One channel, routed to device channel 0 alone. This is why a mix of full-scale inputs differs
// between the two output channels in the gain test: 1.75 on channel 0 and 0.75 on channel 1.
Source microphone() {
  return {micSource, SourceKind::inputDevice("mic", "Microphone"), true, false, 1.0F, false, {{0, 0}}};
}
// Names the same device as microphone() but is switched off. It keeps its place in the source list
// and its gain slot, while its status stays "Off" even when the engine fails.
Source disabled() {
  return {offSource, SourceKind::inputDevice("mic", "Microphone"), false, false, 1.0F, false, {{0, 1}}};
}
Monitor speakersMonitor() { return {speakers, "spk", "Speakers", true, false, 1.0F, {{0, 0}, {1, 1}}}; }

// No IO period is passed, so bufferFrameSize keeps its default; tests about the period assign it
// afterwards. The device has two channels and uses the driver's default UID, which the built
// driver bundle provides.
VirtualDevice virtualDevice(std::vector<Source> sources, std::vector<Monitor> monitors) {
  return {id(1), "Desk Mix", std::string(defaultDeviceUID), 2, true, std::move(sources), std::move(monitors)};
}

/// A player, system audio, the microphone and a disabled source, played on the speakers.
VirtualDevice fullDevice() {
  return virtualDevice(
      {application(playerSource, "com.example.player", "Player", true), systemAudio(), microphone(), disabled()},
      {speakersMonitor()});
}
// Needs no tap, so a refused start cannot be put down to missing system audio access.
VirtualDevice monitorOnly() { return virtualDevice({}, {speakersMonitor()}); }
// One tap and no monitor: when that tap fails, nothing is left for an engine to do.
VirtualDevice playerOnly() {
  return virtualDevice({application(playerSource, "com.example.player", "Player", false)}, {});
}

// The two lists of numbers in a device are its input and its output streams, each number a
// stream's channel count: the microphone has one mono input stream, the speakers one stereo output
// stream.
platform::MachineDescription machine() {
  platform::MachineDescription machine;
  machine.devices = {
      {"mic", "Microphone", "model.mic", kAudioDeviceTransportTypeBuiltIn, {1}, {}, 48000},
      {"spk", "Speakers", "model.speakers", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000},
  };
  // The speakers take IO periods of 32 to 1024 frames; the microphone and the driver 15 to 4096.
  machine.devices[1].minimumBufferFrameSize = 32;
  // An aggregate device with the speakers in it reports 32 to 1024, one without them 15 to 4096.
  // The period test uses this difference to tell a limit set by a member from the platform's own.
  machine.devices[1].maximumBufferFrameSize = 1024;
  machine.defaultInputDevice = "mic";
  machine.defaultOutputDevice = "spk";
  machine.processes = {{playerPID, "com.example.player", 1, true, false},
                       {callPID, "com.example.call", 1, true, false}};
  machine.applications.clear();
  return machine;
}

// Turns the statuses into plain strings, so that a whole map can be compared in one expectation
// and printed readably when it differs.
std::map<UUID, std::string> texts(const std::map<UUID, MemberStatus>& members) {
  std::map<UUID, std::string> result;
  for (const auto& [member, status] : members) result.emplace(member, status.text());
  return result;
}

// A failed read is recorded as a test failure but does not end the test. The result is then empty
// unless the call wrote to it, so a caller that goes on to use the dictionary should assert on it
// first.
cf::Ref<CFDictionaryRef> readDictionary(AudioObjectID object, AudioObjectPropertySelector selector) {
  const auto address = HAL::propertyAddress(selector);
  CFDictionaryRef dictionary = nullptr;
  UInt32 size = sizeof dictionary;  // NOLINT(bugprone-sizeof-expression): the data is the reference
  EXPECT_EQ(AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &dictionary), 0);
  return cf::Ref<CFDictionaryRef>(dictionary);
}

// The value is borrowed from the dictionary and lives no longer than it does, so callers keep the
// dictionary's Ref alive while they use it. A missing key gives null.
CFTypeRef member(CFDictionaryRef dictionary, const char* key) {
  return CFDictionaryGetValue(dictionary, cf::string(key).get());
}

/// The UIDs and drift flags of a subdevice or tap list.
std::vector<std::pair<std::string, bool>> entries(CFTypeRef list) {
  std::vector<std::pair<std::string, bool>> result;
  // The cast is unchecked: the value must be an array, which holds for an empty list but not for a
  // missing key.
  const auto array = static_cast<CFArrayRef>(list);
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
    const auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(array, i));
    // Core Foundation has just one true and one false object, so comparing pointers is enough. An
    // entry without a "drift" key yields null and counts as false.
    result.emplace_back(cf::text(member(entry, "uid")), member(entry, "drift") == kCFBooleanTrue);
  }
  return result;
}

// Each test gets its own emulated machine and audio service. The usual path is to plant a fault
// through service(), call start(), then compare the runtime, the recorded sleeps and the service's
// counts of live objects. Engines are locals of the test body, so they are gone, and have stopped,
// before TearDown runs.
class DeviceEngineTest : public ::testing::Test {
 protected:
  // The order matters: pending service work is drained first because it may post to the main
  // queue, which is drained next. Only then is the fixture's reference dropped and the service
  // stopped, so no late notification reaches a service that has gone.
  void TearDown() override {
    service_->inspection().drain();
    platform::drainMainQueue();
    service_.reset();
    machine_.stopService();
  }

  AudioService& service() { return *service_; }

  /// Resolves `device` against the machine as it is now, with microphone access granted at
  /// capture time, and starts its engine with the recording sleep.
  std::shared_ptr<DeviceEngine> start(const VirtualDevice& device, DeviceRuntime& runtime) {
    // The snapshot claims access whatever the service's authorization says. Resolution therefore
    // succeeds even when a test has denied the microphone, and it is the engine's own check at
    // start that has to notice.
    const auto snapshot = HALSnapshot::capture(MicrophoneAccess::authorized);
    auto [resolution, resolved] = EngineResolution::resolve(device, snapshot);
    // Copied out before the resolution is checked, so the caller can see the member statuses
    // either way. DeviceEngine::start then updates this same object.
    runtime = resolved;
    if (!resolution) {
      ADD_FAILURE() << "the device did not resolve";
      return nullptr;
    }
    DeviceEngine::StartOptions options;
    // Returns at once instead of waiting, so the full series of layout attempts takes no real
    // time. The interval is kept in seconds, and a hook lets a test change the machine in the
    // middle of the start.
    options.sleep = [this](std::chrono::duration<double> interval) {
      sleeps_.push_back(interval.count());
      // The interval is already stored here, so the hook's argument counts from 1. The count
      // restarts only when a test clears sleeps_.
      if (onSleep_) onSleep_(static_cast<int>(sleeps_.size()));
    };
    return DeviceEngine::start(device, *resolution, runtime, options);
  }

  /// The first layout read of the next aggregate device fails, so the layout check sleeps at least
  /// once, and `then` runs in its first sleep (the aggregate device exists then).
  void failFirstLayoutRead(std::function<void()> then) {
    // One attempt of the layout check makes two size reads, so two failures spoil exactly the
    // first attempt. The placeholder ID stands for the aggregate device that the coming start will
    // create.
    service().faults().failNextCalls(platform::FaultPlan::nextAggregate, kAudioDevicePropertyStreamConfiguration, who,
                                     2, platform::FaultPlan::Call::size);
    onSleep_ = [then = std::move(then)](int sleep) {
      // Later sleeps do nothing, so the change happens once. An empty `then` is allowed, for tests
      // that need only the failed attempt.
      if (sleep == 1 && then) then();
    };
  }

  // The counts cover the whole service and not one engine, so a second engine still running in the
  // same test would make this fail.
  void expectNothingLeft() {
    EXPECT_EQ(service().inspection().liveTapCount(), 0U);
    EXPECT_EQ(service().inspection().liveAggregateCount(), 0U);
    EXPECT_EQ(service().inspection().ioProcCount(), 0U);
  }

  // Declared before service_, whose initializer asks it for the running service; members are
  // initialized in the order of declaration.
  TestMachine machine_{{.machine = machine(), .driver = true, .ioClock = AudioService::IOClock::manual}};
  std::shared_ptr<AudioService> service_ = machine_.sharedService();
  // Seconds asked for by the layout check, one entry per sleep.
  std::vector<double> sleeps_;
  // Called with the number of the sleep, counted from 1; empty when a test has nothing to do then.
  std::function<void(int)> onSleep_;
};

TEST_F(DeviceEngineTest, StartsTapsAggregateAndIOProcOfAFullDevice) {
  const auto device = fullDevice();
  DeviceRuntime runtime;
  const auto engine = start(device, runtime);
  ASSERT_TRUE(engine);

  // The disabled source reports "Off" and does not keep the device from running; no other status
  // is lowered by it.
  EXPECT_EQ(runtime.status, DeviceStatus::running());
  EXPECT_EQ(texts(runtime.sources),
            (std::map<UUID, std::string>{
                {playerSource, "Active"}, {systemSource, "Active"}, {micSource, "Active"}, {offSource, "Off"}}));
  EXPECT_EQ(texts(runtime.monitors), (std::map<UUID, std::string>{{speakers, "Active"}}));
  EXPECT_TRUE(runtime.warnings.empty());
  EXPECT_TRUE(sleeps_.empty());
  // The player and the system audio each need a tap. The microphone joins the aggregate device as
  // a subdevice, and the disabled source needs neither.
  EXPECT_EQ(service().inspection().liveTapCount(), 2U);
  EXPECT_EQ(service().inspection().liveAggregateCount(), 1U);
  EXPECT_EQ(service().inspection().ioProcCount(), 1U);
  EXPECT_TRUE(engine->ioProcID().has_value());
  // Starting installs no listeners; they come with watch().
  EXPECT_EQ(engine->listenerCount(), 0U);

  // The taps in source order, each under the UID it reports.
  ASSERT_EQ(engine->taps().size(), 2U);
  EXPECT_NE(engine->taps()[0].id, engine->taps()[1].id);
  for (const auto& tap : engine->taps()) EXPECT_EQ(HAL::readString(tap.id, kAudioTapPropertyUID), tap.uid);

  const auto player = readDictionary(engine->taps()[0].id, kAudioTapPropertyDescription);
  EXPECT_EQ(cf::text(member(player.get(), "name")), "Velmo: Player \u2192 Desk Mix");
  EXPECT_EQ(member(player.get(), "private"), kCFBooleanTrue);
  EXPECT_EQ(member(player.get(), "exclusive"), kCFBooleanFalse);
  // No mute behaviour has this value, so a conversion that writes nothing cannot pass the check
  // below.
  SInt32 mute = -1;
  CFNumberGetValue(static_cast<CFNumberRef>(member(player.get(), "mute")), kCFNumberSInt32Type, &mute);
  EXPECT_EQ(mute, CATapMutedWhenTapped);
  const auto global = readDictionary(engine->taps()[1].id, kAudioTapPropertyDescription);
  EXPECT_EQ(cf::text(member(global.get(), "name")), "Velmo: System Audio \u2192 Desk Mix");
  // An exclusive tap captures all processes except those it lists, which makes it the global one;
  // the player's tap, not exclusive, captures just the processes it lists.
  EXPECT_EQ(member(global.get(), "exclusive"), kCFBooleanTrue);
  EXPECT_EQ(member(global.get(), "private"), kCFBooleanTrue);

  // Exactly the eight keys of the description.
  const auto composition = readDictionary(engine->aggregateID(), kAudioAggregateDevicePropertyComposition);
  ASSERT_TRUE(composition);
  // The count catches a key added to the description without a check here; the expectations below
  // look at each of the eight.
  EXPECT_EQ(CFDictionaryGetCount(composition.get()), 8);
  const std::string uid = cf::text(member(composition.get(), "uid"));
  EXPECT_EQ(uid, engine->aggregateUID());
  // Searching backwards from position 0 can match only at position 0, so this tests that the UID
  // starts with the prefix. The rest must be a UUID in its canonical form: parsing it and printing
  // it again gives the same text.
  ASSERT_EQ(uid.rfind(aggregateUIDPrefix, 0), 0U);
  const std::string uuid = uid.substr(std::string(aggregateUIDPrefix).size());
  ASSERT_TRUE(UUID::fromString(uuid));
  EXPECT_EQ(UUID::fromString(uuid)->uuidString(), uuid);  // upper case
  EXPECT_EQ(cf::text(member(composition.get(), "name")), "Velmo Engine (Desk Mix)");
  EXPECT_EQ(member(composition.get(), "private"), kCFBooleanTrue);
  EXPECT_EQ(member(composition.get(), "stacked"), kCFBooleanFalse);
  // The virtual device sets the clock, so it alone has no drift correction in the list below; the
  // microphone, the speakers and both taps run on other clocks and have it. The microphone appears
  // once although two sources name it.
  EXPECT_EQ(cf::text(member(composition.get(), "master")), defaultDeviceUID);
  EXPECT_EQ(entries(member(composition.get(), "subdevices")),
            (std::vector<std::pair<std::string, bool>>{{defaultDeviceUID, false}, {"mic", true}, {"spk", true}}));
  EXPECT_EQ(entries(member(composition.get(), "taps")),
            (std::vector<std::pair<std::string, bool>>{{engine->taps()[0].uid, true}, {engine->taps()[1].uid, true}}));
  EXPECT_EQ(member(composition.get(), "tapautostart"), kCFBooleanTrue);

  // Subdevices' inputs, then the taps; subdevices' outputs.
  const auto virtualUID = std::string(defaultDeviceUID);
  // A member without streams in a direction keeps an empty segment: the speakers stand in the
  // input list with {}. The player's tap therefore begins after 2 + 1 + 0 = 3 input channels.
  EXPECT_EQ(engine->layout().input, (std::vector<AggregateLayout::Segment>{{AggregateMember::device(virtualUID), {2}},
                                                                           {AggregateMember::device("mic"), {1}},
                                                                           {AggregateMember::device("spk"), {}},
                                                                           {AggregateMember::tap(playerSource), {2}},
                                                                           {AggregateMember::tap(systemSource), {2}}}));
  EXPECT_EQ(engine->layout().output, (std::vector<AggregateLayout::Segment>{{AggregateMember::device(virtualUID), {2}},
                                                                            {AggregateMember::device("mic"), {}},
                                                                            {AggregateMember::device("spk"), {2}}}));
  // Four sources and one monitor. The disabled source counts too, so slots follow the device's
  // lists and do not move when a source is switched on or off.
  EXPECT_EQ(engine->mixer()->plan().gainSlotCount, 5);
  EXPECT_EQ(engine->problem(), std::nullopt);
  // The IO block renders the platform's cycles, whose buffer lists have the layout's shape: a
  // mismatch raised by hand (no cycle runs meanwhile on the manual clock) is cleared by them.
  TestBufferList none({}, 1);
  // The layout calls for four input and two output buffers; lists without any cannot match, which
  // raises the flag.
  engine->mixer()->render(none.list(), none.list());
  ASSERT_TRUE(engine->mixer()->hasMismatch());
  service().inspection().runIOCycles(2);
  EXPECT_FALSE(engine->mixer()->hasMismatch());
  EXPECT_EQ(engine->problem(), std::nullopt);

  // Each start has an aggregate device of its own.
  DeviceRuntime second;
  // The first engine is still running, so both aggregate devices exist at once and must not share
  // a UID.
  const auto other = start(device, second);
  ASSERT_TRUE(other);
  EXPECT_NE(other->aggregateUID(), engine->aggregateUID());
  EXPECT_NE(other->aggregateID(), engine->aggregateID());
}

TEST_F(DeviceEngineTest, TheMixerStartsWithTheDevicesGains) {
  auto device = fullDevice();
  device.sources[0].gain = 0.25F;
  device.monitors[0].muted = true;
  DeviceRuntime runtime;
  const auto engine = start(device, runtime);
  ASSERT_TRUE(engine);

  // One cycle, rendered by hand (the manual IO clock runs none): every input sample is 1.
  const auto& mixer = *engine->mixer();
  // Flattened, the input is [2, 1, 2, 2] and the output [2, 2], one buffer per stream with eight
  // frames each. The layout's empty segments add no buffer.
  TestBufferList input(flattenedStreamChannels(engine->layout().input), 8);
  TestBufferList output(flattenedStreamChannels(engine->layout().output), 8);
  input.fill(1.0F);
  engine->mixer()->render(input.list(), output.list());
  EXPECT_FALSE(mixer.hasMismatch());
  // Virtual device output channel 0: player 0.25 + system audio 0.5 + microphone 1.
  EXPECT_FLOAT_EQ(output.at(0, 0, 0), 1.75F);
  // The microphone has no route to channel 1, so only 0.25 + 0.5 arrive. Together with the 1.75
  // above this also shows that a sum over 1 is not cut off.
  EXPECT_FLOAT_EQ(output.at(0, 0, 1), 0.75F);
  // The muted monitor plays nothing.
  EXPECT_FLOAT_EQ(output.at(1, 0, 0), 0.0F);

  // One value per gain slot, in the order of gainVector: player, system audio, microphone, the
  // disabled source at 0, then the monitor, now at 1.
  const std::vector<float> unmuted{0.25F, 0.5F, 1.0F, 0.0F, 1.0F};
  engine->setGains(unmuted);
  engine->mixer()->render(input.list(), output.list());
  // The monitor plays what comes in from the virtual device, here 1 times its gain of 1, and not
  // the 1.75 mixed for the virtual device in the same cycle. The new gain holds from the first
  // frame.
  EXPECT_FLOAT_EQ(output.at(1, 0, 0), 1.0F);
  // Both channels show 1, the level of the input samples, not the 1.75 and 0.75 of the mix. Taking
  // the meters also resets them: with no cycle in between, the second call gives zeros.
  EXPECT_EQ(engine->takeMeters(), (std::vector<float>{1.0F, 1.0F}));
  EXPECT_EQ(engine->takeMeters(), (std::vector<float>{0.0F, 0.0F}));
}

TEST(GainVector, SourcesThenMonitorsEachEffective) {
  // The same monitor is given twice on purpose: the vector has one entry per list element, not per
  // UUID. Nothing here touches the audio service, so the test does without the fixture.
  auto device = virtualDevice({application(playerSource, "a", "A", false), systemAudio(), microphone(), disabled()},
                              {speakersMonitor(), speakersMonitor()});
  device.sources[0].gain = 1.5F;
  device.sources[1].muted = true;
  device.sources[2].gain = -0.5F;
  device.monitors[0].gain = std::numeric_limits<float>::quiet_NaN();
  device.monitors[1].gain = 0.75F;
  // A gain of 1.5 is limited to 1, a muted source gives 0, -0.5 is raised to 0, a disabled source
  // gives 0 despite its gain of 1, and a gain that is not a number gives 0. Only 0.75 passes
  // unchanged.
  EXPECT_EQ(gainVector(device), (std::vector<float>{1.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.75F}));
  EXPECT_TRUE(gainVector(virtualDevice({}, {})).empty());
}

TEST_F(DeviceEngineTest, EveryFailureReportsItsStatusAndLeavesNothingBehind) {
  using Members = std::map<UUID, std::string>;
  // A failure of the whole engine gives each enabled source and the monitor the same text,
  // whatever the cause was. The source that is switched off keeps "Off".
  const Members notRouting{
      {playerSource, "Not routing"}, {systemSource, "Not routing"}, {micSource, "Not routing"}, {offSource, "Off"}};
  const Members noMicrophone{{playerSource, "Microphone access required"},
                             {systemSource, "Microphone access required"},
                             {micSource, "Microphone access required"},
                             {offSource, "Off"}};
  const Members noSystemAudio{{playerSource, "System Audio Recording access required"},
                              {systemSource, "System Audio Recording access required"},
                              {micSource, "System Audio Recording access required"},
                              {offSource, "Off"}};
  // Only streams are listed: the virtual device, the microphone and two taps for input, the
  // virtual device and the speakers for output. Members without streams in a direction leave no
  // trace in the message.
  const std::string expectedLayout = "expected input [2, 1, 2, 2] output [2, 2]";
  struct Case {
    const char* what;
    std::function<VirtualDevice()> device;
    /// Plants the fault; given the ID the engine's aggregate device will have.
    std::function<void(AudioObjectID aggregate)> fault;
    // What the runtime must hold after start() has returned no engine.
    DeviceStatus status;
    Members sources;
    std::string monitor;  ///< the monitor's text, or empty for a device without a monitor
    // Sleeps of the layout check: none when the start ends before it or the first attempt matches,
    // otherwise one between two attempts.
    int sleeps;
  };
  const auto microphoneStatus = DeviceStatus::permissionRequired(EnginePermission::microphone);
  const std::vector<Case> cases{
      {"microphone not authorized before anything is built", fullDevice,
       [&](AudioObjectID) {
         // Set before start() is called, yet resolution still goes through because the helper's
         // snapshot says authorized. The engine itself must refuse, before it makes a tap.
         service().machineControl().setMicrophoneAuthorization(platform::MicrophoneAuthorization::denied);
       },
       microphoneStatus, noMicrophone, "Microphone access required", 0},
      {"the only tap cannot be created",
       playerOnly,
       [&](AudioObjectID) { service().faults().failNextTapCreation(nope); },
       DeviceStatus::passThrough(),
       {{playerSource,
         "Could not capture audio (create tap failed: 'nope' (1852797029)). Allow Velmo under System "
         "Settings \u203A Privacy & Security \u203A Screen & System Audio Recording."}},
       "",
       0},
      {"aggregate device refused", fullDevice,
       [&](AudioObjectID) { service().faults().failNextAggregateCreation(nope); },
       DeviceStatus::failed("create aggregate device failed: 'nope' (1852797029)"), notRouting, "Not routing", 0},
      {"stream layout never readable", fullDevice,
       [&](AudioObjectID aggregate) {
         // The check makes 20 attempts of two reads, so 40 failures spoil them all. It sleeps
         // between attempts but not after the last, which gives 19 sleeps. A layout that cannot be
         // read is reported as empty lists.
         service().faults().failNextCalls(aggregate, kAudioDevicePropertyStreamConfiguration, who, 40,
                                          platform::FaultPlan::Call::size);
       },
       DeviceStatus::failed("Aggregate stream layout mismatch: " + expectedLayout + ", observed input [] output []"),
       notRouting, "Not routing", 19},
      {"IO proc refused", fullDevice, [&](AudioObjectID) { service().faults().failNextIOProcCreation(what); },
       DeviceStatus::failed("create IOProc failed: 'what' (2003329396)"), notRouting, "Not routing", 0},
      {"start refused with '!hog' after microphone access was withdrawn", fullDevice,
       [&](AudioObjectID) {
         // Access has to be there for the check at the beginning and gone when the start is
         // refused. The first sleep of the layout check lies between the two. On '!hog' the engine
         // asks about the microphone first; only with access in place does it blame system audio,
         // and then only if taps exist.
         service().faults().failNextDeviceStart(hog);
         failFirstLayoutRead(
             [&] { service().machineControl().setMicrophoneAuthorization(platform::MicrophoneAuthorization::denied); });
       },
       microphoneStatus, noMicrophone, "Microphone access required", 1},
      {"start refused with '!hog' while taps exist", fullDevice,
       [&](AudioObjectID) { service().faults().failNextDeviceStart(hog); },
       DeviceStatus::permissionRequired(EnginePermission::systemAudio), noSystemAudio,
       "System Audio Recording access required", 0},
      {"start refused with '!hog' without taps",
       monitorOnly,
       [&](AudioObjectID) { service().faults().failNextDeviceStart(hog); },
       DeviceStatus::failed("start device failed: '!hog' (560492391)"),
       {},
       "Not routing",
       0},
      {"start fails otherwise", fullDevice, [&](AudioObjectID) { service().faults().failNextDeviceStart(what); },
       DeviceStatus::failed("start device failed: 'what' (2003329396)"), notRouting, "Not routing", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes what the previous case changed: a denied microphone would stay denied, and an old
    // sleep hook would run again in this case.
    service().machineControl().setMicrophoneAuthorization(platform::MicrophoneAuthorization::authorized);
    sleeps_.clear();
    onSleep_ = nullptr;
    const auto device = c.device();
    // The aggregate device does not exist yet, so the fault is planted on the placeholder for the
    // next one to be created.
    c.fault(platform::FaultPlan::nextAggregate);

    DeviceRuntime runtime;
    EXPECT_FALSE(start(device, runtime));
    EXPECT_EQ(runtime.status, c.status);
    EXPECT_EQ(texts(runtime.sources), c.sources);
    // A device without monitors must report none at all, so the expected map is empty and not a
    // map with an empty text.
    const Members monitors = c.monitor.empty() ? Members{} : Members{{speakers, c.monitor}};
    EXPECT_EQ(texts(runtime.monitors), monitors);
    EXPECT_TRUE(runtime.warnings.empty());
    EXPECT_EQ(sleeps_.size(), static_cast<std::size_t>(c.sleeps));
    // Checked inside the loop so that a leftover is blamed on the case that caused it and does not
    // spoil the counts of the next.
    expectNothingLeft();
  }
}

// The IO period the virtual device asks for is set on the aggregate device before IO starts,
// within the range the aggregate reports; what cannot be had is a warning and the engine runs on
// what the device took, read back. Without a period nothing is set.
TEST_F(DeviceEngineTest, TheAggregateTakesTheDevicesIOPeriodOrTheNearestItCanWithAWarning) {
  using Plant = std::function<void()>;
  // Builds a function that plants one failure when it is called. The arguments are captured by
  // copy because the call comes later, from the loop, when this lambda has long returned.
  const auto fail = [&](AudioObjectPropertySelector selector, OSStatus status, platform::FaultPlan::Call call) {
    return
        [=, this] { service().faults().failNextCalls(platform::FaultPlan::nextAggregate, selector, status, 1, call); };
  };
  const auto set = platform::FaultPlan::Call::set;
  const auto data = platform::FaultPlan::Call::data;
  const struct {
    const char* what;
    std::function<VirtualDevice()> device;  // playerOnly: the driver and a tap, 15 to 4096; monitorOnly: 32 to 1024
    // The period asked for, in frames; without a value the engine must not set one.
    std::optional<std::int64_t> frames;
    // The first case refuses a setting that must not be attempted: if the engine set a period all
    // the same, the refusal would show up as a warning.
    Plant fault;
    // What the engine says it runs on. It has no value when the period could not be read back,
    // even though the setting itself went through.
    std::optional<UInt32> period;
    // In order of appearance. With the range unreadable there are two: the engine falls back to 15
    // to 4096, lets 16 stand, and the aggregate with the speakers then refuses it because their
    // minimum is 32, so it stays at 512.
    std::vector<std::string> warnings;
  } cases[] = {
      {"none asked: the platform's default, nothing set", playerOnly, std::nullopt, fail('fsiz', nope, set), 512, {}},
      {"as asked", playerOnly, 64, {}, 64, {}},
      {"as asked, within the speakers' range", monitorOnly, 32, {}, 32, {}},
      {"below the platform's range",
       playerOnly,
       8,
       {},
       15,
       {"IO buffer size 8 frames is outside 15\u20134096; using 15"}},
      {"above the platform's range",
       playerOnly,
       8192,
       {},
       4096,
       {"IO buffer size 8192 frames is outside 15\u20134096; using 4096"}},
      {"below the speakers' range",
       monitorOnly,
       16,
       {},
       32,
       {"IO buffer size 16 frames is outside 32\u20131024; using 32"}},
      {"above the speakers' range",
       monitorOnly,
       2048,
       {},
       1024,
       {"IO buffer size 2048 frames is outside 32\u20131024; using 1024"}},
      {"the setting refused",
       playerOnly,
       64,
       fail('fsiz', nope, set),
       512,
       {"IO buffer size 64 frames could not be set (set 'fsiz' failed: 'nope' (1852797029)); using 512"}},
      {"the range unreadable: the platform's, and the device refuses what it cannot take",
       monitorOnly,
       16,
       fail('fsz#', who, data),
       512,
       {"IO buffer size range could not be read (get 'fsz#' failed: 'who?' (2003332927)); using 15\u20134096",
        "IO buffer size 16 frames could not be set (set 'fsiz' failed: 'nope' (1852797029)); using 512"}},
      {"the period unreadable",
       playerOnly,
       64,
       fail('fsiz', what, data),
       std::nullopt,
       {"IO buffer size could not be read back (get 'fsiz' failed: 'what' (2003329396))"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to come before the start, since it applies to the next aggregate device.
    if (c.fault) c.fault();
    auto device = c.device();
    device.bufferFrameSize = c.frames;
    DeviceRuntime runtime;
    const auto engine = start(device, runtime);
    // None of these faults may fail the start: a period that cannot be had costs a warning and no
    // more.
    ASSERT_TRUE(engine);
    EXPECT_EQ(runtime.status, DeviceStatus::running());
    EXPECT_EQ(runtime.warnings, c.warnings);
    EXPECT_EQ(engine->period(), c.period);
    // Compares the engine's value with the device itself, so a correct warning with a wrong
    // setting does not pass. The case without a value has nothing to compare.
    if (c.period) {
      EXPECT_EQ(HAL::readUInt32(engine->aggregateID(), kAudioDevicePropertyBufferFrameSize), *c.period);
    }
    engine->stop();  // a fault left unused goes with its aggregate device
  }
}

// Each route's latency is computed at start from the period and the delays the members declare
// (the timing model of the audio service's README): the player's tap adds nothing, the
// microphone a period and its safety offset and latency, the loopback device a period, the
// speakers their safety offset and latency. A property that cannot be read leaves the routes
// through it unknown and fails nothing.
TEST_F(DeviceEngineTest, EachRoutesLatencyFollowsThePeriodAndTheMembersDelaysAndAnUnreadableOneIsLeftOut) {
  auto described = machine();
  described.devices[0].latency.input = 37;
  described.devices[0].safetyOffset.input = 19;
  described.devices[1].latency.output = 64;
  described.devices[1].safetyOffset.output = 11;
  // Starts the service anew with the delays in place and replaces the fixture's reference; from
  // here on service() is the new one.
  service_ = machine_.startService(described, AudioService::IOClock::manual);
  auto device = virtualDevice({application(playerSource, "com.example.player", "Player", false), microphone()},
                              {speakersMonitor()});
  device.bufferFrameSize = 64;
  // The loopback device's period of 64, the speakers' safety offset of 11 and their latency of 64
  // make 139 frames. At 48 kHz a millisecond has 48 frames, so that is about 2.9 ms.
  const RouteLatency player{playerSource, speakers, 64 + 11 + 64, (64 + 11 + 64) / 48.0};
  // The microphone's part is 64 + 19 + 37 = 120 frames; with the 139 from the virtual device to
  // the speakers it makes 259 frames, about 5.4 ms.
  const RouteLatency mic{micSource, speakers, 64 + 19 + 37 + 64 + 11 + 64, (64 + 19 + 37 + 64 + 11 + 64) / 48.0};
  // Takes a function for the object and not an ID, so that the device is looked up when the case
  // runs.
  const auto fail = [this](const std::function<AudioObjectID()>& object, AudioObjectPropertySelector selector) {
    return
        [=, this] { service().faults().failNextCalls(object(), selector, what, 1, platform::FaultPlan::Call::data); };
  };
  const auto named = [](const char* uid) { return [uid] { return HAL::deviceForUID(uid).value_or(0); }; };
  const auto aggregate = [] { return platform::FaultPlan::nextAggregate; };
  const struct {
    const char* what;
    std::function<void()> fault;
    // What is left shows which routes need the property: the microphone's delay concerns its own
    // route alone, while the speakers' latency and the aggregate's rate and streams are part of
    // both.
    std::vector<RouteLatency> latency;
  } cases[] = {
      {"every property read", {}, {player, mic}},
      {"the microphone's safety offset unreadable", fail(named("mic"), kAudioDevicePropertySafetyOffset), {player}},
      {"the speakers' latency unreadable", fail(named("spk"), kAudioDevicePropertyLatency), {}},
      {"the aggregate's rate unreadable", fail(aggregate, kAudioDevicePropertyNominalSampleRate), {}},
      {"the aggregate's streams unreadable", fail(aggregate, kAudioDevicePropertyStreams), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fault) c.fault();
    DeviceRuntime runtime;
    const auto engine = start(device, runtime);
    ASSERT_TRUE(engine);
    EXPECT_EQ(runtime.status, DeviceStatus::running());
    EXPECT_TRUE(runtime.warnings.empty());
    EXPECT_EQ(engine->period(), 64U);
    EXPECT_EQ(engine->latency(), c.latency);
    engine->stop();
  }
}

TEST_F(DeviceEngineTest, MonitorOnlyDeviceJoinsTheVirtualDeviceAndTheMonitor) {
  DeviceRuntime runtime;
  const auto engine = start(monitorOnly(), runtime);
  ASSERT_TRUE(engine);
  EXPECT_EQ(runtime.status, DeviceStatus::running());
  EXPECT_TRUE(engine->taps().empty());
  EXPECT_EQ(service().inspection().liveTapCount(), 0U);
  const auto composition = readDictionary(engine->aggregateID(), kAudioAggregateDevicePropertyComposition);
  // The virtual device is there even without sources, as the monitor plays what comes in from it.
  EXPECT_EQ(entries(member(composition.get(), "subdevices")),
            (std::vector<std::pair<std::string, bool>>{{defaultDeviceUID, false}, {"spk", true}}));
  // The key is present with an empty list, not left out.
  EXPECT_TRUE(entries(member(composition.get(), "taps")).empty());
  for (const auto& segment : engine->layout().input) {
    EXPECT_TRUE(std::holds_alternative<AggregateMember::Device>(segment.member.value));
  }
  // The virtual device and the speakers, the latter with no input streams.
  EXPECT_EQ(engine->layout().input.size(), 2U);
}

TEST_F(DeviceEngineTest, AFailedTapFailsItsSourceAlone) {
  // The call application quits between resolution and start: its tap is refused.
  auto device = fullDevice();
  // The second place in the list gives the call source gain slot 1, which the check of the routes
  // at the end relies on.
  device.sources.insert(device.sources.begin() + 1, application(callSource, "com.example.call", "Call", false));
  // Resolves by hand instead of through the helper, because the process has to disappear between
  // resolution and start.
  const auto snapshot = HALSnapshot::capture(MicrophoneAccess::authorized);
  auto [resolution, runtime] = EngineResolution::resolve(device, snapshot);
  ASSERT_TRUE(resolution);
  ASSERT_TRUE(service().machineControl().removeProcess(callPID));
  const auto engine = DeviceEngine::start(device, *resolution, runtime, {[](auto) {}});
  ASSERT_TRUE(engine);

  EXPECT_EQ(runtime.status, DeviceStatus::running());
  EXPECT_EQ(runtime.sources.at(callSource).text(),
            "Could not capture audio (create tap failed: '!obj' (560947818)). Allow Velmo under System Settings "
            "\u203A Privacy & Security \u203A Screen & System Audio Recording.");
  EXPECT_EQ(runtime.sources.at(playerSource), MemberStatus::active());
  EXPECT_EQ(runtime.sources.at(systemSource), MemberStatus::active());
  ASSERT_EQ(engine->taps().size(), 2U);
  EXPECT_EQ(service().inspection().liveTapCount(), 2U);
  const auto callTap = AggregateMember::tap(callSource);
  // A tap that was not made has no segment, so the sources after it move up in the input list and
  // their offsets are counted without it.
  EXPECT_FALSE(channelOffset(callTap, engine->layout().input).has_value());
  EXPECT_TRUE(channelOffset(AggregateMember::tap(playerSource), engine->layout().input).has_value());
  // The call source's routes are left out without a warning; the others route.
  EXPECT_TRUE(runtime.warnings.empty());
  // The slot stays reserved although nothing uses it. Gains are addressed by the source's place in
  // the device, so closing the gap would give later sources the wrong gain.
  for (const auto& route : engine->mixer()->plan().routes) EXPECT_NE(route.gainSlot, 1);
  // Two each for the player and the system audio, one for the microphone and two for the monitor;
  // the disabled and the failed source have none.
  EXPECT_EQ(engine->mixer()->plan().routes.size(), 7U);
}

TEST_F(DeviceEngineTest, EveryTapFailingLeavesAPassThroughDevice) {
  const auto device = virtualDevice({application(playerSource, "com.example.player", "Player", false),
                                     application(callSource, "com.example.call", "Call", false)},
                                    {});
  const auto snapshot = HALSnapshot::capture(MicrophoneAccess::authorized);
  auto [resolution, runtime] = EngineResolution::resolve(device, snapshot);
  ASSERT_TRUE(resolution);
  // Hits only the first tap to be created, the player's. The second fails for another reason,
  // because its process is removed below.
  service().faults().failNextTapCreation(nope);
  ASSERT_TRUE(service().machineControl().removeProcess(callPID));
  EXPECT_FALSE(DeviceEngine::start(device, *resolution, runtime, {[](auto) {}}));
  // Nothing is left to route, yet this is not a failure of the device: it goes on as a
  // pass-through, and the reasons stand with the sources.
  EXPECT_EQ(runtime.status, DeviceStatus::passThrough());
  EXPECT_TRUE(std::holds_alternative<MemberStatus::Failed>(runtime.sources.at(playerSource).value()));
  EXPECT_TRUE(std::holds_alternative<MemberStatus::Failed>(runtime.sources.at(callSource).value()));
  expectNothingLeft();
}

TEST_F(DeviceEngineTest, AnUnreadableTapFormatCountsAsTwoChannels) {
  // A single failed read of the format. The tap really has two channels, so the assumed count
  // agrees with what the aggregate device reports and the layout check passes.
  service().faults().failNextCalls(platform::FaultPlan::nextTap, kAudioTapPropertyFormat, who, 1,
                                   platform::FaultPlan::Call::data);
  DeviceRuntime runtime;
  const auto engine = start(playerOnly(), runtime);
  ASSERT_TRUE(engine);
  ASSERT_EQ(engine->taps().size(), 1U);
  EXPECT_EQ(runtime.status, DeviceStatus::running());
  EXPECT_EQ(engine->layout().input.back(), (AggregateLayout::Segment{AggregateMember::tap(playerSource), {2}}));
}

TEST_F(DeviceEngineTest, ALayoutPublishedAfterAFewReadsIsWaitedFor) {
  // Not readable at first, then answered empty for two more attempts (two reads each).
  failFirstLayoutRead(nullptr);
  // Four reads are two attempts, which follow the one spoiled above.
  service().faults().publishLayoutAfterReads(platform::FaultPlan::nextAggregate, 4);
  DeviceRuntime runtime;
  const auto engine = start(monitorOnly(), runtime);
  ASSERT_TRUE(engine);
  EXPECT_EQ(runtime.status, DeviceStatus::running());
  EXPECT_TRUE(runtime.warnings.empty());
  // One sleep after each attempt that did not match, 1 + 2 = 3; the fourth attempt finds the
  // layout.
  EXPECT_EQ(sleeps_, (std::vector<double>{0.05, 0.05, 0.05}));
}

TEST_F(DeviceEngineTest, ALayoutMismatchNamesTheFourLists) {
  // The answer lacks the tap's stream and stays wrong for all attempts, so the engine gives up
  // instead of waiting on.
  service().faults().answerWrongLayout(platform::FaultPlan::nextAggregate, {2}, {2});
  DeviceRuntime runtime;
  EXPECT_FALSE(start(playerOnly(), runtime));
  EXPECT_EQ(runtime.status, DeviceStatus::failed("Aggregate stream layout mismatch: expected input [2, 2] output [2], "
                                                 "observed input [2] output [2]"));
  EXPECT_EQ(runtime.sources.at(playerSource).text(), "Not routing");
  // Twenty attempts with 19 pauses of 0.05 seconds, so a layout that stays wrong costs under a
  // second of waiting.
  EXPECT_EQ(sleeps_, std::vector<double>(19, 0.05));
  expectNothingLeft();
}

TEST_F(DeviceEngineTest, StopDestroysEverythingOnceAndTheDestructorStops) {
  DeviceRuntime runtime;
  auto engine = start(fullDevice(), runtime);
  ASSERT_TRUE(engine);
  // The callback is not needed here; the test is about the listeners that stop() has to remove.
  engine->watch([](UInt32, const AudioObjectPropertyAddress*) {});
  EXPECT_EQ(engine->listenerCount(), 3U);
  engine->stop();
  EXPECT_EQ(engine->listenerCount(), 0U);
  EXPECT_FALSE(engine->ioProcID().has_value());
  // The ID is cleared along with the device, so the second stop() below finds nothing to destroy
  // and cannot hit an object that was given the same ID later.
  EXPECT_EQ(engine->aggregateID(), 0U);
  EXPECT_TRUE(engine->taps().empty());
  expectNothingLeft();
  engine->stop();
  expectNothingLeft();

  // Releasing the last reference stops.
  engine = start(fullDevice(), runtime);
  ASSERT_TRUE(engine);
  EXPECT_EQ(service().inspection().liveAggregateCount(), 1U);
  // Does the same work as stop(), with no call to it here.
  engine.reset();
  expectNothingLeft();
}

TEST_F(DeviceEngineTest, StopChecksTheUIDsItDestroysByIgnoringLetterCase) {
  DeviceRuntime runtime;
  auto engine = start(fullDevice(), runtime);
  ASSERT_TRUE(engine);
  // Read back in lower case: still this engine's device and tap.
  std::string lower = engine->aggregateUID();
  // The lambda takes an unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Guards the test itself: without a letter that changed, the comparison in stop() would not be
  // tried.
  ASSERT_NE(lower, engine->aggregateUID());
  // Answers the read that stop() makes to make sure the ID still names its own device before
  // destroying it.
  service().faults().answerNextRead(engine->aggregateID(), kAudioDevicePropertyDeviceUID, cf::string(lower).get());
  std::string tapLower = engine->taps()[0].uid;
  std::transform(tapLower.begin(), tapLower.end(), tapLower.begin(), [](unsigned char c) { return std::tolower(c); });
  service().faults().answerNextRead(engine->taps()[0].id, kAudioTapPropertyUID, cf::string(tapLower).get());
  engine->stop();
  expectNothingLeft();

  // Another UID means the ID names another object now: it is left alone.
  engine = start(fullDevice(), runtime);
  ASSERT_TRUE(engine);
  // The IDs are kept here because stop() clears the engine's own, even for objects it leaves
  // alone.
  const AudioObjectID aggregate = engine->aggregateID();
  const AudioObjectID tap = engine->taps()[1].id;
  service().faults().answerNextRead(aggregate, kAudioDevicePropertyDeviceUID,
                                    cf::string("com.example.someone-else").get());
  service().faults().answerNextRead(tap, kAudioTapPropertyUID, cf::string("SOMEONE-ELSES-TAP").get());
  engine->stop();
  EXPECT_EQ(service().inspection().liveAggregateCount(), 1U);
  EXPECT_EQ(service().inspection().liveTapCount(), 1U);
  // Removes by hand what stop() left. Success also shows that both objects were untouched until
  // now.
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), 0);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
}

TEST_F(DeviceEngineTest, HealthAndWatchWhileTheDeviceLivesChangesAndDisappears) {
  DeviceRuntime runtime;
  const auto engine = start(fullDevice(), runtime);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->problem(), std::nullopt);

  // A cycle whose input list has one buffer too many raises the mixer's flag; the next
  // well-formed cycle clears it.
  auto inputChannels = flattenedStreamChannels(engine->layout().input);
  TestBufferList output(flattenedStreamChannels(engine->layout().output), 4);
  TestBufferList good(inputChannels, 4);
  // Appended after `good` was built, so only `extra` has the fifth input buffer.
  inputChannels.push_back(2);
  TestBufferList extra(inputChannels, 4);
  engine->mixer()->render(extra.list(), output.list());
  EXPECT_EQ(engine->problem(), "the engine's audio streams changed");
  engine->mixer()->render(good.list(), output.list());
  EXPECT_EQ(engine->problem(), std::nullopt);

  // A stream configuration that no longer matches, or cannot be read.
  service().faults().failNextCalls(engine->aggregateID(), kAudioDevicePropertyStreamConfiguration, who, 1,
                                   platform::FaultPlan::Call::size);
  EXPECT_EQ(engine->problem(), "the engine's audio streams changed");
  // Each call to problem() reads the layout again and keeps no verdict: once the single planted
  // failure is used up, the engine counts as healthy.
  EXPECT_EQ(engine->problem(), std::nullopt);

  std::vector<std::pair<AudioObjectPropertySelector, AudioObjectPropertyScope>> heard;
  bool onMain = true;
  engine->watch([&](UInt32 count, const AudioObjectPropertyAddress* addresses) {
    // Gathers the answers with a logical and, so one call on another thread is enough to fail the
    // check later.
    onMain = onMain && platform::isMainThread();
    for (UInt32 i = 0; i < count; ++i) heard.emplace_back(addresses[i].mSelector, addresses[i].mScope);
  });
  const auto heardSelector = [&](AudioObjectPropertySelector selector) {
    return std::any_of(heard.begin(), heard.end(), [&](const auto& entry) { return entry.first == selector; });
  };
  // Unlike the single failed read above, this concerns an answer that arrives but does not match
  // the layout the engine started with.
  service().faults().answerWrongLayout(engine->aggregateID(), {2}, {2});
  EXPECT_EQ(engine->problem(), "the engine's audio streams changed");

  // Goes through the service and not the engine, so to the engine the device vanishes from
  // outside.
  ASSERT_TRUE(service().destroyAggregateDevice(engine->aggregateID()) == kAudioHardwareNoError);
  // Listener calls arrive on the main queue, so the test has to run that queue until the
  // notification is heard.
  ASSERT_TRUE(platform::runMainQueueUntil([&] { return heardSelector(kAudioDevicePropertyDeviceIsAlive); }));
  EXPECT_TRUE(onMain);
  // A missing device could not report its streams either, so the engine has to give the
  // disappearance precedence over the message about changed streams.
  EXPECT_EQ(engine->problem(), "the engine's audio device disappeared");

  // Stopping an engine whose device the system removed destroys its taps and reports nothing.
  engine->stop();
  expectNothingLeft();
}

TEST_F(DeviceEngineTest, ANewWatchReplacesTheListenersOfTheLastOne) {
  DeviceRuntime runtime;
  const auto engine = start(monitorOnly(), runtime);
  ASSERT_TRUE(engine);
  // Other parts may have listeners of their own, so the test counts from what is there before the
  // first watch.
  const std::size_t before = service().inspection().listenerCount();
  int first = 0;
  int second = 0;
  engine->watch([&](UInt32, const AudioObjectPropertyAddress*) { ++first; });
  EXPECT_EQ(service().inspection().listenerCount(), before + 3);
  engine->watch([&](UInt32, const AudioObjectPropertyAddress*) { ++second; });
  // Still three more and not six: the earlier listeners were removed, not added to.
  EXPECT_EQ(service().inspection().listenerCount(), before + 3);
  ASSERT_TRUE(service().destroyAggregateDevice(engine->aggregateID()) == kAudioHardwareNoError);
  // Once the second callback has been called the change has been delivered, so a first callback
  // still registered would have had its chance to count.
  ASSERT_TRUE(platform::runMainQueueUntil([&] { return second > 0; }));
  EXPECT_EQ(first, 0);
}

}  // namespace
}  // namespace velmo
