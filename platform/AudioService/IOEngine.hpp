#pragma once

// The IO engine: IO procs on devices, and the cycles of the devices that run IO.
//
// Two kinds of runs, as on the platform:
// - a device run: one physical device (a plug-in's device or a simulated one) that runs IO. It
//   gathers its input once per cycle (a plug-in's ReadInput, a simulated device's signal), sums
//   what every client and every simulated process playing to it gave for the cycle, and delivers
//   that once (a plug-in's WriteMix, a simulated device's recording). It runs while any client
//   run uses it.
// - a client run: the started IO procs of one device, physical or aggregate. Its input list
//   points straight into the input buffers of the device runs it uses (an aggregate: its
//   subdevices in order) and into its own tap buffers (the stereo mixdown of the tapped
//   processes); its IO procs get that list and a zeroed output list, and the sum of their outputs
//   is added to the device runs' mixes. An aggregate's time stamps are its main subdevice's.
// A device runs while at least one IO proc on it or on a running aggregate holding it is started
// (a playing process alone does not start a device; it is heard while its device runs).
//
// One IO thread runs the machine in steps. A step cycles every due client run (the device runs
// it uses gather on demand, once per step) and then delivers every device run that was touched.
// A cycle has two halves: first every due run gathers its input and hands the cycle to its
// hand-off IO procs (IO procs served on other threads, the daemon's clients), so that all of
// them are woken at once; then each run calls its own IO procs and collects the hand-off IO
// procs' answers against its deadline (one IO period from the step's start; the manual deadline
// on the manual clock). A cycle that misses its deadline is an overload: counted per device and
// announced as 'over' to the device's listeners after the step, outside its real-time part.
// Clocks: real time (each client run is due at the multiples of its period from the thread's
// start, so runs of the same period share their steps; real-time priority where the system
// allows it) or manual (`runCycles` runs N steps in which every client run is due).
// The step allocates nothing and takes no lock that a client call holds: the schedule, each
// client run's procs and tap voices and each device run's voices reach the IO thread by an
// atomic pointer swap. The buffers are flat blocks made before a run is published; an IO proc
// gets one call per cycle with lists that point into them, so it could as well live in another
// process over shared memory.
//
// Real-time guard (RealTimeGuard/RealTimeGuard.hpp): each step runs inside a CycleScope, so the
// guard's hooks, when linked, count any allocation or blocking lock made on the IO thread during
// it, IO procs and plug-in IO included; `realTimeReport` gives the counts.
//
// The engine sees the service only through IOMachine (the devices, aggregates, taps and the
// simulated machine) and consults the fault plan for IO proc creations and device starts.
//
// Threads: the public calls come from client threads (not from an IO proc: a call from the IO
// thread is refused with kAudioHardwareIllegalOperationError); `control_` serialises them and is
// held while a device starts or stops.

#include <CoreAudio/AudioHardware.h>

#include <AudioService/FaultPlan.hpp>
#include <AudioService/HandOffIOProc.hpp>
#include <AudioService/IOTypes.hpp>
#include <RealTimeGuard/RealTimeGuard.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "IOMachine.hpp"
#include "Signals.hpp"

namespace platform {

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
  std::vector<UInt32> inputChannels;   // per input stream
  std::vector<UInt32> outputChannels;  // per output stream
  UInt32 frames = 512;                 // the IO period
  Float64 sampleRate = 48000;
  bool fillsInput = false;  // gather writes every input sample, so the engine need not zero them first

  virtual OSStatus start() = 0;
  virtual void stop() = 0;
  /// Fills the cycle's time stamps for sample time `sampleTime` of this IO run.
  virtual void clock(UInt64 counter, Float64 sampleTime, IOCycle& cycle) = 0;
  /// Writes the input of the cycle into `input` (zeroed before, unless `fillsInput`).
  virtual void gather(const IOCycle& cycle, AudioBufferList& input) = 0;
  /// Takes the mixed output of the cycle.
  virtual void deliver(const IOCycle& cycle, const AudioBufferList& output) = 0;
};

/// The last seconds that a simulated output device played, all its output channels interleaved.
/// `write` on the IO thread; the rest on client threads while the device does not run a cycle.
class Recorder {
 public:
  Recorder(std::size_t frames, UInt32 channels) : channels_(channels), ring_(frames * channels) {}
  void write(const AudioBufferList& output, UInt32 frames);  // IO thread
  [[nodiscard]] std::vector<float> contents() const;
  [[nodiscard]] UInt32 channels() const { return channels_; }

 private:
  UInt32 channels_;
  std::vector<float> ring_;
  std::size_t written_ = 0;  // frames ever written
};

class IOEngine {
 public:
  /// An engine running the devices of `machine` on `clock`, consulting `faults` for IO proc
  /// creations and device starts; on the manual clock a cycle's deadline is `manualDeadline`
  /// (on real time, one IO period).
  IOEngine(IOMachine& machine, FaultPlan& faults, IOClock clock,
           std::chrono::nanoseconds manualDeadline = std::chrono::seconds(2));
  ~IOEngine();
  IOEngine(const IOEngine&) = delete;
  IOEngine& operator=(const IOEngine&) = delete;

