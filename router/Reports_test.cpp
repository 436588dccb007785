/*
 * Checks the report functions against literal text and parsed JSON, so a change of wording or of a
 * checked key shows up here. deskMix and runtime build a matching pair: the member ids 11, 12 and
 * 21 occur in both, which is how the formatters connect a member with its status. The device tests
 * vary the status, members or facts and run the same input through the text and the JSON form.
 */
#include "Reports.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmo::router {
namespace {

// Only the last byte is set, so ids are distinct for `n` from 0 to 255; 257 would equal 1.
UUID id(int n) {
  UUID::Bytes bytes{};
  bytes[15] = static_cast<std::uint8_t>(n);
  return UUID(bytes);
}

// The monitor has both a UID, "spk", and a name, so the expected texts also show that the name is
// preferred. Changing an id here without changing runtime() makes that member vanish from the
// reports.
VirtualDevice deskMix() {
  VirtualDevice device;
  device.id = id(1);
  device.name = "Desk Mix";
  device.sources = {{id(11), SourceKind::application("com.example.player", "Player"), true, false, 1.0F, false, {}},
                    {id(12), SourceKind::systemAudio(), true, false, 1.0F, false, {}}};
  device.monitors = {{id(21), "spk", "Speakers", true, false, 1.0F, {}}};
  return device;
}

// The device runs while its members are active, failed and unavailable, so member texts cannot be
// confused with the device's own status.
DeviceRuntime runtime() {
  DeviceRuntime runtime;
  runtime.status = DeviceStatus::running();
  runtime.sources = {{id(11), MemberStatus::active()}, {id(12), MemberStatus::failed("Could not capture audio")}};
  runtime.monitors = {{id(21), MemberStatus::unavailable("Device not connected")}};
  runtime.warnings = {"route 3 -> 1 of Player lies outside the device"};
  return runtime;
}

TEST(RouterReports, StatusTexts) {
  // One entry for each alternative statusText handles. The failure's message must pass through
  // unchanged, with its quotes and number.
  const std::pair<DeviceStatus, std::string> cases[] = {
      {DeviceStatus::running(), "Running"},
      {DeviceStatus::starting(), "Starting"},
      {DeviceStatus::disabled(), "Off"},
      {DeviceStatus::waitingForDriver(), "Waiting for the driver"},
      {DeviceStatus::passThrough(), "Nothing to route"},
      {DeviceStatus::permissionRequired(EnginePermission::microphone), "Microphone access required"},
      {DeviceStatus::failed("start device failed: 'what' (2003329396)"),
       "Failed: start device failed: 'what' (2003329396)"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(statusText(status), text);
}

TEST(RouterReports, OneLineAndOneJSONObjectPerDevice) {
  // No facts are passed, so the defaults apply and no period, dropouts or latency appear. A failed
  // source shows its message alone, without the "Failed: " that a device status gets.
  EXPECT_EQ(runtimeLine(deskMix(), runtime()),
            "Desk Mix: Running; Player: Active, System Audio: Could not capture audio, Speakers (monitor): Device not "
            "connected; warning: route 3 -> 1 of Player lies outside the device");
  const auto json = nlohmann::json::parse(runtimeJSON(deskMix(), runtime()));
  // Parsing would also accept an object spread over several lines, so the raw text is searched for
  // a newline.
  EXPECT_EQ(runtimeJSON(deskMix(), runtime()).find('\n'), std::string::npos);
  EXPECT_EQ(json["name"], "Desk Mix");
  EXPECT_EQ(json["id"], id(1).uuidString());
  EXPECT_EQ(json["status"], "Running");
  EXPECT_EQ(json["sources"][1]["name"], "System Audio");
  EXPECT_EQ(json["sources"][1]["status"], "Could not capture audio");
  EXPECT_EQ(json["monitors"][0]["status"], "Device not connected");
  EXPECT_EQ(json["warnings"].size(), 1U);
  EXPECT_EQ(json["dropouts"], 0);
  EXPECT_TRUE(json["period"].is_null());
  // Members the runtime leaves out while the device starts.
  DeviceRuntime starting;
  starting.status = DeviceStatus::starting();
  // Source 11 and monitor 21 have no entry, so they must be missing from the report, not shown
  // with an empty status.
  starting.sources = {{id(12), MemberStatus::off()}};
  EXPECT_EQ(runtimeLine(deskMix(), starting), "Desk Mix: Starting; System Audio: Off");
  EXPECT_EQ(nlohmann::json::parse(runtimeJSON(deskMix(), starting))["sources"].size(), 1U);
}

// A running device's IO period is always shown, its dropouts once there are any; a device that
// does not run shows neither period nor dropouts in its status (JSON: "period" null).
TEST(RouterReports, TheIOPeriodAndTheDropoutsBesideTheStatus) {
  // Only the status differs from runtime(), so its case below shows that the status alone hides
  // the period of 512.
  DeviceRuntime failed = runtime();
  failed.status = DeviceStatus::failed("start device failed: 'what' (2003329396)");
  // `jsonPeriod` is a JSON value so that one field can hold either a number or null.
  const struct {
    DeviceRuntime runtime;
    UInt64 dropouts;
    std::optional<UInt32> period;
    const char* start;
    nlohmann::json jsonPeriod;
  } cases[] = {
      {runtime(), 0, 64, "Desk Mix: Running (period: 64 frames); Player: Active, ", 64},
      {runtime(), 3, 64, "Desk Mix: Running (period: 64 frames; dropouts: 3); Player: Active, ", 64},
      {runtime(), 3, std::nullopt, "Desk Mix: Running (dropouts: 3); Player: Active, ", nullptr},
      {runtime(), 0, std::nullopt, "Desk Mix: Running; Player: Active, ", nullptr},
      {failed, 0, 512, "Desk Mix: Failed: start device failed: 'what' (2003329396); Player: ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const DeviceFacts facts{c.dropouts, c.period, {}};
    // rfind from position 0 can match only at the start, so this is a prefix test that ignores the
    // rest of the line.
    EXPECT_EQ(runtimeLine(deskMix(), c.runtime, facts).rfind(c.start, 0), 0U)
        << runtimeLine(deskMix(), c.runtime, facts);
    const auto json = nlohmann::json::parse(runtimeJSON(deskMix(), c.runtime, facts));
    EXPECT_EQ(json["period"], c.jsonPeriod);
    EXPECT_EQ(json["dropouts"], c.dropouts);
  }
}

// Each monitor of a running device shows the latency of every source that reaches it, in the
// sources' configuration order whatever the order of the routing engine's list; a monitor whose
// latency is not known shows none, and a device that does not run shows none at all.
TEST(RouterReports, EachMonitorsLatencyPerSourceInConfigurationOrder) {
  VirtualDevice device;
  device.id = id(1);
  device.name = "Desk Mix";
  device.sources = {{id(11), SourceKind::application("com.apple.Music", "Music"), true, false, 1.0F, false, {}},
                    {id(12), SourceKind::inputDevice("mic", "Microphone"), true, false, 1.0F, false, {}},
                    {id(13), SourceKind::systemAudio(), true, false, 1.0F, false, {}}};
  device.monitors = {{id(21), "spk", "Desk Speakers", true, false, 1.0F, {}},
                     {id(22), "hp", "Headphones", true, false, 1.0F, {}}};
  DeviceRuntime running;
  running.status = DeviceStatus::running();
  running.sources = {
      {id(11), MemberStatus::active()}, {id(12), MemberStatus::active()}, {id(13), MemberStatus::active()}};
  running.monitors = {{id(21), MemberStatus::active()}, {id(22), MemberStatus::active()}};
  // The microphone first: the order of the list is not what is shown. System audio reaches no
  // monitor; the headphones' latency is not known.
  const DeviceFacts facts{0, 512, {{id(12), id(21), 1024, 1024.0 / 48}, {id(11), id(21), 512, 512.0 / 48}}};

  // At 48 frames per millisecond, 512 frames take 10.667 ms and 1024 take 21.333 ms, shown as 10.7
  // and 21.3 in the text. Music comes first because source 11 is configured first, though its
  // route is second in the facts.
  EXPECT_EQ(
      runtimeLine(device, running, facts),
      "Desk Mix: Running (period: 512 frames); Music: Active, Microphone: Active, System Audio: Active, Desk "
      "Speakers (monitor): Active (latency: Music 512 frames 10.7 ms, Microphone 1024 frames 21.3 ms), Headphones "
      "(monitor): Active");
  const auto json = nlohmann::json::parse(runtimeJSON(device, running, facts));
  EXPECT_EQ(json["monitors"][0]["latency"],
            nlohmann::json::parse(R"([{"source": ")" + id(11).uuidString() +
                                  R"(", "name": "Music", "frames": 512, "milliseconds": 10.667},
                                     {"source": ")" +
                                  id(12).uuidString() +
                                  R"(", "name": "Microphone", "frames": 1024, "milliseconds": 21.333}])"));
  // An unknown latency gives an empty array, not a missing key.
  EXPECT_EQ(json["monitors"][1]["latency"], nlohmann::json::array());

  // Members and facts stay the same, so only the changed status can make the latency disappear.
  DeviceRuntime starting = running;
  starting.status = DeviceStatus::starting();
  EXPECT_EQ(runtimeLine(device, starting, facts).find("latency"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(runtimeJSON(device, starting, facts))["monitors"][0]["latency"],
            nlohmann::json::array());
}

TEST(RouterReports, ChangedDevicesInConfigurationOrder) {
  LoopConfiguration configuration;
  auto first = deskMix();
  auto second = deskMix();
  // Runtimes are looked up by id, so the copy needs its own to count as a second device.
  second.id = id(2);
  configuration.devices = {first, second};
  const std::map<UUID, DeviceRuntime> before{{id(1), runtime()}, {id(2), runtime()}};
  auto after = before;
  EXPECT_TRUE(changedDevices(configuration, before, after).empty());
  // Two kinds of change: device 2 keeps an entry with another status, and device 1 loses its
  // entry. Device 1 is still expected first, as configured.
  after[id(2)].status = DeviceStatus::starting();
  after.erase(id(1));
  const auto changed = changedDevices(configuration, before, after);
  // ASSERT ends the test on a wrong size, since the indexing below would read past a shorter
  // vector.
  ASSERT_EQ(changed.size(), 2U);
  EXPECT_EQ(changed[0]->id, id(1));
  EXPECT_EQ(changed[1]->id, id(2));
}

TEST(RouterReports, DecibelsAndBars) {
  EXPECT_EQ(decibels(1.0F), "0.0");
  EXPECT_EQ(decibels(0.5F), "-6.0");
  EXPECT_EQ(decibels(0.0F), "-inf");
  EXPECT_EQ(decibels(-1.0F), "-inf");
  // The bar is checked at both ends and in the middle: -30 dBFS is half of the 60 dB range, so 5
  // of 10 cells. A peak of 4.0 is about +12 dBFS, which unclamped would fill 1.2 times the width.
  EXPECT_EQ(meterBar(1.0F, 10), "##########");
  EXPECT_EQ(meterBar(0.001F, 10), "..........");      // -60 dBFS
  EXPECT_EQ(meterBar(0.0316228F, 10), "#####.....");  // -30 dBFS
  EXPECT_EQ(meterBar(4.0F, 4), "####");               // clipping stays within the bar
}

// The service lines are what users and scripts read when the audio service goes and comes back:
// the texts of the manual page, and one JSON object with the same state.
TEST(RouterReports, ServiceLines) {
  const struct {
    ServiceEvent event;
    const char* text;
    const char* state;
  } cases[] = {
      {ServiceEvent::lost, "audio service lost; routing resumes when it answers again", "lost"},
      {ServiceEvent::notRunning, "audio service not running: no answer for 2.5 s", "not running"},
      {ServiceEvent::back, "audio service back; routing again", "back"},
      {ServiceEvent::restarted, "audio service restarted; routing again", "restarted"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.text);
    // A wait with a fraction also checks that the seconds are not cut to a whole number.
    EXPECT_EQ(serviceLine(item.event, 2.5), item.text);
    const auto json = nlohmann::json::parse(serviceJSON(item.event, 2.5));
    EXPECT_EQ(json["audioService"], item.state);
    EXPECT_EQ(json.contains("seconds"), item.event == ServiceEvent::notRunning);
    // `json` is const, and reading a missing key of a const nlohmann object with [] is undefined,
    // so the key is tested first.
    if (json.contains("seconds")) {
      EXPECT_EQ(json["seconds"], 2.5);
    }
  }
}

}  // namespace
}  // namespace velmo::router
