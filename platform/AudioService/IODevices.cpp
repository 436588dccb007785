// The devices that run IO (IODevices.hpp): a plug-in's device, driven through the plug-in's IO
// operations as the audio daemon drives it, and a simulated device of the machine, which hears
// its signal and keeps what it played.

#include "IODevices.hpp"

#include <mach/mach_time.h>

#include <Foundation/EmulatedMachine.hpp>
#include <PlugInHost/PlugInHost.hpp>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "PropertyValue.hpp"
#include "Signals.hpp"

namespace platform {

namespace {

// Builds the object that runs a device's IO and does the work of its cycles. makeIODevice looks
// the device up and returns either a plug-in's device, which passes the work to the plug-in's
// driver, or a simulated one, which reads a signal and writes to a Recorder. In a cycle, stamp
// sets the time stamps, gather fills the input for the input time and deliver takes the output. A
// Recorder outlives the devices that write to it, so its ring carries on from run to run.
template <typename T>
bool plugInRead(LoadedPlugIn& plugIn, AudioObjectID object, AudioObjectPropertySelector selector, T& value,
                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  const auto address = globalAddress(selector, scope);
  UInt32 written = 0;
  // NOLINTBEGIN(bugprone-sizeof-expression): a value may be a CF reference
  return plugIn.interface().GetPropertyData(plugIn.driver(), object, getpid(), &address, 0, nullptr, sizeof value,
                                            &written, &value) == 0 &&
         written == sizeof value;
  // NOLINTEND(bugprone-sizeof-expression)
}

/// A plug-in's device: StartIO/StopIO around the run, on the host clock at its nominal rate (its
/// zero time stamps give the host times on the real-time clock), and ReadInput and WriteMix
/// framed by Begin/EndIOOperation, at the safety offsets it publishes.
class PlugInIODevice final : public IODevice {
 public:
  // Reads streams, rate and safety offsets once; later changes in the plug-in are not seen by this
  // object. If the stream list cannot be read the device has no streams, and without a positive
  // rate it keeps the default of 48000.
  PlugInIODevice(LoadedPlugIn& plugIn, AudioObjectID local, bool zeroTimeStamps)
      : plugIn_(plugIn), local_(local), zeroTimeStamps_(zeroTimeStamps) {
    const auto address = globalAddress(kAudioDevicePropertyStreams);
    UInt32 size = 0;
    const auto& driver = plugIn.interface();
    if (driver.GetPropertyDataSize(plugIn.driver(), local, getpid(), &address, 0, nullptr, &size) == 0) {
      std::vector<AudioObjectID> streams(size / sizeof(AudioObjectID));
      UInt32 written = 0;
      if (driver.GetPropertyData(plugIn.driver(), local, getpid(), &address, 0, nullptr, size, &written,
                                 streams.data()) == 0) {
        // The list may have become shorter between the size query and the read, so only the ids
        // actually written are kept.
        streams.resize(written / sizeof(AudioObjectID));
        for (const AudioObjectID stream : streams) {
          UInt32 direction = 0;
          AudioStreamBasicDescription format{};
          // A stream that lacks either answer is left out of both the id list and the channel
          // list. The two must stay parallel, because operate pairs stream i with buffer i.
          if (!plugInRead(plugIn, stream, kAudioStreamPropertyDirection, direction) ||
              !plugInRead(plugIn, stream, kAudioStreamPropertyVirtualFormat, format)) {
            continue;
          }
          (direction == 1 ? inputStreams_ : outputStreams_).push_back(stream);
          (direction == 1 ? inputChannels : outputChannels).push_back(format.mChannelsPerFrame);
        }
      }
    }
    Float64 rate = 0;
    if (plugInRead(plugIn, local, kAudioDevicePropertyNominalSampleRate, rate) && rate > 0) sampleRate = rate;
    setClock(DeviceClock::host(sampleRate));
    (void)plugInRead(plugIn, local, kAudioDevicePropertySafetyOffset, safetyOffset.input,
                     kAudioObjectPropertyScopeInput);
    (void)plugInRead(plugIn, local, kAudioDevicePropertySafetyOffset, safetyOffset.output,
                     kAudioObjectPropertyScopeOutput);
  }

