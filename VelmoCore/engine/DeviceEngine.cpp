#include "engine/DeviceEngine.hpp"

#include <Dispatch/Dispatch.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>
#include <utility>
#include <variant>

#include "configuration/Validation.hpp"
#include "hal/HAL.hpp"
#include "mixing/RoutePlan.hpp"
#include "support/Text.hpp"

namespace velmo {

namespace {

constexpr const char* notRouting = "Not routing";
constexpr const char* captureHint =
    "Allow Velmo under System Settings \u203A Privacy & Security \u203A Screen & System Audio Recording.";

cf::Ref<> cfText(const std::string& value) { return cf::Ref<>(cf::string(value).release()); }
cf::Ref<> flag(bool value) { return cf::Ref<>::retained(value ? kCFBooleanTrue : kCFBooleanFalse); }

cf::Ref<CFMutableDictionaryRef> newDictionary() {
  return cf::Ref<CFMutableDictionaryRef>(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

void set(CFMutableDictionaryRef dictionary, const char* key, const cf::Ref<>& value) {
  CFDictionarySetValue(dictionary, cf::string(key).get(), value.get());
}

/// One member of the subdevice or tap list: its UID and whether the aggregate compensates its
/// clock drift.
cf::Ref<> listEntry(const char* uidKey, const std::string& uid, const char* driftKey, bool drift) {
  auto entry = newDictionary();
  set(entry.get(), uidKey, cfText(uid));
  set(entry.get(), driftKey, flag(drift));
  return cf::Ref<>(entry.release());
}

std::string listText(const std::vector<std::int64_t>& values) {
  std::string result = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) result += ", ";
    result += std::to_string(values[i]);
  }
  return result + "]";
}

/// The stream layout of `device` in `scope`; a failed read counts as no streams.
std::vector<std::int64_t> observedLayout(AudioObjectID device, AudioObjectPropertyScope scope) {
  try {
    return HAL::streamChannels(device, scope);
  } catch (const HALError&) {
    return {};
  }
}

/// Whether the object still carries the UID recorded for it: yes when the UID reads the same
/// ignoring letter case, or when it cannot be read (the object is gone, and destroying it costs
/// nothing); no when it reads as another UID, which means the ID now names some other object.
bool stillOurs(AudioObjectID object, AudioObjectPropertySelector uidSelector, const std::string& recorded) {
  try {
    return text::lowercased(HAL::readString(object, uidSelector)) == text::lowercased(recorded);
  } catch (const HALError&) {
    return true;
  }
}

bool microphoneAuthorized() { return MicrophoneAccess::current() == MicrophoneAccess::authorized; }

std::string frameCount(std::int64_t frames) { return std::to_string(frames) + " frames"; }

/// Gives the aggregate device the IO period the virtual device asks for (`wanted`), brought into
/// the range of periods the device takes, and reads back the period it will run at. Nothing here
/// fails the start: a period out of range, a refused setting or read is a warning. Without
/// `wanted` nothing is set (the platform's default), and the period is only read.
std::optional<UInt32> setUpPeriod(AudioObjectID aggregate, const std::optional<std::int64_t>& wanted,
                                  std::vector<std::string>& warnings) {
  std::optional<std::int64_t> asked;
  std::optional<HALError> refused;
  if (wanted) {
    std::int64_t minimum = minBufferFrameSize;
    std::int64_t maximum = maxBufferFrameSize;
    try {
      const auto range = HAL::readValue<AudioValueRange>(aggregate, kAudioDevicePropertyBufferFrameSizeRange);
      // Whole periods within the platform's bounds; a range with none is not one to go by.
      const double low = std::max(static_cast<double>(minimum), std::ceil(range.mMinimum));
      const double high = std::min(static_cast<double>(maximum), std::floor(range.mMaximum));
      if (std::isfinite(low) && std::isfinite(high) && low <= high) {
        minimum = static_cast<std::int64_t>(low);
        maximum = static_cast<std::int64_t>(high);
      }
    } catch (const HALError& error) {
      warnings.push_back("IO buffer size range could not be read (" + error.description() + "); using " +
                         std::to_string(minimum) + "\u2013" + std::to_string(maximum));
    }
    asked = std::clamp(*wanted, minimum, maximum);
    if (*asked != *wanted) {
      warnings.push_back("IO buffer size " + frameCount(*wanted) + " is outside " + std::to_string(minimum) + "\u2013" +
                         std::to_string(maximum) + "; using " + std::to_string(*asked));
    }
    try {
      HAL::writeValue(aggregate, kAudioDevicePropertyBufferFrameSize, static_cast<UInt32>(*asked));
    } catch (const HALError& error) {
      refused = error;
    }
  }
  std::optional<UInt32> period;
  try {
    period = HAL::readUInt32(aggregate, kAudioDevicePropertyBufferFrameSize);
  } catch (const HALError& error) {
    if (asked) warnings.push_back("IO buffer size could not be read back (" + error.description() + ")");
  }
  if (refused) {
    warnings.push_back("IO buffer size " + frameCount(*asked) + " could not be set (" + refused->description() + ")" +
                       (period ? "; using " + std::to_string(*period) : std::string()));
  } else if (asked && period && *period != *asked) {
    warnings.push_back("IO buffer size " + frameCount(*asked) + " was not taken; using " + std::to_string(*period));
  }
  return period;
}

/// What start created before the engine exists; destroyed again (the aggregate device first,
/// then the taps) unless handed over to the engine.
struct Created {
  std::vector<TapRecord> taps;
  AudioObjectID aggregate = kAudioObjectUnknown;

