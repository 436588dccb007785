/*
 * The tests build an emulated machine from a description, run the inventory queries against it,
 * and compare what comes back with the description or with the raw object lists. The failure tests
 * first take a normal listing, then arm a fault on one property and expect the next listing to
 * equal an edited copy of the normal one. That order matters, because a fault armed earlier would
 * spoil the baseline. Process ownership is tested twice: through the platform's lookups on the
 * emulated machine, and through a hand-built process tree that also counts registry questions.
 */
#include "hal/Inventory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <unordered_set>

#include "TestMachine.hpp"
#include "hal/HAL.hpp"

namespace velmo {
namespace {

using platform::AudioService;
using test_support::TestMachine;

// The three devices differ where the tests need it: one has no input stream, one has two input
// streams of unequal width, and one has the aggregate transport type. The defaults are two
// different devices, so a mix-up of the output and input defaults would show.
platform::MachineDescription hardwareMachine() {
  auto machine = TestMachine::emptyMachine();
  machine.devices = {
      {"spk-1", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000.0},
      {"usb-1", "Studio Interface", "model.usb", 'usb ', {2, 6}, {2}, 48000.0},
      {"grp-1", "Someone's Aggregate", "model.grp", kAudioDeviceTransportTypeAggregate, {2}, {2}, 48000.0},
  };
  machine.defaultOutputDevice = "spk-1";
  machine.defaultInputDevice = "usb-1";
  return machine;
}

// The pointer refers into `devices`, so the vector must outlive it and stay unmodified. An unknown
// UID gives null, which callers have to rule out before they dereference.
const AudioDevice* withUID(const std::vector<AudioDevice>& devices, const std::string& uid) {
  const auto found = std::find_if(devices.begin(), devices.end(), [&](const AudioDevice& d) { return d.uid == uid; });
  return found == devices.end() ? nullptr : &*found;
}

TEST(DeviceInventory, ListsEveryDeviceInHALOrderWithItsStreams) {
  // The description holds three devices; `driver = true` is what adds the fourth, the loopback
  // device checked further down.
  TestMachine machine({.machine = hardwareMachine(), .driver = true});
  const auto devices = HAL::listDevices();

  // The IDs are compared as a sequence, not as a set, so a listing that sorted or regrouped the
  // devices would fail here.
  std::vector<AudioObjectID> ids(devices.size());
  std::transform(devices.begin(), devices.end(), ids.begin(), [](const AudioDevice& d) { return d.id; });
  EXPECT_EQ(ids, HAL::readObjectIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices));
  ASSERT_EQ(devices.size(), 4U);

  const auto* speakers = withUID(devices, "spk-1");
  ASSERT_NE(speakers, nullptr);
  EXPECT_EQ(speakers->name, "Speakers");
  EXPECT_EQ(speakers->modelUID, "model.spk");
  EXPECT_EQ(speakers->inputStreamChannels, std::vector<std::int64_t>{});
  EXPECT_EQ(speakers->inputChannels(), 0);
  EXPECT_EQ(speakers->outputChannels(), 2);
  EXPECT_EQ(speakers->transportType, static_cast<std::uint32_t>(kAudioDeviceTransportTypeBuiltIn));
  EXPECT_FALSE(speakers->isAggregate());
  EXPECT_FALSE(speakers->isLoopback());

  const auto* interface = withUID(devices, "usb-1");
  ASSERT_NE(interface, nullptr);
  // The widths must stay separate per stream: {2, 6} and {6, 2} have the same sum of 8 but are
  // different layouts.
  EXPECT_EQ(interface->inputStreamChannels, (std::vector<std::int64_t>{2, 6}));
  EXPECT_EQ(interface->inputChannels(), 8);

  ASSERT_NE(withUID(devices, "grp-1"), nullptr);
  EXPECT_TRUE(withUID(devices, "grp-1")->isAggregate());

  const auto* loopback = withUID(devices, "com.zentari.audio.device.default");
  ASSERT_NE(loopback, nullptr);
  EXPECT_EQ(loopback->name, "Velmo Audio");
  EXPECT_TRUE(loopback->isLoopback());
  EXPECT_EQ(loopback->inputChannels(), 2);
  EXPECT_EQ(loopback->outputChannels(), 2);

