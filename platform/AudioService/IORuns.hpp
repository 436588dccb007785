#pragma once

// What the IO thread runs (IOEngine.hpp): clock domains, device runs, client runs, the bridges
// between runs on different clocks and the taps fed on another clock, with the two halves of
// their cycles. The control side (IOEngine.cpp) makes them, with every buffer and bridge they
// need, before they are published to the IO thread; the IO thread only cycles them
// (IORuns.cpp), allocating nothing and taking no blocking lock. Private to this folder.
//
// Threads: the members marked "control side" belong to the client threads (under the engine's
// `control_`); those marked "IO thread" to the IO thread alone; what crosses (the procs, voices
// and bridge ends a run hears) is published by an atomic pointer swap (`Published`), read by the
// IO thread inside its steps only, and freed once the steps are past it (`StepEpoch`).

#include <CoreAudio/AudioHardware.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <AudioService/FaultPlan.hpp>
#include <AudioService/HandOffIOProc.hpp>

#include "ClockBridge.hpp"
#include "IODevices.hpp"
#include "IOMachine.hpp"
#include "Signals.hpp"

namespace platform {

/// An AudioBufferList of `channels.size()` buffers over consecutive parts of `block`; with no
/// block, the buffers' data pointers are left null for the caller to set.
std::vector<std::byte> bufferList(const std::vector<UInt32>& channels, float* block, UInt32 frames);
/// The samples of buffers of `channels` of `frames` frames each.
std::size_t sampleCount(const std::vector<UInt32>& channels, UInt32 frames);

/// The IO thread's steps, counted so that the control side can tell when a step that may have read
/// what it replaced is over: odd while a step runs. Every value a step reads (`Published`) is read
/// inside one, so one announcement per step covers them all, and the step pays no fence per run.
class StepEpoch {
 public:
  /// The IO thread, around each step.
  void enter() { count_.fetch_add(1); }
  void leave() { count_.fetch_add(1); }
  /// The control side, after replacing a value: returns once no step that began before the
  /// replacement runs any more.
  void waitPast() const {
    const UInt64 now = count_.load();
    if ((now & 1U) == 0) return;
    while (count_.load() == now) std::this_thread::yield();
  }

 private:
  std::atomic<UInt64> count_{0};
};

/// A value the control side replaces while the IO thread reads it inside its steps: `replace`
/// swaps the pointer and hands back the old value, which the caller frees once the steps are
/// past it (`StepEpoch::waitPast`, once for every value it replaced).
template <typename T>
class Published {
 public:
  /// The IO thread, inside a step: the current value, valid until the step ends. (The accesses
  /// are sequentially consistent: a step that begins after `waitPast` saw no step sees the new
  /// value; a load costs no fence.)
  [[nodiscard]] const T* get() const { return published_.load(); }
  /// The control side: publishes `next` and gives the old value, still in use until the steps are
  /// past it.
  [[nodiscard]] std::unique_ptr<T> replace(std::unique_ptr<T> next) {
    published_.store(next.get());
    std::swap(owned_, next);
    return next;
  }

 private:
  std::unique_ptr<T> owned_;
  std::atomic<T*> published_{nullptr};
};

/// The cycles of one clock at one period. Every device run, client run and fed tap of a domain
/// cycles together, in lockstep, at the multiples of the period on the clock: cycle k is due at
/// anchor + k × frames / actual rate (host time), moved by the clock's jitter. Runs of one domain
/// exchange buffers directly; runs of two domains exchange frames through bridges.
struct Domain {
  Domain(const DeviceClock& clock, UInt32 frames);

  const DeviceClock clock;
  const UInt32 frames;
  const double ticksPerFrame;  // host ticks per frame at its actual rate
  const double periodTicks;
  std::size_t users = 0;  // control side: the runs and fed taps on it

  // The IO thread's.
  bool anchored = false;  // its cycle 0 has a host time
  UInt64 anchor = 0;      // host time of cycle 0, before jitter
  UInt64 cycle = 0;       // the index of its next cycle
  UInt64 nextAt = 0;      // host time of its next cycle
  bool due = false;       // cycles in the step being run

  /// Host time of cycle `k`, jitter included.
  [[nodiscard]] UInt64 timeOf(UInt64 k) const;
  void anchorAt(UInt64 hostTime);
  void advance();
  /// Late by more than a period at `now`: skips to the latest cycle due by then. Gives whether it
  /// skipped.
  bool skipAhead(UInt64 now);

