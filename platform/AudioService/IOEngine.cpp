// The IO engine (IOEngine.hpp): IO procs, runs of devices and their cycles, and the two clocks.

#include "IOEngine.hpp"

#include <mach/mach_time.h>
#include <pthread.h>
#include <sched.h>

#include <Foundation/EmulatedMachine.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "ServiceState.hpp"

namespace platform {

namespace {

thread_local bool onIOThread = false;

/// The IO thread's side of a published pointer: announces the pointer it uses in `inUse`, and
/// checks that it is still the published one, so that its replacement waits for it.
template <typename T>
T* acquire(const std::atomic<T*>& published, std::atomic<T*>& inUse) {
  T* current = published.load();
  for (;;) {
    inUse.store(current);
    T* again = published.load();
    if (again == current) return current;
    current = again;
  }
}

/// The client side: publishes `next` and frees the old one once the IO thread no longer uses it.
template <typename T>
void replace(std::unique_ptr<T>& owner, std::unique_ptr<T> next, std::atomic<T*>& published,
             const std::atomic<T*>& inUse) {
  T* old = published.exchange(next.get());
  while (old != nullptr && inUse.load() == old) std::this_thread::yield();
  owner = std::move(next);
}

std::vector<std::byte> bufferList(const std::vector<UInt32>& channels, float* block, UInt32 frames) {
  std::vector<std::byte> bytes(
      std::max(sizeof(AudioBufferList), offsetof(AudioBufferList, mBuffers) + (channels.size() * sizeof(AudioBuffer))));
  auto* list = reinterpret_cast<AudioBufferList*>(bytes.data());
  list->mNumberBuffers = static_cast<UInt32>(channels.size());
  for (std::size_t i = 0; i < channels.size(); ++i) {
    list->mBuffers[i] = {channels[i], static_cast<UInt32>(channels[i] * frames * sizeof(float)), block};
    block += static_cast<std::size_t>(channels[i]) * frames;
  }
  return bytes;
}

std::size_t sampleCount(const std::vector<UInt32>& channels, UInt32 frames) {
  std::size_t total = 0;
  for (const UInt32 count : channels) total += static_cast<std::size_t>(count) * frames;
  return total;
}

}  // namespace

/// A simulated process heard on a running device: its signal and how far it has played.
struct IOEngine::Voice {
  Voice(const Signal& signal, Float64 rate, AudioObjectID device) : source(signal, rate), device(device) {}
  SignalSource source;
  AudioObjectID device;
  UInt64 position = 0;  // the IO thread's
};

/// What a running device's cycle calls: its started IO procs and the voices playing to it.
struct IOEngine::Clients {
  std::vector<std::shared_ptr<const AudioDeviceIOBlock>> procs;
  std::vector<std::shared_ptr<Voice>> voices;
};

struct IOEngine::RunList {
  std::vector<Run*> runs;
};

/// A running device: its flat buffers, the lists that point into them, its clients, and on the
/// real-time clock its IO thread.
struct IOEngine::Run {
  AudioObjectID id = 0;
  std::string uid;
  std::unique_ptr<IODevice> device;
  std::vector<float> input, output, mix;
  std::vector<std::byte> inputList, outputList, outputTemplate, mixList;
  UInt64 counter = 0;  // the IO thread's

  std::unique_ptr<Clients> clients;
  std::atomic<Clients*> published{nullptr};
  std::atomic<Clients*> inUse{nullptr};

  std::thread thread;
  std::mutex wakeMutex;  // guards stopping; the IO thread holds it only while it waits
  std::condition_variable wake;
  bool stopping = false;

  explicit Run(std::unique_ptr<IODevice> d) : device(std::move(d)) {
    const UInt32 frames = device->frames;
    input.resize(sampleCount(device->inputChannels, frames));
    output.resize(sampleCount(device->outputChannels, frames));
    mix.resize(output.size());
    inputList = bufferList(device->inputChannels, input.data(), frames);
    outputTemplate = bufferList(device->outputChannels, output.data(), frames);
    outputList = outputTemplate;
    mixList = bufferList(device->outputChannels, mix.data(), frames);
  }

