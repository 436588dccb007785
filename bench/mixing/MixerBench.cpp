// Render cost of the mixer for three plans and three cycle lengths, each measured beside:
//  - traffic: the memory traffic a cycle cannot avoid over the same buffers (clear every output
//    buffer, one contiguous read pass over every input buffer a route or meter reads, one
//    contiguous read-modify-write pass over every output buffer a route writes);
//  - scalar: the cycle written as a plain loop, one route and one meter at a time.
// The three contenders run in alternating batches and each keeps its fastest batch, which makes
// the ratios robust against other load on the machine. Read the ratios off the counters:
// x_traffic = render / traffic, scalar_x_traffic = scalar / traffic.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "TestBufferList.hpp"
#include "mixing/Mixer.hpp"

#include "Batches.hpp"

namespace velmo {
namespace {

using test_support::TestBufferList;
using Segments = std::vector<AggregateLayout::Segment>;

UUID id(std::uint32_t n) {
  UUID::Bytes bytes{};
  bytes[12] = static_cast<std::uint8_t>(n >> 24);
  bytes[13] = static_cast<std::uint8_t>(n >> 16);
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return UUID(bytes);
}

// A virtual device of `channels` channels (one interleaved stream each way), `sources` stereo
// application taps feeding consecutive channel pairs, and `monitors` stereo output devices
// playing consecutive channel pairs, laid out as the engine lays out its aggregate device.
struct Scenario {
  std::int64_t channels;
  int sources;
  int monitors;
};

constexpr Scenario kSmall{2, 1, 1};
constexpr Scenario kTypical{2, 8, 2};
constexpr Scenario kLarge{64, 32, 8};

struct Rig {
  RoutePlan plan;
  Segments input, output;
  std::vector<float> gains;
};

Rig makeRig(const Scenario& scenario) {
  VirtualDevice device(id(0), "Mix", "vd", scenario.channels, true, {}, {});
  Rig rig;
  rig.input.push_back({AggregateMember::device("vd"), {scenario.channels}});
  rig.output.push_back({AggregateMember::device("vd"), {scenario.channels}});
  std::map<UUID, AggregateMember> members;
  std::set<UUID> active;
  for (int s = 0; s < scenario.sources; ++s) {
    const auto first = (2 * s) % scenario.channels;
    device.sources.push_back({id(1000 + static_cast<std::uint32_t>(s)),
                              SourceKind::application("com.example.app", "App"),
                              true,
                              false,
                              1.0F,
                              false,
                              {{0, first}, {1, first + 1}}});
    members.emplace(device.sources.back().id, AggregateMember::tap(device.sources.back().id));
  }
  for (int m = 0; m < scenario.monitors; ++m) {
    const auto first = (2 * m) % scenario.channels;
    const auto uid = "monitor" + std::to_string(m);
    device.monitors.push_back(
        {id(2000 + static_cast<std::uint32_t>(m)), uid, uid, true, false, 1.0F, {{first, 0}, {first + 1, 1}}});
    active.insert(device.monitors.back().id);
    rig.output.push_back({AggregateMember::device(uid), {2}});
  }
  for (const auto& source : device.sources) rig.input.push_back({AggregateMember::tap(source.id), {2}});
  rig.plan = RoutePlan::build(device, rig.input, rig.output, members, active);
  for (std::int64_t k = 0; k < rig.plan.gainSlotCount; ++k) rig.gains.push_back(0.5F + 0.01F * static_cast<float>(k));
  return rig;
}

// The plain form of one cycle: clear, then each route and each meter in turn with an
// indexed scalar loop.
void scalarRender(const RoutePlan& plan, const std::vector<ChannelRef>& inRefs, const std::vector<ChannelRef>& outRefs,
                  const std::vector<float>& gains, const AudioBufferList* input, AudioBufferList* output,
                  std::vector<float>& meters) {
  const AudioBuffer* in = input->mBuffers;
  AudioBuffer* out = output->mBuffers;
  for (UInt32 b = 0; b < output->mNumberBuffers; ++b) std::memset(out[b].mData, 0, out[b].mDataByteSize);
  for (const auto& route : plan.routes) {
    const float g = gains[static_cast<std::size_t>(route.gainSlot)];
    if (!(g > 0.0F)) continue;
    const auto& i = inRefs[static_cast<std::size_t>(route.input)];
    const auto& o = outRefs[static_cast<std::size_t>(route.output)];
    const auto* src = static_cast<const float*>(in[i.buffer].mData);
    auto* dst = static_cast<float*>(out[o.buffer].mData);
    const auto frames = std::min<std::int64_t>(in[i.buffer].mDataByteSize / (4 * i.stride),
                                               out[o.buffer].mDataByteSize / (4 * o.stride));
    for (std::int64_t f = 0; f < frames; ++f) dst[o.offset + f * o.stride] += src[i.offset + f * i.stride] * g;
  }
  for (std::size_t m = 0; m < plan.meterInputs.size(); ++m) {
    const auto& r = inRefs[static_cast<std::size_t>(plan.meterInputs[m])];
    const auto* src = static_cast<const float*>(in[r.buffer].mData);
    const auto frames = static_cast<std::int64_t>(in[r.buffer].mDataByteSize) / (4 * r.stride);
    float peak = 0.0F;
    for (std::int64_t f = 0; f < frames; ++f) peak = std::max(peak, std::fabs(src[r.offset + f * r.stride]));
    meters[m] = std::max(meters[m], peak);
  }
}

class Fixture {
 public:
  Fixture(const Scenario& scenario, std::size_t frames)
      : rig_(makeRig(scenario)),
        mixer_(rig_.plan, rig_.input, rig_.output),
        input_(flattenedStreamChannels(rig_.input), frames),
        output_(flattenedStreamChannels(rig_.output), frames),
        meters_(rig_.plan.meterInputs.size()) {
    mixer_.setGains(rig_.gains);
    for (std::size_t b = 0; b < flattenedStreamChannels(rig_.input).size(); ++b) {
      auto& samples = input_.samples(b);
      for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i + 31 * b) * 0.01F);
    }
    std::set<std::int64_t> read, written;
    for (const auto& route : rig_.plan.routes) {
      read.insert(mixer_.inputRefs()[static_cast<std::size_t>(route.input)].buffer);
      written.insert(mixer_.outputRefs()[static_cast<std::size_t>(route.output)].buffer);
    }
    for (const auto channel : rig_.plan.meterInputs)
      read.insert(mixer_.inputRefs()[static_cast<std::size_t>(channel)].buffer);
    readBuffers_.assign(read.begin(), read.end());
    writtenBuffers_.assign(written.begin(), written.end());
  }

