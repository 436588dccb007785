/*
 * Checks the control page's pieces as plain function calls, with no server, socket or audio device
 * started. The change tests feed a JSON request, a starting configuration and a made-up hardware
 * list to `applyChange`, then look at the configuration it returns or the `ChangeError` it throws.
 * The remaining tests cover the Host header check, the parsing of the HTTP option and the token
 * generator. The fixtures are built afresh on every call, so cases share nothing but the constant
 * ids and can be reordered freely.
 */
#include "Control.hpp"

#include <gtest/gtest.h>

#include "ControlServer.hpp"
#include "Options.hpp"

namespace velmo::router {
namespace {

const UUID mixID = *UUID::fromString("7A564C4D-4F00-4000-8000-000000000001");
const UUID playerID = *UUID::fromString("11111111-2222-4333-8444-555555555555");
const UUID speakersID = *UUID::fromString("33333333-2222-4333-8444-555555555555");

// One two-channel device with one source and one monitor, both at gain 1, so that an edit such as
// 0.25 shows. The monitor's "spk" is deliberately absent from `hardware()`: editing or removing a
// monitor has to work while its device is not connected.
LoopConfiguration configuration() {
  Source player{playerID,        SourceKind::application("com.example.player", "Player"), true, false, 1.0F, false,
                {{0, 0}, {1, 1}}};
  Monitor speakers{speakersID, "spk", "Speakers", true, false, 1.0F, {{0, 0}, {1, 1}}};
  return {1, {VirtualDevice(mixID, "Desk Mix", std::nullopt, 2, true, {player}, {speakers})}};
}

// The devices a change may refer to by uid. The microphone has a single input channel and no
// outputs, so it can become a source but is refused as a monitor; the interface has outputs and
// can be a monitor.
Hardware hardware() {
  Hardware hardware;
  AudioDevice microphone;
  microphone.uid = "mic";
  microphone.name = "Microphone";
  microphone.inputStreamChannels = {1};
  AudioDevice interface;
  interface.uid = "usb";
  interface.name = "Studio Interface";
  interface.inputStreamChannels = {8};
  interface.outputStreamChannels = {2};
  hardware.devices = {microphone, interface};
  return hardware;
}

// Builds a request from `op` and its members, aimed at the fixture's device unless the case names
// another. `addDevice` therefore carries a device id too, and still has to create a new device.
nlohmann::json change(const std::string& op, nlohmann::json members = nlohmann::json::object()) {
  members["op"] = op;
  if (!members.contains("device")) members["device"] = mixID.uuidString();
  return members;
}

TEST(ControlChanges, EachChangeMakesItsEditAndNothingElse) {
  using Check = std::function<void(const VirtualDevice&)>;
  const std::vector<std::pair<nlohmann::json, Check>> cases = {
      {change("setGain", {{"member", playerID.uuidString()}, {"gain", 0.25}}),
       [](const VirtualDevice& d) { EXPECT_EQ(d.sources[0].gain, 0.25F); }},
      {change("setGain", {{"member", speakersID.uuidString()}, {"gain", 0}}),
       [](const VirtualDevice& d) { EXPECT_EQ(d.monitors[0].gain, 0.0F); }},
      {change("setMuted", {{"member", speakersID.uuidString()}, {"muted", true}}),
       [](const VirtualDevice& d) { EXPECT_TRUE(d.monitors[0].muted); }},
      {change("setEnabled", {{"member", playerID.uuidString()}, {"enabled", false}}),
       [](const VirtualDevice& d) { EXPECT_FALSE(d.sources[0].enabled); }},
      {change("setEnabled", {{"enabled", false}}), [](const VirtualDevice& d) { EXPECT_FALSE(d.enabled); }},
      // New sources get the default routes from their channels into the device's.
      {change("addSource", {{"kind", {{"systemAudio", nlohmann::json::object()}}}}),
       [](const VirtualDevice& d) {
         // The fatal assertion leaves this lambda before `sources[1]` could read past the end.
         // Checks that use `at(1)` instead throw, which ends the whole test.
         ASSERT_EQ(d.sources.size(), 2U);
         EXPECT_EQ(d.sources[1].kind, SourceKind::systemAudio());
         EXPECT_EQ(d.sources[1].routes, (std::vector<ChannelRoute>{{0, 0}, {1, 1}}));
         EXPECT_NE(d.sources[1].id, playerID);
       }},
      {change("addSource", {{"kind", {{"inputDevice", {{"uid", "mic"}}}}}}),
       [](const VirtualDevice& d) {
         // The request gives just the uid; the expected name comes from the entry with that uid in
         // `hardware()`.
         EXPECT_EQ(d.sources.at(1).kind, SourceKind::inputDevice("mic", "Microphone"));
         // Each pair is a source channel and a device channel, so {0, 0}, {0, 1} feeds the one
         // microphone channel into both.
         EXPECT_EQ(d.sources.at(1).routes, (std::vector<ChannelRoute>{{0, 0}, {0, 1}}));  // mono to both
       }},
      {change("addSource", {{"kind", {{"application", {{"bundleID", "com.apple.Music"}}}}}, {"muteOriginal", true}}),
       [](const VirtualDevice& d) {
         // No name is sent here, yet "Music", the last part of the bundle id, is expected as the
         // display name.
         EXPECT_EQ(d.sources.at(1).kind, SourceKind::application("com.apple.Music", "Music"));
         EXPECT_TRUE(d.sources.at(1).muteOriginal);
       }},
      {change("removeSource", {{"source", playerID.uuidString()}}),
       [](const VirtualDevice& d) { EXPECT_TRUE(d.sources.empty()); }},
      {change("addMonitor", {{"deviceUID", "usb"}}),
       [](const VirtualDevice& d) {
         ASSERT_EQ(d.monitors.size(), 2U);
         EXPECT_EQ(d.monitors[1].deviceName, "Studio Interface");
         EXPECT_EQ(d.monitors[1].routes, (std::vector<ChannelRoute>{{0, 0}, {1, 1}}));
       }},
      {change("removeMonitor", {{"monitor", speakersID.uuidString()}}),
       [](const VirtualDevice& d) { EXPECT_TRUE(d.monitors.empty()); }},
      {change("updateDevice", {{"name", "Call Mix"}, {"channels", 4}}),
       [](const VirtualDevice& d) {
         EXPECT_EQ(d.name, "Call Mix");
         EXPECT_EQ(d.channels, 4);
         EXPECT_EQ(d.uid, VirtualDevice::defaultUID(mixID));  // the identity stays
         EXPECT_EQ(d.bufferFrameSize, std::nullopt);          // untouched when not named
       }},
      {change("updateDevice", {{"bufferFrameSize", 64}}),
       [](const VirtualDevice& d) {
         EXPECT_EQ(d.bufferFrameSize, 64);
         EXPECT_EQ(d.name, "Desk Mix");
       }},
      {change("updateDevice", {{"bufferFrameSize", nullptr}}),
       [](const VirtualDevice& d) { EXPECT_EQ(d.bufferFrameSize, std::nullopt); }},
  };
  // Each request is applied to a new configuration, so no case sees an earlier one's edit. The
  // trace adds the request's JSON to any failure, including those reported inside `check`.
  for (const auto& [request, check] : cases) {
    SCOPED_TRACE(request.dump());
    const auto changed = applyChange(configuration(), request, hardware());
    ASSERT_EQ(changed.devices.size(), 1U);
    check(changed.devices[0]);
  }

  // Adding and removing devices changes the length of the list, so these two stay out of the loop,
  // which insists on exactly one device.
  const auto added = applyChange(configuration(), change("addDevice", {{"name", "Call"}, {"channels", 1}}), hardware());
  ASSERT_EQ(added.devices.size(), 2U);
  EXPECT_EQ(added.devices[1].name, "Call");
  EXPECT_EQ(added.devices[1].channels, 1);
  // The uid must follow from the new device's own id, not from the id that `change` put in the
  // request.
  EXPECT_EQ(added.devices[1].uid, VirtualDevice::defaultUID(added.devices[1].id));
  EXPECT_TRUE(applyChange(configuration(), change("removeDevice"), hardware()).devices.empty());
}

TEST(ControlChanges, ChangesThatDoNotFitAreRefusedWithTheirReason) {
  const std::string mix = mixID.uuidString();
  // The expected texts also pin the order of the checks: a `setGain` with the device "nope" lacks
  // a member and a gain as well, but the complaint is about the device. Types are strict, so 1 is
  // no boolean and 2.5 no channel count. An id of the wrong sort is refused too: the player's id
  // names a source, hence no monitor.
  const std::pair<nlohmann::json, std::string> cases[] = {
      {nlohmann::json::array(), "A change is a JSON object with an \"op\"."},
      {nlohmann::json::object(), "The change has no \"op\"."},
      {change("fly"), "There is no change \"fly\"."},
      {change("setGain", {{"device", "nope"}}), "\"device\" must be an id (8-4-4-4-12 hexadecimal digits)."},
      {change("setGain", {{"device", speakersID.uuidString()}}), "There is no device " + speakersID.uuidString() + "."},
      {change("setGain", {{"member", mix}, {"gain", 1}}), "Desk Mix has no source or monitor " + mix + "."},
      {change("setGain", {{"member", playerID.uuidString()}, {"gain", "loud"}}),
       "\"gain\" must be a linear gain, a number from 0 (silence) to 1 (full level)."},
      {change("setMuted", {{"member", playerID.uuidString()}, {"muted", 1}}), "\"muted\" must be true or false."},
      {change("addSource", {{"kind", {{"inputDevice", {{"uid", "nowhere"}}}}}}), "There is no input device nowhere."},
      {change("addSource", {{"kind", {{"application", {{"name", "x"}}}}}}), "The change has no \"bundleID\"."},
      {change("addSource", {{"kind", {{"systemAudio", {}}, {"inputDevice", {}}}}}),
       "\"kind\" must be an object with one of \"application\", \"systemAudio\" or \"inputDevice\"."},
      {change("addMonitor", {{"deviceUID", "mic"}}), "There is no output device mic."},
      {change("addDevice", {{"name", "Call"}, {"channels", 2.5}}), "\"channels\" must be a whole number."},
      {change("removeMonitor", {{"monitor", playerID.uuidString()}}),
       "Desk Mix has no monitor " + playerID.uuidString() + "."},
  };
  for (const auto& [request, message] : cases) {
    try {
      (void)applyChange(configuration(), request, hardware());
      // Reached when nothing was thrown. The failure is not fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << request.dump() << " was made";
    } catch (const ChangeError& error) {
      EXPECT_EQ(error.description(), message) << request.dump();
    }
  }
}

TEST(ControlServerChecks, OnlyThisServersOwnAddressIsAnAcceptableHost) {
  // The port must be present and written exactly as 8080, so a leading zero or a second port
  // fails. "localhost" matches in any case but must be the whole name, and an IPv6 address needs
  // its brackets.
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:8080", true},   {"localhost:8080", true},         {"LOCALHOST:8080", true},
      {"[::1]:8080", true},       {"192.0.2.7:8080", true},         {"127.0.0.1:8081", false},
      {"127.0.0.1", false},       {"attacker.example:8080", false}, {"localhost.attacker.example:8080", false},
      {"[::1]", false},           {"[nonsense]:8080", false},       {"", false},
      {"127.0.0.1:08080", false}, {"127.0.0.1:8080:8080", false},
  };
  for (const auto& [host, acceptable] : cases) EXPECT_EQ(acceptableHost(host, 8080), acceptable) << host;
}

TEST(ControlServerChecks, TheHTTPOptionTakesAPortOrAnAddressAndAPort) {
  EXPECT_EQ(parseHTTPAddress("8080"), (HTTPAddress{"127.0.0.1", 8080}));
  EXPECT_EQ(parseHTTPAddress("0"), (HTTPAddress{"127.0.0.1", 0}));
  EXPECT_EQ(parseHTTPAddress("localhost:1"), (HTTPAddress{"127.0.0.1", 1}));
  EXPECT_EQ(parseHTTPAddress("0.0.0.0:80"), (HTTPAddress{"0.0.0.0", 80}));
  // The brackets separate the address from the port and are not kept in the result.
  EXPECT_EQ(parseHTTPAddress("[::1]:8080"), (HTTPAddress{"::1", 8080}));
  // 65536 is one more than a 16-bit port can hold. "::1:80" is refused because, without brackets,
  // its last group could be address or port.
  for (const char* bad : {"", "65536", "-1", "http", "example.org:80", "::1:80", "[::1]80", "127.0.0.1:", ":80"}) {
    EXPECT_FALSE(parseHTTPAddress(bad)) << bad;
  }
  const auto parsed = parseOptions({"--http", "example.org:80"});
  // Failed parsing yields the message as a string. This must hold before the `std::get` below,
  // which would throw on the other alternative.
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  EXPECT_EQ(std::get<std::string>(parsed),
            "--http needs a port (0 to 65535) or ADDRESS:PORT with an IP address or localhost, not 'example.org:80'");
  EXPECT_EQ(std::get<std::string>(parseOptions({"--http"})), "--http requires a port or ADDRESS:PORT");
}

TEST(ControlServerChecks, TokensAreRandomHex) {
  const auto first = randomToken();
  EXPECT_EQ(first.size(), 32U);
  // Capital hexadecimal digits would fail here as well.
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls must differ; with 128 random bits, a chance match is too unlikely to make the test
  // unreliable.
  EXPECT_NE(first, randomToken());
}

}  // namespace
}  // namespace velmo::router