  /// One IO cycle. The IO thread.
  void cycle() {
    IODevice& d = *device;
    const UInt32 frames = d.frames;
    IOCycle stamps;
    d.clock(counter, static_cast<Float64>(counter * frames), stamps);
    if (!d.fillsInput) std::fill(input.begin(), input.end(), 0.0F);
    auto& inputBuffers = *reinterpret_cast<AudioBufferList*>(inputList.data());
    d.gather(stamps, inputBuffers);

    std::fill(mix.begin(), mix.end(), 0.0F);
    const Clients* current = acquire(published, inUse);
    bool first = true;
    for (const auto& proc : current->procs) {
      // The first IO proc writes straight into the zeroed mix, the others into a zeroed scratch
      // block that is added to it. Each gets a fresh copy of its list, which it may change.
      if (!first) std::fill(output.begin(), output.end(), 0.0F);
      std::memcpy(outputList.data(), (first ? mixList : outputTemplate).data(), outputList.size());
      (*proc)(&stamps.now, &inputBuffers, &stamps.inputTime, reinterpret_cast<AudioBufferList*>(outputList.data()),
              &stamps.outputTime);
      if (!first) {
        for (std::size_t i = 0; i < mix.size(); ++i) mix[i] += output[i];
      }
      first = false;
    }
    const auto& mixBuffers = *reinterpret_cast<AudioBufferList*>(mixList.data());
    for (const auto& voice : current->voices) {
      UInt32 first = 0;
      for (UInt32 i = 0; i < mixBuffers.mNumberBuffers; ++i) {
        const auto& buffer = mixBuffers.mBuffers[i];
        voice->source.addTo(voice->position, static_cast<float*>(buffer.mData), frames, buffer.mNumberChannels, first);
        first += buffer.mNumberChannels;
      }
      voice->position += frames;
    }
    inUse.store(nullptr);
    d.deliver(stamps, mixBuffers);
    ++counter;
  }

  /// The real-time clock's IO thread: a cycle at the end of every period of the host clock.
  void runRealTime(std::atomic<std::size_t>& threads) {
    onIOThread = true;
    sched_param priority{};
    priority.sched_priority = sched_get_priority_min(SCHED_FIFO) + 1;
    // Real-time priority where the system allows it; otherwise the thread stays normal.
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
    mach_timebase_info_data_t timebase{};
    mach_timebase_info(&timebase);
    const double periodTicks = device->frames / device->sampleRate * 1e9 * timebase.denom / timebase.numer;
    const UInt64 anchor = mach_absolute_time();
    for (UInt64 k = 1;; ++k) {
      const UInt64 due = anchor + static_cast<UInt64>(periodTicks * static_cast<double>(k));
      std::unique_lock lock(wakeMutex);
      for (UInt64 now = mach_absolute_time(); now < due && !stopping; now = mach_absolute_time()) {
        // Waits at most a few milliseconds at a time, so that a host clock that is moved by hand
        // (System/EmulatedSystem.h) is followed too.
        const double nanoseconds = static_cast<double>(due - now) * timebase.numer / timebase.denom;
        wake.wait_for(lock, std::min(std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds)),
                                     std::chrono::nanoseconds(std::chrono::milliseconds(5))));
      }
      if (stopping) break;
      lock.unlock();
      cycle();
    }
    threads.fetch_sub(1);
  }
};

IOEngine::IOEngine(AudioService::State& state)
    : state_(state), manual_(state.options.ioClock == AudioService::IOClock::manual) {}

IOEngine::~IOEngine() { reset(); }

OSStatus IOEngine::createIOProc(AudioDeviceIOProcID* outID, AudioObjectID device, const DispatchQueue* queue,
                                AudioDeviceIOBlock block) {
  if (onIOThread || queue != nullptr || !block) return kAudioHardwareIllegalOperationError;
  if (!describedFrameSize(device)) return kAudioHardwareBadDeviceError;
  const std::lock_guard lock(control_);
  if (const OSStatus status = std::exchange(failCreate_, 0)) return status;
  const UInt64 number = nextProc_++;
  procs_[number] = {device, std::make_shared<const AudioDeviceIOBlock>(std::move(block)), false};
  *outID = reinterpret_cast<AudioDeviceIOProcID>(static_cast<std::uintptr_t>(number));
  return 0;
}

