#include "configuration/ConfigurationDocument.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>

namespace velmo {
namespace {

// The defaults test spells this id out again inside the expected derived UID, so the two texts
// have to change together.
const char* const deviceID = "11111111-2222-4333-8444-555555555555";

/// A document with one device whose members are `deviceMembers` (besides its id).
std::string documentWithDevice(const std::string& deviceMembers) {
  // The comma is added only when members follow, because the reader refuses a trailing comma: an
  // empty argument gives `{"devices": [{"id": "..."}]}`.
  return std::string(R"({"devices": [{"id": ")") + deviceID + "\"" + (deviceMembers.empty() ? "" : ", ") +
         deviceMembers + "}]}";
}

// Pairs the configuration with the drop count, since the reader returns only the former and
// reports the latter through the context.
struct ReadOutcome {
  LoopConfiguration configuration;
  std::int64_t skipped = 0;
};

// The notes object is shared between this function and the context, so the count that the reader
// adds to it through the map can still be read here after the call.
ReadOutcome readCounting(const std::string& document) {
  ReadingContext context;
  auto notes = std::make_shared<DecodingNotes>();
  context.userInfo.emplace(decodingNotesKey, notes);
  auto configuration = readConfiguration(document, context);
  return {std::move(configuration), notes->skippedSources};
}

// Only `FormatError` is caught; an error of an unrelated type escapes and fails the test. The
// error is returned by value because the caught object ends with the handler.
FormatError formatErrorOf(const std::string& document) {
  try {
    readConfiguration(document);
  } catch (const FormatError& error) {
    return error;
  }
  // `ADD_FAILURE` is used because the fatal assertions need a function returning void. The
  // placeholder returned next equals a genuine "corrupted, empty path" result, so this recorded
  // failure is what exposes a read that wrongly succeeded.
  ADD_FAILURE() << "read succeeded: " << document;
  return {FormatError::Kind::corrupted, {}, ""};
}

LoopConfiguration richConfiguration() {
  LoopConfiguration configuration;
  configuration.devices.push_back(VirtualDevice(*UUID::fromString("11111111-2222-4333-8444-555555555555"),
                                                "Stream Mix \xF0\x9F\x8E\xA7", "com.example.mix", 8, true,
                                                {Source{*UUID::fromString("AAAAAAAA-0000-4000-8000-000000000001"),
                                                        SourceKind::application("com.example.player", "Player"),
                                                        true,
                                                        false,
                                                        0.1F,
                                                        true,
                                                        {{0, 0}, {1, 1}}},
                                                 Source{*UUID::fromString("AAAAAAAA-0000-4000-8000-000000000002"),
                                                        SourceKind::systemAudio(),
                                                        false,
                                                        true,
                                                        0.75F,
                                                        false,
                                                        {}},
                                                 Source{*UUID::fromString("AAAAAAAA-0000-4000-8000-000000000003"),
                                                        SourceKind::inputDevice("BuiltInMic", "Desk \"Mic\""),
                                                        true,
                                                        false,
                                                        1.0F,
                                                        false,
                                                        {{0, 0}, {0, 1}}}},
                                                {Monitor{*UUID::fromString("BBBBBBBB-0000-4000-8000-000000000001"),
                                                         "Speakers-UID",
                                                         "Speakers",
                                                         true,
                                                         false,
                                                         0.333F,
                                                         {{0, 0}, {1, 1}}}}));
  configuration.devices[0].bufferFrameSize = 64;
  configuration.devices.push_back(
      VirtualDevice(*UUID::fromString("22222222-2222-4333-8444-555555555555"), "Off", std::nullopt, 64, false, {}, {}));
  return configuration;
}

TEST(ConfigurationDocument, ReadsDefaultsForMissingMembers) {
  const auto empty = readConfiguration(R"({"devices": []})");
  EXPECT_EQ(empty.version, 1);
  EXPECT_TRUE(empty.devices.empty());

  const auto configuration = readConfiguration(documentWithDevice(""));
  ASSERT_EQ(configuration.devices.size(), 1U);
  const auto& device = configuration.devices[0];
  EXPECT_EQ(device.name, "Velmo Audio");
  EXPECT_EQ(device.uid, "com.zentari.audio.device.11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(device.channels, 2);
  EXPECT_TRUE(device.enabled);
  EXPECT_TRUE(device.sources.empty());
  EXPECT_TRUE(device.monitors.empty());
  EXPECT_EQ(device.bufferFrameSize, std::nullopt);

  // Null is the same as missing; members the format does not know are ignored.
  EXPECT_EQ(readConfiguration(documentWithDevice(R"("name": null, "uid": null, "channels": null, "enabled": null,
                                                    "sources": null, "monitors": null, "bufferFrameSize": null,
                                                    "colour": "red")")),
            configuration);
  // An IO buffer size is read as it stands; validation judges it.
  for (const auto& [text, frames] : {std::pair{"64", std::int64_t{64}}, std::pair{"4.096e3", std::int64_t{4096}},
                                     std::pair{"-3", std::int64_t{-3}}}) {
    EXPECT_EQ(readConfiguration(documentWithDevice(std::string(R"("bufferFrameSize": )") + text))
                  .devices.at(0)
                  .bufferFrameSize,
              frames)
        << text;
  }
}

TEST(ConfigurationDocument, VersionCheck) {
  // Versions below 1 are accepted and normalised, so a document saying -5 is written back as
  // version 1.
  for (const char* version : {"0", "-5", "1"}) {
    const auto configuration = readConfiguration(std::string(R"({"version": )") + version + R"(, "devices": []})");
    EXPECT_EQ(configuration.version, 1) << version;
    EXPECT_NE(writeConfiguration(configuration).find("\"version\": 1"), std::string::npos);
  }
  // The second document has a "devices" of the wrong type and the third has none, yet both must
  // report the newer version. The version therefore has to be checked before anything else is
  // read, or users would be told the file is damaged.
  for (const auto& [document, format] :
       {std::pair{R"({"version": 2, "devices": []})", 2}, std::pair{R"({"version": 7, "devices": "not read"})", 7},
        std::pair{R"({"version": 3})", 3}}) {
    try {
      readConfiguration(document);
      ADD_FAILURE() << document;
    } catch (const ConfigurationError& error) {
      EXPECT_EQ(error, ConfigurationError::newerVersion(format));
    }
  }
}

TEST(ConfigurationDocument, DropsAndCountsUnreadableSources) {
  // The array has 13 elements. The first, the one with the unknown "future" kind and the last
  // survive, which leaves 10 dropped: no kind, not an object, null, two known kinds at once, an
  // empty kind, an incomplete input device, a wrong payload type, a bad flag, a bad id and an
  // incomplete route.
  const std::string good = R"({"kind": {"systemAudio": {}}})";
  const auto outcome = readCounting(documentWithDevice(R"("sources": [)" + good + R"(, {"gain": 0.5}, 42, null,
        {"kind": {"application": {"bundleID": "a", "name": "A"}, "systemAudio": {}}},
        {"kind": {"application": {"bundleID": "a", "name": "A"}, "future": {}}},
        {"kind": {}}, {"kind": {"inputDevice": {"uid": "mic"}}}, {"kind": {"systemAudio": []}},
        {"kind": {"systemAudio": {}}, "muted": "yes"}, {"kind": {"systemAudio": {}}, "id": "nope"},
        {"kind": {"systemAudio": {}}, "routes": [{"source": 0}]},
        {"kind": {"systemAudio": {}}, "muted": null, "gain": 2}])"));
  const auto& sources = outcome.configuration.devices.at(0).sources;
  ASSERT_EQ(sources.size(), 3U);
  EXPECT_EQ(outcome.skipped, 10);
  EXPECT_EQ(sources[0].kind, SourceKind::systemAudio());
  // An unknown member beside one known kind is ignored, whereas two known kinds are ambiguous and
  // cost the element.
  EXPECT_EQ(sources[1].kind, SourceKind::application("a", "A"));
  EXPECT_FALSE(sources[2].muted);
  // The reader keeps a gain above 1 as it stands; limiting it is left to `effectiveGain()`.
  EXPECT_EQ(sources[2].gain, 2.0F);

  // Without notes in the context the elements are dropped all the same.
  EXPECT_EQ(readConfiguration(documentWithDevice(R"("sources": [42, null])")).devices.at(0).sources.size(), 0U);

  // "sources" itself must be an array.
  EXPECT_EQ(formatErrorOf(documentWithDevice(R"("sources": {})")).kind(), FormatError::Kind::wrongType);
}

// A source or monitor without an id gets a fresh one per read, so two reads of the same text
// compare unequal until the ids have been written out.
TEST(ConfigurationDocument, MissingIDsAreNewOnEveryRead) {
  const auto document = documentWithDevice(R"("sources": [{"kind": {"systemAudio": {}}}],
                                              "monitors": [{"deviceUID": "spk"}])");
  const auto first = readConfiguration(document);
  const auto second = readConfiguration(document);
  EXPECT_NE(first.devices[0].sources[0].id, second.devices[0].sources[0].id);
  EXPECT_NE(first.devices[0].monitors[0].id, second.devices[0].monitors[0].id);
  EXPECT_NE(first, second);
  // Once written back with their ids, reads agree.
  const auto written = writeConfiguration(first);
  EXPECT_EQ(readConfiguration(written), readConfiguration(written));
  // Without a "deviceName" the monitor takes its device UID as the name.
  EXPECT_EQ(first.devices[0].monitors[0].deviceName, "spk");
}

TEST(ConfigurationDocument, StrictElementsFailWithKindAndPath) {
  using Kind = FormatError::Kind;
  const std::vector<std::string> device0 = {"devices", "Index 0"};
  auto at = [&](std::vector<std::string> tail) {
    auto path = device0;
    path.insert(path.end(), tail.begin(), tail.end());
    return path;
  };
  const struct {
    std::string document;
    Kind kind;
    std::vector<std::string> path;
  } cases[] = {
      {"", Kind::corrupted, {}},
      {"{\"devices\": [}", Kind::corrupted, {}},
      {R"({"devices": [], /* comment */})", Kind::corrupted, {}},
      {R"({"devices": [],})", Kind::corrupted, {}},
      {"{\"devices\": [], \"x\": \"\xFF\"}", Kind::corrupted, {}},
      {"[]", Kind::wrongType, {}},
      {"null", Kind::wrongType, {}},
      {"{}", Kind::missingKey, {}},
      {R"({"devices": null})", Kind::missingValue, {"devices"}},
      {R"({"devices": {}})", Kind::wrongType, {"devices"}},
      {R"({"devices": [], "version": "1"})", Kind::wrongType, {"version"}},
      {R"({"devices": [], "version": 1.5})", Kind::corrupted, {"version"}},
      {R"({"devices": [], "version": 18446744073709551615})", Kind::corrupted, {"version"}},
      {R"({"devices": [7]})", Kind::wrongType, {"devices", "Index 0"}},
      {R"({"devices": [{"name": "x"}]})", Kind::missingKey, {"devices", "Index 0"}},
      {R"({"devices": [{"id": "not-a-uuid"}]})", Kind::corrupted, at({"id"})},
      {R"({"devices": [{"id": null}]})", Kind::missingValue, at({"id"})},
      {R"({"devices": [{"id": "line\nbreak\r\u001b[2J"}]})", Kind::corrupted, at({"id"})},
      {documentWithDevice(R"("channels": "2")"), Kind::wrongType, at({"channels"})},
      {documentWithDevice(R"("channels": 2.5)"), Kind::corrupted, at({"channels"})},
      {documentWithDevice(R"("channels": 1e300)"), Kind::corrupted, at({"channels"})},
      {documentWithDevice(R"("bufferFrameSize": "64")"), Kind::wrongType, at({"bufferFrameSize"})},
      {documentWithDevice(R"("bufferFrameSize": 64.5)"), Kind::corrupted, at({"bufferFrameSize"})},
      {documentWithDevice(R"("bufferFrameSize": [64])"), Kind::wrongType, at({"bufferFrameSize"})},
      {documentWithDevice(R"("enabled": 1)"), Kind::wrongType, at({"enabled"})},
      {documentWithDevice(R"("name": 5)"), Kind::wrongType, at({"name"})},
      {documentWithDevice(R"("monitors": [{}])"), Kind::missingKey, at({"monitors", "Index 0"})},
      {documentWithDevice(R"("monitors": [{"deviceUID": "s", "muted": "yes"}])"), Kind::wrongType,
       at({"monitors", "Index 0", "muted"})},
      {documentWithDevice(R"("monitors": [{"deviceUID": "s", "gain": 1e39}])"), Kind::corrupted,
       at({"monitors", "Index 0", "gain"})},
      {documentWithDevice(R"("monitors": [{"deviceUID": "s", "routes": [{"source": 0}]}])"), Kind::missingKey,
       at({"monitors", "Index 0", "routes", "Index 0"})},
      {documentWithDevice(R"("monitors": [{"deviceUID": "s", "routes": [{"source": 0, "destination": null}]}])"),
       Kind::missingValue, at({"monitors", "Index 0", "routes", "Index 0", "destination"})},
      {R"({"devices": [{"id": "11111111-2222-4333-8444-555555555555"}, {"id": "x"}]})",
       Kind::corrupted,
       {"devices", "Index 1", "id"}},
  };
  for (const auto& c : cases) {
    const auto error = formatErrorOf(c.document);
    EXPECT_EQ(error.kind(), c.kind) << c.document;
    EXPECT_EQ(error.path(), c.path) << c.document;
    EXPECT_FALSE(error.detail().empty());
    // One line, and no control character that could reach a terminal.
    EXPECT_TRUE(std::none_of(error.detail().begin(), error.detail().end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20;
    })) << error.detail();
  }
}

// The source id is given in lower case and expected in upper case, which shows that the writer
// emits the canonical spelling and not the input text.
TEST(ConfigurationDocument, WritesEveryFieldSortedAndPrettyPrinted) {
  LoopConfiguration configuration;
  configuration.devices.push_back(VirtualDevice(
      *UUID::fromString("11111111-2222-4333-8444-555555555555"), "Mix", "com.example.mix", 2, true,
      {Source{*UUID::fromString("aaaaaaaa-0000-4000-8000-000000000001"),
              SourceKind::systemAudio(),
              true,
              false,
              0.1F,
              false,
              {{0, 1}}}},
      {Monitor{*UUID::fromString("BBBBBBBB-0000-4000-8000-000000000001"), "spk", "Speakers", false, true, 1.0F, {}}}));
  // The comparison is byte for byte, so it also fixes the two-space indent, the one-line form of
  // empty arrays and objects, and the absence of a final newline.
  EXPECT_EQ(writeConfiguration(configuration), R"({
  "devices": [
    {
      "channels": 2,
      "enabled": true,
      "id": "11111111-2222-4333-8444-555555555555",
      "monitors": [
        {
          "deviceName": "Speakers",
          "deviceUID": "spk",
          "enabled": false,
          "gain": 1.0,
          "id": "BBBBBBBB-0000-4000-8000-000000000001",
          "muted": true,
          "routes": []
        }
      ],
      "name": "Mix",
      "sources": [
        {
          "enabled": true,
          "gain": 0.1,
          "id": "AAAAAAAA-0000-4000-8000-000000000001",
          "kind": {
            "systemAudio": {}
          },
          "muteOriginal": false,
          "muted": false,
          "routes": [
            {
              "destination": 1,
              "source": 0
            }
          ]
        }
      ],
      "uid": "com.example.mix"
    }
  ],
  "version": 1
})");
}

TEST(ConfigurationDocument, RoundTripsEveryField) {
  const auto configuration = richConfiguration();
  const auto document = writeConfiguration(configuration);
  const auto outcome = readCounting(document);
  EXPECT_EQ(outcome.configuration, configuration);
  EXPECT_EQ(outcome.skipped, 0);
  EXPECT_EQ(writeConfiguration(outcome.configuration), document);
  EXPECT_NE(document.find(R"("bundleID": "com.example.player")"), std::string::npos);
  EXPECT_NE(document.find(R"("name": "Desk \"Mic\"")"), std::string::npos);
  // The IO buffer size comes first among the device's members; a device without one has none.
  EXPECT_NE(document.find("{\n      \"bufferFrameSize\": 64,\n      \"channels\": 8,"), std::string::npos) << document;
  EXPECT_EQ(document.find("bufferFrameSize"), document.rfind("bufferFrameSize"));
}

/// The gain written for `gain`, as text, and the value read back.
std::pair<std::string, float> gainRoundTrip(float gain) {
  auto configuration = richConfiguration();
  configuration.devices[0].monitors[0].gain = gain;
  const auto document = writeConfiguration(configuration);
  // Members are sorted, so "monitors" precedes "sources" in the first device, and the first "gain"
  // after it belongs to the monitor that was changed.
  const auto key = document.find("\"gain\"", document.find("\"monitors\""));
  const auto start = key + std::strlen("\"gain\": ");
  // The value ends at the comma or line break: from `"gain": 0.1,` this takes `0.1`.
  const auto text = document.substr(start, document.find_first_of(",\n", start) - start);
  return {text, readConfiguration(document).devices[0].monitors[0].gain};
}

TEST(ConfigurationDocument, GainsReadBackToTheSameFloatInTheirShortestForm) {
  // Whole numbers keep a fraction, so 16777216 is expected as `16777216.0`, and 0.1F must not
  // appear as the longer digits of its value widened to double.
  const struct {
    float gain;
    const char* text;
  } shortest[] = {{0.1F, "0.1"}, {0.333F, "0.333"},          {1.0F, "1.0"}, {0.0F, "0.0"}, {-0.0F, "-0.0"},
                  {0.7F, "0.7"}, {16777216.0F, "16777216.0"}};
  for (const auto& c : shortest) {
    const auto [text, back] = gainRoundTrip(c.gain);
    EXPECT_EQ(text, c.text);
    // 0.0F and -0.0F compare equal, so a lost sign would go unnoticed without `signbit`.
    EXPECT_EQ(std::signbit(back), std::signbit(c.gain));
  }

  // The limits of the type: largest and smallest normal values, subnormals, and the float just
  // below `FLT_MAX`, where rounding errors would show first.
  std::vector<float> gains = {FLT_MAX, -FLT_MAX, FLT_MIN, FLT_TRUE_MIN, -FLT_TRUE_MIN, 1e-40F, 3.4028233e38F};
  // The fixed seed repeats the same bit patterns on each run.
  std::mt19937 random(1234);
  for (int i = 0; i < 5000; ++i) {
    // Treating 32 random bits as a float spreads the samples over the whole exponent range.
    // Infinities and NaN are filtered out because the writer refuses them; the second push adds
    // gains from the usual range, 0 to 2.
    std::uint32_t bits = random();
    float gain = 0;
    std::memcpy(&gain, &bits, sizeof gain);
    if (std::isfinite(gain)) gains.push_back(gain);
    gains.push_back(std::uniform_real_distribution<float>(0.0F, 2.0F)(random));
  }
  auto configuration = richConfiguration();
  auto& monitors = configuration.devices[0].monitors;
  // All gains go into one document, which is far cheaper than one round trip per value. The added
  // monitors are copies of the first, so they share its id; the reader accepts repeated ids.
  monitors.resize(gains.size(), monitors[0]);
  for (std::size_t i = 0; i < gains.size(); ++i) monitors[i].gain = gains[i];
  const auto back = readConfiguration(writeConfiguration(configuration));
  for (std::size_t i = 0; i < gains.size(); ++i) {
    // Stops at the first mismatch and prints its index, instead of reporting thousands.
    ASSERT_EQ(back.devices[0].monitors[i].gain, gains[i]) << i;
  }
}

TEST(ConfigurationDocument, NonFiniteGainsAndBadTextCannotBeWritten) {
  for (const float gain : {NAN, INFINITY, -INFINITY}) {
    auto configuration = richConfiguration();
    // Uses a source, while the round-trip tests vary a monitor, so the check has to cover both.
    configuration.devices[0].sources[1].gain = gain;
    EXPECT_THROW(writeConfiguration(configuration), EncodingError);
  }
  auto configuration = richConfiguration();
  // The byte 0xFF never occurs in UTF-8, so this name has no valid JSON form, and the writer must
  // throw instead of emitting a document its own reader would refuse.
  configuration.devices[0].name = "bad \xFF";
  EXPECT_THROW(writeConfiguration(configuration), EncodingError);
}

}  // namespace
}  // namespace velmo
