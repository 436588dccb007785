// Every path of the emulated machine stays inside its root: the fixed folders and files the
// platform maps under it (plug-in folder, plug-in storage, shared records, machine description,
// the daemon's socket) and the files the machine description names (a device's record.file, the
// signal.file of a device or a process). `..` that climbs above the root and symbolic links that
// lead out of it are refused, naming the member; links that stay inside keep working.

#include <CoreAudio/AudioHardware.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <AudioService/AudioService.hpp>
#include <AudioService/RemoteService.hpp>
#include <AudioService/SimulatedMachine.hpp>
#include <CoreFoundation/CFRef.hpp>
#include <Foundation/FileSystem.hpp>
#include <Foundation/PathsInRoot.hpp>
#include <PlugInHost/PlugInHost.hpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TestMachine.hpp"
#include "driver_control/SharedDevices.hpp"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using platform::AudioService;
using platform::MachineDescription;
using test_support::TestMachine;

const std::string leaves = ": the path leaves the emulated machine's root";

/// A mono 32-bit float WAV file of `frames` frames at 48 kHz, every sample `value`.
void writeWAV(const fs::path& path, std::uint32_t frames, float value) {
  const auto u32 = [](std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [](std::string& out, std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  std::string bytes = "RIFF";
  u32(bytes, 36 + (frames * 4));
  bytes += "WAVEfmt ";
  u32(bytes, 16);
  u16(bytes, 3);  // IEEE float
  u16(bytes, 1);
  u32(bytes, 48000);
  u32(bytes, 48000 * 4);
  u16(bytes, 4);
  u16(bytes, 32);
  bytes += "data";
  u32(bytes, frames * 4);
  for (std::uint32_t i = 0; i < frames; ++i) bytes.append(reinterpret_cast<const char*>(&value), 4);
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class PathsInRootTest : public ::testing::Test {
 protected:
  /// Replaces what lies at `at` (under the root) with a link to `target`.
  void link(const std::string& at, const fs::path& target) const {
    fs::remove_all(root_ / at);
    fs::create_directories((root_ / at).parent_path());
    fs::create_symlink(target, root_ / at);
  }

  TestMachine machine_{{.startService = false, .setMachineRoot = true}};
  const fs::path root_ = fs::weakly_canonical(machine_.root());
  platform::TemporaryFolder outsideFolder_{"velmo-outside"};
  const fs::path outside_ = fs::weakly_canonical(outsideFolder_.path());
};

// The machine's fixed paths: one row per member, each with a link on its way leading out of the
// root (refused, naming the member) and then leading to a folder inside it (followed).
TEST_F(PathsInRootTest, EachFixedPathIsRefusedThroughALinkOutAndFollowedThroughALinkInside) {
  struct Member {
    const char* member;
    const char* linkAt;  // the component replaced by a link, under the root
    const char* rest;    // the rest of the path below it
    std::function<fs::path()> resolve;
  };
  const std::vector<Member> members{
      {"the plug-in folder", "Library/Audio", "Plug-Ins/HAL",
       [] { return platform::PlugInHost::defaultPlugInFolder(); }},
      {"the plug-in storage", "Library/Preferences", "Audio/Data",
       [] { return platform::PlugInHost::defaultStorageFolder(); }},
      {"the shared records", "Users/Shared", "Zentari/Velmo", [] { return SharedDevices::recordsDirectory(); }},
      {"the machine description", "EmulatedMachine.json", "", [] { return MachineDescription::defaultPath(); }},
      {"/var/run/velmo-audiod/socket", "var/run", "velmo-audiod/socket",
       [] { return platform::RemoteService::defaultSocketPath(); }},
  };
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& item = members[i];
    SCOPED_TRACE(item.member);
    const bool isFile = std::string_view(item.rest).empty();
    const fs::path outsideTarget = outside_ / std::to_string(i);
    if (isFile) {
      std::ofstream(outsideTarget) << "{}";
    } else {
      fs::create_directories(outsideTarget);
    }
    for (const fs::path& target : {outsideTarget, fs::relative(outsideTarget, (root_ / item.linkAt).parent_path())}) {
      SCOPED_TRACE(target.string());
      link(item.linkAt, target);
      try {
        const auto resolved = item.resolve();
        ADD_FAILURE() << "resolved to " << resolved;
      } catch (const platform::PathOutsideRoot& error) {
        EXPECT_EQ(std::string(error.what()), item.member + leaves);
      }
    }
    // A link to a place inside the root is followed: the path is where it leads.
    const fs::path inside = root_ / "Moved" / std::to_string(i);
    if (isFile) {
      fs::create_directories(inside.parent_path());
      std::ofstream(inside) << "{}";
    } else {
      fs::create_directories(inside);
    }
    link(item.linkAt, fs::relative(inside, (root_ / item.linkAt).parent_path()));
    EXPECT_EQ(item.resolve(), isFile ? inside : inside / item.rest);
  }
}

// The description's own paths: `..` above the root is refused when the description is read,
// naming the member; `..` that stays inside is kept.
TEST_F(PathsInRootTest, DescriptionPathsThatClimbAboveTheRootAreRefusedWhenRead) {
  struct Case {
    const char* document;
    const char* member;  // empty: accepted
  };
  const std::vector<Case> cases{
      {R"({"devices": [{"uid": "spk", "outputStreams": [2], "record": {"seconds": 1, "file": "/../../etc/x.wav"}}]})",
       "devices[0].record.file"},
      {R"({"devices": [{"uid": "spk", "outputStreams": [2], "record": {"seconds": 1, "file": "Recordings/../../x"}}]})",
       "devices[0].record.file"},
      {R"({"devices": [{"uid": "mic", "inputStreams": [1], "signal": {"kind": "file", "file": "/Sounds/../../a.wav"}}]})",
       "devices[0].signal.file"},
      {R"({"processes": [{"pid": 4700001, "signal": {"kind": "file", "file": "/../../../etc/shadow"}}]})",
       "processes[0].signal.file"},
      {R"({"devices": [{"uid": "spk", "outputStreams": [2], "record": {"seconds": 1, "file": "/Recordings/../a.wav"}}]})",
       ""},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.document);
    if (*item.member == '\0') {
      EXPECT_NO_THROW((void)MachineDescription::fromJSON(item.document));
      continue;
    }
    try {
      (void)MachineDescription::fromJSON(item.document);
      ADD_FAILURE() << "accepted";
    } catch (const platform::MachineDescriptionError& error) {
      EXPECT_EQ(std::string(error.what()), "machine description: " + std::string(item.member) + leaves);
    }
  }
}

// A device's recording (record.file) and a process's sound file (signal.file) through links: out
// of the root they are neither written nor read, and a host file behind a link is untouched;
// inside the root they work.
TEST_F(PathsInRootTest, RecordAndSignalFilesAreNeitherWrittenNorReadThroughALinkOut) {
  constexpr pid_t player = 4700001;
  writeWAV(outside_ / "Sounds/a.wav", 4800, 0.25F);
  writeWAV(root_ / "Music/a.wav", 4800, 0.25F);
  std::ofstream(outside_ / "victim.wav") << "host";
  fs::create_directories(outside_ / "Recordings");
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool recordedInside;  // record.file written at <root>/Inside/spk.wav
    bool heard;           // the speaker heard the sound file
  };
  const std::vector<Case> cases{
      {"Recordings and Sounds linked out (absolute)",
       [&] {
         link("Recordings", outside_ / "Recordings");
         link("Sounds", outside_ / "Sounds");
       },
       false, false},
      {"Recordings and Sounds linked out (relative)",
       [&] {
         link("Recordings", fs::relative(outside_ / "Recordings", root_));
         link("Sounds", fs::relative(outside_ / "Sounds", root_));
       },
       false, false},
      {"the recording and the sound file themselves linked out",
       [&] {
         fs::remove_all(root_ / "Recordings");
         fs::remove_all(root_ / "Sounds");
         link("Recordings/spk.wav", outside_ / "victim.wav");
         link("Sounds/a.wav", outside_ / "Sounds/a.wav");
       },
       false, false},
      {"both linked to folders inside the root",
       [&] {
         fs::create_directories(root_ / "Inside");
         link("Recordings", "Inside");
         link("Sounds", root_ / "Music");
       },
       true, true},
  };
  MachineDescription machine;
  machine.devices = {{"spk", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000}};
  machine.devices[0].record = {1, "/Recordings/spk.wav"};
  machine.defaultOutputDevice = "spk";
  machine.processes = {{player, "com.example.player", 1, true, false}};
  machine.processes[0].signal = {platform::Signal::Kind::file, 440, 1.0, "/Sounds/a.wav"};
  machine.processes[0].outputDevice = "spk";
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    fs::remove_all(root_ / "Inside");
    item.arrange();
    const auto service = machine_.startService(machine, TestMachine::IOClock::manual);
    const AudioObjectPropertyAddress translate{kAudioHardwarePropertyTranslateUIDToDevice,
                                               kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    const auto uid = cf::string("spk");
    const CFStringRef qualifier = uid.get();
    AudioObjectID speakers = 0;
    UInt32 size = sizeof speakers;
    ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof qualifier, &qualifier, &size,
                                         &speakers),
              0);
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, speakers, nullptr,
                                                 [](const AudioTimeStamp*, const AudioBufferList*,
                                                    const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {}),
              0);
    ASSERT_EQ(AudioDeviceStart(speakers, proc), 0);
    service->inspection().runIOCycles(2);
    ASSERT_EQ(AudioDeviceStop(speakers, proc), 0);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(speakers, proc), 0);
    const auto recorded = service->inspection().recording("spk");
    float peak = 0;
    for (const float sample : recorded) peak = std::max(peak, std::abs(sample));
    EXPECT_EQ(peak > 0.2F, item.heard) << "peak " << peak;
    EXPECT_EQ(fs::is_regular_file(root_ / "Inside/spk.wav"), item.recordedInside);
    // Nothing outside the root was written.
    EXPECT_EQ(contents(outside_ / "victim.wav"), "host");
    EXPECT_TRUE(fs::is_empty(outside_ / "Recordings"));
    machine_.stopService();
  }
}

}  // namespace
}  // namespace velmo