  OSStatus start() override {
    const auto& driver = plugIn_.interface();
    // A refused start is returned before the plug-in is asked about its operations, so willRead_
    // and willWrite_ keep their earlier values.
    if (const OSStatus status = driver.StartIO(plugIn_.driver(), local_, clientID)) return status;
    Boolean inPlace = 0;
    driver.WillDoIOOperation(plugIn_.driver(), local_, clientID, kAudioServerPlugInIOOperationReadInput, &willRead_,
                             &inPlace);
    driver.WillDoIOOperation(plugIn_.driver(), local_, clientID, kAudioServerPlugInIOOperationWriteMix, &willWrite_,
                             &inPlace);
    fillsInput = willRead_ != 0;  // ReadInput fills every frame of every input stream
    return 0;
  }
  void stop() override { plugIn_.interface().StopIO(plugIn_.driver(), local_, clientID); }

  void gather(const IOCycle& cycle, AudioBufferList& input) override {
    // Without ReadInput the buffers stay untouched. That works because fillsInput is then false,
    // and the engine has zeroed them.
    if (willRead_ != 0) operate(kAudioServerPlugInIOOperationReadInput, cycle, inputStreams_, input);
  }
  void deliver(const IOCycle& cycle, const AudioBufferList& output) override {
    if (willWrite_ != 0) operate(kAudioServerPlugInIOOperationWriteMix, cycle, outputStreams_, output);
  }

 private:
  static constexpr UInt32 clientID = 1;

  void operate(UInt32 operation, const IOCycle& cycle, const std::vector<AudioObjectID>& streams,
               const AudioBufferList& buffers) {
    AudioServerPlugInIOCycleInfo info{};
    info.mIOCycleCounter = cycle.counter;
    info.mNominalIOBufferFrameSize = frames;
    info.mInputTime = cycle.inputTime;
    info.mOutputTime = cycle.outputTime;
    info.mMainHostTime = cycle.now;
    info.mDeviceHostTime = cycle.now;
    const auto& driver = plugIn_.interface();
    // One begin and end pair frames the whole operation, with one DoIOOperation per stream between
    // them. The same client id as in StartIO is used throughout.
    driver.BeginIOOperation(plugIn_.driver(), local_, clientID, operation, frames, &info);
    for (std::size_t i = 0; i < streams.size() && i < buffers.mNumberBuffers; ++i) {
      const OSStatus status = driver.DoIOOperation(plugIn_.driver(), local_, streams[i], clientID, operation, frames,
                                                   &info, buffers.mBuffers[i].mData, nullptr);
      // Input that the plug-in did not deliver is silence, never the last cycle's.
      if (status != 0 && operation == kAudioServerPlugInIOOperationReadInput) {
        std::memset(buffers.mBuffers[i].mData, 0, buffers.mBuffers[i].mDataByteSize);
      }
    }
    driver.EndIOOperation(plugIn_.driver(), local_, clientID, operation, frames, &info);
  }

 protected:
  UInt64 hostTimeOf(Float64 sampleTime, UInt64 scheduled) override {
    if (!zeroTimeStamps_) return scheduled;
    Float64 zeroSample = 0;
    UInt64 zeroHost = 0;
    UInt64 seed = 0;
    plugIn_.interface().GetZeroTimeStamp(plugIn_.driver(), local_, clientID, &zeroSample, &zeroHost, &seed);
    // Counts on from the plug-in's latest zero time stamp at this device's ticks per frame. With a
    // zero stamp at sample 16384, sample 16896 lies 512 frames later; at 500 ticks per frame that
    // is 256000 ticks after the stamp's host time.
    const double offset = (sampleTime - zeroSample) * ticksPerFrame();
    // A time before host time 0 is held at 0, since converting a negative double to an unsigned
    // integer is undefined.
    return static_cast<UInt64>(std::max(0.0, static_cast<double>(zeroHost) + offset));
  }

