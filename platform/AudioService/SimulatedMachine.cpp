/*
 * Reads the JSON description of the simulated machine, or supplies a built-in one, and holds the
 * process's current machine. fromJSON takes the document apart with the small readers of the
 * unnamed namespace. Each is told where its value stands, so the first bad value ends the parse
 * with an error naming its place, such as devices[0].sampleRate. load adds the file's path to that
 * error, and current answers it with the built-in machine. The queries at the end run as lambdas
 * handed to read, and the microphone decision as one handed to update.
 */
#include "AudioService/SimulatedMachine.hpp"

#include <Foundation/EmulatedMachine.hpp>
#include <Foundation/FileSystem.hpp>
#include <Foundation/PathsInRoot.hpp>
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace platform {

namespace {

using Json = nlohmann::json;

// Being [[noreturn]], it may end a function that returns a value, as in authorization, and code
// after a failed check can rely on the check. load catches the type thrown here.
[[noreturn]] void fail(const std::string& where, const std::string& problem) {
  throw MachineDescriptionError("machine description: " + where + ": " + problem);
}

// Treats a member written as null like a missing one, so both get the default. The pointer leads
// into the parsed document and must not outlive it.
const Json* member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

// The fallback stands in for a missing member; an empty string in the document is returned as it
// is.
std::string text(const Json& object, const char* key, const std::string& where, const std::string& fallback = {}) {
  const Json* value = member(object, key);
  if (value == nullptr) return fallback;
  if (!value->is_string()) fail(where + "." + key, "expected text");
  return value->get<std::string>();
}

// Asks for presence, not content: an empty string satisfies it.
std::string requiredText(const Json& object, const char* key, const std::string& where) {
  if (member(object, key) == nullptr) fail(where, std::string("missing \"") + key + "\"");
  return text(object, key, where);
}

// Takes JSON's true and false alone; 0, 1 or "true" as text are refused.
bool flag(const Json& object, const char* key, const std::string& where, bool fallback) {
  const Json* value = member(object, key);
  if (value == nullptr) return fallback;
  if (!value->is_boolean()) fail(where + "." + key, "expected true or false");
  return value->get<bool>();
}

// An empty `fallback` makes the member required: a process's "pid" is asked for this way, while
// "parentPID" falls back to 1.
pid_t processID(const Json& object, const char* key, const std::string& where, std::optional<pid_t> fallback) {
  const Json* value = member(object, key);
  if (value == nullptr) {
    if (!fallback) fail(where, std::string("missing \"") + key + "\"");
    return *fallback;
  }
  // The upper bound keeps the cast to pid_t exact. A number beyond the signed 64-bit range comes
  // out of get negative, so the first bound refuses it.
  if (!value->is_number_integer() || value->get<std::int64_t>() < 0 || value->get<std::int64_t>() > INT32_MAX) {
    fail(where + "." + key, "expected a process id");
  }
  return static_cast<pid_t>(value->get<std::int64_t>());
}

// Each element is one stream and its value that stream's channel count: [2, 6] means two streams
// with eight channels together. A missing member means no streams in that direction.
std::vector<UInt32> streams(const Json& object, const char* key, const std::string& where) {
  std::vector<UInt32> channels;
  const Json* value = member(object, key);
  if (value == nullptr) return channels;
  if (!value->is_array()) fail(where + "." + key, "expected an array of channel counts");
  for (const auto& count : *value) {
    if (!count.is_number_integer() || count.get<std::int64_t>() < 1 || count.get<std::int64_t>() > 1024) {
      fail(where + "." + key, "expected channel counts from 1 to 1024");
    }
    channels.push_back(static_cast<UInt32>(count.get<std::int64_t>()));
  }
  return channels;
}

/// A four-character code given as four characters ("bltn", "usb ") or as a number.
UInt32 fourCharCode(const Json& object, const char* key, const std::string& where, UInt32 fallback) {
  const Json* value = member(object, key);
  if (value == nullptr) return fallback;
  // A number is taken as the code's 32 bits, so a status may also be written as a negative
  // OSStatus such as -50.
  if (value->is_number_integer()) {
    // The JSON library stores a parsed integer as unsigned unless it is negative, so each branch
    // needs one bound: the unsigned one the top of 32 bits, the signed one the bottom.
    const bool fits = value->is_number_unsigned() ? value->get<std::uint64_t>() <= std::numeric_limits<UInt32>::max()
                                                  : value->get<std::int64_t>() >= std::numeric_limits<SInt32>::min();
    if (!fits) fail(where + "." + key, "the number does not fit in 32 bits");
    // A negative number keeps its bit pattern: -50 becomes 4294967246, and the cast back to SInt32
    // for a fault's status gives -50 again.
    return value->is_number_unsigned() ? static_cast<UInt32>(value->get<std::uint64_t>())
                                       : static_cast<UInt32>(static_cast<SInt32>(value->get<std::int64_t>()));
  }
  // The length is counted in bytes, so a character that takes several bytes in UTF-8 uses up
  // several of the four.
  if (!value->is_string() || value->get<std::string>().size() != 4) {
    fail(where + "." + key, "expected four characters or a number");
  }
  UInt32 code = 0;
  // The first character ends in the highest byte, as in a multi-character literal: "usb " becomes
  // 0x75736220. Reading through unsigned char keeps a byte above 127 from extending its sign over
  // the others.
  for (const unsigned char c : value->get<std::string>()) code = (code << 8U) | c;
  return code;
}

MicrophoneAuthorization authorization(const Json& object, const char* key, const std::string& where,
                                      MicrophoneAuthorization fallback) {
  // No fallback is passed to text, so an empty string counts as missing here and yields this
  // function's own.
  const auto value = text(object, key, where);
  if (value.empty()) return fallback;
  if (value == "authorized") return MicrophoneAuthorization::authorized;
  if (value == "denied") return MicrophoneAuthorization::denied;
  if (value == "restricted") return MicrophoneAuthorization::restricted;
  if (value == "notDetermined") return MicrophoneAuthorization::notDetermined;
  fail(where + "." + key, "expected authorized, denied, restricted or notDetermined");
}

/// Calls `read(entry, where)` for each entry of the array `key` of `top`, each an object.
template <typename Read>
void forEachEntry(const Json& top, const char* key, Read read) {
  const Json* value = member(top, key);
  if (value == nullptr) return;
  if (!value->is_array()) fail(key, "expected an array");
  for (std::size_t i = 0; i < value->size(); ++i) {
    // Gives names such as "faults[2]", counted from 0, to which the readers append the member's
    // name.
    const auto where = std::string(key) + "[" + std::to_string(i) + "]";
    const auto& entry = (*value)[i];
    if (!entry.is_object()) fail(where, "expected an object");
    read(entry, where);
  }
}

/// The number `key` of `object` into `out`, which keeps its value when there is none; from `low`
/// to `high`.
void number(const Json& object, const char* key, const std::string& where, double low, double high, double& out) {
  const Json* n = member(object, key);
  if (n == nullptr) return;
  // Both ends are allowed, and whole numbers pass as well as fractions.
  if (!n->is_number() || n->get<double>() < low || n->get<double>() > high) {
    fail(where + "." + key, "expected a number from " + std::to_string(low) + " to " + std::to_string(high));
  }
  out = n->get<double>();
}

/// A signal: {"kind": "silence" | "sine" | "counting" | "file", "frequency": Hz, "amplitude": gain,
/// "file": path under the emulated root}.
Signal signal(const Json& object, const char* key, const std::string& where) {
  Signal result;
  const Json* value = member(object, key);
  // Without the member the result is a default Signal, which the caller stores like one that was
  // read.
  if (value == nullptr) return result;
  const auto at = where + "." + key;
  if (!value->is_object()) fail(at, "expected an object with \"kind\"");
  const auto kind = requiredText(*value, "kind", at);
  if (kind == "silence") {
    result.kind = Signal::Kind::silence;
  } else if (kind == "sine") {
    result.kind = Signal::Kind::sine;
  } else if (kind == "counting") {
    result.kind = Signal::Kind::counting;
  } else if (kind == "file") {
    result.kind = Signal::Kind::file;
    result.file = requiredText(*value, "file", at);
    // Refuses such a path while the description is read. Whether the file exists and can be
    // decoded shows later, when a SignalSource is made from it.
    if (climbsOutOfRoot(result.file)) fail(at + ".file", "the path leaves the emulated machine's root");
  } else {
    fail(at + ".kind", "expected silence, sine, counting or file");
  }
  // Read for every kind, so a number out of range is refused even where the kind has no use for
  // it, as with the frequency of a file.
  number(*value, "frequency", at, 1, 96000, result.frequency);
  number(*value, "amplitude", at, 0, 1, result.amplitude);
  return result;
}

/// A device's clock: {"ppm": parts per million, "jitter": microseconds}.
SimulatedClock deviceClock(const Json& object, const char* key, const std::string& where) {
  SimulatedClock result;
  const Json* value = member(object, key);
  if (value == nullptr) return result;
  const auto at = where + "." + key;
  if (!value->is_object()) fail(at, "expected an object with \"ppm\" and \"jitter\"");
  // Each number may be left out by itself and then keeps its default. At 48000 Hz, 100 ppm amounts
  // to 4.8 frames a second.
  number(*value, "ppm", at, -1000, 1000, result.ppm);
  number(*value, "jitter", at, 0, 1000, result.jitter);
  return result;
}

/// Frames per direction: {"input": frames, "output": frames}, each a whole number from 0 to 16384.
ScopedFrames scopedFrames(const Json& object, const char* key, const std::string& where) {
  ScopedFrames result;
  const Json* value = member(object, key);
  if (value == nullptr) return result;
  const auto at = where + "." + key;
  if (!value->is_object()) fail(at, "expected an object with \"input\" and \"output\" frame counts");
  // Pairs each name with the address of its field, so that one body checks both directions. A
  // direction left out keeps its default.
  for (const auto& [name, out] : {std::pair{"input", &result.input}, std::pair{"output", &result.output}}) {
    const Json* frames = member(*value, name);
    if (frames == nullptr) continue;
    if (!frames->is_number_integer() || frames->get<std::int64_t>() < 0 || frames->get<std::int64_t>() > 16384) {
      fail(at + "." + name, "expected a frame count from 0 to 16384");
    }
    *out = static_cast<UInt32>(frames->get<std::int64_t>());
  }
  return result;
}

}  // namespace

// Simulated pids lie above the largest pid the kernel hands out (4194304), so that process
// information never mistakes a real process for a simulated one.
MachineDescription MachineDescription::defaultDescription() {
  MachineDescription machine;
  machine.devices = {
      {"BuiltInSpeakerDevice", "Built-in Speakers", "Speakers:0,1", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000},
      {"BuiltInMicrophoneDevice",
       "Built-in Microphone",
       "Microphone:0",
       kAudioDeviceTransportTypeBuiltIn,
       {1},
       {},
       48000},
      {"USBAudio:StudioInterface:1", "Studio Interface", "StudioInterface:2x6", 'usb ', {2, 6}, {2}, 48000},
  };
  // These indexes follow the order of the list above: 0 is the speakers, 1 the microphone. A
  // device inserted before them shifts the settings onto the wrong one.
  machine.devices[0].record = {2, "/Recordings/Built-in Speakers.wav"};
  // A laptop's converters and their driver's margins: a few dozen frames each way.
  machine.devices[0].latency.output = 24;
  machine.devices[0].safetyOffset.output = 16;
  machine.devices[1].signal = {Signal::Kind::sine, 220, 0.1};
  machine.devices[1].latency.input = 40;
  machine.devices[1].safetyOffset.input = 32;
  // The defaults name devices by UID, so these strings must match the first field of a device
  // above.
  machine.defaultInputDevice = "BuiltInMicrophoneDevice";
  machine.defaultOutputDevice = "BuiltInSpeakerDevice";
  // The fields are pid, bundle ID, parent pid, playing, recording and signal. 5000403 plays while
  // its parent 5000402 does not, so the sound of an application can come from its child process,
  // and parentOf leads back from one to the other.
  machine.processes = {
      {5000401, "com.apple.Music", 1, true, false, {Signal::Kind::sine, 440, 0.2}},
      {5000402, "com.apple.Safari", 1, false, false, {Signal::Kind::sine, 523.25, 0.2}},
      {5000403, "com.apple.WebKit.GPU", 5000402, true, false, {Signal::Kind::sine, 659.25, 0.2}},
      {5000404, "com.apple.FaceTime", 1, true, true, {Signal::Kind::sine, 330, 0.2}},
      {5000405, "com.apple.systemsound", 1, false, false, {Signal::Kind::sine, 880, 0.2}},
  };
  // 5000403 and 5000405 are left out, so application finds nothing for them although they are
  // processes.
  machine.applications = {{5000401, "com.apple.Music"}, {5000402, "com.apple.Safari"}, {5000404, "com.apple.FaceTime"}};
  return machine;
}

// Members it does not ask for are ignored. UIDs that refer to devices, such as the defaults and a
// process's "outputDevice", are taken as written and not looked up in the device list.
MachineDescription MachineDescription::fromJSON(std::string_view document) {
  Json top;
  try {
    top = Json::parse(document.begin(), document.end());
  } catch (const Json::exception& error) {
    // Turns the JSON library's exception into this code's own error, the type load catches to add
    // the path.
    fail("document", error.what());
  }
  if (!top.is_object()) fail("document", "expected an object");

  MachineDescription machine;
  forEachEntry(top, "devices", [&](const Json& entry, const std::string& where) {
    SimulatedDevice device;
    device.uid = requiredText(entry, "uid", where);
    // The UID doubles as the name when none is given, so it has to be read first.
    device.name = text(entry, "name", where, device.uid);
    device.modelUID = text(entry, "modelUID", where);
    device.transportType = fourCharCode(entry, "transportType", where, kAudioDeviceTransportTypeBuiltIn);
    device.inputStreams = streams(entry, "inputStreams", where);
    device.outputStreams = streams(entry, "outputStreams", where);
    if (const Json* rate = member(entry, "sampleRate")) {
      // Zero is refused as well, since SignalSource divides by the rate.
      if (!rate->is_number() || rate->get<double>() <= 0) fail(where + ".sampleRate", "expected a positive number");
      device.sampleRate = rate->get<double>();
    }
    device.signal = signal(entry, "signal", where);
    // Must be read before "bufferFrameSize", which is checked against the range or fitted into it.
    if (const Json* range = member(entry, "bufferFrameSizeRange")) {
      if (!range->is_object()) {
        fail(where + ".bufferFrameSizeRange", "expected an object with \"minimum\" and \"maximum\"");
      }
      // Unlike most members, neither end has a default once a range is given: a missing one fails
      // here too.
      const auto bound = [&](const char* name) {
        const Json* frames = member(*range, name);
        if (frames == nullptr || !frames->is_number_integer() || frames->get<std::int64_t>() < minimumBufferFrameSize ||
            frames->get<std::int64_t>() > maximumBufferFrameSize) {
          fail(where + ".bufferFrameSizeRange." + name, "expected a frame count from 15 to 4096");
        }
        return static_cast<UInt32>(frames->get<std::int64_t>());
      };
      device.minimumBufferFrameSize = bound("minimum");
      device.maximumBufferFrameSize = bound("maximum");
      // Equal ends are allowed and fix the size. A minimum above the maximum must not get past
      // this point, because std::clamp below is undefined for such bounds.
      if (device.minimumBufferFrameSize > device.maximumBufferFrameSize) {
        fail(where + ".bufferFrameSizeRange", "expected a minimum no larger than the maximum");
      }
    }
    const std::string sizes =
        std::to_string(device.minimumBufferFrameSize) + " to " + std::to_string(device.maximumBufferFrameSize);
    // A size the document states must lie in the range and is refused otherwise; the default is
    // moved into it instead. With a range of 1024 to 4096, a written 512 fails, while a default of
    // 512 would become 1024.
    if (const Json* size = member(entry, "bufferFrameSize")) {
      if (!size->is_number_integer() || size->get<std::int64_t>() < device.minimumBufferFrameSize ||
          size->get<std::int64_t>() > device.maximumBufferFrameSize) {
        fail(where + ".bufferFrameSize", "expected a frame count from " + sizes);
      }
      device.bufferFrameSize = static_cast<UInt32>(size->get<std::int64_t>());
    } else {
      // The usual period, or the nearest one the device can take.
      device.bufferFrameSize =
          std::clamp(device.bufferFrameSize, device.minimumBufferFrameSize, device.maximumBufferFrameSize);
    }
    if (const Json* record = member(entry, "record")) {
      if (!record->is_object()) fail(where + ".record", "expected an object with \"seconds\"");
      const Json* seconds = member(*record, "seconds");
      // "seconds" is required once "record" is present, and "file" is not: without it the path
      // stays empty.
      if (seconds == nullptr || !seconds->is_number() || seconds->get<double>() <= 0 || seconds->get<double>() > 600) {
        fail(where + ".record.seconds", "expected a number of seconds above 0, at most 600");
      }
      device.record.seconds = seconds->get<double>();
      device.record.path = text(*record, "file", where + ".record");
      if (climbsOutOfRoot(device.record.path)) {
        fail(where + ".record.file", "the path leaves the emulated machine's root");
      }
    }
    device.clock = deviceClock(entry, "clock", where);
    device.latency = scopedFrames(entry, "latency", where);
    device.safetyOffset = scopedFrames(entry, "safetyOffset", where);
    machine.devices.push_back(std::move(device));
  });
  machine.defaultInputDevice = text(top, "defaultInputDevice", "document");
  machine.defaultOutputDevice = text(top, "defaultOutputDevice", "document");

  forEachEntry(top, "processes", [&](const Json& entry, const std::string& where) {
    SimulatedProcess process;
    process.pid = processID(entry, "pid", where, std::nullopt);
    process.bundleID = text(entry, "bundleID", where);
    process.parentPID = processID(entry, "parentPID", where, 1);
    process.playing = flag(entry, "playing", where, false);
    process.recording = flag(entry, "recording", where, false);
    process.signal = signal(entry, "signal", where);
    process.outputDevice = text(entry, "outputDevice", where);
    machine.processes.push_back(std::move(process));
  });

  forEachEntry(top, "applications", [&](const Json& entry, const std::string& where) {
    machine.applications.push_back({processID(entry, "pid", where, std::nullopt), text(entry, "bundleID", where)});
  });

  // A fault has one of two shapes, told apart by "misshapenCycles". With it, the fault concerns IO
  // cycles, and "selector" and "status" are refused. Without it, the fault concerns property
  // calls: both of those are required and "after" is refused.
  forEachEntry(top, "faults", [&](const Json& entry, const std::string& where) {
    SimulatedFault fault;
    fault.object = requiredText(entry, "object", where);
    if (fault.object != "system" && fault.object != "aggregate" && !fault.object.starts_with("plugIn:") &&
        !fault.object.starts_with("device:")) {
      fail(where + ".object", "expected system, plugIn:<bundle ID>, device:<UID> or aggregate");
    }
    // Leaves `out` alone when the key is missing. `low` is 1 for "misshapenCycles", so a written 0
    // is an error rather than a fault without effect, and 0 for "after", where it means that no
    // cycles come first.
    const auto cycles = [&](const char* key, UInt32 low, UInt32& out) {
      const Json* count = member(entry, key);
      if (count == nullptr) return;
      if (!count->is_number_integer() || count->get<std::int64_t>() < low || count->get<std::int64_t>() > 1000000) {
        fail(where + "." + key, "expected a number of cycles from " + std::to_string(low) + " to 1000000");
      }
      out = static_cast<UInt32>(count->get<std::int64_t>());
    };
    cycles("misshapenCycles", 1, fault.misshapenCycles);
    cycles("after", 0, fault.after);
    if (fault.misshapenCycles > 0) {
      // An IO fault: its object runs IO procs, and it has no property call to fail.
      if (fault.object == "system" || fault.object.starts_with("plugIn:")) {
        fail(where + ".object", "misshapen IO cycles need a device:<UID> or aggregate");
      }
      if (member(entry, "selector") != nullptr || member(entry, "status") != nullptr) {
        fail(where, "a fault is either a property call (\"selector\", \"status\") or \"misshapenCycles\"");
      }
      machine.faults.push_back(std::move(fault));
      // Leaves the lambda, not fromJSON: forEachEntry goes on with the next fault.
      return;
    }
    if (member(entry, "after") != nullptr) fail(where + ".after", "only misshapen IO cycles come after others");
    if (fault.object == "aggregate") fail(where + ".object", "an aggregate's fault is misshapen IO cycles");
    if (member(entry, "selector") == nullptr || member(entry, "status") == nullptr) {
      fail(where, "missing \"selector\" or \"status\"");
    }
    // The fallback of 0 is not reached here or for the status, as both members were found present
    // just above.
    fault.selector = fourCharCode(entry, "selector", where, 0);
    fault.status = static_cast<SInt32>(fourCharCode(entry, "status", where, 0));
    fault.call = text(entry, "call", where, "any");
    if (fault.call != "any" && fault.call != "size" && fault.call != "data" && fault.call != "set") {
      fail(where + ".call", "expected any, size, data or set");
    }
    if (const Json* count = member(entry, "count")) {
      // The upper bound also keeps the cast to int exact.
      if (!count->is_number_integer() || count->get<std::int64_t>() < 1 || count->get<std::int64_t>() > 1000000) {
        fail(where + ".count", "expected a positive count");
      }
      fault.count = static_cast<int>(count->get<std::int64_t>());
    }
    machine.faults.push_back(std::move(fault));
  });

  // The prompt's answer matters while "microphone" is notDetermined; requestMicrophone does not
  // look at it otherwise.
  machine.microphone = authorization(top, "microphone", "document", MicrophoneAuthorization::authorized);
  machine.microphonePromptAnswer =
      authorization(top, "microphonePromptAnswer", "document", MicrophoneAuthorization::authorized);
  return machine;
}

// A missing file is no error and gives the default machine. The error_code overload of exists does
// not throw for a path it cannot examine but returns false, so that case gets the default too.
MachineDescription MachineDescription::load(const std::filesystem::path& path) {
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) return defaultDescription();
  std::string document;
  if (const auto error = readFile(path, document)) fail(path.string(), error.message());
  try {
    return fromJSON(document);
  } catch (const MachineDescriptionError& error) {
    // Puts the path in front of the message, which already names the place in the document. The
    // read error above carries the path itself and so stays outside the try.
    throw MachineDescriptionError(path.string() + ": " + error.what());
  }
}