  // One device read alone is the same value, and hashes alike.
  const auto single = HAL::deviceForID(interface->id);
  // A fatal check, because the next lines dereference the optional.
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, *interface);
  EXPECT_EQ(std::hash<AudioDevice>{}(*single), std::hash<AudioDevice>{}(*interface));
  // Object 0 and an ID that no device here has both lack a readable UID, so both give no device
  // instead of one filled with defaults.
  EXPECT_EQ(HAL::deviceForID(kAudioObjectUnknown), std::nullopt);
  EXPECT_EQ(HAL::deviceForID(9999), std::nullopt);
}

TEST(DeviceInventory, UnreadablePropertiesGetDefaultsAndAnUnreadableUIDDropsTheDevice) {
  using Call = platform::FaultPlan::Call;
  // One property to break and the edit that turns the device's normal reading into the expected
  // one.
  struct Case {
    std::string name;
    AudioObjectPropertySelector selector;
    Call call;
    std::function<void(AudioDevice&)> expected;  // how the device differs from its normal reading
  };
  // A name that cannot be read falls back to the UID, so the interface would be called "usb-1";
  // the other properties fall back to an empty value or 0. The layout is broken once at the size
  // call and once at the data call, and both must end in the same empty list.
  const std::vector<Case> cases{
      {"name", kAudioObjectPropertyName, Call::any, [](AudioDevice& d) { d.name = d.uid; }},
      {"model", kAudioDevicePropertyModelUID, Call::any, [](AudioDevice& d) { d.modelUID.clear(); }},
      // The input layout is read before the output layout.
      {"input layout size", kAudioDevicePropertyStreamConfiguration, Call::size,
       [](AudioDevice& d) { d.inputStreamChannels.clear(); }},
      {"input layout data", kAudioDevicePropertyStreamConfiguration, Call::data,
       [](AudioDevice& d) { d.inputStreamChannels.clear(); }},
      {"transport", kAudioDevicePropertyTransportType, Call::any, [](AudioDevice& d) { d.transportType = 0; }},
  };
  TestMachine machine({.machine = hardwareMachine()});
  // The baseline for the whole test, read before any fault is armed and never edited itself.
  const auto normal = HAL::listDevices();
  const AudioObjectID usb = withUID(normal, "usb-1")->id;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // The count of 1 confines the failure to one call. For the stream layout this hits the input
    // side alone, and the output side must still read as {2}.
    machine.service().faults().failNextCalls(usb, testCase.selector, kAudioHardwareUnknownPropertyError, 1,
                                             testCase.call);
    // A fresh copy for each case keeps one case's edit out of the next. Comparing whole lists also
    // proves that the other devices and the remaining properties are untouched.
    auto expected = normal;
    testCase.expected(*std::find_if(expected.begin(), expected.end(), [&](auto& d) { return d.id == usb; }));
    EXPECT_EQ(HAL::listDevices(), expected);
  }

  // A name that reads as no string at all is the empty name, not the UID.
  machine.service().faults().answerNextRead(usb, kAudioObjectPropertyName, nullptr);
  // This read succeeds but yields null, unlike the failed read in the table above: a failure gives
  // "usb-1" as the name, a null answer gives "".
  auto unnamed = normal;
  std::find_if(unnamed.begin(), unnamed.end(), [&](auto& d) { return d.id == usb; })->name.clear();
  EXPECT_EQ(HAL::listDevices(), unnamed);

  // The UID has no default. Losing it removes the interface, while the two other devices stay in
  // their order.
  machine.service().faults().failNextCalls(usb, kAudioDevicePropertyDeviceUID, kAudioHardwareBadObjectError);
  auto withoutInterface = normal;
  std::erase_if(withoutInterface, [&](const AudioDevice& d) { return d.id == usb; });
  EXPECT_EQ(HAL::listDevices(), withoutInterface);
  // Armed once more for the single-device query, which reports the same failure as no value where
  // the listing leaves the device out.
  machine.service().faults().failNextCalls(usb, kAudioDevicePropertyDeviceUID, kAudioHardwareBadObjectError);
  EXPECT_EQ(HAL::deviceForID(usb), std::nullopt);

  // A device that vanishes between the list read and its own reads drops out.
  machine.service().faults().dropAfterNextListRead(usb);
  EXPECT_EQ(HAL::listDevices(), withoutInterface);

  // Here the list of devices itself fails, so there is nothing to read one by one and the result
  // is empty.
  machine.service().faults().failNextCalls(kAudioObjectSystemObject, kAudioHardwarePropertyDevices,
                                           kAudioHardwareUnspecifiedError);
  EXPECT_EQ(HAL::listDevices(), std::vector<AudioDevice>{});
}

