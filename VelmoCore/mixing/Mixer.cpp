#include "mixing/Mixer.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <set>

#include "mixing/VectorKernels.hpp"

namespace velmo {
namespace {

// Every table slot and the mismatch cell are independent 32-bit values: relaxed order suffices,
// since no slot publishes other data.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Bytes of all buffers that one block of frames may touch. Small enough to stay in the
// processor's private cache, large enough that per-block overhead is negligible.
constexpr std::size_t kBlockBytes = 64 * 1024;
constexpr std::size_t kMinBlockFrames = 16;
constexpr std::size_t kMaxBlockFrames = 4096;

constexpr std::size_t kSampleBytes = sizeof(float);

// The meter lanes of the vector kernels: a whole-frame meter of a channel count dividing it can
// be taken in a mix's pass.
constexpr std::size_t kLanes = 16;

// Whole frames in a buffer of `stride` channels. A 32-bit division, and a shift for one or two
// channels: a 64-bit division costs as much as the rest of a short cycle's bookkeeping.
std::size_t framesIn(const AudioBuffer& buffer, std::ptrdiff_t stride) {
  const std::uint32_t samples = buffer.mDataByteSize / static_cast<std::uint32_t>(kSampleBytes);
  if (stride == 1) return samples;
  if (stride == 2) return samples >> 1U;
  if (stride > std::ptrdiff_t{UINT32_MAX}) return 0;
  return samples / static_cast<std::uint32_t>(stride);
}

}  // namespace

std::vector<ChannelRef> channelRefs(const std::vector<std::int64_t>& streamChannels) {
  std::vector<ChannelRef> refs;
  for (std::size_t b = 0; b < streamChannels.size(); ++b) {
    const auto n = streamChannels[b];
    for (std::int64_t k = 0; k < n; ++k) refs.push_back({static_cast<std::int64_t>(b), k, n});
  }
  return refs;
}

Mixer::Mixer(RoutePlan plan, const std::vector<AggregateLayout::Segment>& input,
             const std::vector<AggregateLayout::Segment>& output)
    : plan_(std::move(plan)) {
  const auto inputStreams = flattenedStreamChannels(input);
  const auto outputStreams = flattenedStreamChannels(output);
  outputStreams_ = outputStreams;
  inputRefs_ = channelRefs(inputStreams);
  outputRefs_ = channelRefs(outputStreams);
  expectedInputBuffers_ = static_cast<std::int64_t>(inputStreams.size());
  expectedOutputBuffers_ = static_cast<std::int64_t>(outputStreams.size());
  gainCount_ = std::max<std::int64_t>(plan_.gainSlotCount, 1);
  meterCount_ = std::max<std::int64_t>(static_cast<std::int64_t>(plan_.meterInputs.size()), 1);

  gains_ = std::make_unique<std::atomic<float>[]>(static_cast<std::size_t>(gainCount_));
  meters_ = std::make_unique<std::atomic<float>[]>(static_cast<std::size_t>(meterCount_));
  mismatch_ = std::make_unique<std::atomic<std::uint32_t>>(0U);
  for (std::int64_t k = 0; k < gainCount_; ++k) gains_[static_cast<std::size_t>(k)].store(0.0F, kRelaxed);
  for (std::int64_t i = 0; i < meterCount_; ++i) meters_[static_cast<std::size_t>(i)].store(0.0F, kRelaxed);

  std::set<std::int64_t> inputBuffers;
  std::set<std::int64_t> outputBuffers;
  for (const auto& route : plan_.routes) {
    assert(route.input >= 0 && route.input < static_cast<std::int64_t>(inputRefs_.size()));
    assert(route.output >= 0 && route.output < static_cast<std::int64_t>(outputRefs_.size()));
    assert(route.gainSlot >= 0 && route.gainSlot < gainCount_);
    const auto& in = inputRefs_[static_cast<std::size_t>(route.input)];
    const auto& out = outputRefs_[static_cast<std::size_t>(route.output)];
    inputBuffers.insert(in.buffer);
    outputBuffers.insert(out.buffer);
    if (!routeRuns_.empty()) {
      auto& last = routeRuns_.back();
      if (last.gainSlot == route.gainSlot && last.inputBuffer == in.buffer && last.outputBuffer == out.buffer &&
          in.offset == last.inputOffset + last.channels && out.offset == last.outputOffset + last.channels) {
        ++last.channels;
        continue;
      }
    }
    routeRuns_.push_back({static_cast<std::uint32_t>(route.gainSlot), static_cast<std::uint32_t>(in.buffer),
                          static_cast<std::uint32_t>(out.buffer), 1U, in.offset, in.stride, out.offset, out.stride,
                          false});
  }

  // Output buffers whose runs all read and write whole frames of the buffer's width are summed
  // in registers; the other runs keep the general path, which clears first.
  std::vector<std::vector<std::size_t>> runsInto(outputStreams.size());
  std::vector<std::uint8_t> wholeFrames(outputStreams.size(), 1);
  for (std::size_t r = 0; r < routeRuns_.size(); ++r) {
    const auto& run = routeRuns_[r];
    runsInto[run.outputBuffer].push_back(r);
    const auto width = static_cast<std::ptrdiff_t>(run.channels);
    if (width != run.inputStride || width != run.outputStride) wholeFrames[run.outputBuffer] = 0;
  }
  clearOutput_.assign(outputStreams.size(), 1);
  std::size_t widestMix = 0;
  for (std::size_t b = 0; b < outputStreams.size(); ++b) {
    if (runsInto[b].empty() || wholeFrames[b] == 0) continue;
    clearOutput_[b] = 0;
    outputMixes_.push_back({static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(mixSources_.size()),
                            static_cast<std::uint32_t>(runsInto[b].size()), static_cast<std::size_t>(outputStreams[b]),
                            kNoMeter, 0});
    for (const auto r : runsInto[b]) mixSources_.push_back({routeRuns_[r].gainSlot, routeRuns_[r].inputBuffer});
    widestMix = std::max(widestMix, runsInto[b].size());
  }
  std::erase_if(routeRuns_, [&](const RouteRun& run) { return clearOutput_[run.outputBuffer] == 0; });

  // Opening runs: where the first writers of a buffer's channels are whole runs that together
  // cover every channel, they can store instead of adding onto a cleared buffer.
  openingRuns_.assign(outputStreams.size(), 0);
  for (std::size_t b = 0; b < outputStreams.size(); ++b) {
    if (clearOutput_[b] == 0 || outputStreams[b] <= 0) continue;
    std::vector<std::size_t> firstWriter(static_cast<std::size_t>(outputStreams[b]), routeRuns_.size());
    std::vector<std::size_t> opened(routeRuns_.size(), 0);
    for (std::size_t r = 0; r < routeRuns_.size(); ++r) {
      const auto& run = routeRuns_[r];
      if (run.outputBuffer != b) continue;
      for (std::size_t k = 0; k < run.channels; ++k) {
        auto& writer = firstWriter[static_cast<std::size_t>(run.outputOffset) + k];
        if (writer == routeRuns_.size()) {
          writer = r;
          ++opened[r];
        }
      }
    }
    bool covered = std::find(firstWriter.begin(), firstWriter.end(), routeRuns_.size()) == firstWriter.end();
    for (std::size_t r = 0; r < routeRuns_.size() && covered; ++r) {
      covered = opened[r] == 0 || opened[r] == routeRuns_[r].channels;
    }
    if (!covered) continue;
    for (std::size_t r = 0; r < routeRuns_.size(); ++r) {
      if (opened[r] == 0) continue;
      routeRuns_[r].opening = true;
      ++openingRuns_[b];
    }
  }

  for (std::size_t i = 0; i < plan_.meterInputs.size(); ++i) {
    const auto channel = plan_.meterInputs[i];
    assert(channel >= 0 && channel < static_cast<std::int64_t>(inputRefs_.size()));
    const auto& ref = inputRefs_[static_cast<std::size_t>(channel)];
    inputBuffers.insert(ref.buffer);
    if (!meterRuns_.empty()) {
      auto& last = meterRuns_.back();
      if (last.buffer == ref.buffer && ref.offset == last.offset + last.channels) {
        ++last.channels;
        continue;
      }
    }
    meterRuns_.push_back(
        {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(ref.buffer), 1U, ref.offset, ref.stride});
  }

  // A meter over whole frames of a buffer that a mix reads goes with the first such mix.
  for (std::size_t m = 0; m < meterRuns_.size(); ++m) {
    const auto& run = meterRuns_[m];
    const auto width = static_cast<std::ptrdiff_t>(run.channels);
    if (run.offset != 0 || width != run.stride || kLanes % run.channels != 0) continue;
    for (auto& mix : outputMixes_) {
      if (mix.meterRun != kNoMeter || mix.channels != run.channels) continue;
      for (std::uint32_t s = 0; s < mix.sourceCount && mix.meterRun == kNoMeter; ++s) {
        if (mixSources_[mix.firstSource + s].inputBuffer == run.buffer) {
          mix.meterRun = static_cast<std::uint32_t>(m);
          mix.meteredSource = s;
        }
      }
      if (mix.meterRun != kNoMeter) break;
    }
  }

  std::size_t bytesPerFrame = 0;
  for (const auto b : inputBuffers) bytesPerFrame += kSampleBytes * static_cast<std::size_t>(inputStreams[b]);
  for (const auto b : outputBuffers) bytesPerFrame += kSampleBytes * static_cast<std::size_t>(outputStreams[b]);
  blockFrames_ = bytesPerFrame == 0 ? kMaxBlockFrames : kBlockBytes / bytesPerFrame;
  blockFrames_ = std::clamp(blockFrames_ / kMinBlockFrames * kMinBlockFrames, kMinBlockFrames, kMaxBlockFrames);

  activeRoutes_.resize(routeRuns_.size());
  activeMeters_.resize(meterRuns_.size());
  cyclePeaks_.resize(static_cast<std::size_t>(meterCount_));
  mixPointers_.resize(widestMix);
  mixGains_.resize(widestMix);
  mixFrames_.resize(widestMix);
  meterTaken_.assign(meterRuns_.size(), 0);
  openingReady_.assign(outputStreams.size(), 0);
}

Mixer::~Mixer() = default;

void Mixer::render(const AudioBufferList* input, AudioBufferList* output) noexcept {
  if (output == nullptr) return;
  AudioBuffer* outputBuffers = output->mBuffers;
  const bool wellFormed = input != nullptr && input->mNumberBuffers == expectedInputBuffers_ &&
                          output->mNumberBuffers == expectedOutputBuffers_;
  if (!wellFormed) {
    // Silence, and the flag unless no input is what the layout expects.
    for (UInt32 b = 0; b < output->mNumberBuffers; ++b) {
      if (outputBuffers[b].mData != nullptr) std::memset(outputBuffers[b].mData, 0, outputBuffers[b].mDataByteSize);
    }
    mismatch_->store(input != nullptr || expectedInputBuffers_ != 0 ? 1U : 0U, kRelaxed);
    return;
  }
  mismatch_->store(0U, kRelaxed);
  const AudioBuffer* inputBuffers = input->mBuffers;

  // Buffers that an OutputMix writes need no clear: the mix stores every sample of them.
  for (const auto& mix : outputMixes_) renderMix(mix, inputBuffers, outputBuffers);

  // Resolve this cycle's work: each run reads its gain once, so a gain written mid-cycle never
  // changes a channel part way through, and a run whose gain is not positive costs one compare.
  std::size_t routeCount = 0;
  std::size_t cycleFrames = 0;
  for (const auto& run : routeRuns_) {
    const float gain = gains_[run.gainSlot].load(kRelaxed);
    if (!(gain > 0.0F)) continue;
    const AudioBuffer& source = inputBuffers[run.inputBuffer];
    const AudioBuffer& destination = outputBuffers[run.outputBuffer];
    if (source.mData == nullptr || destination.mData == nullptr) continue;
    const auto destinationFrames = framesIn(destination, run.outputStride);
    const auto frames = std::min(framesIn(source, run.inputStride), destinationFrames);
    if (frames == 0) continue;
    const bool opening = run.opening && frames == destinationFrames;
    if (opening) ++openingReady_[run.outputBuffer];
    activeRoutes_[routeCount++] = {static_cast<const float*>(source.mData) + run.inputOffset,
                                   static_cast<float*>(destination.mData) + run.outputOffset,
                                   run.inputStride,
                                   run.outputStride,
                                   frames,
                                   run.channels,
                                   gain,
                                   run.outputBuffer,
                                   opening,
                                   false};
    cycleFrames = std::max(cycleFrames, frames);
  }
  // Clear what the routes only add to. A buffer whose opening runs all run in full is stored by
  // them, all but a partial frame at its end.
  for (std::size_t b = 0; b < clearOutput_.size(); ++b) {
    auto& ready = openingReady_[b];
    ready = ready != 0 && ready == openingRuns_[b] ? 1U : 0U;
    if (clearOutput_[b] == 0 || outputBuffers[b].mData == nullptr) continue;
    std::size_t cleared = 0;
    if (ready != 0)
      cleared = framesIn(outputBuffers[b], outputStreams_[b]) * static_cast<std::size_t>(outputStreams_[b]);
    std::memset(static_cast<float*>(outputBuffers[b].mData) + cleared, 0,
                outputBuffers[b].mDataByteSize - cleared * kSampleBytes);
  }
  for (std::size_t i = 0; i < routeCount; ++i) {
    auto& route = activeRoutes_[i];
    route.store = route.opening && openingReady_[route.outputBuffer] != 0;
  }
  std::fill(openingReady_.begin(), openingReady_.end(), 0U);
  std::size_t meterCount = 0;
  for (std::size_t m = 0; m < meterRuns_.size(); ++m) {
    if (meterTaken_[m] != 0) {
      meterTaken_[m] = 0;
      continue;
    }
    const auto& run = meterRuns_[m];
    float* peaks = cyclePeaks_.data() + run.firstMeter;
    std::fill_n(peaks, run.channels, 0.0F);
    const AudioBuffer& source = inputBuffers[run.buffer];
    if (source.mData == nullptr) continue;
    const auto frames = framesIn(source, run.stride);
    if (frames == 0) continue;
    activeMeters_[meterCount++] = {static_cast<const float*>(source.mData) + run.offset, run.stride, frames,
                                   run.channels, peaks};
    cycleFrames = std::max(cycleFrames, frames);
  }

  // Routes, then meters, block by block. Routes never write input buffers, so the meters see
  // the samples the routes read, and within a block the routes keep the plan's order.
  for (std::size_t start = 0; start < cycleFrames; start += blockFrames_) {
    for (std::size_t i = 0; i < routeCount; ++i) {
      const auto& route = activeRoutes_[i];
      if (start >= route.frames) continue;
      const auto frames = std::min(blockFrames_, route.frames - start);
      const auto sourceStart = static_cast<std::ptrdiff_t>(start) * route.sourceStride;
      const auto destinationStart = static_cast<std::ptrdiff_t>(start) * route.destinationStride;
      if (route.store) {
        kernels::multiplyFrames(route.source + sourceStart, route.sourceStride, route.gain,
                                route.destination + destinationStart, route.destinationStride, frames, route.channels);
      } else {
        kernels::multiplyAddFrames(route.source + sourceStart, route.sourceStride, route.gain,
                                   route.destination + destinationStart, route.destinationStride, frames,
                                   route.channels);
      }
    }
    for (std::size_t i = 0; i < meterCount; ++i) {
      const auto& meter = activeMeters_[i];
      if (start >= meter.frames) continue;
      const auto frames = std::min(blockFrames_, meter.frames - start);
      kernels::maxMagnitudeFrames(meter.source + static_cast<std::ptrdiff_t>(start) * meter.stride, meter.stride,
                                  frames, meter.channels, meter.peaks);
    }
  }

  const std::size_t meters = plan_.meterInputs.size();
  for (std::size_t i = 0; i < meters; ++i) {
    const float peak = cyclePeaks_[i];
    if (peak > meters_[i].load(kRelaxed)) meters_[i].store(peak, kRelaxed);
  }
}

void Mixer::renderMix(const OutputMix& mix, const AudioBuffer* inputBuffers, AudioBuffer* outputBuffers) noexcept {
  AudioBuffer& destination = outputBuffers[mix.buffer];
  if (destination.mData == nullptr) return;
  auto* dst = static_cast<float*>(destination.mData);
  const auto width = static_cast<std::ptrdiff_t>(mix.channels);
  const auto frames = framesIn(destination, width);
  // The sources this cycle: positive gain and data present, each over the frames it shares with
  // the destination; `common` frames have every source.
  std::size_t count = 0;
  std::size_t common = frames;
  std::size_t metered = kNoMeter;  // position among this cycle's sources
  std::size_t meteredFrames = 0;   // all the frames of the metered source
  for (std::uint32_t s = 0; s < mix.sourceCount; ++s) {
    const auto& source = mixSources_[mix.firstSource + s];
    const float gain = gains_[source.gainSlot].load(kRelaxed);
    if (!(gain > 0.0F)) continue;
    const AudioBuffer& buffer = inputBuffers[source.inputBuffer];
    if (buffer.mData == nullptr) continue;
    const auto sourceFrames = framesIn(buffer, width);
    if (s == mix.meteredSource) {
      metered = count;
      meteredFrames = sourceFrames;
    }
    mixPointers_[count] = static_cast<const float*>(buffer.mData);
    mixGains_[count] = gain;
    mixFrames_[count] = std::min(sourceFrames, frames);
    common = std::min(common, mixFrames_[count]);
    ++count;
  }
  const auto summed = common * mix.channels;
  if (mix.meterRun != kNoMeter && metered != kNoMeter && meteredFrames == common) {
    // The pass reads every frame of the metered source: its meter comes with it.
    const auto& run = meterRuns_[mix.meterRun];
    float* peaks = cyclePeaks_.data() + run.firstMeter;
    std::fill_n(peaks, run.channels, 0.0F);
    kernels::sumScaledAndPeaks(mixPointers_.data(), mixGains_.data(), count, dst, summed, metered, mix.channels, peaks);
    meterTaken_[mix.meterRun] = 1;
  } else {
    kernels::sumScaled(mixPointers_.data(), mixGains_.data(), count, dst, summed);
  }
  // Past the common frames (a shorter source, a partial frame): clear, then add what the longer
  // sources still hold, in plan order.
  if (destination.mDataByteSize > summed * kSampleBytes) {
    std::memset(dst + summed, 0, destination.mDataByteSize - summed * kSampleBytes);
    for (std::size_t r = 0; r < count; ++r) {
      if (mixFrames_[r] > common) {
        kernels::multiplyAdd(mixPointers_[r] + summed, 1, mixGains_[r], dst + summed, 1,
                             (mixFrames_[r] - common) * mix.channels);
      }
    }
  }
}

void Mixer::setGains(std::span<const float> values) noexcept {
  const auto count = std::min(values.size(), static_cast<std::size_t>(gainCount_));
  for (std::size_t k = 0; k < count; ++k) gains_[k].store(values[k], kRelaxed);
}

std::vector<float> Mixer::takeMeters() {
  std::vector<float> peaks(plan_.meterInputs.size());
  // A load then a separate store: a peak that the IO thread records between them is lost, and
  // the next cycle records a fresh one.
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    peaks[i] = meters_[i].load(kRelaxed);
    meters_[i].store(0.0F, kRelaxed);
  }
  return peaks;
}

bool Mixer::hasMismatch() const noexcept { return mismatch_->load(kRelaxed) != 0U; }

}  // namespace velmo