std::filesystem::path MachineDescription::defaultPath() {
  return systemPath("/EmulatedMachine.json", "the machine description");
}

namespace {

// Held through the first load too, so threads that ask at the same time wait and get one and the
// same machine.
std::mutex currentMachineMutex;  // guards currentMachine
std::shared_ptr<SimulatedMachine> currentMachine;

}  // namespace

// Loads on the first call and gives the same machine from then on, until install replaces it. The
// returned pointer keeps its machine alive past a replacement. Nothing called under the lock may
// call current or install, because std::mutex is not recursive.
std::shared_ptr<SimulatedMachine> SimulatedMachine::current() {
  const std::lock_guard lock(currentMachineMutex);
  if (!currentMachine) {
    MachineDescription description;
    try {
      description = MachineDescription::load(MachineDescription::defaultPath());
    } catch (const std::runtime_error& error) {  // a bad description, or one reached through a link out of the root
      // The machine keeps running on a bad description; say once why it looks default.
      std::fprintf(stderr, "emulated machine: %s; using the default machine\n", error.what());
      description = MachineDescription::defaultDescription();
    }
    currentMachine = std::make_shared<SimulatedMachine>(std::move(description));
  }
  return currentMachine;
}

// Holders of the former machine keep using it; later calls of current get the new one. Installing
// null makes the next call of current load the description again.
void SimulatedMachine::install(std::shared_ptr<SimulatedMachine> machine) {
  const std::lock_guard lock(currentMachineMutex);
  currentMachine = std::move(machine);
}