 private:
  double jitterTicks_ = 0;  // the bound of its time-stamp noise
};

/// A simulated process heard by a device or a tap: its signal and how far it has been heard.
struct Voice {
  Voice(const Signal& signal, Float64 rate) : source(signal, rate) {}
  SignalSource source;
  UInt64 position = 0;  // the IO thread's
};

struct ClientRun;

/// One bridged stream: frames between a member on another clock (a subdevice's stream, or a tap
/// fed on its own clock) and the aggregate that holds it, in one direction. The writer is the
/// member's run for an input (its cycle writes what it gathered) and the aggregate's for an
/// output (its cycle writes what its IO procs played); the reader is the other. Each end passes
/// the host times of its frames as the timing model says (README.md, "Time"), so that the bridge
/// adds exactly its latency. Made with its bridge and scratch buffer on the control side; used
/// by the IO thread only.
struct BridgeLink {
  std::unique_ptr<ClockBridge> bridge;
  bool input = true;                   // member -> aggregate, else aggregate -> member
  ClientRun* client = nullptr;         // the aggregate's run
  UInt32 clientBuffer = 0;             // its buffer in the aggregate's input or output list
  struct DeviceRun* device = nullptr;  // the member's run; null for a fed tap
  UInt32 deviceBuffer = 0;             // its buffer in the member's input or mix list
  double memberSafetyTicks = 0;        // the member's safety offset in this direction, host ticks
  std::vector<float> scratch;          // the member's frames read for its mix
  std::string member;                  // the subdevice's UID or the tap's, for reports
  UInt64 counted = 0;                  // the IO thread's: slips and out-of-bounds events counted as overloads

  /// The bridge's slips, underruns and overruns so far.
  [[nodiscard]] UInt64 events() const;
};

/// What a device run hears besides its clients' buffers: the simulated processes playing to it,
/// and the bridges its cycles feed (its input) and read (its output).
struct DeviceVoices {
  std::vector<std::shared_ptr<Voice>> voices;
  std::vector<BridgeLink*> feeds;  // input streams bridged to an aggregate
  std::vector<BridgeLink*> pulls;  // output streams bridged from an aggregate
};

/// A running physical device.
struct DeviceRun {
  DeviceRun(AudioObjectID id, std::string uid, std::unique_ptr<IODevice> device, Domain* domain);

  const AudioObjectID id;
  const std::string uid;
  const std::unique_ptr<IODevice> device;
  Domain* const domain;
  std::vector<float> input, mix;
  std::vector<std::byte> inputList, mixList;
  std::size_t users = 0;                            // control side: client runs that use it
  std::map<pid_t, std::shared_ptr<Voice>> voiceOf;  // control side: the processes it hears
  Published<DeviceVoices> voices;

  // The IO thread's.
  UInt64 counter = 0;
  std::vector<UInt8> written;  // per mix buffer: a client wrote it in this cycle
  IOCycle stamps;
  const DeviceVoices* current = nullptr;  // between `prepare` and `finish`, within a step

  /// The first half of its cycle: gathers its input and feeds its bridged input streams.
  void prepare();
  /// Mix buffer `j`, for a client that writes it in this cycle: the first writer gets it zeroed
  /// (and may write it directly), the later ones add to it.
  float* claim(UInt32 j, bool& first);
  /// The second half: adds its bridged output streams and the processes playing to it, and
  /// delivers the cycle's mix.
  void finish();
};

/// What a client run's cycle calls: its started IO procs (those that run on the IO thread, and
/// those handed off to another thread), the voices its taps hear, and a fault planted for it.
struct ClientVoices {
  struct TapVoice {
    std::shared_ptr<Voice> voice;
    UInt32 buffer = 0;     // the input buffer of the tap
    bool bridged = false;  // fed on the tap's own clock (TapFeed), not in the aggregate's cycle
  };
  std::vector<std::shared_ptr<const AudioDeviceIOBlock>> procs;
  std::vector<std::shared_ptr<HandOffIOProc>> handOffs;
  std::vector<TapVoice> tapVoices;
  FaultPlan::MisshapenCycles misshapen;  // the run's fault, numbered: a new number is taken over in its next cycle
  UInt64 misshapenNumber = 0;
  // The IO thread's, per hand-off IO proc: the cycle was handed over.
  mutable std::vector<UInt8> handed;
};

/// A tap of an aggregate whose clock is not the aggregate's: its processes' mixdown is made in a
/// domain of the tap's clock, one period of the tap's frames per cycle, and written into its
/// bridge, which the aggregate's cycle reads.
struct TapFeed {
  ClientRun* client = nullptr;
  UInt32 buffer = 0;  // the tap's input buffer in the aggregate's list
  BridgeLink* link = nullptr;
  Domain* domain = nullptr;
  UInt32 channels = 2;
  std::vector<float> block;  // one period of the tap's frames

