/*
 * Tests the driver client on an emulated machine, with and without the driver, and its conversions
 * on hand-built data. The client tests write a list, read it back and compare it, or let the
 * emulated service inject a failure or a foreign reply and check the resulting Failure. The
 * payload tests need no machine: small helpers build Core Foundation objects, whose ownership
 * passes from the creating helpers into the dictionary. The last tests cover the JSON form and the
 * choice of devices taken from a configuration.
 */
#include "driver_control/DriverClient.hpp"

#include <gtest/gtest.h>

#include <CoreFoundation/CFRef.hpp>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TestMachine.hpp"
#include "configuration/ConfigurationDocument.hpp"
#include "hal/HALListener.hpp"
#include "hal/Inventory.hpp"

namespace velmo {
namespace {

using test_support::TestMachine;

// Spelled out instead of being built from installedBundlePath, so a change to the path or the
// wording shows up as a failing test.
const std::string notLoadedText =
    "The Velmo driver is not loaded by coreaudiod. Install it to "
    "/Library/Audio/Plug-Ins/HAL/ZentariAudioEngine.driver and restart coreaudiod.";
const std::string malformedText = "The driver returned a device list in an unexpected format.";

// The list an emulated driver starts with. Tests compare against it to show that a refused write
// or an injected reply left the driver's list alone.
const DriverDeviceSpec defaultSpec{"com.zentari.audio.device.default", "Velmo Audio", 2, 48000.0};

/// Runs `call` and gives the Failure it raised; fails the test when it raised none.
template <typename Call>
std::optional<DriverClient::Failure> failureOf(Call&& call) {
  // Any other exception type passes through and fails the test by itself.
  try {
    call();
  } catch (const DriverClient::Failure& failure) {
    return failure;
  }
  // Records a failure without stopping the caller, which is why callers assert that the result is
  // present before they use it.
  ADD_FAILURE() << "no DriverClient::Failure";
  return std::nullopt;
}

TEST(DriverClientNames, ConstantsAndSelectorText) {
  // The expected values are literals, because comparing with the contract's own constants would
  // not notice a change in the contract.
  EXPECT_EQ(DriverClient::driverBundleID, "com.zentari.audioengine");
  EXPECT_EQ(DriverClient::loopbackModelUID, "com.zentari.audio.model.loopback");
  EXPECT_EQ(DriverClient::defaultDeviceUID, "com.zentari.audio.device.default");
  EXPECT_EQ(DriverClient::installedBundlePath, "/Library/Audio/Plug-Ins/HAL/ZentariAudioEngine.driver");
  EXPECT_EQ(DriverClient::maxDevices, 32);
  EXPECT_EQ(DriverClient::maxChannels, 64);
  EXPECT_EQ(DriverClient::deviceListSelector(), static_cast<AudioObjectPropertySelector>('ztdv'));

  struct Case {
    std::string text;
    std::uint32_t code;
  };
  // The cases cover the cut after four bytes ("dev#extra" gives 'dev#'), the empty text, and bytes
  // above 0x7F, which must count as unsigned: C3 A9 gives 0xC3A9, not a value reduced by sign
  // extension.
  const Case cases[] = {
      {"ztdv", 'ztdv'},
      {"A", 65},
      {"", 0},
      {"dev#extra", 'dev#'},
      {"\xC3\xA9", 0xC3A9},
      {"\xFF\xFF\xFF\xFF", 0xFFFFFFFF},
  };
  for (const auto& testCase : cases) EXPECT_EQ(fourCCFromText(testCase.text), testCase.code) << testCase.text;
}

TEST(DriverClientFailure, DescriptionsAreTheUserTexts) {
  EXPECT_EQ(DriverClient::Failure::notLoaded().description(), notLoadedText);
  EXPECT_EQ(DriverClient::Failure::notLoaded().kind(), DriverClient::Failure::Kind::notLoaded);
  EXPECT_EQ(DriverClient::Failure::malformedReply().description(), malformedText);
  const auto rejected = DriverClient::Failure::rejected(HALError("set device list", 'nope'));
  // The number in parentheses is the status in decimal: 'nope' is 0x6E6F7065, which is 1852797029.
  EXPECT_EQ(rejected.description(), "The driver rejected the device list: set device list failed: 'nope' (1852797029)");
  EXPECT_EQ(rejected.kind(), DriverClient::Failure::Kind::rejected);
  EXPECT_EQ(rejected.halError(), HALError("set device list", 'nope'));
}

TEST(DriverClient, WithoutTheDriverEveryCallIsNotLoaded) {
  // A machine made without options has no driver.
  TestMachine machine;
  EXPECT_EQ(DriverClient::pluginObject(), std::nullopt);
  // Even an empty list is refused, which shows that the plug-in lookup comes before the content of
  // the list matters.
  for (const auto& call : std::vector<std::function<void()>>{
           [] { (void)DriverClient::getDeviceList(); },
           [] { DriverClient::setDeviceList({defaultSpec}); },
           [] { DriverClient::setDeviceList({}); },
       }) {
    const auto failure = failureOf(call);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), DriverClient::Failure::Kind::notLoaded);
    EXPECT_EQ(failure->description(), notLoadedText);
  }
}