TEST(DeviceInventory, DefaultDevicesAndTheirAbsence) {
  {
    // The enclosing braces end this machine's life before the second one is built, so the two
    // never exist together.
    TestMachine machine({.machine = hardwareMachine()});
    ASSERT_TRUE(HAL::defaultDevice(true));
    EXPECT_EQ(HAL::defaultDevice(true)->uid, "spk-1");
    ASSERT_TRUE(HAL::defaultDevice(false));
    EXPECT_EQ(HAL::defaultDevice(false)->uid, "usb-1");
    // Only the read of the default's ID fails; the speakers are still present and readable, yet
    // the answer is none.
    machine.service().faults().failNextCalls(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                                             kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(HAL::defaultDevice(true), std::nullopt);
  }
  auto description = hardwareMachine();
  description.defaultInputDevice.clear();  // the default input device ID reads as 0
  TestMachine machine({.machine = description});
  EXPECT_EQ(HAL::defaultDevice(false), std::nullopt);
}

// The parents form the chain 202 to 201 to 200 to 1, in which only 200 is a registered
// application. The pids are deliberately out of numeric order, so sorting by pid would not go
// unnoticed. Application 300 is registered with an empty bundle ID.
platform::MachineDescription processMachine() {
  auto machine = TestMachine::emptyMachine();
  machine.processes = {
      {200, "com.example.browser", 1, false, false}, {201, "com.example.browser.gpu", 200, true, false},
      {100, "com.example.player", 1, true, false},   {202, "", 201, true, false},
      {300, "com.example.daemon", 1, false, false},
  };
  machine.applications = {{200, "com.example.browser"}, {100, "com.example.player"}, {300, ""}};
  return machine;
}

// As with `withUID`, the pointer is valid only while the vector lives unchanged, and it is null
// for an unknown pid.
const AudioProcess* withPID(const std::vector<AudioProcess>& processes, std::int32_t pid) {
  const auto found =
      std::find_if(processes.begin(), processes.end(), [&](const AudioProcess& p) { return p.pid == pid; });
  return found == processes.end() ? nullptr : &*found;
}

TEST(ProcessInventory, ListsProcessesInHALOrderAttributedThroughTheParentChain) {
  TestMachine machine({.machine = processMachine()});
  // The responsibility function does not exist on this machine: the parent chain decides.
  EXPECT_EQ(ProcessLookups::platform().responsiblePID(201), std::nullopt);
  EXPECT_EQ(ProcessLookups::platform().parentPID(201), 200);
  // Pid 300 is in the registry, but its empty bundle ID must read as none and not as an empty
  // string.
  EXPECT_EQ(ProcessLookups::platform().runningApplicationBundleID(300), std::nullopt);

  const auto processes = HAL::listProcesses();
  std::vector<AudioObjectID> ids(processes.size());
  std::transform(processes.begin(), processes.end(), ids.begin(), [](const AudioProcess& p) { return p.id; });
  EXPECT_EQ(ids, HAL::readObjectIDs(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList));

  struct Expected {
    std::int32_t pid;
    std::string bundleID;
    std::optional<std::string> owner;
    bool playing;
  };
  // For 202 the walk meets 201 first, which is no registered application, and goes on to 200,
  // whose bundle ID becomes the owner. The empty bundle ID of 202 itself plays no part in this.
  const Expected expected[] = {
      {200, "com.example.browser", std::nullopt, false},  // an application: its parent is pid 1
      {201, "com.example.browser.gpu", "com.example.browser", true},
      {202, "", "com.example.browser", true},  // two levels up
      {100, "com.example.player", std::nullopt, true},
      {300, "com.example.daemon", std::nullopt, false},  // an application without a bundle ID
  };
  for (const auto& row : expected) {
    SCOPED_TRACE(row.pid);
    const auto* process = withPID(processes, row.pid);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->id, machine.service().inspection().processWithPID(row.pid));
    EXPECT_EQ(process->bundleID, row.bundleID);
    EXPECT_EQ(process->ownerBundleID, row.owner);
    EXPECT_EQ(process->isRunningOutput, row.playing);
  }
  // This process is a HAL client too.
  ASSERT_NE(withPID(processes, static_cast<std::int32_t>(::getpid())), nullptr);
  // The pointer may be dereferenced because the check before it is fatal.
  EXPECT_EQ(HAL::ownProcessObject(), withPID(processes, static_cast<std::int32_t>(::getpid()))->id);
}

