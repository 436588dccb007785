// Feeds arbitrary bytes to the machine description reader. The reader must give a machine
// whose values lie in their documented ranges, or throw `MachineDescriptionError` with a message
// naming the description. A machine it gives is published by an audio service (no plug-ins,
// manual IO clock): every device of the description with a unique UID is listed and answers its
// UID and stream layout, every process with a unique pid has its process object.

#include <CoreAudio/AudioHardware.h>

#include <AudioService/AudioService.hpp>
#include <CoreFoundation/CFRef.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.hpp"

using namespace platform;
namespace fs = std::filesystem;

namespace {

using velmo::fuzz::check;
using velmo::fuzz::violated;

// Parent of the HAL and storage paths given to each service. Neither folder is created here, so
// the service finds no plug-ins to load.
fs::path emptyFolder;

bool inRanges(const MachineDescription& machine) {
  for (const auto& device : machine.devices) {
    for (const auto* streams : {&device.inputStreams, &device.outputStreams}) {
      for (const UInt32 channels : *streams) {
        if (channels < 1 || channels > 1024) return false;
      }
    }
    // Written as a negated comparison so that NaN is rejected: NaN > 0 is false, while a test for
    // rate <= 0 would let it through. The frequency and amplitude tests below use the same form.
    if (!(device.sampleRate > 0) || device.bufferFrameSize < 15 || device.bufferFrameSize > 4096) return false;
    if (device.record.seconds < 0 || device.record.seconds > 600) return false;
    if (!(device.signal.frequency >= 1 && device.signal.frequency <= 96000) ||
        !(device.signal.amplitude >= 0 && device.signal.amplitude <= 1)) {
      return false;
    }
  }
  for (const auto& process : machine.processes) {
    if (process.pid < 0 || process.parentPID < 0) return false;
  }
  for (const auto& fault : machine.faults) {
    // A fault must apply at least once and name one of four kinds of call. This is checked before
    // the test function clears the faults, so their values are covered although no service ever
    // sees them.
    if (fault.count < 1 ||
        (fault.call != "any" && fault.call != "size" && fault.call != "data" && fault.call != "set")) {
      return false;
    }
  }
  return true;
}

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  std::string pattern = (fs::temp_directory_path() / "velmo-machine-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) violated("mkdtemp");
  static const fs::path root = pattern;
  emptyFolder = root;
  // Registered after root is constructed, so the path still exists when the handler runs at exit.
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  MachineDescription machine;
  try {
    // The view carries its own length, so the bytes need no terminator and may contain NUL
    // characters.
    machine = MachineDescription::fromJSON(std::string_view(reinterpret_cast<const char*>(bytes), size));
  } catch (const MachineDescriptionError& error) {
    // Only this error type is caught. Any other exception leaves the function and ends the run as
    // a failure.
    check(std::string_view(error.what()).starts_with("machine description: "), "the error names the description");
    return 0;
  }
  check(inRanges(machine), "values in their documented ranges");
  // Faults planted from the description would make the reads below fail on purpose.
  machine.faults.clear();
  // For larger machines only the reader is checked, and no service is started.
  if (machine.devices.size() > 16 || machine.processes.size() > 16) return 0;

  AudioService::Options options{emptyFolder / "HAL", emptyFolder / "storage", machine, false};
  options.ioClock = AudioService::IOClock::manual;
  AudioService service(std::move(options));

  std::map<std::string, int> uids;
  // The counts must be complete before the loop below. With the UIDs A, B, A, A gets 2 and B gets
  // 1, so both devices named A are skipped and only B is looked up.
  for (const auto& device : machine.devices) ++uids[device.uid];
  UInt32 dataSize = 0;
  auto devices = address(kAudioHardwarePropertyDevices);
  check(service.getPropertyDataSize(kAudioObjectSystemObject, devices, 0, nullptr, &dataSize) == 0, "dev# has a size");
  std::vector<AudioObjectID> ids(dataSize / sizeof(AudioObjectID));
  // dataSize goes in as the capacity of ids and comes back as the number of bytes written.
  check(service.getPropertyData(kAudioObjectSystemObject, devices, 0, nullptr, &dataSize, ids.data()) == 0,
        "dev# reads");
  std::size_t unique = 0;
  for (const auto& device : machine.devices) {
    if (uids[device.uid] != 1) continue;
    ++unique;
    const auto id = service.inspection().deviceWithUID(device.uid);
    // Must hold before *id is used in the reads below.
    check(id.has_value(), "a device with a unique UID is published");
    CFStringRef uid = nullptr;
    UInt32 uidSize = sizeof uid;
    auto uidAddress = address(kAudioDevicePropertyDeviceUID);
    check(service.getPropertyData(*id, uidAddress, 0, nullptr, &uidSize, &uid) == 0 && uid != nullptr,
          "the device answers its UID");
    // Takes over the reference that came with the UID and releases it at the end of the pass.
    const cf::Ref<CFStringRef> owned(uid);
    check(CFEqual(cf::string(device.uid).get(), uid) != 0, "the UID it was described with");  // NUL kept
    for (const auto scope : {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
      auto layout = address(kAudioDevicePropertyStreamConfiguration, scope);
      UInt32 layoutSize = 0;
      check(service.getPropertyDataSize(*id, layout, 0, nullptr, &layoutSize) == 0, "'slay' has a size");
      std::vector<std::uint8_t> buffer(layoutSize);
      check(service.getPropertyData(*id, layout, 0, nullptr, &layoutSize, buffer.data()) == 0, "'slay' reads");
      const auto& streams = scope == kAudioObjectPropertyScopeInput ? device.inputStreams : device.outputStreams;
      UInt32 count = 0;
      // The layout is an AudioBufferList, which begins with a 32-bit buffer count. It is copied
      // out because the storage is a plain byte vector.
      std::memcpy(&count, buffer.data(), sizeof count);
      check(count == streams.size(), "one buffer per described stream");
    }
  }
  // Not an equality, because devices that share a UID are left out of unique but may still be
  // listed.
  check(ids.size() >= unique, "dev# lists every published device");

  std::map<pid_t, int> pids;
  // Same scheme as for the UIDs: a pid described twice is not looked up, since it does not name a
  // single process.
  for (const auto& process : machine.processes) ++pids[process.pid];
  for (const auto& process : machine.processes) {
    if (pids[process.pid] == 1)
      check(service.inspection().processWithPID(process.pid).has_value(), "a process has its object");
  }
  service.inspection().drain();
  return 0;
}
