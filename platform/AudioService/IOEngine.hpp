#pragma once

// The IO engine: IO procs on devices, and the cycles of the devices that run IO, each on its own
// clock.
//
// Two kinds of runs, as on the platform:
// - a device run: one physical device (a plug-in's device or a simulated one) that runs IO. It
//   gathers its input once per cycle (a plug-in's ReadInput, a simulated device's signal), sums
//   what every client and every simulated process playing to it gave for the cycle, and delivers
//   that once (a plug-in's WriteMix, a simulated device's recording). It runs while any client
//   run uses it.
// - a client run: the started IO procs of one device, physical or aggregate. Its input list
//   points straight into the input buffers of the device runs it uses in lockstep and into its
//   own buffers (taps, bridged streams); its IO procs get that list and a zeroed output list, and
//   the sum of their outputs is added to the device runs' mixes or written to the bridges. An
//   aggregate's time stamps are its main subdevice's.
// A device runs while at least one IO proc on it or on a running aggregate holding it is started
// (a playing process alone does not start a device; it is heard while its device runs).
//
// Clocks. Every device has a sample clock (DeviceClock: its nominal rate, its error in ppm, its
// jitter; the driver's devices keep host time). Runs on one clock at one period form a domain
// (IORuns.hpp): they cycle together, in lockstep, at the multiples of their period on that clock,
// and exchange buffers directly, as exactly and cheaply as one device would. Each client keeps its
// own period: a client whose period is a multiple of its devices' runs in their domain every so
// many cycles (strided); one whose period they do not divide makes them run again at a period that
// divides every lockstep client's (`regroup`). An aggregate cycles in its main subdevice's domain;
// a member on another clock (AggregateIO says which) runs in its own domain at the aggregate's
// period in its own frames, and each of its streams, and each tap on another clock, goes through a
// ClockBridge (drift compensated or slipping as the composition says). README.md, "Time", is the
// timing model: the time stamps of a cycle, where each kind of member's frames come from, and every
// delay.
//
// One IO thread runs the domains' cycles in host-time order (a discrete-event scheduler). A step
// runs every domain due at one time: first the device runs gather their input (feeding their
// bridged input streams), then every client run begins its cycle (gathering bridged streams and
// taps, handing the cycle to its hand-off IO procs, so that all of them are woken at once), then
// each calls its own IO procs and collects the hand-off IO procs' answers against its deadline (one
// period of the domain from the step's start; the manual deadline on the manual clock), then the
// device runs deliver (reading their bridged output streams). A cycle that misses its deadline, and
// every slip and out-of-bounds event of an aggregate's bridges, is an overload: counted per device
// and announced as 'over' to the device's listeners after the step, outside its real-time part.
// Two host clocks: real time (the thread sleeps until the next due cycle, at real-time priority
// where the system allows it; a domain late by more than a period skips ahead and its clients
// count an overload) and manual (the engine keeps a host time of its own: `runCycles(n)` runs the
// cycles in time order until every client run has completed n more; domains joined by bridges
// run as a group while any of its client runs has cycles to go, and a group that is done waits
// for the next call).
// The step allocates nothing and takes no lock that a client call holds: the schedule, each
// client run's procs and tap voices and each device run's voices and bridge ends reach the IO
// thread by an atomic pointer swap. The buffers and bridges are made before a run is published;
// an IO proc gets one call per cycle with lists that point into them, so it could as well live
// in another process over shared memory.
//
// Real-time guard (RealTimeGuard/RealTimeGuard.hpp): each step runs inside a CycleScope, so the
// guard's hooks, when linked, count any allocation or blocking lock made on the IO thread during
// it, IO procs, plug-in IO and bridges included; `realTimeReport` gives the counts.
//
// The engine sees the service only through IOMachine (the devices, aggregates, taps and the
// simulated machine) and consults the fault plan for IO proc creations, device starts and
// misshapen cycles.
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

namespace platform {

class Recorder;
class StepEpoch;
struct Domain;
struct DeviceRun;
struct ClientRun;
struct Schedule;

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
  /// The bridges of a running aggregate's members on other clocks, as they stand. Any thread.
  [[nodiscard]] std::vector<BridgeReport> bridges(AudioObjectID aggregate) const;

  /// The frames (of an aggregate at `frames` frames per period on `aggregate`'s clock) that a
  /// bridge adds to a member stream on `member`'s clock running at `memberPeriod` frames, drift
  /// compensated or slipping: what its stream answers as its latency. Any thread.
  static UInt32 bridgeDelay(const DeviceClock& member, UInt32 memberPeriod, const DeviceClock& aggregate, UInt32 frames,
                            bool drift, bool input);
  /// The period a member on `member`'s clock runs at in an aggregate of `frames` frames on
  /// `aggregate`'s clock: the same time in its own frames.
  static UInt32 memberFrames(const DeviceClock& member, const DeviceClock& aggregate, UInt32 frames);

 private:
  struct Proc {
    AudioObjectID device = 0;
    std::shared_ptr<const AudioDeviceIOBlock> block;  // on the IO thread, or
    std::shared_ptr<HandOffIOProc> handOff;           // handed off to another thread
    bool started = false;
  };

