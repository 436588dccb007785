// The routing host's whole path, as a user runs it: velmo-router on the default emulated machine
// (with the built driver), routing the machine's three applications (Music, Safari through its
// WebKit helper, FaceTime) and the built-in microphone into a two-channel virtual device that plays
// on the built-in speakers, on the real-time IO clock, at 512, 32, 64 and 128 frames per IO period:
//
//   routingPath/daemon:0/frames:N  the router alone, with its embedded audio service;
//   routingPath/daemon:1/frames:N  the router as a client of velmo-audiod, which runs the machine
//     (every IO cycle handed to the router's IO proc thread through shared memory and back).
//
// Each route runs as real processes; once its device runs, the CPU time of the processes (their
// CPU-time clocks: every thread, user and system time) is measured over slices of real time, which
// is audio time. Counters: core_share = CPU seconds per second of audio (all processes), router_share
// and daemon_share the two parts of it, ns_per_frame = CPU nanoseconds per frame of audio,
// x_512 = core_share / the 512-frame route's core_share in this run (the same mode; measured first),
// dropouts = the overloads the router reported while measured.
//
// Beside each route, in the same run, what its wake-ups alone cost on this machine: a thread at
// real-time priority woken at every period's due time, as the IO thread is, and for the daemon a
// second thread woken through a futex each cycle and waited for, as a client's IO proc thread is
// (wakeup_share, their CPU time per second). above_wakeups_us = (core_share - wakeup_share) per
// cycle in microseconds: the cost of a cycle beyond its wake-ups (work per frame included).
//
// And while each route is measured, how late a bare thread wakes on this machine: a thread at the
// IO thread's real-time priority sleeping (clock_nanosleep) until every period's due time and
// counting the wakes late by more than a period, the rule by which the IO thread skips ahead and
// counts an overload, and for the daemon a second such thread woken each cycle whose answer must
// come within a period of the wake, as a handed-off cycle's (bare_dropouts; bare_late_max_us the
// latest wake). Dropouts that bare threads show alike come from the machine (a vCPU, a kernel that
// lets a running task finish its system call before a woken real-time thread gets its CPU), not
// from the route.
//
// Each route is measured over --benchmark_min_time seconds of audio (3 when not given; the test
// registration's brief run measures one slice of 0.25 s).

#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "BackgroundProcess.hpp"
#include "TestMachine.hpp"