  OSStatus createIOProc(AudioDeviceIOProcID* outID, AudioObjectID device, const DispatchQueue* queue,
                        AudioDeviceIOBlock block);
  /// An IO proc served on another thread (a client of the daemon): every cycle is handed to it
  /// together with the other hand-off IO procs of the step and collected against one deadline.
  OSStatus createHandOffIOProc(AudioDeviceIOProcID* outID, AudioObjectID device, std::shared_ptr<HandOffIOProc> proc);
  OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc);
  OSStatus start(AudioObjectID device, AudioDeviceIOProcID proc);
  OSStatus stop(AudioObjectID device, AudioDeviceIOProcID proc);
  /// The IO period of a device (its 'fsiz'; 0 for no device), and setting it (15 to 4096 frames,
  /// else kAudioHardwareIllegalOperationError): a running device takes it at its next start.
  UInt32 bufferFrameSize(AudioObjectID device);
  OSStatus setBufferFrameSize(AudioObjectID device, UInt32 frames);

  /// Manual clock: runs `cycles` steps of the machine on the IO thread and waits.
  void runCycles(UInt64 cycles);
  /// The processes' playing state changed: the running devices and taps hear the new set.
  void refresh();
  /// Devices, taps or aggregates came or went: a running aggregate whose composition changed
  /// runs on with its new streams, a running device that is gone stops, and taps' mute rules
  /// are applied afresh. Called without the service's `mutex`.
  void compositesChanged();
  /// Stops every device and forgets every IO proc (service restart and destruction).
  void reset();

  /// Whether `device` runs IO: an IO proc on it, or on a running aggregate that holds it, is started.
  [[nodiscard]] bool isRunning(AudioObjectID device) const;
  [[nodiscard]] std::size_t ioProcCount() const;
  [[nodiscard]] std::size_t runningThreadCount() const { return threads_.load(); }
  [[nodiscard]] std::vector<float> recording(const std::string& uid) const;
  /// What the real-time guard counted over every step this engine ran. Any thread.
  [[nodiscard]] RealTimeReport realTimeReport() const;
  /// The cycles of `device`'s IO procs that missed their deadline since the service was made:
  /// an IO proc still running at the end of the cycle's budget (one IO period on real time,
  /// the manual deadline on the manual clock), a hand-off IO proc that did not answer in time,
  /// or cycles skipped because the IO thread fell behind. Each is announced to the device's
  /// listeners as kAudioDeviceProcessorOverload ('over') after the step. Any thread.
  [[nodiscard]] UInt64 overloadCount(AudioObjectID device) const;

  struct DeviceRun;
  struct ClientRun;
  struct Schedule;

 private:
  struct Proc {
    AudioObjectID device = 0;
    std::shared_ptr<const AudioDeviceIOBlock> block;  // on the IO thread, or
    std::shared_ptr<HandOffIOProc> handOff;           // handed off to another thread
    bool started = false;
  };

  // All private members below: the caller holds control_.
  /// A physical device as it would run now; null when `device` is none.
  std::unique_ptr<IODevice> makeDevice(AudioObjectID device, std::string& uid);
  /// The IO period a device has before any setting; none when `device` is no device. Any thread.
  std::optional<UInt32> describedFrameSize(AudioObjectID device) const;
  [[nodiscard]] UInt32 periodOf(AudioObjectID device) const;
  /// Runs that are out of the schedule, to be stopped and freed once a schedule without them is
  /// published.
  struct Retired;
  /// The running physical device `device` for a client with period `frames`, started when new.
  OSStatus useDevice(AudioObjectID device, UInt32 frames, DeviceRun*& run);
  void releaseDevice(DeviceRun* run, Retired& retired);
  /// Builds the run of the started IO procs of `device` (a physical or an aggregate device).
  OSStatus makeClientRun(AudioObjectID device, std::unique_ptr<ClientRun>& run, Retired& retired);
  /// Starts or stops `device`'s client run as its started IO procs say, and republishes.
  OSStatus updateRun(AudioObjectID device);
  void removeRun(AudioObjectID device, Retired& retired);
  void finish(Retired& retired);
  void publishClients();
  void publishSchedule();
  void ioLoop();

  IOMachine& machine_;
  FaultPlan& faults_;
  const bool manual_;
  const std::chrono::nanoseconds manualDeadline_;
  std::atomic<UInt64> overloadTotal_{0};  // written by the IO thread only
  std::atomic<std::size_t> threads_{0};
  realtime::Counters guard_;  // the steps' counts; written by the IO thread, kept across restarts

  mutable std::mutex control_;  // guards everything below
  UInt64 nextProc_ = 1;
  std::map<UInt64, Proc> procs_;
  std::map<AudioObjectID, std::unique_ptr<ClientRun>> clientRuns_;
  std::map<AudioObjectID, std::unique_ptr<DeviceRun>> deviceRuns_;
  std::map<std::string, std::shared_ptr<Recorder>> recorders_;
  std::map<AudioObjectID, UInt32> frameSizes_;
  std::map<AudioObjectID, std::shared_ptr<std::atomic<UInt64>>> overloads_;  // per device, shared with its runs

  // The IO thread and its hand-off.
  std::unique_ptr<Schedule> schedule_;  // published to the IO thread
  std::atomic<Schedule*> publishedSchedule_{nullptr};
  std::atomic<Schedule*> scheduleInUse_{nullptr};
  std::mutex wakeMutex_;  // guards the four below; the IO thread holds it only between steps
  std::condition_variable wake_;
  UInt64 cyclesRequested_ = 0;
  UInt64 cyclesDone_ = 0;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace platform
