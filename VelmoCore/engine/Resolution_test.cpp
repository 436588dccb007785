/*
 * Checks how a configured virtual device and a picture of the audio hardware turn into an engine
 * resolution plus a runtime status for each member. The helpers build small fixed inputs, and
 * `EngineResolution::resolve` pairs them into an optional resolution and a `DeviceRuntime`.
 * Further tests cover process matching by bundle ID, which differences make two resolutions
 * unequal, and how runtimes are edited and merged. Everything works on plain values, so the tests
 * need no audio hardware and share no state. Expectations depend on the device and process tables
 * in `snapshot`, so a change there can alter several tests at once.
 */
#include "engine/Resolution.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

namespace velmo {
namespace {

// The name is derived from the UID but differs from it, so code that mixed up the two would not
// find a match. `in` and `out` hold one channel count per stream: {2, 6} is two streams, and an
// empty list means no channels in that direction.
AudioDevice device(AudioObjectID id, const std::string& uid, std::vector<std::int64_t> in,
                   std::vector<std::int64_t> out) {
  return {id, uid, uid + " name", "model", std::move(in), std::move(out), 0};
}

// The process number is the object ID plus 1000, so the two cannot be confused: object 21 gets
// 1021. `owner` is a second bundle ID that can differ from the process's own.
AudioProcess process(AudioObjectID id, const std::string& bundleID, std::optional<std::string> owner = std::nullopt) {
  return {id, static_cast<std::int32_t>(id) + 1000, bundleID, std::move(owner), true};
}

// The default hardware for the tests, with one device for each reason a member can be refused:
// "spk" has no input and "noout" no output. "velmo" is the virtual device itself, present as if
// its driver had published it. The own process, 40, is absent from the process list.
HALSnapshot snapshot(MicrophoneAccess microphone = MicrophoneAccess::authorized) {
  HALSnapshot result;
  for (auto d : {device(2, "velmo", {2}, {2}), device(3, "mic", {1}, {}), device(4, "spk", {}, {2}),
                 device(5, "box", {2, 6}, {4}), device(6, "silent", {}, {}), device(7, "noout", {2}, {})}) {
    // Keyed by UID, which is how tests reach a single device later, as in `devices.at("spk")`.
    result.devices.emplace(d.uid, d);
  }
  // Object 30 stands before 21 on purpose of order: the tap expectations list {21, 30}, which
  // holds only if matching sorts its result.
  result.processes = {process(30, "com.example.player"), process(21, "com.example.player.helper"),
                      process(22, "com.other.app", std::string("com.other.app"))};
  result.ownProcess = 40;
  result.microphone = microphone;
  return result;
}

// Puts `n` in the last byte, so equal numbers give equal IDs and small numbers sort in numeric
// order as map keys. Only 0 to 255 stay distinct, because the value is cut to one byte. The tests
// use 1 for the virtual device and 10 upwards for its members.
UUID id(int n) {
  UUID::Bytes bytes{};
  bytes[15] = static_cast<std::uint8_t>(n);
  return UUID(bytes);
}

Source source(int n, SourceKind kind, bool enabled = true) {
  return {id(n), std::move(kind), enabled, false, 1.0F, false, {{0, 0}}};
}

Monitor monitor(int n, const std::string& uid, bool enabled = true) {
  return {id(n), uid, uid + " name", enabled, false, 1.0F, {{0, 0}}};
}

// The default UID matches the "velmo" entry of `snapshot`. Passing a UID that the snapshot lacks
// gives a device whose driver side has not appeared.
VirtualDevice virtualDevice(std::vector<Source> sources, std::vector<Monitor> monitors, bool enabled = true,
                            std::string uid = "velmo") {
  return {id(1), "Velmo", std::move(uid), 2, enabled, std::move(sources), std::move(monitors)};
}

// Reduces statuses to their texts, so expectations can be written as plain strings. Two different
// statuses with the same text would compare equal here.
std::map<UUID, std::string> texts(const std::map<UUID, MemberStatus>& members) {
  std::map<UUID, std::string> result;
  for (const auto& [key, status] : members) result.emplace(key, status.text());
  return result;
}

// Keeps the order of the devices, so comparing the result checks order and duplicates as well as
// membership.
std::vector<std::string> uids(const std::vector<AudioDevice>& devices) {
  std::vector<std::string> result;
  for (const auto& d : devices) result.push_back(d.uid);
  return result;
}

// Each row resolves one device against `snapshot` and compares the status and member texts. A
// disabled or unpublished device reports no members at all, while an enabled one reports every
// member. Missing microphone access counts only once a member is otherwise usable: system audio
// and a connected monitor ask for it, but an absent app stays "Not running" and a missing input
// stays "Device not connected".
TEST(Resolution, DeviceAndMemberStatuses) {
  const auto app = [](const char* bundle) { return SourceKind::application(bundle, "App"); };
  const auto input = [](const char* uid) { return SourceKind::inputDevice(uid, "Input"); };
  const struct {
    const char* what;
    VirtualDevice device;
    MicrophoneAccess microphone;
    DeviceStatus status;
    // Whether a resolution is expected. It is separate from `status`: rows with a usable member
    // expect true together with pass-through, since resolving alone does not report a running
    // engine.
    bool resolved;
    std::map<UUID, std::string> sources;
    std::map<UUID, std::string> monitors;
  } cases[] = {
      {"disabled device, missing members unexamined",
       virtualDevice({source(10, input("gone"))}, {monitor(20, "gone")}, false),
       MicrophoneAccess::authorized,
       DeviceStatus::disabled(),
       false,
       {},
       {}},
      {"not published yet",
       virtualDevice({source(10, input("mic"))}, {}, true, "unpublished"),
       MicrophoneAccess::authorized,
       DeviceStatus::waitingForDriver(),
       false,
       {},
       {}},
      {"all sources off, no monitors",
       virtualDevice({source(10, input("mic"), false), source(11, SourceKind::systemAudio(), false)}, {}),
       MicrophoneAccess::authorized,
       DeviceStatus::passThrough(),
       false,
       {{id(10), "Off"}, {id(11), "Off"}},
       {}},
      {"app not running",
       virtualDevice({source(10, app("com.example.absent"))}, {}),
       MicrophoneAccess::authorized,
       DeviceStatus::passThrough(),
       false,
       {{id(10), "Not running"}},
       {}},
      {"input device reasons",
       virtualDevice(
           {source(10, input("velmo")), source(11, input("gone")), source(12, input("spk")), source(13, input("mic"))},
           {}),
       MicrophoneAccess::authorized,
       DeviceStatus::passThrough(),
       true,
       {{id(10), "A device cannot capture itself"},
        {id(11), "Device not connected"},
        {id(12), "Device has no input channels"},
        {id(13), "Active"}},
       {}},
      {"monitor reasons",
       virtualDevice({}, {monitor(20, "velmo"), monitor(21, "gone"), monitor(22, "noout"), monitor(23, "spk"),
                          monitor(24, "spk", false)}),
       MicrophoneAccess::authorized,
       DeviceStatus::passThrough(),
       true,
       {},
       {{id(20), "A device cannot monitor itself"},
        {id(21), "Device not connected"},
        {id(22), "Device has no output channels"},
        {id(23), "Active"},
        {id(24), "Off"}}},
      {"microphone undetermined",
       virtualDevice({source(10, SourceKind::systemAudio()), source(11, app("com.example.absent"))},
                     {monitor(20, "spk", false)}),
       MicrophoneAccess::undetermined,
       DeviceStatus::permissionRequired(EnginePermission::microphone),
       false,
       {{id(10), "Microphone access required"}, {id(11), "Not running"}},
       {{id(20), "Off"}}},
      {"microphone denied",
       virtualDevice({}, {monitor(20, "spk")}),
       MicrophoneAccess::denied,
       DeviceStatus::permissionRequired(EnginePermission::microphone),
       false,
       {},
       {{id(20), "Microphone access required"}}},
      {"nothing usable and no microphone: pass-through wins",
       virtualDevice({source(10, input("gone"))}, {}),
       MicrophoneAccess::denied,
       DeviceStatus::passThrough(),
       false,
       {{id(10), "Device not connected"}},
       {}},
      {"muted source still active",
       virtualDevice({[] {
                       // `source` has no parameter for muting, so a lambda called on the spot
                       // adjusts the value inside the initializer. Muting differs from switching
                       // off: a muted source stays "Active" and still yields a resolution, whereas
                       // a disabled one reads "Off" and yields none by itself.
                       auto s = source(10, SourceKind::systemAudio());
                       s.muted = true;
                       return s;
                     }()},
                     {}),
       MicrophoneAccess::authorized,
       DeviceStatus::passThrough(),
       true,
       {{id(10), "Active"}},
       {}},
  };
  for (const auto& c : cases) {
    const auto [resolution, runtime] = EngineResolution::resolve(c.device, snapshot(c.microphone));
    // The row's description is attached to each check, because all rows fail at the same place in
    // the code.
    EXPECT_EQ(resolution.has_value(), c.resolved) << c.what;
    EXPECT_EQ(runtime.status, c.status) << c.what;
    EXPECT_EQ(texts(runtime.sources), c.sources) << c.what;
    EXPECT_EQ(texts(runtime.monitors), c.monitors) << c.what;
    EXPECT_TRUE(runtime.warnings.empty()) << c.what;
  }
}

// Follows one device with every kind of source, where "box" is used by two sources and one
// monitor.
TEST(Resolution, InputsSubdevicesAndMonitors) {
  auto player = source(11, SourceKind::application("com.example.player", "Player"));
  // Expected to come back as the `true` in the process tap for source 11.
  player.muteOriginal = true;
  const auto device = virtualDevice(
      {source(10, SourceKind::inputDevice("box", "Box")), player, source(12, SourceKind::systemAudio()),
       source(13, SourceKind::inputDevice("mic", "Mic")), source(14, SourceKind::inputDevice("box", "Box again"))},
      {monitor(20, "spk"), monitor(21, "box")});
  const auto [resolution, runtime] = EngineResolution::resolve(device, snapshot());
  // Stops the test here when nothing was resolved, because the lines below dereference the
  // optional.
  ASSERT_TRUE(resolution);
  EXPECT_EQ(resolution->virtualDevice.uid, "velmo");
  // The virtual device comes first, then input devices in source order, then monitor devices.
  // "box" is named three times but listed once, at its first place; the app and system audio
  // sources add no device.
  EXPECT_EQ(uids(resolution->subdevices), (std::vector<std::string>{"velmo", "box", "mic", "spk"}));
  EXPECT_EQ(resolution->subdevices[1].inputStreamChannels, (std::vector<std::int64_t>{2, 6}));
  EXPECT_EQ(resolution->inputs.at(id(10)), ResolvedInput::device("box"));
  // Object 30 matches the bundle ID exactly and 21 as its helper; 22 belongs to another app. The
  // IDs come out ascending although the snapshot lists 30 first.
  EXPECT_EQ(resolution->inputs.at(id(11)), ResolvedInput::processTap({21, 30}, true));
  // The list names what the global tap leaves out: the snapshot's own process, 40.
  EXPECT_EQ(resolution->inputs.at(id(12)), ResolvedInput::globalTap({40}));
  EXPECT_EQ(resolution->inputs.at(id(14)), ResolvedInput::device("box"));
  EXPECT_EQ(resolution->activeMonitors, (std::set<UUID>{id(20), id(21)}));
  // The resolution keeps the device's `structure()` rather than the device as configured, which
  // lets it ignore edits that need no new engine.
  EXPECT_EQ(resolution->device, device.structure());
  EXPECT_EQ(runtime.status, DeviceStatus::passThrough());

  // Only a monitor: the virtual device first, then the monitor device; no inputs.
  const auto [monitorOnly, monitorRuntime] =
      EngineResolution::resolve(virtualDevice({}, {monitor(20, "spk")}), snapshot());
  ASSERT_TRUE(monitorOnly);
  EXPECT_TRUE(monitorOnly->inputs.empty());
  EXPECT_EQ(uids(monitorOnly->subdevices), (std::vector<std::string>{"velmo", "spk"}));

  // Without its own process known, the global tap excludes nothing.
  auto unknownSelf = snapshot();
  unknownSelf.ownProcess.reset();
  const auto [global, globalRuntime] =
      EngineResolution::resolve(virtualDevice({source(12, SourceKind::systemAudio())}, {}), unknownSelf);
  ASSERT_TRUE(global);
  EXPECT_EQ(global->inputs.at(id(12)), ResolvedInput::globalTap({}));
}

// A process with an owner is matched by that owner, otherwise by its own bundle ID or as a
// recognised helper of it. The object IDs are out of order in the list, so the ascending
// expectations also check sorting.
TEST(Resolution, MatchingProcesses) {
  const std::vector<AudioProcess> processes = {
      process(9, "com.example.player"),
      process(5, "com.example.player.helper"),
      process(6, "Com.Example.Player.Helper.Renderer"),
      process(7, "com.example.player.helper.unknown"),
      process(8, "COM.EXAMPLE.PLAYER"),
      process(3, "com.example.player.helper.gpu", std::string("com.other.app")),
      process(4, "com.web.content", std::string("com.example.player")),
      process(2, "com.example.player"),  // this program itself
      process(10, "com.example.player.helper.eh"),
      process(11, "com.example.player.helper.np"),
      process(12, "com.example.player.helper.plugin"),
  };
  // Object 4 is in through its owner, and 3 is out because its owner is another app despite its
  // helper name. Object 7 has an unrecognised helper ending, 8 differs in letter case, and 2 is
  // excluded as the own process.
  EXPECT_EQ(matchingProcesses("com.example.player", processes, 2),
            (std::vector<AudioObjectID>{4, 5, 6, 9, 10, 11, 12}));
  // With no own process to leave out, object 2 is matched like any other.
  EXPECT_EQ(matchingProcesses("com.example.player", processes, std::nullopt),
            (std::vector<AudioObjectID>{2, 4, 5, 6, 9, 10, 11, 12}));
  EXPECT_EQ(matchingProcesses("com.other.app", processes, 2), (std::vector<AudioObjectID>{3}));
  // Exact matching keeps letter case; the helper rule ignores it on both sides.
  EXPECT_EQ(matchingProcesses("COM.EXAMPLE.PLAYER", processes, 2), (std::vector<AudioObjectID>{5, 6, 8, 10, 11, 12}));
  // Neither rule applies: the letters differ in case, and the ID has no helper ending for the
  // case-blind rule to accept.
  EXPECT_EQ(matchingProcesses("com.example.PLAYER", {process(8, "COM.EXAMPLE.PLAYER")}, 2),
            std::vector<AudioObjectID>{});
  EXPECT_TRUE(matchingProcesses("com.absent", processes, 2).empty());
}

// Equality decides whether two resolutions could share an engine, so each part changes one aspect
// of the same setup and compares with `base`.
TEST(Resolution, EqualityFollowsWhatNeedsANewEngine) {
  const auto device =
      virtualDevice({source(11, SourceKind::application("com.example.player", "Player"))}, {monitor(20, "spk")});
  const auto base = EngineResolution::resolve(device, snapshot()).first;
  ASSERT_TRUE(base);

  auto reordered = snapshot();
  std::reverse(reordered.processes.begin(), reordered.processes.end());
  // Holds because the matched process IDs are sorted; otherwise a mere reordering by the HAL would
  // look like a change.
  EXPECT_EQ(EngineResolution::resolve(device, reordered).first, base);

  // Names, gains and muting must not affect equality.
  auto cosmetic = device;
  cosmetic.name = "Renamed";
  cosmetic.sources[0].gain = 0.2F;
  cosmetic.sources[0].muted = true;
  cosmetic.monitors[0].deviceName = "Other name";
  cosmetic.monitors[0].gain = 0.5F;
  const auto same = EngineResolution::resolve(cosmetic, snapshot()).first;
  EXPECT_EQ(same, base);
  // Equal values must hash alike, or an unordered container could keep both.
  EXPECT_EQ(std::hash<EngineResolution>{}(*same), std::hash<EngineResolution>{}(*base));

  auto rerouted = device;
  // The default route is {0, 0}, so only the second number changes, and that is enough to make the
  // resolutions differ.
  rerouted.monitors[0].routes = {{0, 1}};
  EXPECT_NE(EngineResolution::resolve(rerouted, snapshot()).first, base);

  auto recreated = snapshot();
  recreated.devices.at("spk").id = 99;  // the HAL made the device again under the same UID
  EXPECT_NE(EngineResolution::resolve(device, recreated).first, base);

  auto restreamed = snapshot();
  // The UID and object ID stay the same; only the stream layout goes from {2} to {4}.
  restreamed.devices.at("velmo").outputStreamChannels = {4};
  EXPECT_NE(EngineResolution::resolve(device, restreamed).first, base);

  std::unordered_set<EngineResolution> set{*base, *same};
  EXPECT_EQ(set.size(), 1U);
}

// Covers the two ways member statuses change after resolving: replacing the active ones, and
// combining them with an engine's report.
TEST(Resolution, RuntimeReplaceAndMerge) {
  DeviceRuntime runtime;
  runtime.sources = {{id(1), MemberStatus::active()}, {id(2), MemberStatus::off()}};
  runtime.monitors = {{id(3), MemberStatus::active()}};
  runtime.warnings = {"kept"};

  // Works on a copy, since `runtime` is reused below for the second replacement and the merge.
  auto removed = runtime;
  // Without a replacement, active members are dropped, while the "Off" one and the warnings
  // remain.
  removed.replaceActive(std::nullopt);
  EXPECT_EQ(texts(removed.sources), (std::map<UUID, std::string>{{id(2), "Off"}}));
  EXPECT_TRUE(removed.monitors.empty());
  EXPECT_EQ(removed.warnings, std::vector<std::string>{"kept"});

  auto replaced = runtime;
  replaced.replaceActive(MemberStatus::failed("Tap failed"));
  EXPECT_EQ(texts(replaced.sources), (std::map<UUID, std::string>{{id(1), "Tap failed"}, {id(2), "Off"}}));
  EXPECT_EQ(texts(replaced.monitors), (std::map<UUID, std::string>{{id(3), "Tap failed"}}));

  DeviceRuntime engine;
  engine.status = DeviceStatus::running();
  engine.sources = {{id(1), MemberStatus::failed("Capture failed")}, {id(2), MemberStatus::active()}};
  engine.warnings = {"route warning"};
  // Status and warnings come from the engine. Per member, the engine's word counts only where
  // resolving said active: 1 becomes "Capture failed", but 2 stays "Off" although the engine calls
  // it active.
  const auto merged = DeviceRuntime::merging(engine, runtime.sources, runtime.monitors);
  EXPECT_EQ(merged.status, DeviceStatus::running());
  EXPECT_EQ(merged.warnings, std::vector<std::string>{"route warning"});
  EXPECT_EQ(texts(merged.sources), (std::map<UUID, std::string>{{id(1), "Capture failed"}, {id(2), "Off"}}));
  EXPECT_EQ(texts(merged.monitors), (std::map<UUID, std::string>{{id(3), "Active"}}));  // engine said nothing

  EXPECT_EQ(MemberStatus::notRunning().text(), "Not running");
  EXPECT_EQ(MemberStatus::unavailable("Why").text(), "Why");
}

}  // namespace
}  // namespace velmo