namespace {

namespace fs = std::filesystem;
using velmo::test_support::Process;
using velmo::test_support::TestMachine;
using Clock = std::chrono::steady_clock;

constexpr double kSliceSeconds = 0.5;
constexpr double kBriefSliceSeconds = 0.25;
constexpr double kDefaultAudioSeconds = 3;
constexpr auto kWarmUp = std::chrono::milliseconds(500);
constexpr auto kStartBound = std::chrono::seconds(30);
constexpr double kSampleRate = 48000;  // the default machine's devices'

double audioSeconds = kDefaultAudioSeconds;  // per route, from the command line

/// The default machine's applications and microphone into one virtual device on the speakers, at
/// `frames` per IO period.
std::string configuration(int frames) {
  using nlohmann::json;
  const auto stereo = json::array({{{"source", 0}, {"destination", 0}}, {{"source", 1}, {"destination", 1}}});
  json sources = json::array();
  const std::vector<std::pair<std::string, std::string>> applications{
      {"com.apple.Music", "Music"}, {"com.apple.Safari", "Safari"}, {"com.apple.FaceTime", "FaceTime"}};
  int n = 0;
  for (const auto& [bundle, name] : applications) {
    sources.push_back({{"id", "0B7E4C1A-2F3D-4A5B-8C6D-7E8F90A1B21" + std::to_string(n++)},
                       {"kind", {{"application", {{"bundleID", bundle}, {"name", name}}}}},
                       {"enabled", true},
                       {"muted", false},
                       {"gain", 0.5},
                       {"muteOriginal", true},
                       {"routes", stereo}});
  }
  sources.push_back(
      {{"id", "0B7E4C1A-2F3D-4A5B-8C6D-7E8F90A1B220"},
       {"kind", {{"inputDevice", {{"uid", "BuiltInMicrophoneDevice"}, {"name", "Built-in Microphone"}}}}},
       {"enabled", true},
       {"muted", false},
       {"gain", 1.0},
       {"muteOriginal", false},
       {"routes", json::array({{{"source", 0}, {"destination", 0}}, {{"source", 0}, {"destination", 1}}})}});
  const json monitor{{"id", "0B7E4C1A-2F3D-4A5B-8C6D-7E8F90A1B230"},
                     {"deviceUID", "BuiltInSpeakerDevice"},
                     {"deviceName", "Built-in Speakers"},
                     {"enabled", true},
                     {"muted", false},
                     {"gain", 1.0},
                     {"routes", stereo}};
  const json device{{"id", "0B7E4C1A-2F3D-4A5B-8C6D-7E8F90A1B201"},
                    {"name", "Bench Mix"},
                    {"uid", "com.zentari.audio.device.bench"},
                    {"channels", 2},
                    {"enabled", true},
                    {"bufferFrameSize", frames},
                    {"sources", sources},
                    {"monitors", json::array({monitor})}};
  return json{{"version", 1}, {"devices", json::array({device})}}.dump(2);
}

/// The CPU time a process has used so far, every thread of it (its CPU-time clock); NaN when it
/// cannot be read.
double cpuSeconds(pid_t pid) {
  clockid_t clock{};
  timespec used{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0) return std::nan("");
  return static_cast<double>(used.tv_sec) + (static_cast<double>(used.tv_nsec) * 1e-9);
}

/// A route running as processes on a machine of its own: velmo-audiod when `daemon`, and
/// velmo-router with the configuration at `frames`, whose status lines a thread reads.
class Route {
 public:
  Route(bool daemon, int frames) : frames_(frames) {
    const auto config = machine_.root() / "configuration.json";
    std::ofstream(config) << configuration(frames);
    fs::create_directories(machine_.root() / "home");
    const std::vector<std::string> environment{machine_.rootVariable(), "HOME=" + (machine_.root() / "home").string()};
    if (daemon) {
      daemon_ = std::make_unique<Process>(VELMO_AUDIOD_PATH, std::vector<std::string>{"--io-clock", "real-time"},
                                          environment);
      if (daemon_->readErrorLine().find("serving") == std::string::npos) throw std::runtime_error("no daemon");
    }
    router_ = std::make_unique<Process>(VELMO_ROUTER_PATH, std::vector<std::string>{"--config", config, "--json"},
                                        environment);
    reader_ = std::thread([this] { readStatus(); });
  }
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;
  ~Route() {
    router_->signal(SIGTERM);
    reader_.join();
    router_->wait();
    if (daemon_) {
      daemon_->signal(SIGTERM);
      daemon_->wait();
    }
  }

  /// Waits until the device runs at its period; false when it does not within the bound.
  bool waitRunning() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kStartBound, [this] { return running_ || ended_; }) && running_;
  }
  [[nodiscard]] UInt64 dropouts() {
    const std::lock_guard lock(mutex_);
    return dropouts_;
  }
  [[nodiscard]] double routerSeconds() const { return cpuSeconds(router_->pid()); }
  [[nodiscard]] double daemonSeconds() const { return daemon_ ? cpuSeconds(daemon_->pid()) : 0.0; }

 private:
  void readStatus() {
    for (;;) {
      const auto line = router_->readLine();
      if (line.empty()) break;
      const auto status = nlohmann::json::parse(line, nullptr, false);
      if (!status.is_object() || !status.contains("status")) continue;
      const std::lock_guard lock(mutex_);
      running_ = status["status"] == "Running" && status["period"] == frames_;
      dropouts_ = status.value("dropouts", dropouts_);
      changed_.notify_all();
    }
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  int frames_;
  // A short name: the daemon's socket path under the root must fit.
  TestMachine machine_{{.driver = true, .linkDriver = true, .startService = false, .name = "vrp"}};
  std::unique_ptr<Process> daemon_;
  std::unique_ptr<Process> router_;
  std::thread reader_;
  std::mutex mutex_;  // guards the four below
  std::condition_variable changed_;
  bool running_ = false;
  bool ended_ = false;
  UInt64 dropouts_ = 0;
};

struct Cost {
  double router = 0;  // CPU seconds per second of audio
  double daemon = 0;
  UInt64 dropouts = 0;
  UInt64 bareDropouts = 0;  // the late cycles of bare real-time threads meanwhile (BareWakeups)
  double bareLateMax = 0;   // its latest wake, in seconds
  [[nodiscard]] double total() const { return router + daemon; }
};

/// The calling thread at the IO thread's real-time priority, where the system allows it.
void realTimePriority() {
  sched_param parameters{};
  parameters.sched_priority = sched_get_priority_min(SCHED_FIFO) + 1;
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
}

