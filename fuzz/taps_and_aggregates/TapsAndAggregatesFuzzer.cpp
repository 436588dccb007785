// Creates process taps and aggregate devices from fuzzed descriptions on an emulated machine
// (one service with the built driver loaded, one without), reads them, and destroys them:
//   - a tap is refused with 'nope' when its name is not UTF-8, with '!obj' when it names anything
//     but a live process object, with 'nope' when its description already has a tap, and is made
//     otherwise;
//   - an aggregate description (built key by key, or read from fuzzed property-list bytes) is
//     refused with 'nope' or '!obj' and leaves nothing behind, or makes a device found by its UID
//     that answers its UID and its description;
//   - every property of what was made reads without a fault;
//   - destroying answers 0 once and '!obj' after that, and once everything made is destroyed no
//     tap, no aggregate and no CF object is left alive.

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CFStandIn.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>
#include <CoreAudio/CATapDescription.hpp>
#include <CoreFoundation/CFRef.hpp>

#include <AudioService/AudioService.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.hpp"
#include "TestMachine.hpp"

using namespace platform;
namespace fs = std::filesystem;
using velmo::test_support::TestMachine;

namespace {

using velmo::fuzz::check;
using velmo::fuzz::violated;

// Built once in makeMachine and then only read: the target takes it as const. The two lists are
// what the target expects of the service: processObjects decides whether a tap should be made, and
// deviceUIDs gives pickUID names that resolve to real devices.
struct Machine {
  std::unique_ptr<TestMachine> emulated;  // its root and its service
  std::shared_ptr<AudioService> service;
  std::vector<std::string> deviceUIDs;        // devices that exist on it
  std::vector<AudioObjectID> processObjects;  // its live process objects
};
// Both are null until LLVMFuzzerInitialize fills them. They are globals because the exit handler
// there is a lambda without captures.
Machine* withDriver = nullptr;
Machine* withoutDriver = nullptr;

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

/// A machine for the process's lifetime, never destroyed (its root goes at exit): the default
/// hardware and processes, the driver linked from the build tree or none, a service that the
/// target calls directly (not installed) and that loads plug-ins in place.
Machine* makeMachine(bool driver) {
  auto* machine = new Machine();
  machine->emulated =
      std::make_unique<TestMachine>(TestMachine::Options{.machine = MachineDescription::defaultDescription(),
                                                         .driver = driver,
                                                         .linkDriver = true,
                                                         .ioClock = AudioService::IOClock::manual,
                                                         .loadPrivateCopy = false,
                                                         .install = false,
                                                         .name = "velmo-aggregate-fuzz"});
  machine->service = machine->emulated->sharedService();
  auto& service = *machine->service;
  for (const auto& device : service.inspection().machine().devices) machine->deviceUIDs.push_back(device.uid);
  // Asked of the service rather than assumed from `driver`, so the entry appears only when the
  // plug-in really published its device. LLVMFuzzerInitialize relies on this when it compares the
  // two machines' list sizes.
  if (service.inspection().deviceWithUID("com.zentari.audio.device.default")) {
    machine->deviceUIDs.emplace_back("com.zentari.audio.device.default");
  }
  // A described process is kept only if the service gives it an object. The target's own process
  // is looked up separately below, by its pid.
  for (const auto& process : service.inspection().machine().processes) {
    if (const auto id = service.inspection().processWithPID(process.pid)) machine->processObjects.push_back(*id);
  }
  if (const auto own = service.inspection().processWithPID(getpid())) machine->processObjects.push_back(*own);
  // pick would compute size() - 1 on an empty list, which wraps to the largest size_t and indexes
  // far out of range, so an empty list stops the run here.
  if (machine->processObjects.empty()) violated("the machine has process objects");
  return machine;
}

/// What one input made on the machine.
struct Made {
  std::vector<CATapDescription> tapDescriptions;
  std::vector<std::pair<AudioObjectID, bool>> taps;        // id, still alive
  std::vector<std::pair<AudioObjectID, bool>> aggregates;  // id, still alive
  std::vector<std::string> aggregateUIDs;
};

// Needs a list that is not empty. The result refers into the list, so it holds only while the list
// is unchanged.
template <typename T>
const T& pick(FuzzedDataProvider& data, const std::vector<T>& values) {
  return values[data.ConsumeIntegralInRange<std::size_t>(0, values.size() - 1)];
}

// Of six equal draws, two give an existing device, one a tap's UUID, one an aggregate's UID and
// two random text. The tap and aggregate draws include destroyed ones, so a description can name
// something that no longer exists.
std::string pickUID(FuzzedDataProvider& data, const Machine& machine, const Made& made) {
  switch (data.ConsumeIntegralInRange(0, 5)) {
    case 0:
    case 1:
      return pick(data, machine.deviceUIDs);
    case 2:
      if (made.tapDescriptions.empty()) return "";
      {
        std::string uid =
            made.tapDescriptions[data.ConsumeIntegralInRange<std::size_t>(0, made.tapDescriptions.size() - 1)].UUID();
        // The same UUID in lower case, so that lookups meet a tap's UID in a different letter case
        // from the one it reports.
        if (data.ConsumeBool()) std::transform(uid.begin(), uid.end(), uid.begin(), ::tolower);
        return uid;
      }
    case 3:
      if (made.aggregateUIDs.empty()) return "agg";
      return made.aggregateUIDs[data.ConsumeIntegralInRange<std::size_t>(0, made.aggregateUIDs.size() - 1)];
    default:
      return data.ConsumeRandomLengthString(16);
  }
}

// cf::string gives null for bytes that are not UTF-8, and a null value must not reach a CF
// container whose callbacks retain what is added. Such text becomes "?" instead. release() hands
// the one reference over to the untyped Ref, while the constant is retained so that the Ref's
// later release balances.
cf::Ref<> text(const std::string& value) {
  cf::Ref<> made(cf::string(value).release());
  return made ? made : cf::Ref<>::retained(CFSTR("?"));
}

// A value of arbitrary type, for places where the platform expects a particular one. Once the
// input is used up, the draw gives its minimum, 0, so the result is an empty string. The caller
// owns what comes back: Create results are adopted, and the shared boolean constants are retained
// first.
cf::Ref<> anyValue(FuzzedDataProvider& data) {
  switch (data.ConsumeIntegralInRange(0, 5)) {
    case 0:
      return text(data.ConsumeRandomLengthString(8));
    case 1: {
      auto value = data.ConsumeIntegral<SInt64>();
      return cf::Ref<>(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
    }
    case 2: {
      // ConsumeFloatingPoint stays between the type's lowest and greatest finite values, so this
      // is no NaN and compares equal to itself when a description is later compared with 'acom'.
      auto value = data.ConsumeFloatingPoint<double>();
      return cf::Ref<>(CFNumberCreate(nullptr, kCFNumberFloat64Type, &value));
    }
    case 3:
      return cf::Ref<>::retained(data.ConsumeBool() ? kCFBooleanTrue : kCFBooleanFalse);
    case 4:
      return cf::Ref<>(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    default:
      return cf::Ref<>(
          CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  }
}

// One time in eight any type at all; otherwise a boolean or a number from -1 to 2, half the time
// each. The numbers go past 0 and 1 so that a flag stored as a number is also read with values
// that are neither.
cf::Ref<> flagValue(FuzzedDataProvider& data) {
  if (data.ConsumeIntegralInRange(0, 7) == 0) return anyValue(data);
  if (data.ConsumeBool()) return cf::Ref<>::retained(data.ConsumeBool() ? kCFBooleanTrue : kCFBooleanFalse);
  SInt32 value = data.ConsumeIntegralInRange(-1, 2);
  return cf::Ref<>(CFNumberCreate(nullptr, kCFNumberSInt32Type, &value));
}

// Serves both the sub-device list and the tap list, so members of either carry the same two keys.
// One time in eight the result is not built as a list but drawn from anyValue. Members may repeat,
// and a list of none is possible.
cf::Ref<> memberList(FuzzedDataProvider& data, const Machine& machine, const Made& made) {
  if (data.ConsumeIntegralInRange(0, 7) == 0) return anyValue(data);
  cf::Ref<CFMutableArrayRef> list(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  const int count = data.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < count; ++i) {
    if (data.ConsumeIntegralInRange(0, 11) == 0) {
      CFArrayAppendValue(list.get(), anyValue(data).get());
      continue;
    }
    cf::Ref<CFMutableDictionaryRef> member(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    // One member in twelve has no UID at all, and of the others one in twelve has a UID of
    // arbitrary type. The temporary Ref lives to the end of the statement, by which time the
    // dictionary has retained the value.
    if (data.ConsumeIntegralInRange(0, 11) != 0) {
      CFDictionarySetValue(
          member.get(), CFSTR(kAudioSubDeviceUIDKey),
          (data.ConsumeIntegralInRange(0, 11) != 0 ? text(pickUID(data, machine, made)) : anyValue(data)).get());
    }
    if (data.ConsumeBool())
      CFDictionarySetValue(member.get(), CFSTR(kAudioSubDeviceDriftCompensationKey), flagValue(data).get());
    CFArrayAppendValue(list.get(), member.get());
  }
  return cf::Ref<>(list.release());
}

/// An aggregate description: the platform's keys with plausible values, sometimes anything.
cf::Ref<> aggregateDescription(FuzzedDataProvider& data, const Machine& machine, const Made& made) {
  if (data.ConsumeIntegralInRange(0, 7) == 0) {
    // Property-list bytes, as a description stored in a file would come back.
    const std::string bytes = data.ConsumeRandomLengthString(512);
    const cf::Ref<CFDataRef> plist(
        CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), static_cast<CFIndex>(bytes.size())));
    // NULL when the bytes are no property list, so createAggregateDevice is given a null
    // description too. A list that does parse may have any property-list type at its root, not
    // just a dictionary.
    return cf::Ref<>(CFPropertyListCreateWithData(nullptr, plist.get(), kCFPropertyListImmutable, nullptr, nullptr));
  }
  if (data.ConsumeIntegralInRange(0, 31) == 0) return anyValue(data);
  cf::Ref<CFMutableDictionaryRef> description(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  const auto put = [&](const char* key, const cf::Ref<>& value) {
    CFDictionarySetValue(description.get(), cf::string(key).get(), value.get());
  };
  const auto textOrAny = [&](const std::string& value) {
    return data.ConsumeIntegralInRange(0, 11) != 0 ? text(value) : anyValue(data);
  };
  if (data.ConsumeIntegralInRange(0, 11) != 0) {
    // The usual UID counts the aggregates made so far, destroyed ones included. After two
    // successes it is "agg2", even if one of them is gone; a refused attempt leaves the count
    // alone, so the next one tries "agg2" again. One time in four pickUID may instead collide with
    // an existing device, tap or aggregate.
    const std::string uid = data.ConsumeIntegralInRange(0, 3) == 0 ? pickUID(data, machine, made)
                                                                   : "agg" + std::to_string(made.aggregateUIDs.size());
    put(kAudioAggregateDeviceUIDKey, textOrAny(uid));
  }
  // Each optional key draws from the input in this order. Moving or adding a draw changes what
  // saved inputs mean, since every later value then comes from different bytes.
  if (data.ConsumeBool()) put(kAudioAggregateDeviceNameKey, textOrAny(data.ConsumeRandomLengthString(12)));
  if (data.ConsumeBool()) put(kAudioAggregateDeviceMainSubDeviceKey, textOrAny(pickUID(data, machine, made)));
  if (data.ConsumeBool()) put(kAudioAggregateDeviceIsPrivateKey, flagValue(data));
  if (data.ConsumeBool()) put(kAudioAggregateDeviceIsStackedKey, flagValue(data));
  if (data.ConsumeBool()) put(kAudioAggregateDeviceTapAutoStartKey, flagValue(data));
  if (data.ConsumeBool()) put(kAudioAggregateDeviceSubDeviceListKey, memberList(data, machine, made));
  if (data.ConsumeBool()) put(kAudioAggregateDeviceTapListKey, memberList(data, machine, made));
  // A key the platform does not define. If the description is accepted, 'acom' must still return
  // it, because the target compares the whole dictionary.
  if (data.ConsumeIntegralInRange(0, 7) == 0) put("extra", anyValue(data));
  if (data.ConsumeIntegralInRange(0, 15) == 0) {
    SInt32 key = 7;  // a key that is no string
    const cf::Ref<> number(CFNumberCreate(nullptr, kCFNumberSInt32Type, &key));
    CFDictionarySetValue(description.get(), number.get(), anyValue(data).get());
  }
  return cf::Ref<>(description.release());
}

/// Reads every property `selectors` names on `object` in both scopes: size, then data.
void readAll(AudioService& service, AudioObjectID object,
             std::initializer_list<AudioObjectPropertySelector> selectors) {
  // The global scope is tried as well as input and output. A scope or selector the object does not
  // answer is skipped rather than counted as a failure, so callers may list properties that apply
  // in one scope only.
  for (const auto selector : selectors) {
    for (const auto scope :
         {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
      const auto where = address(selector, scope);
      UInt32 size = 0;
      if (service.getPropertyDataSize(object, where, 0, nullptr, &size) != 0) continue;
      // Checked before the allocation below, so a nonsensical size is reported here instead of as
      // a failed or enormous allocation. The limit is 1,048,576 bytes.
      check(size <= 1 << 20, "a plausible size");
      // The eight spare bytes keep data() from being null when the property's size is 0.
      std::vector<std::uint8_t> buffer(size + 8);
      // Goes in as the room available and comes back as the bytes written.
      UInt32 written = size;
      if (service.getPropertyData(object, where, 0, nullptr, &written, buffer.data()) != 0) continue;
      check(written <= size, "a read fits the size given");
      // The selectors whose value is a CF object handed to the caller. A new selector of that kind
      // passed to readAll must be added here too; otherwise its reference is not released, and the
      // live-object comparison at the end of the input fails.
      for (const AudioObjectPropertySelector cfSelector : std::initializer_list<AudioObjectPropertySelector>{
               kAudioDevicePropertyDeviceUID, kAudioObjectPropertyName, kAudioAggregateDevicePropertyFullSubDeviceList,
               kAudioAggregateDevicePropertyTapList, kAudioAggregateDevicePropertyComposition,
               kAudioAggregateDevicePropertyMainSubDevice, kAudioTapPropertyUID, kAudioTapPropertyDescription}) {
        if (selector != cfSelector || written != sizeof(CFTypeRef)) continue;
        CFTypeRef value = nullptr;
        std::memcpy(&value, buffer.data(), sizeof value);
        const cf::Ref<> owned(value);  // the caller owns what it read
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  withDriver = makeMachine(true);
  withoutDriver = makeMachine(false);
  std::atexit([] {
    std::error_code ignored;
    for (const auto* machine : {withDriver, withoutDriver}) fs::remove_all(machine->emulated->root(), ignored);
  });
  // Both machines start from the same default description, so the driver's device is the one
  // difference expected: n devices without it, n + 1 with it. Without this check a driver that
  // failed to load would leave both machines alike, and the target would run on without exercising
  // it.
  if (withDriver->deviceUIDs.size() != withoutDriver->deviceUIDs.size() + 1)
    violated("the driver publishes its device");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  // An empty input draws false here and skips the loop, leaving just the checks around it.
  const Machine& machine = data.ConsumeBool() ? *withDriver : *withoutDriver;
  AudioService& service = *machine.service;
  // The machines outlive each input. Checking here keeps something left by one input from being
  // blamed on the next.
  check(service.inspection().liveTapCount() == 0 && service.inspection().liveAggregateCount() == 0,
        "nothing left from the input before");
  // Taken after the machines exist, so the CF objects they hold for their lifetime are part of the
  // baseline.
  const CFIndex liveBefore = VelmoCFGetLiveObjectCount();
  Made made;
  // The target's own tally, moved only by successes. Comparing it with the service's count after
  // each attempt to create shows that a refusal left nothing behind.
  std::size_t liveTaps = 0;
  std::size_t liveAggregates = 0;

  // The bytes are checked between steps only. A step that runs out midway still finishes, with
  // each further draw giving its minimum.
  for (int step = 0; step < 16 && data.remaining_bytes() > 0; ++step) {
    switch (data.ConsumeIntegralInRange(0, 5)) {
      case 0: {  // a tap
        std::vector<AudioObjectID> processes;
        bool allLive = true;
        const int count = data.ConsumeIntegralInRange(0, 3);
        for (int i = 0; i < count; ++i) {
          if (data.ConsumeIntegralInRange(0, 5) != 0) {
            processes.push_back(pick(data, machine.processObjects));
          } else {
            processes.push_back(data.ConsumeIntegral<AudioObjectID>());
            // A random id may happen to be a live process, so it is looked up rather than presumed
            // bad. With no processes chosen allLive stays true, and a tap of an empty list is
            // expected to be made.
            allLive = allLive && std::find(machine.processObjects.begin(), machine.processObjects.end(),
                                           processes.back()) != machine.processObjects.end();
          }
        }
        const bool again = !made.tapDescriptions.empty() && data.ConsumeIntegralInRange(0, 3) == 0;
        CATapDescription description =
            again ? made.tapDescriptions[data.ConsumeIntegralInRange<std::size_t>(0, made.tapDescriptions.size() - 1)]
            : data.ConsumeBool() ? CATapDescription::stereoMixdownOfProcesses(processes)
                                 : CATapDescription::stereoGlobalTapButExcludeProcesses(processes);
        // The processes drawn above are not used when an earlier description is taken again, so
        // the expectation is worked out afresh from the processes that description names.
        if (again) {
          allLive = true;
          for (const auto process : description.processes()) {
            allLive = allLive && std::find(machine.processObjects.begin(), machine.processObjects.end(), process) !=
                                     machine.processObjects.end();
          }
        }
        description.setName(data.ConsumeRandomLengthString(12));
        description.setPrivate(data.ConsumeBool());
        description.setMuteBehavior(static_cast<CATapMuteBehavior>(data.ConsumeIntegralInRange(0, 2)));
        // The lambda must take the entry by reference: its address gives the index into the
        // parallel tapDescriptions. Only live taps count, so a description whose tap was destroyed
        // may make another. The same UUID can then stand twice in the list, once dead and once
        // alive, and the live one decides.
        const bool exists = std::any_of(made.taps.begin(), made.taps.end(), [&](const auto& tap) {
          return tap.second &&
                 made.tapDescriptions[static_cast<std::size_t>(&tap - made.taps.data())].UUID() == description.UUID();
        });
        const bool named = static_cast<bool>(cf::string(description.name()));
        AudioObjectID tap = 0;
        const OSStatus status = service.createProcessTap(description, &tap);
        // The order of these cases is the order of precedence expected from the service. A name
        // that is not UTF-8 together with an id that is no process must give 'nope', not '!obj'.
        if (!named) {
          check(status == kAudioHardwareIllegalOperationError, "a name that is not UTF-8 is refused with 'nope'");
        } else if (!allLive) {
          check(status == kAudioHardwareBadObjectError, "a tap of a non-process is refused with '!obj'");
        } else if (exists) {
          check(status == kAudioHardwareIllegalOperationError, "a second tap of one description is refused");
        } else {
          check(status == 0 && tap != 0, "a tap of live processes is made");
          made.tapDescriptions.push_back(description);
          made.taps.emplace_back(tap, true);
          ++liveTaps;
        }
        check(service.inspection().liveTapCount() == liveTaps, "the live taps are the ones made");
        break;
      }
      case 1:
      case 2: {  // an aggregate
        const cf::Ref<> description = aggregateDescription(data, machine, made);
        AudioObjectID device = 0;
        // The cast checks nothing: the description may be a string, a number, an array or NULL.
        // Recognising that is left to the service, which must answer with one of the two refusals.
        const OSStatus status = service.createAggregateDevice(static_cast<CFDictionaryRef>(description.get()), &device);
        check(status == 0 || status == kAudioHardwareIllegalOperationError || status == kAudioHardwareBadObjectError,
              "an aggregate is made or refused with 'nope' or '!obj'");
        if (status == 0) {
          ++liveAggregates;
          const auto info = service.inspection().aggregate(device);
          check(info.has_value(), "the aggregate is inspectable");
          check(service.inspection().deviceWithUID(info->uid) == device, "the aggregate is found by its UID");
          CFTypeRef composition = nullptr;
          UInt32 compositionSize = sizeof composition;
          check(service.getPropertyData(device, address(kAudioAggregateDevicePropertyComposition), 0, nullptr,
                                        &compositionSize, &composition) == 0,
                "'acom' reads");
          const cf::Ref<> ownedComposition(composition);
          // CFEqual compares the contents in depth, so keys the platform does not know and the
          // number used as a key must come back as well.
          check(CFEqual(composition, description.get()), "'acom' is the description");
          made.aggregates.emplace_back(device, true);
          // The UID the service reports, since a description read from property-list bytes was not
          // put together from a UID known here.
          made.aggregateUIDs.push_back(info->uid);
        }
        check(service.inspection().liveAggregateCount() == liveAggregates, "the live aggregates are the ones made");
        break;
      }
      case 3: {  // destroy something made, or anything
        const bool tap = data.ConsumeBool();
        auto& list = tap ? made.taps : made.aggregates;
        AudioObjectID id = data.ConsumeIntegral<AudioObjectID>();
        bool alive = false;
        std::pair<AudioObjectID, bool>* entry = nullptr;
        // Seven times in eight an entry already recorded, which may be dead and must then answer
        // '!obj'. This expects that the id of a destroyed object is not given out again while the
        // input runs.
        if (!list.empty() && data.ConsumeIntegralInRange(0, 7) != 0) {
          entry = &list[data.ConsumeIntegralInRange<std::size_t>(0, list.size() - 1)];
          id = entry->first;
          alive = entry->second;
        } else {
          // A random id can coincide with something that was made, and destroying it then rightly
          // succeeds. Without this search that success would trip the check that nothing else is
          // destroyed. An id of the other kind is not found here, so destroying a tap as an
          // aggregate must be refused.
          for (auto& candidate : list) {
            if (candidate.first == id) {
              entry = &candidate;
              alive = candidate.second;
            }
          }
        }
        const OSStatus status = tap ? service.destroyProcessTap(id) : service.destroyAggregateDevice(id);
        if (entry != nullptr) {
          check(status == (alive ? 0 : kAudioHardwareBadObjectError), "destroyed once, then '!obj'");
          if (alive) {
            entry->second = false;
            // Both operands are lvalues of one type, so the decrement acts on the chosen counter
            // itself.
            --(tap ? liveTaps : liveAggregates);
          }
        } else {
          check(status != 0, "nothing else is destroyed");
        }
        break;
      }
      case 4: {  // read what was made
        for (const auto& [aggregate, alive] : made.aggregates) {
          if (!alive) continue;
          readAll(service, aggregate,
                  {kAudioDevicePropertyDeviceUID, kAudioObjectPropertyName,
                   kAudioAggregateDevicePropertyFullSubDeviceList, kAudioAggregateDevicePropertyActiveSubDeviceList,
                   kAudioAggregateDevicePropertyComposition, kAudioAggregateDevicePropertyMainSubDevice,
                   kAudioAggregateDevicePropertyTapList, kAudioAggregateDevicePropertySubTapList,
                   kAudioDevicePropertyStreams, kAudioDevicePropertyStreamConfiguration,
                   kAudioDevicePropertyNominalSampleRate, kAudioDevicePropertyBufferFrameSize});
        }
        for (const auto& [tap, alive] : made.taps) {
          if (!alive) continue;
          readAll(
              service, tap,
              {kAudioTapPropertyUID, kAudioObjectPropertyName, kAudioTapPropertyDescription, kAudioTapPropertyFormat});
        }
        break;
      }
      default: {  // the system's lists
        readAll(service, kAudioObjectSystemObject, {kAudioHardwarePropertyDevices, kAudioHardwarePropertyTapList});
        break;
      }
    }
  }

  // Aggregates go before the taps their tap lists may name. The opposite order, a tap destroyed
  // under a live aggregate, can arise in the destroy step above. The flags and counters are left
  // as they are, since nothing reads them after this.
  for (auto& [aggregate, alive] : made.aggregates) {
    if (alive) check(service.destroyAggregateDevice(aggregate) == 0, "a live aggregate is destroyed");
  }
  for (auto& [tap, alive] : made.taps) {
    if (alive) check(service.destroyProcessTap(tap) == 0, "a live tap is destroyed");
  }
  check(service.inspection().liveTapCount() == 0 && service.inspection().liveAggregateCount() == 0,
        "nothing is left alive");
  // The service finishes its pending work and the stored descriptions are dropped before the count
  // is taken, so that no CF object either may still hold is mistaken for a leak.
  service.inspection().drain();
  made = Made{};
  check(VelmoCFGetLiveObjectCount() == liveBefore, "every CF object made is released");
  return 0;
}
