/*
 * Checks the error texts and the typed property calls of HAL against a simulated machine. Tables
 * of cases fix the wording of codes and errors. The property tests read known devices back, then
 * arm the service's fault plan so that one chosen call fails, and compare the operation and status
 * in the HALError raised. A fault stays armed until a matching call uses it up, which the tests
 * also use to show whether a call was made at all.
 */
#include "hal/HAL.hpp"

#include <ZentariAudioEngine/DriverContract.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>

#include "TestMachine.hpp"

namespace velmo {
namespace {

using platform::AudioService;
using test_support::TestMachine;

TEST(FourCCText, QuotesPrintableCodesAndGivesOtherCodesInUnsignedDecimal) {
  struct Case {
    std::uint32_t code;
    std::string text;
  };
  // The quoted cases reach both ends of the printable range, 0x20 and 0x7E. The next ones put a
  // single byte just outside it, 0x1F, 0x7F or 0x80, at the front or the back, and the whole code
  // turns into a number. For -50 that number is 4294967296 - 50 = 4294967246.
  const Case cases[] = {
      {0x64657623U, "'dev#'"},
      {0x77686F3FU, "'who?'"},
      {0x20202020U, "'    '"},
      {0x7E7E7E7EU, "'~~~~'"},
      {0U, "0"},
      {0x1F657623U, "526743075"},
      {0x7F657623U, "2137355811"},
      {0x6465761FU, "1684370975"},
      {0x64657680U, "1684371072"},
      {0xFFFFFFCEU, "4294967246"},
      {static_cast<std::uint32_t>(-50), "4294967246"},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(fourCCText(testCase.code), testCase.text) << testCase.code;
  }
}

TEST(HALErrorText, NamesTheOperationTheCodeAndTheSignedStatus) {
  struct Case {
    std::string operation;
    std::int32_t status;
    std::string description;
  };
  // The status appears twice: as code text, which is unsigned when it is not printable, and signed
  // in brackets. So -50 reads as 4294967246 and then (-50), while 2003332927 reads as 'who?' and
  // then its number.
  const Case cases[] = {
      {"get 'dev#'", 2003332927, "get 'dev#' failed: 'who?' (2003332927)"},
      {"get 'dev#'", -50, "get 'dev#' failed: 4294967246 (-50)"},
      {"create aggregate device", 1852797029, "create aggregate device failed: 'nope' (1852797029)"},
      {"size stream configuration", 1, "size stream configuration failed: 1 (1)"},
  };
  for (const auto& testCase : cases) {
    const HALError error(testCase.operation, testCase.status);
    EXPECT_EQ(error.description(), testCase.description);
    EXPECT_EQ(error.operation(), testCase.operation);
    EXPECT_EQ(error.status(), testCase.status);
  }
}

/// Expects `call` to raise HALError with this operation and status.
template <typename Call>
void expectHALError(Call&& call, const std::string& operation, OSStatus status) {
  try {
    call();
    // Reached only when the call did not throw. Another exception type is not caught here and
    // fails the test by leaving it.
    ADD_FAILURE() << "no HALError for " << operation;
  } catch (const HALError& error) {
    EXPECT_EQ(error.operation(), operation);
    EXPECT_EQ(error.status(), status);
  }
}

platform::MachineDescription interfaceMachine() {
  auto machine = TestMachine::emptyMachine();
  // Two input streams of different width, 2 and 6 channels, show whether streams are kept apart
  // and in order. The device comes first because a test expects it at the front of the device
  // list.
  machine.devices.push_back({"usb-1", "Studio Interface", "model.usb", 'usb ', {2, 6}, {2}, 48000.0});
  // Has no input streams, which gives the case of an empty channel list.
  machine.devices.push_back({"spk-1", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 44100.0});
  return machine;
}

TEST(HALProperties, TypedReadsAnswerFromTheService) {
  TestMachine machine({.machine = interfaceMachine()});
  const auto usb = HAL::deviceForUID("usb-1");
  // The reads below dereference `usb`, so the test has to stop here if the device was not found.
  ASSERT_TRUE(usb);
  EXPECT_EQ(HAL::deviceForUID("no-such-device"), std::nullopt);

  const auto ids = HAL::readObjectIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  EXPECT_EQ(ids.size(), 2U);
  EXPECT_EQ(ids.at(0), *usb);
  EXPECT_EQ(HAL::readArray<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), ids);
  EXPECT_EQ(HAL::readString(*usb, kAudioObjectPropertyName), "Studio Interface");
  EXPECT_EQ(HAL::readUInt32(*usb, kAudioDevicePropertyTransportType), static_cast<std::uint32_t>('usb '));
  EXPECT_EQ(HAL::readValue<Float64>(*usb, kAudioDevicePropertyNominalSampleRate), 48000.0);
  // One entry for each stream, not the total of 8.
  EXPECT_EQ(HAL::streamChannels(*usb, kAudioObjectPropertyScopeInput), (std::vector<std::int64_t>{2, 6}));
  EXPECT_EQ(HAL::streamChannels(*usb, kAudioObjectPropertyScopeOutput), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(HAL::streamChannels(*HAL::deviceForUID("spk-1"), kAudioObjectPropertyScopeInput),
            std::vector<std::int64_t>{});
  // A property that answers no string reads as the empty text, not as a failure.
  machine.service().faults().answerNextRead(*usb, kAudioObjectPropertyName, nullptr);
  EXPECT_EQ(HAL::readString(*usb, kAudioObjectPropertyName), "");
  EXPECT_TRUE(HAL::hasProperty(*usb, kAudioDevicePropertyDeviceUID));
  EXPECT_FALSE(HAL::hasProperty(*usb, 'zzzz'));
  // An object that does not exist simply has no property; the question itself does not raise.
  EXPECT_FALSE(HAL::hasProperty(9999, kAudioDevicePropertyDeviceUID));
}

TEST(HALProperties, FailedCallsRaiseHALErrorNamingTheCall) {
  TestMachine machine({.machine = interfaceMachine()});
  auto& service = machine.service();
  const AudioObjectID usb = *HAL::deviceForUID("usb-1");
  const OSStatus status = kAudioHardwareUnknownPropertyError;
  using Call = platform::FaultPlan::Call;

  // Reading a list takes a size query and then a data read. The last argument picks the step that
  // fails, and the operation text tells them apart: "size 'dev#'" here, "get 'dev#'" below.
  service.faults().failNextCalls(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, status, 1, Call::size);
  expectHALError([] { HAL::readObjectIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices); }, "size 'dev#'",
                 status);
  service.faults().failNextCalls(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, status, 1, Call::data);
  expectHALError([] { HAL::readArray<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDevices); },
                 "get 'dev#'", status);
  service.faults().failNextCalls(usb, kAudioObjectPropertyName, status);
  expectHALError([&] { HAL::readString(usb, kAudioObjectPropertyName); }, "get 'lnam'", status);
  // A status that is not the usual four-character code has to come through with its sign.
  service.faults().failNextCalls(usb, kAudioDevicePropertyTransportType, -50);
  expectHALError([&] { HAL::readUInt32(usb, kAudioDevicePropertyTransportType); }, "get 'tran'", -50);
  // Stream configuration failures are named in words, without the selector's code, for both the
  // size and the data step.
  service.faults().failNextCalls(usb, kAudioDevicePropertyStreamConfiguration, status, 1, Call::size);
  expectHALError([&] { HAL::streamChannels(usb, kAudioObjectPropertyScopeInput); }, "size stream configuration",
                 status);
  service.faults().failNextCalls(usb, kAudioDevicePropertyStreamConfiguration, status, 1, Call::data);
  expectHALError([&] { HAL::streamChannels(usb, kAudioObjectPropertyScopeInput); }, "get stream configuration", status);
  // The fault is armed for writes, and the status given to it must come back unchanged in the
  // error.
  service.faults().failNextCalls(usb, kAudioDevicePropertyNominalSampleRate, 'nope', 1, Call::set);
  expectHALError([&] { HAL::writeValue(usb, kAudioDevicePropertyNominalSampleRate, Float64{44100.0}); }, "set 'nsrt'",
                 'nope');
  // Reads on an object that does not exist fail with the service's own status.
  try {
    HAL::readString(9999, kAudioDevicePropertyDeviceUID);
    ADD_FAILURE() << "no HALError";
  } catch (const HALError& error) {
    EXPECT_EQ(error.operation(), "get 'uid '");
    // The service chooses this status, so the test asks only that it is an error and does not use
    // expectHALError, which needs an exact value.
    EXPECT_NE(error.status(), 0);
  }
  // The translations never fail: a failed call reads as none.
  service.faults().failNextCalls(kAudioObjectSystemObject, kAudioHardwarePropertyTranslateUIDToDevice, status);
  // The failed call gives no device and uses up the fault; the same question then finds the
  // device, so the first answer came from the fault and not from the machine.
  EXPECT_EQ(HAL::deviceForUID("usb-1"), std::nullopt);
  EXPECT_EQ(HAL::deviceForUID("usb-1"), usb);
}