void futexWait(std::atomic<UInt32>& word, UInt32 expected, const timespec* timeout = nullptr) {
  syscall(SYS_futex, reinterpret_cast<UInt32*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void futexWake(std::atomic<UInt32>& word) {
  syscall(SYS_futex, reinterpret_cast<UInt32*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

/// A bare thread at the IO thread's priority woken at every period's due time while it lives (see
/// the top of this file); with `handOff`, as the daemon's IO thread does, it wakes a second such
/// thread through a futex each cycle and waits for its answer until a period after its own wake:
/// an answer not in by then is late, and so is every cycle that finds the second thread still on
/// an older one (it is not handed over).
class BareWakeups {
 public:
  BareWakeups(bool handOff, int frames) : handOff_(handOff) {
    if (handOff_) partner_ = std::thread([this] { serve(); });
    thread_ = std::thread([this, frames] { run(frames); });
  }
  BareWakeups(const BareWakeups&) = delete;
  BareWakeups& operator=(const BareWakeups&) = delete;
  ~BareWakeups() { stop(); }

  /// Ends the threads (once) and gives the cycles that were late: woken later than a period after
  /// their due time, or not answered within a period of the wake.
  UInt64 stop() {
    quit_.store(true);
    if (thread_.joinable()) thread_.join();
    if (partner_.joinable()) {
      request_.fetch_add(1);
      futexWake(request_);
      partner_.join();
    }
    return late_;
  }
  /// The latest wake, in seconds; after `stop`.
  [[nodiscard]] double latest() const { return static_cast<double>(latestNs_) * 1e-9; }

 private:
  static std::int64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000) + now.tv_nsec;
  }
  void run(int frames) {
    realTimePriority();
    const auto period = static_cast<std::int64_t>(1e9 * frames / kSampleRate);
    std::int64_t due = nowNs();
    while (!quit_.load()) {
      due += period;
      const timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
      const std::int64_t woke = nowNs();
      latestNs_ = std::max(latestNs_, woke - due);
      bool late = false;
      // Late by more than a period: it skips ahead, as the IO thread does.
      if (woke - due > period) {
        late = true;
        due = woke;
      }
      if (handOff_) late = !handOver(woke + period) || late;
      if (late) ++late_;
    }
  }
  /// Wakes the second thread and waits for its answer until `deadline`; false when it is still on
  /// an older cycle or does not answer by then.
  bool handOver(std::int64_t deadline) {
    const UInt32 previous = request_.load();
    if (answered_.load() != previous) return false;
    const UInt32 next = previous + 1;
    request_.store(next);
    futexWake(request_);
    for (UInt32 now = answered_.load(); now != next; now = answered_.load()) {
      const std::int64_t left = deadline - nowNs();
      if (left <= 0) return false;
      const timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      futexWait(answered_, now, &wait);
    }
    return true;
  }
  void serve() {
    realTimePriority();
    UInt32 seen = 0;
    for (;;) {
      while (request_.load() == seen && !quit_.load()) futexWait(request_, seen);
      // Every cycle asked for is answered, the last one before quitting too.
      if (request_.load() == seen) break;
      seen = request_.load();
      answered_.store(seen);
      futexWake(answered_);
    }
  }

  const bool handOff_;
  std::atomic<bool> quit_{false};
  std::atomic<UInt32> request_{0};
  std::atomic<UInt32> answered_{0};
  UInt64 late_ = 0;  // the thread's until it is joined
  std::int64_t latestNs_ = 0;
  std::thread partner_;
  std::thread thread_;
};

/// Runs the route and gives its cost over `slices` (a callable that runs the measured slices of
/// real time) once its device runs; none when it does not.
template <typename Slices>
std::optional<Cost> measure(bool daemon, int frames, Slices&& slices) {
  Route route(daemon, frames);
  if (!route.waitRunning()) return std::nullopt;
  std::this_thread::sleep_for(kWarmUp);
  const double router = route.routerSeconds();
  const double served = route.daemonSeconds();
  const UInt64 dropouts = route.dropouts();
  const auto start = Clock::now();
  BareWakeups bare(daemon, frames);
  slices();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Cost cost;
  cost.bareDropouts = bare.stop();
  cost.bareLateMax = bare.latest();
  cost.router = (route.routerSeconds() - router) / seconds;
  cost.daemon = (route.daemonSeconds() - served) / seconds;
  cost.dropouts = route.dropouts() - dropouts;
  return cost;
}

double threadSeconds() {
  timespec used{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return static_cast<double>(used.tv_sec) + (static_cast<double>(used.tv_nsec) * 1e-9);
}

/// The CPU seconds per second that `seconds` of cycles at `frames` per period cost in wake-ups
/// alone: a thread sleeping until each cycle's due time and, with `handOff`, waking a second
/// thread through a futex and sleeping until it answers.
double wakeupShare(bool handOff, int frames, double seconds) {
  std::atomic<UInt32> request{0};
  std::atomic<UInt32> answered{0};
  std::atomic<bool> quit{false};
  double served = 0;
  std::thread client;
  if (handOff) {
    client = std::thread([&] {
      realTimePriority();
      const double start = threadSeconds();
      UInt32 seen = 0;
      for (;;) {
        while (request.load() == seen && !quit.load()) futexWait(request, seen);
        if (quit.load()) break;
        seen = request.load();
        answered.store(seen);
        futexWake(answered);
      }
      served = threadSeconds() - start;
    });
  }
  double cycled = 0;
  std::thread io([&] {
    realTimePriority();
    const double start = threadSeconds();
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * frames / kSampleRate));
    const auto cycles = static_cast<std::int64_t>(seconds * kSampleRate / frames);
    auto due = Clock::now();
    for (std::int64_t k = 0; k < cycles; ++k) {
      due += period;
      std::this_thread::sleep_until(due);
      if (!handOff) continue;
      const UInt32 next = request.load() + 1;
      request.store(next);
      futexWake(request);
      for (UInt32 now = answered.load(); now != next; now = answered.load()) futexWait(answered, now);
    }
    cycled = threadSeconds() - start;
  });
  io.join();
  if (handOff) {
    quit.store(true);
    request.fetch_add(1);
    futexWake(request);
    client.join();
  }
  return (cycled + served) / seconds;
}

std::map<bool, double> baselines;  // per mode, the 512-frame route's core share in this run

int slicesPerRoute() { return std::max(1, static_cast<int>(std::lround(audioSeconds / kSliceSeconds))); }
double sliceSeconds() { return audioSeconds < 1 ? kBriefSliceSeconds : kSliceSeconds; }

/// One slice of real time; gives its length.
double slice() {
  const auto begun = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(sliceSeconds()));
  return std::chrono::duration<double>(Clock::now() - begun).count();
}

