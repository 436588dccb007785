#pragma once

// The devices that run IO (`IODevice`): a plug-in's device, driven through the plug-in's IO
// operations as the audio daemon drives it, and a simulated device of the machine, which hears
// its signal and keeps what it played (`Recorder`); and how the IO engine makes one for a device
// (`makeIODevice`). Private to this folder.
//
// Threads: a device is made, started and stopped on client threads (under the IO engine's
// `control_`); its cycles (`stamp`, `gather`, `deliver`) run on the IO thread.

#include <CoreAudio/AudioHardware.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "IOMachine.hpp"

namespace platform {

/// Host ticks per second of the host clock. Any thread.
double hostTicksPerSecond();

/// The time stamps of one cycle.
struct IOCycle {
  UInt64 counter = 0;
  AudioTimeStamp now{};
  AudioTimeStamp inputTime{};
  AudioTimeStamp outputTime{};
};

/// A device that runs IO. Made on a client thread; `start` and `stop` on client threads, the
/// rest on the device's IO thread.
class IODevice {
 public:
  virtual ~IODevice() = default;
  std::vector<UInt32> inputChannels;              // per input stream
  std::vector<UInt32> outputChannels;             // per output stream
  UInt32 frames = 512;                            // the IO period
  UInt32 minimumFrames = minimumBufferFrameSize;  // the periods it takes ('fsz#')
  UInt32 maximumFrames = maximumBufferFrameSize;
  Float64 sampleRate = 48000;  // nominal
  ScopedFrames safetyOffset;   // frames between the cycle's time and where its ring is read or written
  bool fillsInput = false;     // gather writes every input sample, so the engine need not zero them first

  /// Its sample clock (at `sampleRate`).
  [[nodiscard]] const DeviceClock& clock() const { return clock_; }
  void setClock(const DeviceClock& clock);
  /// Host ticks per frame at its actual rate.
  [[nodiscard]] double ticksPerFrame() const { return ticksPerFrame_; }

  virtual OSStatus start() = 0;
  virtual void stop() = 0;
  /// Fills the cycle's time stamps for sample time `sampleTime` of this IO run, which the
  /// schedule puts at host time `scheduled`: now, the input time a period and the input safety
  /// offset before, the output time the output safety offset after.
  void stamp(UInt64 counter, Float64 sampleTime, UInt64 scheduled, IOCycle& cycle);
  /// Writes the input of the cycle into `input` (zeroed before, unless `fillsInput`).
  virtual void gather(const IOCycle& cycle, AudioBufferList& input) = 0;
  /// Takes the mixed output of the cycle.
  virtual void deliver(const IOCycle& cycle, const AudioBufferList& output) = 0;

 protected:
  /// The host time of `sampleTime`, which the schedule puts at `scheduled`: the schedule's,
  /// unless the device keeps its own (a plug-in's zero time stamps on the real-time clock).
  virtual UInt64 hostTimeOf(Float64 sampleTime, UInt64 scheduled) {
    (void)sampleTime;
    return scheduled;
  }

 private:
  DeviceClock clock_;
  double ticksPerFrame_ = 0;
};

/// The last seconds that a simulated output device played, all its output channels interleaved.
/// `write` on the IO thread; the rest on client threads while the device does not run a cycle.
class Recorder {
 public:
  Recorder(std::size_t frames, UInt32 channels) : channels_(channels), ring_(frames * channels) {}
  void write(const AudioBufferList& output, UInt32 frames);  // IO thread
  /// `frames` frames of silence: what reaches the jack before the first frame a run plays.
  void pad(std::size_t frames);
  [[nodiscard]] std::vector<float> contents() const;
  [[nodiscard]] UInt32 channels() const { return channels_; }

 private:
  UInt32 channels_;
  std::vector<float> ring_;
  std::size_t written_ = 0;  // frames ever written
};

/// A physical device of `machine` as it would run now: a plug-in's (whose zero time stamps give
/// its host times on the real-time clock, not on the manual one), or a simulated one with its
/// recorder, kept in `recorders` by UID across its runs. Null when `device` is none. Gives the
/// device's UID in `uid`. A client thread.
std::unique_ptr<IODevice> makeIODevice(IOMachine& machine, AudioObjectID device, bool manualClock,
                                       std::map<std::string, std::shared_ptr<Recorder>>& recorders, std::string& uid);
/// The IO period a device has before any setting: a simulated device's description's, else 512
/// frames as near as its 'fsz#' allows; none when `device` is no device. A client thread.
std::optional<UInt32> describedFrameSize(IOMachine& machine, AudioObjectID device);
/// `frames`, brought into `range` (whole periods within 15 to 4096; unchanged without a range
/// that holds one).
UInt32 nearestFrameSize(const std::optional<AudioValueRange>& range, UInt32 frames);

}  // namespace platform