OSStatus IOEngine::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc) {
  if (onIOThread) return kAudioHardwareIllegalOperationError;
  const std::lock_guard lock(control_);
  const auto found = procs_.find(reinterpret_cast<std::uintptr_t>(proc));
  if (found == procs_.end() || found->second.device != device) return kAudioHardwareBadObjectError;
  const bool started = found->second.started;
  procs_.erase(found);
  if (started) stopRun(device);
  return 0;
}

OSStatus IOEngine::start(AudioObjectID device, AudioDeviceIOProcID proc) {
  if (onIOThread) return kAudioHardwareIllegalOperationError;
  const std::lock_guard lock(control_);
  const auto found = procs_.find(reinterpret_cast<std::uintptr_t>(proc));
  if (found == procs_.end() || found->second.device != device) return kAudioHardwareBadObjectError;
  if (found->second.started) return 0;
  if (const OSStatus status = std::exchange(failStart_, 0)) return status;
  if (!runs_.contains(device)) {
    std::string uid;
    auto made = makeDevice(device, uid);
    if (!made) return kAudioHardwareBadDeviceError;
    if (const auto size = frameSizes_.find(device); size != frameSizes_.end()) made->frames = size->second;
    if (const OSStatus status = made->start()) return status;
    auto run = std::make_unique<Run>(std::move(made));
    run->id = device;
    run->uid = uid;
    found->second.started = true;
    publishClients(*run);
    Run& started = *run;
    runs_[device] = std::move(run);
    if (manual_) {
      publishRunList();
      if (!manualThread_.joinable()) {
        {
          const std::lock_guard wakeLock(manualMutex_);
          quit_ = false;
        }
        threads_.fetch_add(1);
        manualThread_ = std::thread([this] { manualLoop(); });
      }
    } else {
      threads_.fetch_add(1);
      started.thread = std::thread([&started, this] { started.runRealTime(threads_); });
    }
    return 0;
  }
  found->second.started = true;
  publishClients(*runs_[device]);
  return 0;
}

OSStatus IOEngine::stop(AudioObjectID device, AudioDeviceIOProcID proc) {
  if (onIOThread) return kAudioHardwareIllegalOperationError;
  const std::lock_guard lock(control_);
  const auto found = procs_.find(reinterpret_cast<std::uintptr_t>(proc));
  if (found == procs_.end() || found->second.device != device) return kAudioHardwareBadObjectError;
  if (!found->second.started) return 0;
  found->second.started = false;
  stopRun(device);
  return 0;
}

// Caller holds control_. Stops the device's run when no started IO proc is left on it, else
// publishes its new clients.
void IOEngine::stopRun(AudioObjectID device) {
  const auto run = runs_.find(device);
  if (run == runs_.end()) return;
  if (std::any_of(procs_.begin(), procs_.end(),
                  [&](const auto& entry) { return entry.second.device == device && entry.second.started; })) {
    publishClients(*run->second);
    return;
  }
  auto stopping = std::move(run->second);
  runs_.erase(run);
  if (manual_) {
    publishRunList();
    if (runs_.empty() && manualThread_.joinable()) {
      {
        const std::lock_guard lock(manualMutex_);
        quit_ = true;
      }
      manualWake_.notify_all();
      manualThread_.join();
    }
  } else {
    {
      const std::lock_guard lock(stopping->wakeMutex);
      stopping->stopping = true;
    }
    stopping->wake.notify_all();
    stopping->thread.join();
  }
  stopping->device->stop();
  // A simulated device with a record file writes what it kept.
  const auto path = state_.machine->read([&](const MachineDescription& machine) {
    for (const auto& d : machine.devices) {
      if (d.uid == stopping->uid) return d.record.path;
    }
    return std::string();
  });
  const auto recorder = recorders_.find(stopping->uid);
  if (!path.empty() && recorder != recorders_.end()) {
    if (!writeWAV(systemPath(path).string(), recorder->second->contents(), recorder->second->channels(),
                  stopping->device->sampleRate)) {
      std::fprintf(stderr, "audio service: cannot write the recording %s\n", path.c_str());
    }
  }
}