// Gives a copy, so later changes to the machine do not show in it.
MachineDescription SimulatedMachine::description() const {
  return read([](const MachineDescription& machine) { return machine; });
}

// Gives nothing for a pid that is not among the described processes; of several entries with one
// pid, the first counts.
std::optional<pid_t> SimulatedMachine::parentOf(pid_t pid) const {
  return read([pid](const MachineDescription& machine) -> std::optional<pid_t> {
    for (const auto& process : machine.processes) {
      if (process.pid == pid) return process.parentPID;
    }
    return std::nullopt;
  });
}

// Looks in the applications alone, so a pid can have a parent here and still be no application,
// like 5000403 of the default machine.
std::optional<SimulatedApplication> SimulatedMachine::application(pid_t pid) const {
  return read([pid](const MachineDescription& machine) -> std::optional<SimulatedApplication> {
    for (const auto& application : machine.applications) {
      if (application.pid == pid) return application;
    }
    return std::nullopt;
  });
}

// The second value tells whether this call made the decision, so it is true at most once for each
// time the state is notDetermined. Any prompt answer but authorized is stored as denied, even
// restricted or notDetermined, so the question never stays open. The test and the change belong in
// one update call, or another request could come between them.
std::pair<MicrophoneAuthorization, bool> SimulatedMachine::requestMicrophone() {
  return update([](MachineDescription& machine) {
    if (machine.microphone != MicrophoneAuthorization::notDetermined) return std::pair{machine.microphone, false};
    // The decision is remembered: the user is asked once.
    machine.microphone = machine.microphonePromptAnswer == MicrophoneAuthorization::authorized
                             ? MicrophoneAuthorization::authorized
                             : MicrophoneAuthorization::denied;
    return std::pair{machine.microphone, true};
  });
}

}  // namespace platform