TEST(DriverClient, WritesAndReadsTheDriversList) {
  TestMachine machine({.driver = true});
  const auto plugin = DriverClient::pluginObject();
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin, HAL::pluginForBundleID(std::string(zentari::bundleID)));
  // Read before any write, so this is the driver's own starting list.
  EXPECT_EQ(DriverClient::getDeviceList(), std::vector<DriverDeviceSpec>{defaultSpec});

  // The HAL's device list follows the driver's announcement, which comes later; each
  // announcement wakes the main queue to look again.
  const HALListener listener(kAudioObjectSystemObject, HAL::propertyAddress(kAudioHardwarePropertyDevices),
                             platform::DispatchQueue::main(), [](UInt32, const AudioObjectPropertyAddress*) {});
  // The result tells whether the count was reached. The condition asks the HAL again each time
  // instead of relying on what the announcement says.
  const auto waitForDeviceCount = [&](std::size_t count) {
    return platform::runMainQueueUntil([&] { return HAL::listDevices().size() == count; });
  };

  // The driver keeps the given rate of a new device and picks its own when none is given.
  DriverClient::setDeviceList({{"com.zentari.audio.device.a", "Podcast", 4, 44100.0},
                               {"com.zentari.audio.device.b", "Ünïcödé Mix", 1, std::nullopt}});
  // The driver's property shows the new list at once, with 48000 filled in for the device that
  // gave no rate; only the HAL's device list needs waiting for.
  EXPECT_EQ(DriverClient::getDeviceList(),
            (std::vector<DriverDeviceSpec>{{"com.zentari.audio.device.a", "Podcast", 4, 44100.0},
                                           {"com.zentari.audio.device.b", "Ünïcödé Mix", 1, 48000.0}}));
  // Asserted rather than expected, because the lines below index two devices.
  ASSERT_TRUE(waitForDeviceCount(2));
  const auto devices = HAL::listDevices();
  EXPECT_TRUE(devices[0].isLoopback());
  // The 4 channels written for the first device come back as its input channels.
  EXPECT_EQ(devices[0].inputChannels(), 4);
  EXPECT_EQ(devices[1].name, "Ünïcödé Mix");

  // An empty list removes every device.
  DriverClient::setDeviceList({});
  // The empty list is readable immediately, while the HAL drops its devices only after the
  // announcement.
  EXPECT_EQ(DriverClient::getDeviceList(), std::vector<DriverDeviceSpec>{});
  EXPECT_TRUE(waitForDeviceCount(0));
}

