/*
 * Tests how a JSON description becomes a simulated machine and how that machine answers system
 * lookups. The first tests parse text with MachineDescription::fromJSON and check the values, the
 * defaults for missing keys, and the place named in each error. Another goes through
 * MachineDescription::load, which falls back to a built-in machine when the file is absent but
 * still reports a malformed one. The last writes a description under a test root, then queries
 * processes, applications and microphone permission before it starts the audio service, so the
 * order of its calls is part of what it checks.
 */
#include <gtest/gtest.h>
#include <libproc.h>
#include <Foundation/FileSystem.hpp>

#include <AVFoundation/AVCaptureDevice.hpp>
#include <AppKit/NSRunningApplication.hpp>
#include <AudioService/AudioService.hpp>
#include <AudioService/SimulatedMachine.hpp>
#include <PlugInHost/PlugInHost.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "TestMachine.hpp"

namespace platform {
namespace {

using velmo::test_support::TestMachine;

// One document mixes full entries with sparse ones, so the same parse shows both the values read
// and the defaults filled in for keys left out.
TEST(SimulatedMachine, ReadsADescription) {
  const auto machine = MachineDescription::fromJSON(R"({
    "devices": [
      {"uid": "spk", "name": "Speakers", "modelUID": "m1", "transportType": "usb ", "outputStreams": [2, 6],
       "sampleRate": 44100},
      {"uid": "mic", "inputStreams": [1], "transportType": 1651274862}
    ],
    "defaultInputDevice": "mic", "defaultOutputDevice": "spk",
    "processes": [{"pid": 10, "bundleID": "com.example.app", "playing": true},
                  {"pid": 11, "parentPID": 10, "recording": true}],
    "applications": [{"pid": 10, "bundleID": "com.example.app"}, {"pid": 12}],
    "microphone": "notDetermined", "microphonePromptAnswer": "denied",
    "faults": [{"object": "plugIn:com.example.driver", "selector": "ztdv", "call": "set", "status": "what"},
               {"object": "device:mic", "selector": "lnam", "status": 2003332927, "count": 3},
               {"object": "system", "selector": "dev#", "status": -50}]
  })");
  // The size checks use ASSERT because the lines after them index into the vector, and a short one
  // would be read out of bounds.
  ASSERT_EQ(machine.devices.size(), 2U);
  // A four-character code must have exactly four characters, so the trailing space in "usb "
  // counts.
  EXPECT_EQ(machine.devices[0].transportType, static_cast<UInt32>('usb '));
  EXPECT_EQ(machine.devices[0].outputStreams, (std::vector<UInt32>{2, 6}));
  EXPECT_EQ(machine.devices[0].sampleRate, 44100.0);
  EXPECT_EQ(machine.devices[1].name, "mic");  // the UID stands in for a missing name
  // Codes may also be given as plain numbers: 1651274862 is 0x626C746E, the bytes of 'bltn'.
  EXPECT_EQ(machine.devices[1].transportType, static_cast<UInt32>(kAudioDeviceTransportTypeBuiltIn));
  EXPECT_EQ(machine.defaultOutputDevice, "spk");
  ASSERT_EQ(machine.processes.size(), 2U);
  // Process 10 gives no parentPID, so it gets 1, while process 11 keeps the 10 it names.
  EXPECT_EQ(machine.processes[0].parentPID, 1);
  EXPECT_TRUE(machine.processes[0].playing);
  EXPECT_EQ(machine.processes[1].parentPID, 10);
  EXPECT_TRUE(machine.processes[1].recording);
  ASSERT_EQ(machine.applications.size(), 2U);
  EXPECT_EQ(machine.applications[1].bundleID, "");
  EXPECT_EQ(machine.microphone, MicrophoneAuthorization::notDetermined);
  EXPECT_EQ(machine.microphonePromptAnswer, MicrophoneAuthorization::denied);
  ASSERT_EQ(machine.faults.size(), 3U);
  EXPECT_EQ(machine.faults[0].selector, static_cast<UInt32>('ztdv'));
  EXPECT_EQ(machine.faults[0].status, static_cast<SInt32>('what'));
  EXPECT_EQ(machine.faults[0].call, "set");
  // A fault without a count applies once, and one without a call gets "any", as the second fault
  // shows.
  EXPECT_EQ(machine.faults[0].count, 1);
  // 2003332927 is 0x77686F3F, the bytes of 'who?', so a status takes the same two spellings as a
  // transport type.
  EXPECT_EQ(machine.faults[1].status, static_cast<SInt32>('who?'));
  EXPECT_EQ(machine.faults[1].call, "any");
  EXPECT_EQ(machine.faults[1].count, 3);
  EXPECT_EQ(machine.faults[2].status, -50);
}

// Each document has one mistake, and the error text must contain the path to it, down to the array
// index. The two numeric status cases sit just outside 32 bits: 4294967296 is 2^32, and
// -2147483649 is one below the smallest SInt32.
TEST(SimulatedMachine, RejectsBadDescriptionsWithTheirPlace) {
  const struct {
    const char* document;
    const char* mentions;
  } cases[] = {
      {"[", "document"},
      {"[]", "expected an object"},
      {R"({"devices": {}})", "devices"},
      {R"({"devices": [{"name": "x"}]})", "devices[0]"},
      {R"({"devices": [{"uid": "x", "inputStreams": [0]}]})", "devices[0].inputStreams"},
      {R"({"devices": [{"uid": "x", "transportType": "usb"}]})", "devices[0].transportType"},
      {R"({"processes": [{"bundleID": "a"}]})", "processes[0]"},
      {R"({"processes": [{"pid": -4}]})", "processes[0].pid"},
      {R"({"processes": [{"pid": 4, "playing": "yes"}]})", "processes[0].playing"},
      {R"({"microphone": "maybe"})", "microphone"},
      {R"({"faults": [{"object": "elsewhere", "selector": "lnam", "status": "what"}]})", "faults[0].object"},
      {R"({"faults": [{"object": "system", "status": "what"}]})", "faults[0]"},
      {R"({"faults": [{"object": "system", "selector": "lnam", "status": 4294967296}]})", "faults[0].status"},
      {R"({"faults": [{"object": "system", "selector": "lnam", "status": -2147483649}]})", "faults[0].status"},
      {R"({"faults": [{"object": "system", "selector": "lnam", "status": "what", "call": "get"}]})", "faults[0].call"},
  };
  for (const auto& c : cases) {
    try {
      (void)MachineDescription::fromJSON(c.document);
      // Reached only if the bad document was accepted, since a throw skips this line.
      ADD_FAILURE() << c.document;
    } catch (const MachineDescriptionError& error) {
      EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
    }
  }
}

// An absent file is not an error, but a file that exists and is wrong is.
TEST(SimulatedMachine, MissingFileGivesTheDefaultMachine) {
  const platform::TemporaryFolder temporary("velmo-machine");
  const auto& folder = temporary.path();
  const auto machine = MachineDescription::load(folder / "absent.json");
  EXPECT_FALSE(machine.devices.empty());
  EXPECT_FALSE(machine.defaultOutputDevice.empty());
  EXPECT_FALSE(machine.processes.empty());

  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before load opens it.
  std::ofstream(folder / "bad.json") << R"({"devices": 3})";
  try {
    (void)MachineDescription::load(folder / "bad.json");
    ADD_FAILURE();
  } catch (const MachineDescriptionError& error) {
    // The text is valid JSON with a wrong type, and the error must also say which file it came
    // from.
    EXPECT_NE(std::string(error.what()).find("bad.json"), std::string::npos);
  }
}

// Process information, the application registry and capture authorization answer from the
// current machine alone: asking them starts no audio service, so no plug-in is loaded. The
// service started afterwards publishes that same machine.
TEST(SimulatedMachine, LookupsOnTheDefaultMachineStartNoAudioService) {
  // Only the root, with the driver and a description: this process makes the default machine.
  const TestMachine machine({.driver = true, .startService = false, .setMachineRoot = true});
  // The description is in place before the first lookup, because the lookups below are expected to
  // answer from it.
  machine.describe(R"({
    "processes": [{"pid": 801, "parentPID": 800}], "applications": [{"pid": 800, "bundleID": "com.example.app"}],
    "microphone": "notDetermined", "microphonePromptAnswer": "denied"})");

  proc_bsdinfo info{};
  // proc_pidinfo returns the number of bytes it filled in, so success is the full struct size and
  // not zero.
  ASSERT_EQ(proc_pidinfo(801, PROC_PIDTBSDINFO, 0, &info, sizeof info), static_cast<int>(sizeof info));
  EXPECT_EQ(info.pbi_ppid, 800U);
  const auto application = NSRunningApplication::runningApplicationWithProcessIdentifier(800);
  ASSERT_NE(application, nullptr);
  EXPECT_EQ(application->bundleIdentifier(), "com.example.app");
  EXPECT_EQ(AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeAudio), AVAuthorizationStatusNotDetermined);
  // The lookups above must not have started a service as a side effect; current() below is what
  // starts it.
  EXPECT_EQ(AudioService::running(), nullptr);

  const auto service = AudioService::current();
  EXPECT_EQ(service->inspection().plugInHost().plugIns().size(), 1U);
  EXPECT_TRUE(service->inspection().processWithPID(801).has_value());
  EXPECT_EQ(service->inspection().simulatedMachine(), SimulatedMachine::current());
}

}  // namespace
}  // namespace platform