TEST(ProcessInventory, UnreadablePropertiesGetDefaultsAndAnUnreadablePIDDropsTheProcess) {
  TestMachine machine({.machine = processMachine()});
  auto& service = machine.service();
  const auto normal = HAL::listProcesses();
  const AudioObjectID gpu = *service.inspection().processWithPID(201);

  // Both faults concern different properties of one process, so a single listing meets both. The
  // expected owner stays "com.example.browser": attribution starts from the pid and does not need
  // the process's own bundle ID.
  service.faults().failNextCalls(gpu, kAudioProcessPropertyBundleID, kAudioHardwareUnknownPropertyError);
  service.faults().failNextCalls(gpu, kAudioProcessPropertyIsRunningOutput, kAudioHardwareUnknownPropertyError);
  auto expected = normal;
  auto& changed = *std::find_if(expected.begin(), expected.end(), [&](auto& p) { return p.id == gpu; });
  changed.bundleID.clear();
  changed.isRunningOutput = false;
  EXPECT_EQ(HAL::listProcesses(), expected);

  // Without a pid there is nothing to attribute, and no default would make sense, so the process
  // is dropped and the others keep their order.
  service.faults().failNextCalls(gpu, kAudioProcessPropertyPID, kAudioHardwareBadObjectError);
  auto withoutGPU = normal;
  std::erase_if(withoutGPU, [&](const AudioProcess& p) { return p.id == gpu; });
  EXPECT_EQ(HAL::listProcesses(), withoutGPU);

  service.faults().failNextCalls(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList,
                                 kAudioHardwareUnspecifiedError);
  EXPECT_EQ(HAL::listProcesses(), std::vector<AudioProcess>{});

  // The set uses both the hash and the equality of `AudioProcess`; an equal size means no two
  // processes compared as equal.
  std::unordered_set<AudioProcess> distinct(normal.begin(), normal.end());
  EXPECT_EQ(distinct.size(), normal.size());
}

/// A process tree of its own, counting how often the application registry is asked per pid.
struct FakeTree {
  // Child pid to parent pid. A pid without an entry has no known parent, which ends the walk.
  std::map<std::int32_t, std::int32_t> parents;
  // A pid without an entry has no known responsible process, which leaves the decision to the
  // parent chain.
  std::map<std::int32_t, std::int32_t> responsible;
  std::map<std::int32_t, std::string> applications;
  std::map<std::int32_t, int> registryQuestions;

  // The closures hold `this`, so the tree must stay alive and in place while they are in use. They
  // read the maps at the time of the call, so later edits to the tree take effect.
  ProcessLookups lookups() {
    ProcessLookups lookups;
    lookups.responsiblePID = [this](std::int32_t pid) -> std::optional<std::int32_t> {
      const auto found = responsible.find(pid);
      return found == responsible.end() ? std::nullopt : std::optional(found->second);
    };
    lookups.parentPID = [this](std::int32_t pid) -> std::optional<std::int32_t> {
      const auto found = parents.find(pid);
      return found == parents.end() ? std::nullopt : std::optional(found->second);
    };
    lookups.runningApplicationBundleID = [this](std::int32_t pid) -> std::optional<std::string> {
      // Counted before the search, so that questions without an answer are included.
      ++registryQuestions[pid];
      const auto found = applications.find(pid);
      return found == applications.end() ? std::nullopt : std::optional(found->second);
    };
    return lookups;
  }
};