TEST(DriverClient, ListsTheDriverRefusesComeBackAsRejectedWithItsStatus) {
  TestMachine machine({.driver = true});
  std::vector<DriverDeviceSpec> tooMany;
  // The comparison includes maxDevices, so 33 specs are made. Their uids differ, which leaves the
  // count as the only rule broken.
  for (int index = 0; index <= DriverClient::maxDevices; ++index) {
    tooMany.push_back({"com.zentari.audio.device." + std::to_string(index), "D", 2, std::nullopt});
  }
  struct Case {
    std::string name;
    std::vector<DriverDeviceSpec> specs;
  };
  // Each case breaks one rule and keeps the other values acceptable, so a refusal can be tied to
  // that rule.
  const std::vector<Case> cases{
      {"33 devices", tooMany},
      {"no channels", {{"u", "n", 0, std::nullopt}}},
      {"65 channels", {{"u", "n", DriverClient::maxChannels + 1, std::nullopt}}},
      {"empty uid", {{"", "n", 2, std::nullopt}}},
      {"repeated uid", {{"u", "a", 2, std::nullopt}, {"u", "b", 4, std::nullopt}}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const auto failure = failureOf([&] { DriverClient::setDeviceList(testCase.specs); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), DriverClient::Failure::Kind::rejected);
    // The driver answers these different faults with one status, so the client cannot tell from it
    // which rule was broken.
    EXPECT_EQ(failure->halError(), HALError("set device list", kAudioHardwareIllegalOperationError));
    EXPECT_EQ(failure->description(),
              "The driver rejected the device list: set device list failed: 'nope' (1852797029)");
    // A refused write leaves the previous list whole, so each case also starts from the same state
    // as the one before.
    EXPECT_EQ(DriverClient::getDeviceList(), std::vector<DriverDeviceSpec>{defaultSpec}) << "nothing changed";
  }

  // Makes the read itself fail, which the cases above cannot do. The plug-in object is known to
  // exist here, so the optional is dereferenced directly.
  machine.service().faults().failNextCalls(*DriverClient::pluginObject(), zentari::deviceListSelector,
                                           kAudioHardwareUnspecifiedError);
  const auto failure = failureOf([] { (void)DriverClient::getDeviceList(); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), DriverClient::Failure::Kind::rejected);
  // The text names the read, not the write, and 'what' is the code of the unspecified error
  // injected above.
  EXPECT_EQ(failure->description(), "The driver rejected the device list: get device list failed: 'what' (2003329396)");
}

TEST(DriverClient, AReplyOfAnotherShapeIsMalformed) {
  TestMachine machine({.driver = true});
  const AudioObjectID plugIn = *DriverClient::pluginObject();
  const auto text = cf::string("not a list");
  // Covers both ways a reply can miss being an array: no object at all, and an object of another
  // type.
  for (const CFTypeRef reply : {static_cast<CFTypeRef>(nullptr), static_cast<CFTypeRef>(text.get())}) {
    // The replacement serves a single read, so it is set again on each pass.
    machine.service().faults().answerNextRead(plugIn, zentari::deviceListSelector, reply);
    const auto failure = failureOf([] { (void)DriverClient::getDeviceList(); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), DriverClient::Failure::Kind::malformedReply);
    EXPECT_EQ(failure->description(), malformedText);
  }
  // With no replacement pending, the real list comes back, so the bad replies did not disturb the
  // driver.
  EXPECT_EQ(DriverClient::getDeviceList(), std::vector<DriverDeviceSpec>{defaultSpec});
}

// ---- The property-list payload

CFStringRef string(const char* text) { return cf::string(text).release(); }
// Returns a reference the caller owns; it must go to dictionary, which releases it, or into a
// cf::Ref.
CFNumberRef integer(std::int64_t value) { return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value); }
// Makes a floating number even for whole values, so real(2.0) takes a different path through the
// reader than integer(2).
CFNumberRef real(double value) { return CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &value); }

/// A dictionary from key/value pairs; takes ownership of the keys and values given.
cf::Ref<> dictionary(const std::vector<std::pair<CFTypeRef, CFTypeRef>>& entries) {
  CFMutableDictionaryRef result = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
  for (const auto& [key, value] : entries) {
    // The dictionary retains both objects, so the releases that follow leave it as their holder.
    CFDictionarySetValue(result, key, value);
    CFRelease(key);
    CFRelease(value);
  }
  return cf::Ref<>(result);
}

/// An array holding the given values (which it retains).
cf::Ref<> array(const std::vector<CFTypeRef>& values) {
  std::vector<const void*> pointers(values.begin(), values.end());
  return cf::Ref<>(CFArrayCreate(kCFAllocatorDefault, pointers.data(), static_cast<CFIndex>(pointers.size()),
                                 &kCFTypeArrayCallBacks));
}

// The smallest entry the reader accepts: no name and no rate. Cases put it in front of a bad entry
// to show that one bad entry spoils the list.
cf::Ref<> goodEntry() {
  return dictionary({{CFSTR(ZENTARI_KEY_UID), string("u1")}, {CFSTR(ZENTARI_KEY_CHANNELS), integer(2)}});
}

TEST(DeviceListPayload, ReadsDictionariesWithFallbacksForNameAndRate) {
  // Has all four known keys and an unknown one, which must be ignored.
  const auto full = dictionary({{CFSTR(ZENTARI_KEY_UID), string("u1")},
                                {CFSTR(ZENTARI_KEY_NAME), string("One")},
                                {CFSTR(ZENTARI_KEY_CHANNELS), integer(6)},
                                {CFSTR(ZENTARI_KEY_SAMPLE_RATE), real(96000.0)},
                                {CFSTR("other"), string("ignored")}});
  // Without a name the uid "u2" stands in, and the floating 2.0 is accepted as 2 channels.
  const auto bare = dictionary({{CFSTR(ZENTARI_KEY_UID), string("u2")}, {CFSTR(ZENTARI_KEY_CHANNELS), real(2.0)}});
  // Optional members of the wrong type count as absent: the number 5 gives way to the uid, and the
  // text "48000" is not parsed into a rate.
  const auto odd = dictionary({{CFSTR(ZENTARI_KEY_UID), string("u3")},
                               {CFSTR(ZENTARI_KEY_NAME), integer(5)},
                               {CFSTR(ZENTARI_KEY_CHANNELS), integer(1)},
                               {CFSTR(ZENTARI_KEY_SAMPLE_RATE), string("48000")}});
  const auto list = array({full.get(), bare.get(), odd.get()});
  EXPECT_EQ(DriverClient::deviceListFromPropertyList(list.get()),
            (std::vector<DriverDeviceSpec>{
                {"u1", "One", 6, 96000.0}, {"u2", "u2", 2, std::nullopt}, {"u3", "u3", 1, std::nullopt}}));
  // An empty array is a valid reply meaning no devices, not a malformed one.
  EXPECT_EQ(DriverClient::deviceListFromPropertyList(array({}).get()), std::vector<DriverDeviceSpec>{});
}