  // All private members below up to the IO thread's: the caller holds control_.
  [[nodiscard]] UInt32 periodOf(AudioObjectID device) const;
  /// Runs and domains that are out of the schedule, to be stopped and freed once a schedule
  /// without them is published.
  struct Retired;
  /// The domain of `clock` at `frames` per period, made when new; counted as used once more.
  Domain* useDomain(const DeviceClock& clock, UInt32 frames);
  void releaseDomain(Domain* domain, Retired& retired);
  /// The running physical device `device`, started when new with period `frames` (for a bridged
  /// client, the nearest the device takes). A client in `lockstep` with it must find it at that
  /// period (else `lockstepConflict`); a bridged one takes it at whatever period it runs.
  OSStatus useDevice(AudioObjectID device, UInt32 frames, bool lockstep, DeviceRun*& run);
  /// The physical devices a client run of `device` cycles with in lockstep, its clock device first.
  std::vector<AudioObjectID> lockstepDevices(AudioObjectID device);
  static std::vector<AudioObjectID> lockstepDevices(const AggregateIO& io);
  /// The period at which a client of `frames` per period finds `devices` cycling, or starts them:
  /// the period of those already running, when they share one domain whose period divides
  /// `frames`, else none (they must run again: `regroup`); the period a regroup planned for
  /// them, or `frames`, when none runs.
  [[nodiscard]] std::optional<UInt32> lockstepPeriod(const std::vector<AudioObjectID>& devices, UInt32 frames) const;
  /// Makes the client run of `device`, whose devices in lockstep run at periods that cannot serve
  /// it, by running them again at the greatest period that divides every period of the client
  /// runs that cycle with them in lockstep (those runs made again with them, and so are the runs
  /// that bridge one of them). kAudioHardwareIllegalOperationError, and nothing changed, when
  /// that period is below the platform's least.
  OSStatus regroup(AudioObjectID device, Retired& retired);
  void releaseDevice(DeviceRun* run, Retired& retired);
  /// Builds the run of the started IO procs of `device` (a physical or an aggregate device).
  OSStatus makeClientRun(AudioObjectID device, std::unique_ptr<ClientRun>& run, Retired& retired);
  /// Releases the device runs and domains a client run uses (once per run).
  void releaseClientRun(const ClientRun& run, Retired& retired);
  /// Starts or stops `device`'s client run as its started IO procs say, and republishes.
  OSStatus updateRun(AudioObjectID device);
  void removeRun(AudioObjectID device, Retired& retired);
  void finish(Retired& retired);
  void publishClients();
  void publishSchedule();

  // The IO thread's.
  void ioLoop();
  /// Manual clock: runs the cycles due first until every client run has completed `cycles`
  /// more for call `request`.
  void runRequest(UInt64 request, UInt64 cycles);
  /// Real time: runs every cycle due now, skipping ahead where a domain is late; gives the host
  /// time of the next cycle due.
  UInt64 runDue();
  /// Runs the cycles of every domain marked due in `schedule`, begun at `started`.
  void step(Schedule& schedule, std::chrono::steady_clock::time_point started);
  /// Announces the overloads the last step counted. Outside the step: it may allocate and lock.
  void announce(Schedule& schedule);

  IOMachine& machine_;
  FaultPlan& faults_;
  const bool manual_;
  const std::chrono::nanoseconds manualDeadline_;
  std::atomic<UInt64> overloadTotal_{0};  // written by the IO thread only
  std::atomic<std::size_t> threads_{0};
  realtime::Counters guard_;          // the steps' counts; written by the IO thread, kept across restarts
  UInt64 manualNow_ = 0;              // the IO thread's: the manual clock's host time, the latest cycle's
  std::unique_ptr<StepEpoch> epoch_;  // the IO thread's steps, for what the control side replaces

  mutable std::mutex control_;  // guards everything below
  UInt64 nextProc_ = 1;
  std::map<UInt64, Proc> procs_;
  std::map<AudioObjectID, std::unique_ptr<ClientRun>> clientRuns_;
  std::map<AudioObjectID, std::unique_ptr<DeviceRun>> deviceRuns_;
  std::vector<std::unique_ptr<Domain>> domains_;  // in the order they were made: the first cycles first at one time
  std::map<std::string, std::shared_ptr<Recorder>> recorders_;
  std::map<AudioObjectID, UInt32> frameSizes_;
  std::map<AudioObjectID, UInt32> plannedPeriods_;  // during a regroup: the period its devices start at
  std::map<AudioObjectID, std::shared_ptr<std::atomic<UInt64>>> overloads_;  // per device, shared with its runs

  // The IO thread and its hand-off.
  std::unique_ptr<Schedule> schedule_;  // published to the IO thread
  std::atomic<Schedule*> publishedSchedule_{nullptr};
  std::atomic<Schedule*> scheduleInUse_{nullptr};
  std::mutex manualCalls_;  // one `runCycles` at a time
  std::mutex wakeMutex_;    // guards the four below; the IO thread holds it only between steps
  std::condition_variable wake_;
  UInt64 request_ = 0;  // manual clock: the `runCycles` call being served (numbered from 1)
  UInt64 cyclesRequested_ = 0;
  bool requestDone_ = true;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace platform