TEST(HALProperties, ListsWithoutAWholeElementAreEmptyWithoutAReadCall) {
  // No devices at all: the size query answers 0.
  {
    TestMachine machine;
    // Works as a trap: a data read would meet this failure and raise, so the empty results below
    // show that the size answer alone was enough.
    machine.service().faults().failNextCalls(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, 'what', 1,
                                             platform::FaultPlan::Call::data);
    EXPECT_EQ(HAL::readObjectIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices),
              std::vector<AudioObjectID>{});
    // Both element types matter: a size of 0 holds no element of either width.
    EXPECT_EQ(HAL::readArray<std::uint64_t>(kAudioObjectSystemObject, kAudioHardwarePropertyDevices),
              std::vector<std::uint64_t>{});
  }
  // One device: 4 bytes hold no 8-byte element.
  {
    auto description = TestMachine::emptyMachine();
    description.devices.push_back({"mic-1", "Mic", "model.mic", kAudioDeviceTransportTypeBuiltIn, {1}, {}, 48000.0});
    TestMachine machine({.machine = description});
    // The element count is rounded down: 4 bytes / 8 bytes = 0 elements, so there is nothing to
    // read and the failure must stay armed.
    machine.service().faults().failNextCalls(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, 'what', 1,
                                             platform::FaultPlan::Call::data);
    EXPECT_EQ(HAL::readArray<std::uint64_t>(kAudioObjectSystemObject, kAudioHardwarePropertyDevices),
              std::vector<std::uint64_t>{});
    // The armed failure is still waiting: no read was made.
    EXPECT_THROW(HAL::readObjectIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), HALError);
  }
}

TEST(HALProperties, TranslatesTheDriverBundleAndThisProcess) {
  TestMachine machine({.driver = true});
  const auto plugin = HAL::pluginForBundleID(std::string(zentari::bundleID));
  ASSERT_TRUE(plugin);
  EXPECT_NE(*plugin, kAudioObjectSystemObject);
  EXPECT_EQ(HAL::pluginForBundleID("com.example.not-installed"), std::nullopt);
  // The service is expected to know the test program under its real process ID, so both ways of
  // asking must give the same object.
  EXPECT_EQ(HAL::processObjectForPID(static_cast<std::int32_t>(::getpid())),
            machine.service().inspection().processWithPID(::getpid()));
  // No process has a negative ID, and the translation answers none instead of raising.
  EXPECT_EQ(HAL::processObjectForPID(-7), std::nullopt);
}

}  // namespace
}  // namespace velmo