 private:
  // Held by reference, so the plug-in must outlive this device.
  LoadedPlugIn& plugIn_;
  AudioObjectID local_;
  std::vector<AudioObjectID> inputStreams_;
  std::vector<AudioObjectID> outputStreams_;
  bool zeroTimeStamps_;
  Boolean willRead_ = 0;
  Boolean willWrite_ = 0;
};

/// A simulated device on its own clock: its input streams hear its signal (frame n at the jack at
/// sample time n, in its ring the input latency later; a cycle hears the frames of its input
/// time), and its output is recorded when it keeps a record (ring position s at the jack, and in
/// the recording, the output latency later).
class SimulatedIODevice final : public IODevice {
 public:
  // Making the signal source may throw; makeIODevice catches that and builds the device again with
  // a silent signal.
  SimulatedIODevice(const SimulatedDevice& device, std::shared_ptr<Recorder> recorder)
      : signal_(device.signal, device.sampleRate), recorder_(std::move(recorder)), latency_(device.latency) {
    inputChannels = device.inputStreams;
    outputChannels = device.outputStreams;
    setClock(DeviceClock::of(device));
    safetyOffset = device.safetyOffset;
  }

  OSStatus start() override {
    // What reaches the jack before the run's first frame does: its output safety offset and latency.
    if (recorder_) recorder_->pad(static_cast<std::size_t>(safetyOffset.output) + latency_.output);
    return 0;
  }
  void stop() override {}

  // Relies on the engine having zeroed the buffers, as fillsInput stays false here: a silent
  // signal and the frames skipped at the start of a run write nothing.
  void gather(const IOCycle& cycle, AudioBufferList& input) override {
    if (signal_.silent()) return;
    // The frame in the ring at the input time came in at the jack the input latency earlier;
    // frames from before the run's sample 0 are silence.
    const double jack = cycle.inputTime.mSampleTime - latency_.input;
    // Take 512 frames, an input safety offset of 64 and a latency of 24. At sample time 0 the jack
    // position is -600, so the whole cycle is skipped. At 512 it is -88: 88 frames stay silent and
    // the other 424 begin at signal frame 0. The minimum is taken before the cast, so a far
    // negative position cannot overflow UInt32.
    const UInt32 skip = jack >= 0 ? 0 : static_cast<UInt32>(std::min<double>(frames, std::ceil(-jack)));
    if (skip >= frames) return;
    const auto position = static_cast<std::uint64_t>(jack + skip);
    // Runs across the buffers, so the second of two stereo streams starts at device channel 2, not
    // at 0 again.
    UInt32 first = 0;
    for (UInt32 i = 0; i < input.mNumberBuffers; ++i) {
      auto& buffer = input.mBuffers[i];
      signal_.addTo(position,
                    static_cast<float*>(buffer.mData) + (static_cast<std::size_t>(skip) * buffer.mNumberChannels),
                    frames - skip, buffer.mNumberChannels, first);
      first += buffer.mNumberChannels;
    }
  }
  void deliver(const IOCycle& /*cycle*/, const AudioBufferList& output) override {
    if (recorder_) recorder_->write(output, frames);
  }