TEST(DeviceListPayload, AnyOtherShapeIsAMalformedReply) {
  const auto good = goodEntry();
  struct Case {
    std::string name;
    cf::Ref<> reply;
  };
  std::vector<Case> cases;
  // A null reference must be refused before its type is asked for.
  cases.push_back({"nothing", cf::Ref<>()});
  cases.push_back({"a number", cf::Ref<>(integer(3))});
  // The entry itself is valid; what is wrong is that no array surrounds it.
  cases.push_back({"a dictionary", goodEntry()});
  cases.push_back({"an array with a string", array({good.get(), CFSTR("u")})});
  // The temporary dictionary lives until the end of the statement, and by then the array has
  // retained it.
  cases.push_back({"no uid", array({dictionary({{CFSTR(ZENTARI_KEY_CHANNELS), integer(2)}}).get()})});
  cases.push_back(
      {"uid not text",
       array({dictionary({{CFSTR(ZENTARI_KEY_UID), integer(1)}, {CFSTR(ZENTARI_KEY_CHANNELS), integer(2)}}).get()})});
  cases.push_back({"no channels", array({good.get(), dictionary({{CFSTR(ZENTARI_KEY_UID), string("u")}}).get()})});
  // Text is not converted, so "2" does not count as a number of channels.
  cases.push_back(
      {"channels as text",
       array({good.get(),
              dictionary({{CFSTR(ZENTARI_KEY_UID), string("u")}, {CFSTR(ZENTARI_KEY_CHANNELS), string("2")}}).get()})});
  // Truncating 2.5 gives 2, which differs from the value, so the count is refused instead of
  // rounded.
  cases.push_back(
      {"fractional channels",
       array({dictionary({{CFSTR(ZENTARI_KEY_UID), string("u")}, {CFSTR(ZENTARI_KEY_CHANNELS), real(2.5)}}).get()})});
  // The uid and channels are good, so the numeric key 7 alone causes the refusal, unlike the
  // unknown text key accepted in the test above.
  cases.push_back({"a key that is not text", array({dictionary({{CFSTR(ZENTARI_KEY_UID), string("u")},
                                                                {CFSTR(ZENTARI_KEY_CHANNELS), integer(2)},
                                                                {integer(7), integer(1)}})
                                                        .get()})});
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const auto failure = failureOf([&] { (void)DriverClient::deviceListFromPropertyList(testCase.reply.get()); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), DriverClient::Failure::Kind::malformedReply);
    EXPECT_EQ(failure->description(), malformedText);
  }
}

TEST(DeviceListPayload, WritesTheRateOnlyWhenThereIsOne) {
  const cf::Ref<> list(
      DriverClient::makeDeviceListPropertyList({{"u1", "One", 2, std::nullopt}, {"u2", "Two", 8, 44100.0}}));
  ASSERT_EQ(CFArrayGetCount(list.as<CFArrayRef>()), 2);
  // Borrowed from the list, which must outlive both dictionaries; neither is released here.
  const auto first = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list.as<CFArrayRef>(), 0));
  const auto second = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list.as<CFArrayRef>(), 1));
  // The three entries are uid, name and channels; a missing rate leaves no placeholder behind.
  EXPECT_EQ(CFDictionaryGetCount(first), 3);
  EXPECT_FALSE(CFDictionaryContainsKey(first, CFSTR(ZENTARI_KEY_SAMPLE_RATE)));
  EXPECT_EQ(cf::text(CFDictionaryGetValue(first, CFSTR(ZENTARI_KEY_UID))), "u1");
  EXPECT_EQ(cf::text(CFDictionaryGetValue(first, CFSTR(ZENTARI_KEY_NAME))), "One");
  const auto channels = static_cast<CFNumberRef>(CFDictionaryGetValue(second, CFSTR(ZENTARI_KEY_CHANNELS)));
  EXPECT_FALSE(CFNumberIsFloatType(channels));
  const auto rate = static_cast<CFNumberRef>(CFDictionaryGetValue(second, CFSTR(ZENTARI_KEY_SAMPLE_RATE)));
  // Stops the test on a missing rate, since the type query on the next line needs a real object.
  ASSERT_NE(rate, nullptr);
  EXPECT_TRUE(CFNumberIsFloatType(rate));
  // Reading the written list back gives the same specs, including the absent rate.
  EXPECT_EQ(DriverClient::deviceListFromPropertyList(list.get()),
            (std::vector<DriverDeviceSpec>{{"u1", "One", 2, std::nullopt}, {"u2", "Two", 8, 44100.0}}));
}