// Caller holds control_.
void IOEngine::publishClients(Run& run) {
  auto clients = std::make_unique<Clients>();
  for (const auto& [number, proc] : procs_) {
    if (proc.device == run.id && proc.started) clients->procs.push_back(proc.block);
  }
  using Playing = std::vector<std::pair<pid_t, Signal>>;
  const auto playing = state_.machine->read([&](const MachineDescription& machine) {
    Playing result;
    for (const auto& process : machine.processes) {
      const auto& target = process.outputDevice.empty() ? machine.defaultOutputDevice : process.outputDevice;
      if (process.playing && !run.uid.empty() && target == run.uid) result.emplace_back(process.pid, process.signal);
    }
    return result;
  });
  for (const auto& [pid, signal] : playing) {
    auto& voice = voices_[pid];
    if (!voice || voice->device != run.id) {
      try {
        voice = std::make_shared<Voice>(signal, run.device->sampleRate, run.id);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "audio service: process %d: %s\n", static_cast<int>(pid), error.what());
        continue;
      }
    }
    clients->voices.push_back(voice);
  }
  replace(run.clients, std::move(clients), run.published, run.inUse);
}

// Caller holds control_.
void IOEngine::publishRunList() {
  auto list = std::make_unique<RunList>();
  for (auto& [id, run] : runs_) list->runs.push_back(run.get());
  replace(runList_, std::move(list), publishedRuns_, runsInUse_);
}

void IOEngine::manualLoop() {
  onIOThread = true;
  std::unique_lock lock(manualMutex_);
  for (;;) {
    manualWake_.wait(lock, [this] { return quit_ || cyclesDone_ < cyclesRequested_; });
    if (quit_) break;
    lock.unlock();
    RunList* list = acquire(publishedRuns_, runsInUse_);
    for (Run* run : list->runs) run->cycle();
    runsInUse_.store(nullptr);
    lock.lock();
    if (++cyclesDone_ == cyclesRequested_) manualWake_.notify_all();
  }
  cyclesDone_ = cyclesRequested_;
  manualWake_.notify_all();
  threads_.fetch_sub(1);
}

void IOEngine::runCycles(UInt64 cycles) {
  std::unique_lock lock(manualMutex_);
  if (!manualThread_.joinable() || quit_) return;
  cyclesRequested_ += cycles;
  manualWake_.notify_all();
  manualWake_.wait(lock, [this] { return cyclesDone_ >= cyclesRequested_; });
}

void IOEngine::refresh() {
  const std::lock_guard lock(control_);
  for (auto& [id, run] : runs_) publishClients(*run);
}

void IOEngine::reset() {
  const std::lock_guard lock(control_);
  for (auto& [number, proc] : procs_) proc.started = false;
  while (!runs_.empty()) stopRun(runs_.begin()->first);
  procs_.clear();
  voices_.clear();
}

UInt32 IOEngine::bufferFrameSize(AudioObjectID device) {
  {
    const std::lock_guard lock(control_);
    if (const auto found = frameSizes_.find(device); found != frameSizes_.end()) return found->second;
  }
  return describedFrameSize(device).value_or(0);
}

OSStatus IOEngine::setBufferFrameSize(AudioObjectID device, UInt32 frames) {
  if (frames < 15 || frames > 4096) return kAudioHardwareIllegalOperationError;
  const std::lock_guard lock(control_);
  frameSizes_[device] = frames;
  return 0;
}

std::size_t IOEngine::ioProcCount() const {
  const std::lock_guard lock(control_);
  return procs_.size();
}

std::vector<float> IOEngine::recording(const std::string& uid) const {
  const std::lock_guard lock(control_);
  const auto found = recorders_.find(uid);
  return found == recorders_.end() ? std::vector<float>() : found->second->contents();
}

void IOEngine::failNextIOProcCreation(OSStatus status) {
  const std::lock_guard lock(control_);
  failCreate_ = status;
}

void IOEngine::failNextStart(OSStatus status) {
  const std::lock_guard lock(control_);
  failStart_ = status;
}

}  // namespace platform