  void render() { mixer_.render(input_.list(), output_.list()); }

  // The mixer and the scalar loop must produce the same cycle, or the comparison means nothing.
  bool agree() {
    render();
    std::vector<std::vector<float>> rendered;
    for (std::size_t b = 0; b < flattenedStreamChannels(rig_.output).size(); ++b)
      rendered.push_back(output_.samples(b));
    scalar();
    for (std::size_t b = 0; b < rendered.size(); ++b) {
      for (std::size_t i = 0; i < rendered[b].size(); ++i) {
        if (std::fabs(rendered[b][i] - output_.samples(b)[i]) > 1e-6F) return false;
      }
    }
    return !mixer_.hasMismatch() && std::any_of(rendered[0].begin(), rendered[0].end(), [](float x) { return x != 0; });
  }

  void scalar() {
    scalarRender(rig_.plan, mixer_.inputRefs(), mixer_.outputRefs(), rig_.gains, input_.list(), output_.list(),
                 meters_);
  }

  void traffic() {
    AudioBufferList* out = output_.list();
    for (UInt32 b = 0; b < out->mNumberBuffers; ++b) {
      std::memset(output_.buffer(b).mData, 0, output_.buffer(b).mDataByteSize);
    }
    std::uint32_t seen = 0;
    for (const auto b : readBuffers_) {
      const auto& buffer = input_.buffer(static_cast<std::size_t>(b));
      const auto* samples = static_cast<const float*>(buffer.mData);
      for (std::size_t i = 0; i < buffer.mDataByteSize / 4; ++i) seen |= std::bit_cast<std::uint32_t>(samples[i]);
    }
    benchmark::DoNotOptimize(seen);
    float addend = 0.0F;
    benchmark::DoNotOptimize(addend);
    for (const auto b : writtenBuffers_) {
      const auto& buffer = output_.buffer(static_cast<std::size_t>(b));
      auto* samples = static_cast<float*>(buffer.mData);
      for (std::size_t i = 0; i < buffer.mDataByteSize / 4; ++i) samples[i] += addend;
    }
    benchmark::ClobberMemory();
  }

 private:
  Rig rig_;
  Mixer mixer_;
  TestBufferList input_;
  TestBufferList output_;
  std::vector<float> meters_;
  std::vector<std::int64_t> readBuffers_;
  std::vector<std::int64_t> writtenBuffers_;
};

using bench::secondsPerCycle;

constexpr int kRounds = 300;

void mix(benchmark::State& state, Scenario scenario) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  Fixture fixture(scenario, frames);
  if (!fixture.agree()) {
    state.SkipWithError("the mixer and the scalar loop disagree");
    return;
  }
  const int batch = static_cast<int>(std::max<std::size_t>(1, 8192 / frames));
  double render = std::numeric_limits<double>::infinity();
  double traffic = render;
  double scalar = render;
  for (auto _ : state) {  // one round: a batch of each contender
    traffic = std::min(traffic, secondsPerCycle([&] { fixture.traffic(); }, batch));
    const double renderBatch = secondsPerCycle([&] { fixture.render(); }, batch);
    render = std::min(render, renderBatch);
    scalar = std::min(scalar, secondsPerCycle([&] { fixture.scalar(); }, batch));
    state.SetIterationTime(renderBatch);
  }
  state.counters["render_ns"] = render * 1e9;
  state.counters["traffic_ns"] = traffic * 1e9;
  state.counters["scalar_ns"] = scalar * 1e9;
  state.counters["x_traffic"] = render / traffic;
  state.counters["scalar_x_traffic"] = scalar / traffic;
}

BENCHMARK_CAPTURE(mix, small, kSmall)->Arg(64)->Arg(512)->Arg(4096)->UseManualTime()->Iterations(kRounds);
BENCHMARK_CAPTURE(mix, typical, kTypical)->Arg(64)->Arg(512)->Arg(4096)->UseManualTime()->Iterations(kRounds);
BENCHMARK_CAPTURE(mix, large, kLarge)->Arg(64)->Arg(512)->Arg(4096)->UseManualTime()->Iterations(kRounds);

}  // namespace
}  // namespace velmo

BENCHMARK_MAIN();
