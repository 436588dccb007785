#pragma once

// The IO engine: IO procs on devices, and the cycles of the devices that run IO.
//
// A device runs IO while at least one IO proc on it is started (a playing process alone does
// not start a device; it is heard while its device runs). Each cycle of a running device:
//   1. the device's clock gives the cycle's time stamps (now, input time = now - period,
//      output time = now);
//   2. the device gathers its input into the input buffers (one per input stream, interleaved);
//   3. every started IO proc is called once with the input list and a zeroed output list (one
//      buffer per output stream); their outputs are summed, with the signals of the simulated
//      processes that play to the device;
//   4. the device delivers the sum.
// `IODevice` is that seam: a plug-in device, a simulated device, and later an aggregate device
// (whose streams and gather/deliver are those of its parts, its clock its master's) run
// through the same cycle.
//
// Clocks: real time (one IO thread per running device, paced by the host clock) or manual (one
// IO thread, woken by `runCycles`, runs every running device one cycle per step in device ID
// order). The cycle allocates nothing and takes no lock that a client call holds: the set of
// clients of a running device and the list of running devices reach the IO thread by an atomic
// pointer swap. The engine's buffers are flat blocks it owns; an IO proc gets one call per cycle
// with buffer lists that point into them, so the proc could as well live in another process
// over shared memory.
//
// Threads: the public calls come from client threads (not from an IO proc: a call from the IO
// thread is refused with kAudioHardwareIllegalOperationError); `control_` serialises them and is
// held while a device starts or stops.

#include <CoreAudio/AudioHardware.h>

#include <AudioService/AudioService.hpp>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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
  explicit IOEngine(AudioService::State& state);
  ~IOEngine();
  IOEngine(const IOEngine&) = delete;
  IOEngine& operator=(const IOEngine&) = delete;

  OSStatus createIOProc(AudioDeviceIOProcID* outID, AudioObjectID device, const DispatchQueue* queue,
                        AudioDeviceIOBlock block);
  OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc);
  OSStatus start(AudioObjectID device, AudioDeviceIOProcID proc);
  OSStatus stop(AudioObjectID device, AudioDeviceIOProcID proc);
  /// The IO period of a device (its 'fsiz'; 0 for no device), and setting it (15 to 4096 frames,
  /// else kAudioHardwareIllegalOperationError): a running device takes it at its next start.
  UInt32 bufferFrameSize(AudioObjectID device);
  OSStatus setBufferFrameSize(AudioObjectID device, UInt32 frames);

  /// Manual clock: runs `cycles` cycles of every running device on the IO thread and waits.
  void runCycles(UInt64 cycles);
  /// The processes' playing state or devices changed: the running devices hear the new set.
  void refresh();
  /// Stops every device and forgets every IO proc (service restart and destruction).
  void reset();

  [[nodiscard]] std::size_t ioProcCount() const;
  [[nodiscard]] std::size_t runningThreadCount() const { return threads_.load(); }
  [[nodiscard]] std::vector<float> recording(const std::string& uid) const;
  void failNextIOProcCreation(OSStatus status);
  void failNextStart(OSStatus status);

  struct Run;
  struct Voice;
  struct Clients;
  struct RunList;

 private:
  struct Proc {
    AudioObjectID device = 0;
    std::shared_ptr<const AudioDeviceIOBlock> block;
    bool started = false;
  };

  /// Caller holds control_. The device as it would run now; null when `device` is none.
  std::unique_ptr<IODevice> makeDevice(AudioObjectID device, std::string& uid);
  /// The IO period a device has before any setting; none when `device` is no device. Any thread.
  std::optional<UInt32> describedFrameSize(AudioObjectID device) const;
  void publishClients(Run& run);
  void publishRunList();
  void stopRun(AudioObjectID device);
  void manualLoop();

  AudioService::State& state_;
  const bool manual_;
  std::atomic<std::size_t> threads_{0};

  mutable std::mutex control_;  // guards everything below
  UInt64 nextProc_ = 1;
  std::map<UInt64, Proc> procs_;
  std::map<AudioObjectID, std::unique_ptr<Run>> runs_;
  std::map<pid_t, std::shared_ptr<Voice>> voices_;
  std::map<std::string, std::shared_ptr<Recorder>> recorders_;
  std::map<AudioObjectID, UInt32> frameSizes_;
  OSStatus failCreate_ = 0;
  OSStatus failStart_ = 0;

  // The manual clock's IO thread and its hand-off.
  std::unique_ptr<RunList> runList_;  // published to the manual loop
  std::atomic<RunList*> publishedRuns_{nullptr};
  std::atomic<RunList*> runsInUse_{nullptr};
  std::mutex manualMutex_;  // guards the three below; the IO thread holds it only between cycles
  std::condition_variable manualWake_;
  UInt64 cyclesRequested_ = 0;
  UInt64 cyclesDone_ = 0;
  bool quit_ = false;
  std::thread manualThread_;
};

}  // namespace platform
