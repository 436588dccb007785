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

std::size_t framesIn(const AudioBuffer& buffer, std::ptrdiff_t stride) {
  return buffer.mDataByteSize / (kSampleBytes * static_cast<std::size_t>(stride));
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
                          static_cast<std::uint32_t>(out.buffer), 1U, in.offset, in.stride, out.offset, out.stride});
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

  std::size_t bytesPerFrame = 0;
  for (const auto b : inputBuffers) bytesPerFrame += kSampleBytes * static_cast<std::size_t>(inputStreams[b]);
  for (const auto b : outputBuffers) bytesPerFrame += kSampleBytes * static_cast<std::size_t>(outputStreams[b]);
  blockFrames_ = bytesPerFrame == 0 ? kMaxBlockFrames : kBlockBytes / bytesPerFrame;
  blockFrames_ = std::clamp(blockFrames_ / kMinBlockFrames * kMinBlockFrames, kMinBlockFrames, kMaxBlockFrames);

  activeRoutes_.resize(routeRuns_.size());
  activeMeters_.resize(meterRuns_.size());
  cyclePeaks_.resize(static_cast<std::size_t>(meterCount_));
}

Mixer::~Mixer() = default;

void Mixer::render(const AudioBufferList* input, AudioBufferList* output) noexcept {
  if (output == nullptr) return;
  AudioBuffer* outputBuffers = output->mBuffers;
  for (UInt32 b = 0; b < output->mNumberBuffers; ++b) {
    if (outputBuffers[b].mData != nullptr) std::memset(outputBuffers[b].mData, 0, outputBuffers[b].mDataByteSize);
  }
  if (input == nullptr) {
    mismatch_->store(expectedInputBuffers_ != 0 ? 1U : 0U, kRelaxed);
    return;
  }
  if (input->mNumberBuffers != expectedInputBuffers_ || output->mNumberBuffers != expectedOutputBuffers_) {
    mismatch_->store(1U, kRelaxed);
    return;
  }
  mismatch_->store(0U, kRelaxed);
  const AudioBuffer* inputBuffers = input->mBuffers;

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
    const auto frames = std::min(framesIn(source, run.inputStride), framesIn(destination, run.outputStride));
    if (frames == 0) continue;
    activeRoutes_[routeCount++] = {static_cast<const float*>(source.mData) + run.inputOffset,
                                   static_cast<float*>(destination.mData) + run.outputOffset,
                                   run.inputStride,
                                   run.outputStride,
                                   frames,
                                   run.channels,
                                   gain};
    cycleFrames = std::max(cycleFrames, frames);
  }
  std::size_t meterCount = 0;
  for (const auto& run : meterRuns_) {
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
      kernels::multiplyAddFrames(route.source + sourceStart, route.sourceStride, route.gain,
                                 route.destination + destinationStart, route.destinationStride, frames, route.channels);
    }
    for (std::size_t i = 0; i < meterCount; ++i) {
      const auto& meter = activeMeters_[i];
      if (start >= meter.frames) continue;
      const auto frames = std::min(blockFrames_, meter.frames - start);
      kernels::maxMagnitudeFrames(meter.source + static_cast<std::ptrdiff_t>(start) * meter.stride, meter.stride,
                                  frames, meter.channels, meter.peaks);
    }
  }

  for (std::size_t i = 0; i < plan_.meterInputs.size(); ++i) {
    const float peak = cyclePeaks_[i];
    if (peak > meters_[i].load(kRelaxed)) meters_[i].store(peak, kRelaxed);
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
