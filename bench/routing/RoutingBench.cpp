// One reconcile of the routing engine when nothing has changed, for 1, 8 and 32 devices of 32
// members each (24 application sources, 8 monitors), with a host of test doubles whose engines
// run and stay healthy. Measured beside the baseline of the same run: the work every reconcile
// has to do whatever it keeps, that is take the snapshot from the host, copy the configuration
// that apply stores, and resolve every device against the snapshot. The two run in alternating
// batches and each keeps its fastest batch. Read off the counters: x_resolve = reconcile /
// baseline, member_ns = reconcile time per configured member (flat when growth is linear).

#include <benchmark/benchmark.h>

#include <Dispatch/Dispatch.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Batches.hpp"
#include "RoutingEngine.hpp"
#include "testing/RoutingEngineTesting.hpp"

namespace velmo {
namespace {

using Access = testing::RoutingEngineAccess;

constexpr int kSources = 24;
constexpr int kMonitors = 8;
constexpr int kMembers = kSources + kMonitors;

UUID id(std::uint32_t n) {
  UUID::Bytes bytes{};
  bytes[12] = static_cast<std::uint8_t>(n >> 24);
  bytes[13] = static_cast<std::uint8_t>(n >> 16);
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return UUID(bytes);
}

/// A healthy engine that takes gain updates and reports no problem.
class NullEngine final : public RunningEngine {
 public:
  void watch(HALListener::Block /*listener*/) override {}
  std::optional<std::string> problem() override { return std::nullopt; }
  void stop() override {}
  void setGains(std::span<const float> gains) override { benchmark::DoNotOptimize(gains.data()); }
  std::vector<float> takeMeters() override { return {}; }
};

struct Rig {
  HALSnapshot snapshot;
  LoopConfiguration configuration;
  std::shared_ptr<RoutingEngine> routing;
};

Rig makeRig(int devices) {
  Rig rig;
  rig.snapshot.microphone = MicrophoneAccess::authorized;
  AudioObjectID next = 100;
  for (int m = 0; m < kMonitors; ++m) {
    const std::string uid = "monitor-" + std::to_string(m);
    rig.snapshot.devices[uid] = {next++, uid, uid, "model", {}, {2}, kAudioDeviceTransportTypeBuiltIn};
  }
  for (int s = 0; s < kSources; ++s) {
    rig.snapshot.processes.push_back({next++, 6000 + s, "com.example.app" + std::to_string(s), std::nullopt, true});
  }
  for (int d = 0; d < devices; ++d) {
    const std::string uid = "vd-" + std::to_string(d);
    rig.snapshot.devices[uid] = {
        next++, uid, uid, "com.zentari.audio.model.loopback", {64}, {64}, kAudioDeviceTransportTypeVirtual};
    VirtualDevice device(id(static_cast<std::uint32_t>(d) * 1000), "Device " + std::to_string(d), uid, 64, true, {},
                         {});
    for (int s = 0; s < kSources; ++s) {
      device.sources.push_back({id((static_cast<std::uint32_t>(d) * 1000) + 1 + static_cast<std::uint32_t>(s)),
                                SourceKind::application("com.example.app" + std::to_string(s), "App"),
                                true,
                                false,
                                0.5F,
                                false,
                                {{0, 2 * s}, {1, (2 * s) + 1}}});
    }
    for (int m = 0; m < kMonitors; ++m) {
      const std::string monitor = "monitor-" + std::to_string(m);
      device.monitors.push_back({id((static_cast<std::uint32_t>(d) * 1000) + 500 + static_cast<std::uint32_t>(m)),
                                 monitor,
                                 monitor,
                                 true,
                                 false,
                                 1.0F,
                                 {{2 * m, 0}, {(2 * m) + 1, 1}}});
    }
    rig.configuration.devices.push_back(std::move(device));
  }
  const HALSnapshot* snapshot = &rig.snapshot;
  rig.routing = RoutingEngine::create(EngineHost{
      [] { return MicrophoneAccess::authorized; },
      [snapshot](MicrophoneAccess /*access*/) { return *snapshot; },
      [](const VirtualDevice& /*device*/, const EngineResolution& /*resolution*/, const DeviceRuntime& runtime) {
        EngineHost::StartResult result{std::make_shared<NullEngine>(), runtime};
        result.runtime.status = DeviceStatus::running();
        return result;
      },
      [](std::function<void()> /*onHardwareChange*/, std::function<void()> /*onServiceRestart*/) {
        return std::vector<EngineHost::Token>{};
      },
      0.25,
      [] { return 0.0; },
  });
  return rig;
}

/// Every device running: the reconciles measured afterwards keep everything.
bool startAll(Rig& rig) {
  rig.routing->start();
  rig.routing->apply(rig.configuration);
  for (;;) {
    Access::startQueue(*rig.routing).sync([] {});
    Access::stopQueue(*rig.routing).sync([] {});
    if (platform::drainMainQueue() == 0) break;
  }
  return std::all_of(rig.routing->runtime().begin(), rig.routing->runtime().end(),
                     [](const auto& entry) { return entry.second.status == DeviceStatus::running(); }) &&
         rig.routing->runtime().size() == rig.configuration.devices.size();
}

using bench::secondsPerCycle;

constexpr int kRounds = 30;

void reconcile(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  Rig rig = makeRig(devices);
  if (!startAll(rig)) {
    state.SkipWithError("the devices did not all start");
    return;
  }
  const auto& host = Access::host(*rig.routing);
  const int batch = std::max(1, 64 / devices);
  double reconcile = std::numeric_limits<double>::infinity();
  double baseline = reconcile;
  for (auto _ : state) {  // one round: a batch of each
    baseline = std::min(baseline, secondsPerCycle(
                                      [&] {
                                        const LoopConfiguration stored = rig.configuration;
                                        const auto snapshot = host.snapshot(host.microphone());
                                        for (const auto& device : stored.devices) {
                                          benchmark::DoNotOptimize(EngineResolution::resolve(device, snapshot));
                                        }
                                      },
                                      batch));
    const double reconcileBatch = secondsPerCycle([&] { rig.routing->apply(rig.configuration); }, batch);
    reconcile = std::min(reconcile, reconcileBatch);
    state.SetIterationTime(reconcileBatch);
  }
  rig.routing->stop();
  state.counters["reconcile_us"] = reconcile * 1e6;
  state.counters["baseline_us"] = baseline * 1e6;
  state.counters["x_resolve"] = reconcile / baseline;
  state.counters["member_ns"] = reconcile * 1e9 / (devices * kMembers);
}

BENCHMARK(reconcile)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Iterations(kRounds);

}  // namespace
}  // namespace velmo

BENCHMARK_MAIN();