// ---- JSON form and configuration

TEST(DriverDeviceSpecJSON, WritesTheRateOnlyWhenPresentAndReadsStrictly) {
  // toJSON stores a signed 2 while the parser stores an unsigned one; the JSON library compares
  // numbers by value, so they are equal.
  EXPECT_EQ(DriverDeviceSpec({"u", "n", 2, std::nullopt}).toJSON(),
            nlohmann::json::parse(R"({"uid": "u", "name": "n", "channels": 2})"));
  // 44100.5 has an exact binary form, so the comparisons after writing and parsing can be exact.
  const DriverDeviceSpec withRate{"u", "n", 4, 44100.5};
  EXPECT_EQ(withRate.toJSON(),
            nlohmann::json::parse(R"({"uid": "u", "name": "n", "channels": 4, "sampleRate": 44100.5})"));
  EXPECT_EQ(DriverDeviceSpec::fromJSON(withRate.toJSON()), withRate);
  // The unknown member "x" is skipped without an error.
  EXPECT_EQ(DriverDeviceSpec::fromJSON(nlohmann::json::parse(R"({"uid": "u", "name": "n", "channels": 2, "x": 1})")),
            DriverDeviceSpec({"u", "n", 2, std::nullopt}));
  // A rate written as an integer is accepted and becomes 48000.0.
  EXPECT_EQ(DriverDeviceSpec::fromJSON(
                nlohmann::json::parse(R"({"uid": "u", "name": "n", "channels": 2, "sampleRate": 48000})")),
            DriverDeviceSpec({"u", "n", 2, 48000.0}));

  // Each text is valid JSON with one thing wrong for a device. A null name counts as missing, and
  // unlike in a driver reply, neither a missing name nor a mistyped rate is forgiven.
  const char* unreadable[] = {
      R"({"name": "n", "channels": 2})",
      R"({"uid": 1, "name": "n", "channels": 2})",
      R"({"uid": "u", "channels": 2})",
      R"({"uid": "u", "name": null, "channels": 2})",
      R"({"uid": "u", "name": "n"})",
      R"({"uid": "u", "name": "n", "channels": "2"})",
      R"({"uid": "u", "name": "n", "channels": 2.5})",
      R"({"uid": "u", "name": "n", "channels": 2, "sampleRate": "fast"})",
      R"(["u", "n", 2])",
  };
  for (const char* document : unreadable) {
    EXPECT_THROW(DriverDeviceSpec::fromJSON(nlohmann::json::parse(document)), FormatError) << document;
  }
}

TEST(DriverSpecs, EnabledDevicesInOrderWithoutRates) {
  auto configuration = defaultConfiguration();
  auto second = configuration.devices.front();
  second.uid = "com.zentari.audio.device.second";
  second.name = "Second";
  second.channels = 8;
  auto disabled = second;
  disabled.uid = "com.zentari.audio.device.off";
  disabled.enabled = false;
  // The right-hand list is completed before the vector is replaced, so reading the old front
  // element inside it works. The disabled device stands first, so skipping it must not upset the
  // order of the others.
  configuration.devices = {disabled, configuration.devices.front(), second};
  // The default device has no rate here, although the driver reports 48000 for it once published.
  EXPECT_EQ(driverSpecs(configuration),
            (std::vector<DriverDeviceSpec>{{"com.zentari.audio.device.default", "Velmo Audio", 2, std::nullopt},
                                           {"com.zentari.audio.device.second", "Second", 8, std::nullopt}}));
  // With nothing enabled the result is an empty list, not an error.
  for (auto& device : configuration.devices) device.enabled = false;
  EXPECT_EQ(driverSpecs(configuration), std::vector<DriverDeviceSpec>{});
}

}  // namespace
}  // namespace velmo