TEST(ProcessAttribution, ResponsibleProcessFirstThenAtMostSixteenAncestors) {
  // The tree's pids lie above the kernel's largest pid, so that this test's own process, which
  // the service lists too, can never be taken for one of them.
  constexpr auto P = [](std::int32_t pid) { return 5'000'000 + pid; };
  FakeTree tree;
  // Pid 1 is registered as an application on purpose: if the walk ever asked about it, a wrong
  // owner would appear instead of none.
  tree.applications = {
      {1, "launchd.app"}, {P(100), "com.example.app"}, {P(17017), "com.example.deep"}, {P(16016), "com.example.edge"}};
  tree.parents[P(100)] = 1;
  tree.responsible[P(100)] = P(100);  // an application is responsible for itself
  tree.parents[P(101)] = P(100);      // a helper without a responsible process
  tree.responsible[P(102)] = P(500);  // responsible process without a bundle ID...
  tree.parents[P(102)] = P(100);      // ...so the application parent is not tried
  tree.responsible[P(103)] = P(100);  // responsible process is the application
  tree.parents[P(104)] = 1;           // pid 1 is never an owner through the chain
  tree.parents[P(105)] = 0;
  // P(106): seventeen levels up to an application; P(107): exactly sixteen.
  tree.parents[P(106)] = P(17001);
  // P(17001) is the first ancestor and each level adds one, so the application P(17017) is the
  // seventeenth, one beyond the limit. In the loop below, P(16001) is the first and P(16016) the
  // sixteenth, which is still reached.
  for (std::int32_t level = P(17001); level < P(17017); ++level) tree.parents[level] = level + 1;
  tree.parents[P(107)] = P(16001);
  for (std::int32_t level = P(16001); level < P(16016); ++level) tree.parents[level] = level + 1;
  // P(108) and P(109) share P(101)'s chain and P(100)'s answer.
  tree.parents[P(108)] = P(101);
  tree.parents[P(109)] = P(101);

  // The keys double as the HAL's process list. Ancestors such as P(17001) and the responsible
  // P(500) are not among them and are reachable only through the lookups.
  std::map<std::int32_t, std::optional<std::string>> expected{
      {P(100), std::nullopt},      {P(101), "com.example.app"}, {P(102), std::nullopt}, {P(103), "com.example.app"},
      {P(104), std::nullopt},      {P(105), std::nullopt},      {P(106), std::nullopt}, {P(107), "com.example.edge"},
      {P(108), "com.example.app"}, {P(109), "com.example.app"},
  };
  auto description = TestMachine::emptyMachine();
  // The parent given here is 1 for every process and has no influence, because the listing below
  // gets its parents from the tree.
  for (const auto& [pid, owner] : expected) description.processes.push_back({pid, "p" + std::to_string(pid), 1});
  TestMachine machine({.machine = description});

  const auto processes = HAL::listProcesses(tree.lookups());
  for (const auto& [pid, owner] : expected) {
    SCOPED_TRACE(pid);
    const auto* process = withPID(processes, pid);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->ownerBundleID, owner);
  }
  // Each pid is asked at most once per call, absent answers included.
  for (const auto& [pid, questions] : tree.registryQuestions) EXPECT_EQ(questions, 1) << pid;
  // `count` is used because `operator[]` would insert the missing pid. Pids 1 and 0 occur as
  // parents, so the walk has to stop before it asks about them.
  EXPECT_EQ(tree.registryQuestions.count(1), 0U);
  EXPECT_EQ(tree.registryQuestions.count(0), 0U);
  EXPECT_EQ(tree.registryQuestions.count(P(17017)), 0U) << "the seventeenth ancestor is never asked";
  // P(500) has no bundle ID, yet it was asked: that empty answer is what settles P(102).
  EXPECT_EQ(tree.registryQuestions.count(P(500)), 1U);

  // A new call starts with an empty cache.
  tree.registryQuestions.clear();
  (void)HAL::listProcesses(tree.lookups());
  // With the counters cleared, 1 means the second call asked again; 0 would mean an answer was
  // carried over from the first.
  EXPECT_EQ(tree.registryQuestions[P(100)], 1);
}

}  // namespace
}  // namespace velmo