  Created() = default;
  Created(const Created&) = delete;
  Created& operator=(const Created&) = delete;
  ~Created() {
    if (aggregate != kAudioObjectUnknown) AudioHardwareDestroyAggregateDevice(aggregate);
    for (const auto& tap : taps) AudioHardwareDestroyProcessTap(tap.id);
  }
};

}  // namespace

std::vector<float> gainVector(const VirtualDevice& device) {
  std::vector<float> gains;
  gains.reserve(device.sources.size() + device.monitors.size());
  for (const auto& source : device.sources) gains.push_back(source.effectiveGain());
  for (const auto& monitor : device.monitors) gains.push_back(monitor.effectiveGain());
  return gains;
}

CATapDescription tapDescription(const Source& source, const ResolvedInput& input, const std::string& deviceName) {
  auto description = [&] {
    if (const auto* tap = std::get_if<ResolvedInput::ProcessTap>(&input.value)) {
      auto processTap = CATapDescription::stereoMixdownOfProcesses(tap->processes);
      processTap.setMuteBehavior(tap->muteOriginal ? CATapMutedWhenTapped : CATapUnmuted);
      return processTap;
    }
    // A global tap keeps the platform's mute behaviour.
    const auto* global = std::get_if<ResolvedInput::GlobalTap>(&input.value);
    return CATapDescription::stereoGlobalTapButExcludeProcesses(global != nullptr ? global->excluding
                                                                                  : std::vector<AudioObjectID>{});
  }();
  description.setName("Velmo: " + source.kind.displayName() + " \u2192 " + deviceName);
  description.setPrivate(true);
  return description;
}

cf::Ref<CFDictionaryRef> aggregateDescription(const std::string& aggregateUID, const std::string& deviceName,
                                              const EngineResolution& resolution, const std::vector<TapRecord>& taps) {
  const std::string& master = resolution.virtualDevice.uid;
  cf::Ref<CFMutableArrayRef> subdevices(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  for (const auto& subdevice : resolution.subdevices) {
    const auto entry =
        listEntry(kAudioSubDeviceUIDKey, subdevice.uid, kAudioSubDeviceDriftCompensationKey, subdevice.uid != master);
    CFArrayAppendValue(subdevices.get(), entry.get());
  }
  cf::Ref<CFMutableArrayRef> tapList(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  for (const auto& tap : taps) {
    const auto entry = listEntry(kAudioSubTapUIDKey, tap.uid, kAudioSubTapDriftCompensationKey, true);
    CFArrayAppendValue(tapList.get(), entry.get());
  }

  auto description = newDictionary();
  set(description.get(), kAudioAggregateDeviceUIDKey, cfText(aggregateUID));
  set(description.get(), kAudioAggregateDeviceNameKey, cfText("Velmo Engine (" + deviceName + ")"));
  set(description.get(), kAudioAggregateDeviceIsPrivateKey, flag(true));
  set(description.get(), kAudioAggregateDeviceIsStackedKey, flag(false));
  set(description.get(), kAudioAggregateDeviceMainSubDeviceKey, cfText(master));
  set(description.get(), kAudioAggregateDeviceSubDeviceListKey, cf::Ref<>(subdevices.release()));
  set(description.get(), kAudioAggregateDeviceTapListKey, cf::Ref<>(tapList.release()));
  set(description.get(), kAudioAggregateDeviceTapAutoStartKey, flag(true));
  return cf::Ref<CFDictionaryRef>(description.release());
}

AggregateLayout aggregateLayout(const EngineResolution& resolution, const std::vector<TapChannels>& taps) {
  AggregateLayout layout;
  for (const auto& subdevice : resolution.subdevices) {
    layout.input.push_back({AggregateMember::device(subdevice.uid), subdevice.inputStreamChannels});
  }
  for (const auto& tap : taps) layout.input.push_back({AggregateMember::tap(tap.source), {tap.channels}});
  for (const auto& subdevice : resolution.subdevices) {
    layout.output.push_back({AggregateMember::device(subdevice.uid), subdevice.outputStreamChannels});
  }
  return layout;
}

std::map<UUID, AggregateMember> memberMap(const EngineResolution& resolution, const std::vector<TapChannels>& taps) {
  std::map<UUID, AggregateMember> members;
  for (const auto& [source, input] : resolution.inputs) {
    if (const auto* device = std::get_if<ResolvedInput::Device>(&input.value)) {
      members.emplace(source, AggregateMember::device(device->uid));
    }
  }
  for (const auto& tap : taps) members.emplace(tap.source, AggregateMember::tap(tap.source));
  return members;
}

std::string layoutMismatchText(const std::vector<std::int64_t>& expectedInput,
                               const std::vector<std::int64_t>& expectedOutput,
                               const std::vector<std::int64_t>& observedInput,
                               const std::vector<std::int64_t>& observedOutput) {
  return "Aggregate stream layout mismatch: expected input " + listText(expectedInput) + " output " +
         listText(expectedOutput) + ", observed input " + listText(observedInput) + " output " +
         listText(observedOutput);
}

// ---- start

std::shared_ptr<DeviceEngine> DeviceEngine::start(const VirtualDevice& device, const EngineResolution& resolution,
                                                  DeviceRuntime& runtime, const StartOptions& options) {
  const auto failWith = [&](DeviceStatus status, const std::string& memberMessage) {
    runtime.status = std::move(status);
    runtime.replaceActive(MemberStatus::unavailable(memberMessage));
  };
  try {
    // 1. Microphone access is needed for any routing at all.
    if (!microphoneAuthorized()) {
      failWith(DeviceStatus::permissionRequired(EnginePermission::microphone),
               EnginePermission(EnginePermission::microphone).title());
      return nullptr;
    }

    // 2. One tap per application or system-audio source; a tap that cannot be created fails
    //    its source alone.
    Created created;
    std::vector<TapChannels> tapChannels;
    for (const auto& source : device.sources) {
      const auto input = resolution.inputs.find(source.id);
      if (input == resolution.inputs.end() || std::holds_alternative<ResolvedInput::Device>(input->second.value)) {
        continue;
      }
      auto description = tapDescription(source, input->second, device.name);
      AudioObjectID tap = kAudioObjectUnknown;
      const OSStatus status = AudioHardwareCreateProcessTap(&description, &tap);
      if (status != 0 || tap == kAudioObjectUnknown) {
        runtime.sources.insert_or_assign(
            source.id, MemberStatus::failed("Could not capture audio (" + HALError("create tap", status).description() +
                                            "). " + captureHint));
        continue;
      }
      std::string uid;
      try {
        uid = HAL::readString(tap, kAudioTapPropertyUID);
      } catch (const HALError&) {
        uid = description.UUID();
      }
      created.taps.push_back({tap, uid});
      std::int64_t channels = 2;
      try {
        channels = HAL::readValue<AudioStreamBasicDescription>(tap, kAudioTapPropertyFormat).mChannelsPerFrame;
      } catch (const HALError&) {
        // An unreadable format counts as the stereo mix-down every tap is asked for.
      }
      tapChannels.push_back({source.id, uid, channels});
    }

    // 3. The streams the aggregate device will show, and where each source enters it.
    const AggregateLayout layout = aggregateLayout(resolution, tapChannels);
    const auto members = memberMap(resolution, tapChannels);

    // 4. Nothing left to route: the device stays a plain loopback device.
    if (members.empty() && resolution.activeMonitors.empty()) {
      runtime.status = DeviceStatus::passThrough();
      return nullptr;
    }

    // 5. The aggregate device, under a UID of its own on every start.
    const std::string aggregateUID = aggregateUIDPrefix + UUID::random().uuidString();
    {
      const auto description = aggregateDescription(aggregateUID, device.name, resolution, created.taps);
      AudioObjectID aggregate = kAudioObjectUnknown;
      const OSStatus status = AudioHardwareCreateAggregateDevice(description.get(), &aggregate);
      if (status != 0 || aggregate == kAudioObjectUnknown) {
        failWith(DeviceStatus::failed(HALError("create aggregate device", status).description()), notRouting);
        return nullptr;  // `created` destroys the taps
      }
      created.aggregate = aggregate;
    }

    // 6. The aggregate device may take a moment to show all its streams.
    const auto expectedInput = flattenedStreamChannels(layout.input);
    const auto expectedOutput = flattenedStreamChannels(layout.output);
    std::vector<std::int64_t> observedInput;
    std::vector<std::int64_t> observedOutput;
    bool layoutMatches = false;
    for (int attempt = 1; attempt <= layoutAttempts; ++attempt) {
      observedInput = observedLayout(created.aggregate, kAudioObjectPropertyScopeInput);
      observedOutput = observedLayout(created.aggregate, kAudioObjectPropertyScopeOutput);
      if (observedInput == expectedInput && observedOutput == expectedOutput) {
        layoutMatches = true;
        break;
      }
      if (attempt == layoutAttempts) break;
      if (options.sleep) {
        options.sleep(layoutInterval);
      } else {
        std::this_thread::sleep_for(layoutInterval);
      }
    }

    // 7. A layout that never matched would make the mixer read and write the wrong channels.
    if (!layoutMatches) {
      failWith(DeviceStatus::failed(layoutMismatchText(expectedInput, expectedOutput, observedInput, observedOutput)),
               notRouting);
      return nullptr;  // `created` destroys the aggregate device, then the taps
    }

    // 8. The plan and the mixer, completely prepared before any IO cycle can run; the IO period
    //    the device asks for, set before IO starts.
    auto plan = RoutePlan::build(device, layout.input, layout.output, members, resolution.activeMonitors);
    runtime.warnings = plan.warnings;
    const auto period = setUpPeriod(created.aggregate, device.bufferFrameSize, runtime.warnings);
    // Every route's latency, from the delays the aggregate and its members declare at that period.
    std::vector<RouteLatency> latency;
    if (period) {
      latency = routeLatencies(device, plan, layout,
                               readStreamDelays(created.aggregate, *period, layout, resolution.subdevices));
    }
    auto mixer = std::make_shared<Mixer>(std::move(plan), layout.input, layout.output);
    const auto gains = gainVector(device);
    mixer->setGains(gains);

    // 9. From here on the engine owns the aggregate device and the taps.
    auto engine = std::make_shared<DeviceEngine>(Token{}, resolution, mixer, layout, aggregateUID, created.taps,
                                                 created.aggregate);
    created.taps.clear();
    created.aggregate = kAudioObjectUnknown;
    engine->period_ = period;
    engine->latency_ = std::move(latency);

    // 10. The IO callback: the platform calls it on the real-time IO thread, and it does nothing
    //     but hand the cycle's buffer lists to the mixer.
    AudioDeviceIOProcID procID = nullptr;
    const OSStatus ioProcStatus = AudioDeviceCreateIOProcIDWithBlock(
        &procID, engine->aggregateID_, nullptr,
        [mixer](const AudioTimeStamp* /*now*/, const AudioBufferList* input, const AudioTimeStamp* /*inputTime*/,
                AudioBufferList* output, const AudioTimeStamp* /*outputTime*/) { mixer->render(input, output); });
    if (ioProcStatus != 0 || procID == nullptr) {
      failWith(DeviceStatus::failed(HALError("create IOProc", ioProcStatus).description()), notRouting);
      return nullptr;  // releasing the engine destroys the aggregate device and the taps
    }

    // 11. Start.
    engine->ioProcID_ = procID;
    const OSStatus started = AudioDeviceStart(engine->aggregateID_, procID);
    if (started == 0) {
      runtime.status = DeviceStatus::running();
      return engine;
    }

    // 12. '!hog' is how the platform refuses a permission: the microphone when it is not
    //     granted, else system-audio recording when the device captures through taps.
    const bool authorized = microphoneAuthorized();
    if (started == kAudioDevicePermissionsError && !authorized) {
      failWith(DeviceStatus::permissionRequired(EnginePermission::microphone),
               EnginePermission(EnginePermission::microphone).title());
    } else if (started == kAudioDevicePermissionsError && !engine->taps_.empty()) {
      failWith(DeviceStatus::permissionRequired(EnginePermission::systemAudio),
               EnginePermission(EnginePermission::systemAudio).title());
    } else {
      failWith(DeviceStatus::failed(HALError("start device", started).description()), notRouting);
    }
    return nullptr;  // releasing the engine stops and destroys everything
  } catch (const std::exception& error) {
    // Only running out of memory gets here; what was created is destroyed on the way out.
    failWith(DeviceStatus::failed(error.what()), notRouting);
    return nullptr;
  }
}

DeviceEngine::DeviceEngine(Token /*unused*/, EngineResolution resolution, std::shared_ptr<Mixer> mixer,
                           AggregateLayout layout, std::string aggregateUID, std::vector<TapRecord> taps,
                           AudioObjectID aggregateID)
    : resolution_(std::move(resolution)),
      mixer_(std::move(mixer)),
      layout_(std::move(layout)),
      aggregateUID_(std::move(aggregateUID)),
      taps_(std::move(taps)),
      aggregateID_(aggregateID) {}

DeviceEngine::~DeviceEngine() { stop(); }

// ---- stop

void DeviceEngine::stop() {
  listeners_.clear();  // releasing the listeners unregisters them
  overloadListener_.reset();
  if (ioProcID_) {
    AudioDeviceStop(aggregateID_, *ioProcID_);
    AudioDeviceDestroyIOProcID(aggregateID_, *ioProcID_);
    ioProcID_.reset();
  }
  // After AudioDeviceDestroyIOProcID the platform no longer calls the IO block, so the mixer may
  // go with the engine.
  if (aggregateID_ != kAudioObjectUnknown) {
    if (stillOurs(aggregateID_, kAudioDevicePropertyDeviceUID, aggregateUID_)) {
      AudioHardwareDestroyAggregateDevice(aggregateID_);
    }
    aggregateID_ = kAudioObjectUnknown;
  }
  for (const auto& tap : taps_) {
    if (stillOurs(tap.id, kAudioTapPropertyUID, tap.uid)) AudioHardwareDestroyProcessTap(tap.id);
  }
  taps_.clear();
}

// ---- watching and health

void DeviceEngine::watch(HALListener::Block listener) {
  constexpr AudioObjectPropertyAddress addresses[] = {
      HAL::propertyAddress(kAudioDevicePropertyDeviceIsAlive),
      HAL::propertyAddress(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput),
      HAL::propertyAddress(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput),
  };
  std::vector<std::shared_ptr<HALListener>> listeners;
  listeners.reserve(std::size(addresses));
  for (const auto& address : addresses) {
    listeners.push_back(
        std::make_shared<HALListener>(aggregateID_, address, platform::DispatchQueue::main(), listener));
  }
  listeners_ = std::move(listeners);  // the previous watch's listeners unregister here
}

void DeviceEngine::watchDropouts(std::function<void()> onDropout) {
  overloadListener_.reset();
  if (aggregateID_ == kAudioObjectUnknown || !onDropout) return;
  overloadListener_ = std::make_shared<HALListener>(
      aggregateID_, HAL::propertyAddress(kAudioDeviceProcessorOverload), platform::DispatchQueue::main(),
      [onDropout = std::move(onDropout)](UInt32 /*count*/, const AudioObjectPropertyAddress* /*addresses*/) {
        onDropout();
      });
}

std::optional<std::string> DeviceEngine::problem() {
  std::uint32_t alive = 0;
  try {
    alive = HAL::readUInt32(aggregateID_, kAudioDevicePropertyDeviceIsAlive);
  } catch (const HALError&) {
    alive = 0;
  }
  std::optional<std::vector<std::int64_t>> input;
  std::optional<std::vector<std::int64_t>> output;
  try {
    input = HAL::streamChannels(aggregateID_, kAudioObjectPropertyScopeInput);
  } catch (const HALError&) {
  }
  try {
    output = HAL::streamChannels(aggregateID_, kAudioObjectPropertyScopeOutput);
  } catch (const HALError&) {
  }
  if (alive == 0) return "the engine's audio device disappeared";
  if (input == flattenedStreamChannels(layout_.input) && output == flattenedStreamChannels(layout_.output) &&
      !mixer_->hasMismatch()) {
    return std::nullopt;
  }
  return "the engine's audio streams changed";
}

std::optional<UInt32> DeviceEngine::period() const { return period_; }

std::vector<RouteLatency> DeviceEngine::latency() const { return latency_; }

void DeviceEngine::setGains(std::span<const float> gains) { mixer_->setGains(gains); }

std::vector<float> DeviceEngine::takeMeters() { return mixer_->takeMeters(); }

}  // namespace velmo