void routingPath(benchmark::State& state) {
  const bool daemon = state.range(0) != 0;
  const int frames = static_cast<int>(state.range(1));
  if (frames != 512 && !baselines.contains(daemon)) {
    const auto baseline = measure(daemon, 512, [] {
      for (int i = 0; i < slicesPerRoute(); ++i) slice();
    });
    if (!baseline) {
      state.SkipWithError("the 512-frame route did not run");
      return;
    }
    baselines[daemon] = baseline->total();
  }
  // The library's iterations are the slices of one route.
  const auto cost = measure(daemon, frames, [&] {
    for (auto _ : state) state.SetIterationTime(slice());
  });
  if (!cost) {
    state.SkipWithError("the route did not run");
    return;
  }
  if (frames == 512) baselines[daemon] = cost->total();
  const double wakeups = wakeupShare(daemon, frames, slicesPerRoute() * sliceSeconds());
  state.counters["core_share"] = cost->total();
  state.counters["wakeup_share"] = wakeups;
  state.counters["above_wakeups_us"] = (cost->total() - wakeups) * 1e6 * frames / kSampleRate;
  state.counters["router_share"] = cost->router;
  state.counters["daemon_share"] = cost->daemon;
  state.counters["ns_per_frame"] = cost->total() * 1e9 / kSampleRate;
  state.counters["x_512"] = cost->total() / baselines[daemon];
  state.counters["dropouts"] = static_cast<double>(cost->dropouts);
  state.counters["bare_dropouts"] = static_cast<double>(cost->bareDropouts);
  state.counters["bare_late_max_us"] = cost->bareLateMax * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  // The seconds of audio per route: --benchmark_min_time when given.
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view flag = "--benchmark_min_time=";
    const std::string_view argument = argv[i];
    if (argument.starts_with(flag)) audioSeconds = std::stod(std::string(argument.substr(flag.size())));
  }
  for (const bool daemon : {false, true}) {
    for (const int frames : {512, 32, 64, 128}) {
      benchmark::RegisterBenchmark("routingPath", routingPath)
          ->Args({daemon ? 1 : 0, frames})
          ->ArgNames({"daemon", "frames"})
          ->Iterations(slicesPerRoute())
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