  /// One cycle on the tap's clock. The IO thread.
  void cycle();
};

/// The started IO procs of one device, with the device runs, taps and bridges its buffers come
/// from and go to.
///
/// Its period is a whole number of its domain's (`stride`): a client whose period is its
/// domain's shares the device runs' buffers directly; a longer one runs its cycle every `stride`
/// domain cycles, and its streams in lockstep are gathered into its own buffers and played from
/// its own sums one domain cycle at a time (`SliceLink`), so that it hears and plays exactly what
/// its devices would at its own period.
struct ClientRun {
  AudioObjectID id = 0;
  UInt32 frames = defaultBufferFrameSize;
  UInt32 stride = 1;  // domain cycles per cycle of its own: frames / domain->frames
  Float64 sampleRate = 48000;
  Domain* domain = nullptr;         // its master's, or its own for an aggregate of taps only
  std::vector<DeviceRun*> devices;  // every device run it uses, each counted once in its users
  DeviceRun* master = nullptr;      // its clock; none for an aggregate of taps only
  struct Target {
    DeviceRun* run = nullptr;
    UInt32 buffer = 0;
  };
  std::vector<Target> outputTargets;  // per output buffer: the device mix it is added to (lockstep)
  struct TapBuffer {
    AudioObjectID tap = 0;
    UInt32 buffer = 0;  // its input buffer
  };
  std::vector<TapBuffer> taps;
  std::vector<std::unique_ptr<BridgeLink>> links;  // its bridged streams
  std::vector<BridgeLink*> inputLinks;             // read at the start of its cycle
  std::vector<BridgeLink*> outputLinks;            // written at its end
  std::vector<std::unique_ptr<TapFeed>> feeds;     // its taps fed on their own clock
  /// A stream in lockstep of a strided client: one domain cycle of the device's buffer at a time,
  /// into the client's input buffer or out of its output sums.
  struct SliceLink {
    DeviceRun* run = nullptr;
    UInt32 deviceBuffer = 0;  // in the device run's input or mix list
    UInt32 clientBuffer = 0;  // in the client's input or output list
  };
  std::vector<SliceLink> inputSlices;
  std::vector<SliceLink> outputSlices;
  std::vector<float>
      own;  // tap buffers, bridged inputs, gathered slices and silence for a stream its device does not have
  std::vector<UInt32> zeroed;  // its own input buffers that each cycle clears (all but the bridged ones)
  std::vector<std::byte> inputTemplate, inputList;
  std::vector<float> output, sum;
  std::vector<std::byte> outputTemplate, outputList, sumList;
  std::vector<float*> ownSums;      // per output buffer: its part of `sum`
  std::vector<UInt8> direct;        // per output buffer: the first IO proc writes its device's mix in this cycle
  std::vector<UInt64> composition;  // what it was built from, to see a change
  std::shared_ptr<std::atomic<UInt64>> overloads;  // overloads counted for its device

  std::map<std::pair<std::size_t, pid_t>, std::shared_ptr<Voice>> tapVoiceOf;  // control side
  FaultPlan::MisshapenCycles fault;                                            // control side: planted last
  UInt64 faultNumber = 0;                                                      // control side
  Published<ClientVoices> clients;

  // The IO thread's.
  UInt64 counter = 0;
  UInt32 slice = 0;     // strided: the domain cycle within its own cycle, 0 to stride - 1
  bool played = false;  // strided: a cycle of its own has filled its sums
  bool due = false;     // its own cycle runs in this step
  UInt64 request = 0;   // manual clock: the `runCycles` call its goal is for
  UInt64 goal = 0;      // manual clock: the cycle count that call asks it to reach
  IOCycle stamps;
  const ClientVoices* current = nullptr;  // between `begin` and `end`
  bool late = false;                      // a deadline was missed (or cycles skipped) since the last `end`
  UInt64 announce = 0;                    // overloads counted and yet to be announced
  UInt64 misshapenSeen = 0;               // the number of the fault taken over last
  UInt32 misshapenAfter = 0;              // ordinary cycles before the misshapen ones
  UInt32 misshapenLeft = 0;               // misshapen cycles to come

  /// The first half of a domain cycle: a strided client gathers its slices and tells whether its
  /// own cycle is due; when it is (always, unstrided), `begin` follows.
  void take();
  /// The second half of a domain cycle: `end` when its own cycle ran; a strided client then plays
  /// this domain cycle's slice of its sums.
  void give(std::chrono::steady_clock::time_point deadline);

 private:
  /// The first half of its own cycle: gathers the input (bridged streams and taps included), hands
  /// the cycle to every hand-off IO proc (waking them all at once) and lays out the sums.
  void begin();
  /// The second half: runs the IO procs of the IO thread, then collects the hand-off IO procs'
  /// output against `deadline`, adds the sums to the devices' mixes and writes the bridged
  /// output streams. A cycle that ends past its deadline, a hand-off IO proc that did not answer
  /// in time, and every slip or out-of-bounds event of its bridges are overloads.
  void end(std::chrono::steady_clock::time_point deadline);
  void stampOwn();
  void finishCycle();
};

/// What the IO thread runs: each domain with its runs, in the domains' order.
struct Schedule {
  struct Part {
    Domain* domain = nullptr;
    std::vector<DeviceRun*> devices;
    std::vector<TapFeed*> feeds;
    std::vector<ClientRun*> clients;
    std::vector<ClientRun*> serves;  // the client runs of its group: the domains joined to it by bridges
  };
  std::vector<Part> parts;
  std::vector<ClientRun*> clients;
};

}  // namespace platform