 private:
  SignalSource signal_;
  std::shared_ptr<Recorder> recorder_;
  ScopedFrames latency_;
};

}  // namespace

double hostTicksPerSecond() {
  mach_timebase_info_data_t timebase{};
  mach_timebase_info(&timebase);
  // The timebase turns ticks into nanoseconds as ticks * numer / denom, so the rate is its
  // inverse. With numer 125 and denom 3 this gives 24,000,000 ticks per second.
  return 1e9 * timebase.denom / timebase.numer;
}

void IODevice::setClock(const DeviceClock& clock) {
  clock_ = clock;
  sampleRate = clock.rate;
  // The nominal rate is what clients see, but the spacing in host time follows the actual rate. A
  // device whose clock runs fast gets fewer ticks per frame.
  ticksPerFrame_ = hostTicksPerSecond() / clock.actualRate();
}

void IODevice::stamp(UInt64 counter, Float64 sampleTime, UInt64 scheduled, IOCycle& cycle) {
  constexpr UInt32 valid =
      kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
  // The host time is asked for first, because the input and output times are both derived from it.
  const UInt64 host = hostTimeOf(sampleTime, scheduled);
  const auto ticks = [&](double count) { return static_cast<UInt64>(std::llround(count * ticksPerFrame_)); };
  cycle.counter = counter;
  cycle.now = {};
  cycle.now.mSampleTime = sampleTime;
  cycle.now.mHostTime = host;
  // A clock 100 ppm fast at a nominal 48000 runs at 48004.8, which gives about 0.9999.
  cycle.now.mRateScalar = clock_.rate / clock_.actualRate();  // actual host ticks per frame over nominal
  cycle.now.mFlags = valid;
  // A period of 512 and an input safety offset of 64 put the input 576 frames back: those are the
  // newest whole period of frames already settled in the ring.
  const double back = static_cast<double>(frames) + safetyOffset.input;
  // Copying now carries the rate scalar and the valid flags over; only the sample and host times
  // are changed below.
  cycle.inputTime = cycle.now;
  cycle.inputTime.mSampleTime = sampleTime - back;
  // The subtraction is unsigned, so it is limited to stop at 0 instead of wrapping. The sample
  // time is a double and may go negative in the first cycles.
  cycle.inputTime.mHostTime = host - std::min(host, ticks(back));
  cycle.outputTime = cycle.now;
  cycle.outputTime.mSampleTime = sampleTime + safetyOffset.output;
  cycle.outputTime.mHostTime = host + ticks(safetyOffset.output);
}

// written_ counts frames and is never wrapped; the place in the ring is that count modulo the
// capacity. The ring must hold at least one frame, or the modulo divides by zero.
void Recorder::write(const AudioBufferList& output, UInt32 frames) {
  const std::size_t capacity = ring_.size() / channels_;
  if (output.mNumberBuffers == 1 && output.mBuffers[0].mNumberChannels == channels_) {
    // One stream of all its channels: the ring is a copy of it, in at most two pieces.
    const auto* samples = static_cast<const float*>(output.mBuffers[0].mData);
    std::size_t done = 0;
    while (done < frames) {
      const std::size_t at = (written_ + done) % capacity;
      // With a capacity of 1000 frames and 900 written, 512 new frames go in as 100 at position
      // 900 and then 412 at position 0.
      const std::size_t count = std::min<std::size_t>(frames - done, capacity - at);
      std::copy_n(samples + (done * channels_), count * channels_, &ring_[at * channels_]);
      done += count;
    }
    written_ += frames;
    return;
  }
  // Several streams are woven into one interleaved frame in stream order. The checks against
  // channels_ keep surplus channels from running into the next frame of the ring.
  for (UInt32 f = 0; f < frames; ++f) {
    float* frame = &ring_[((written_ + f) % capacity) * channels_];
    UInt32 channel = 0;
    for (UInt32 i = 0; i < output.mNumberBuffers && channel < channels_; ++i) {
      const auto& buffer = output.mBuffers[i];
      const auto* samples = static_cast<const float*>(buffer.mData);
      for (UInt32 c = 0; c < buffer.mNumberChannels && channel < channels_; ++c) {
        frame[channel++] = samples[(f * buffer.mNumberChannels) + c];
      }
    }
  }
  written_ += frames;
}

// Silence counts as written frames, so it pushes out the oldest sound just as played output does.
void Recorder::pad(std::size_t frames) {
  const std::size_t capacity = ring_.size() / channels_;
  for (std::size_t f = 0; f < frames; ++f)
    std::fill_n(&ring_[((written_ + f) % capacity) * channels_], channels_, 0.0F);
  written_ += frames;
}

std::vector<float> Recorder::contents() const {
  const std::size_t capacity = ring_.size() / channels_;
  const std::size_t kept = std::min(written_, capacity);
  std::vector<float> frames(kept * channels_);
  for (std::size_t f = 0; f < kept; ++f) {
    // Gives the frames oldest first. With a capacity of 1000 and 2300 written, frame 0 comes from
    // position 1300 % 1000 = 300, and frame 700 from position 0. Before the ring is full, kept
    // equals written_ and reading starts at 0.
    const std::size_t from = ((written_ - kept + f) % capacity) * channels_;
    std::copy_n(&ring_[from], channels_, &frames[f * channels_]);
  }
  return frames;
}

UInt32 nearestFrameSize(const std::optional<AudioValueRange>& range, UInt32 frames) {
  if (!range) return frames;
  // Whole periods within the platform's bounds; a range with none is not one to go by.
  const double low = std::max<double>(minimumBufferFrameSize, std::ceil(range->mMinimum));
  const double high = std::min<double>(maximumBufferFrameSize, std::floor(range->mMaximum));
  // A range of 20.2 to 20.8 rounds inwards to 21 and 20, which holds no whole period, so frames is
  // returned as given. A range of 100.5 to 300.2 becomes 101 to 300, and 512 is brought down to
  // 300.
  if (!(low <= high)) return frames;
  return static_cast<UInt32>(std::clamp(static_cast<double>(frames), low, high));
}

std::optional<UInt32> describedFrameSize(IOMachine& machine, AudioObjectID device) {
  const auto found = machine.ioDevice(device);
  // An aggregate has an answer here, although makeIODevice returns null for one.
  if (found.kind == IOMachine::Device::Kind::plugIn || found.kind == IOMachine::Device::Kind::aggregate) {
    return nearestFrameSize(machine.frameSizeRange(device), defaultBufferFrameSize);
  }
  if (found.kind != IOMachine::Device::Kind::simulated) return std::nullopt;
  const std::string& uid = found.uid;
  return machine.machineState().read([&](const MachineDescription& description) -> std::optional<UInt32> {
    for (const auto& d : description.devices) {
      if (d.uid == uid) return d.bufferFrameSize;
    }
    return std::nullopt;
  });
}

std::unique_ptr<IODevice> makeIODevice(IOMachine& machine, AudioObjectID device, bool manualClock,
                                       std::map<std::string, std::shared_ptr<Recorder>>& recorders, std::string& uid) {
  // The kind decides the path: plugIn is set only for a plug-in's device, and a simulated one is
  // found again by its UID below.
  const auto found = machine.ioDevice(device);
  LoadedPlugIn* plugIn = nullptr;
  AudioObjectID local = 0;
  if (found.kind == IOMachine::Device::Kind::plugIn) {
    plugIn = found.plugIn;
    local = found.local;
  } else if (found.kind == IOMachine::Device::Kind::simulated) {
    uid = found.uid;
  } else {
    return nullptr;
  }
  if (plugIn != nullptr) {
    CFStringRef text = nullptr;
    if (plugInRead(*plugIn, local, kAudioDevicePropertyDeviceUID, text) && text != nullptr) {
      // A CF property read hands its caller a reference to release, so owned keeps it until the
      // text has been copied into uid.
      const cf::Ref<CFStringRef> owned(text);
      uid = cf::utf8(text).value_or("");
    }
    // On the manual clock the device must follow the schedule, so the plug-in's zero time stamps
    // are left unused.
    auto result = std::make_unique<PlugInIODevice>(*plugIn, local, !manualClock);
    const auto range = machine.frameSizeRange(device);
    result->frames = nearestFrameSize(range, defaultBufferFrameSize);
    result->minimumFrames = nearestFrameSize(range, minimumBufferFrameSize);
    result->maximumFrames = nearestFrameSize(range, maximumBufferFrameSize);
    return result;
  }
  // Returns a copy of the description, so the device is built from one consistent state after the
  // read has ended. The result is empty if the device has gone since it was looked up.
  const auto described =
      machine.machineState().read([&](const MachineDescription& description) -> std::optional<SimulatedDevice> {
        for (const auto& d : description.devices) {
          if (d.uid == uid) return d;
        }
        return std::nullopt;
      });
  if (!described) return nullptr;
  std::shared_ptr<Recorder> recorder;
  if (described->record.seconds > 0) {
    UInt32 channels = 0;
    for (const UInt32 count : described->outputStreams) channels += count;
    const auto frames = static_cast<std::size_t>(described->record.seconds * described->sampleRate);
    auto& kept = recorders[uid];
    // A recorder from an earlier run is reused so that its recording carries on. A different
    // channel count needs a new one, because the ring's interleaving depends on it. Two seconds at
    // 48000 make a ring of 96000 frames.
    if (channels > 0 && (!kept || kept->channels() != channels)) kept = std::make_shared<Recorder>(frames, channels);
    recorder = kept;
  }
  try {
    auto result = std::make_unique<SimulatedIODevice>(*described, recorder);
    result->frames = described->bufferFrameSize;
    result->minimumFrames = described->minimumBufferFrameSize;
    result->maximumFrames = described->maximumBufferFrameSize;
    return result;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "audio service: device %s: %s\n", uid.c_str(), error.what());
    Signal silence;
    // Only the signal is replaced. The clock, streams, latency and recorder stay the same, so a
    // device whose signal cannot be made still runs and records its output.
    auto quiet = *described;
    quiet.signal = silence;
    auto result = std::make_unique<SimulatedIODevice>(quiet, recorder);
    result->frames = described->bufferFrameSize;
    result->minimumFrames = described->minimumBufferFrameSize;
    result->maximumFrames = described->maximumBufferFrameSize;
    return result;
  }
}

}  // namespace platform
