#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <CoreAudio/CoreAudioTypes.h>

#include "mixing/AggregateLayout.hpp"
#include "mixing/RoutePlan.hpp"

namespace velmo {

/// Where one absolute channel lives in a buffer list.
struct ChannelRef {
  std::int64_t buffer = 0;  ///< index of the buffer in the list
  std::int64_t offset = 0;  ///< index, in samples, of the channel's sample in the buffer's first frame
  std::int64_t stride = 0;  ///< samples between consecutive frames: the buffer's channel count

  friend bool operator==(const ChannelRef&, const ChannelRef&) = default;
};

/// One reference per channel of the streams with these channel counts, in stream order, so that
/// element c describes absolute channel c. A stream of 0 channels yields nothing but keeps its
/// buffer position.
std::vector<ChannelRef> channelRefs(const std::vector<std::int64_t>& streamChannels);

/// Carries out one route plan on every IO cycle of an engine's aggregate device: silences the
/// outputs, adds every routed input channel scaled by its gain slot, and records input peaks.
///
/// Shared (std::shared_ptr) by the engine and its IO callback. The gain table, the peak table
/// and the mismatch cell are separate fixed blocks allocated at construction; the IO thread and
/// the main thread share them through relaxed 32-bit atomic loads and stores, without locks and
/// without ordering between slots, so a cycle may mix old and new gains of different slots but
/// never sees a torn value.
class Mixer {
 public:
  /// Prepares everything `render` needs from the plan and the layout sides it was built on.
  /// The tables start at zero, so the mixer renders silence until gains are written.
  Mixer(RoutePlan plan, const std::vector<AggregateLayout::Segment>& input,
        const std::vector<AggregateLayout::Segment>& output);
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  /// One IO cycle over the cycle's buffer lists (either may be absent). Takes no lock,
  /// allocates nothing and never throws. Real-time IO thread only; not reentrant.
  void render(const AudioBufferList* input, AudioBufferList* output) noexcept;

  /// Writes values[k] into gain slot k for k below both lengths; other slots keep their value.
  /// Main thread (any one thread other than the IO thread).
  void setGains(std::span<const float> values) noexcept;

  /// The peak of each metered input channel since the previous call, in meter order; each
  /// slot is reset to 0. Main thread.
  [[nodiscard]] std::vector<float> takeMeters();

  /// True when the most recent cycle's buffer lists did not have the expected buffer counts.
  /// Any thread (the health check's).
  [[nodiscard]] bool hasMismatch() const noexcept;

  [[nodiscard]] const RoutePlan& plan() const { return plan_; }
  [[nodiscard]] const std::vector<ChannelRef>& inputRefs() const { return inputRefs_; }
  [[nodiscard]] const std::vector<ChannelRef>& outputRefs() const { return outputRefs_; }
  [[nodiscard]] std::int64_t expectedInputBuffers() const { return expectedInputBuffers_; }
  [[nodiscard]] std::int64_t expectedOutputBuffers() const { return expectedOutputBuffers_; }
  [[nodiscard]] std::int64_t gainCount() const { return gainCount_; }
  [[nodiscard]] std::int64_t meterCount() const { return meterCount_; }

  /// Frames processed per block: every active route and meter of a cycle runs over one block of
  /// frames before the next, so that the buffers a block touches stay in cache.
  [[nodiscard]] std::size_t blockFrames() const { return blockFrames_; }

 private:
  // Adjacent routes of the plan that read adjacent channels of one input buffer and write
  // adjacent channels of one output buffer with the same gain slot, merged into one operation.
  // Merging keeps the plan's order, and a run never writes one sample twice, so every output
  // sample receives its contributions in plan order.
  struct RouteRun {
    std::uint32_t gainSlot;
    std::uint32_t inputBuffer;
    std::uint32_t outputBuffer;
    std::uint32_t channels;
    std::ptrdiff_t inputOffset, inputStride;
    std::ptrdiff_t outputOffset, outputStride;
    // The first run in plan order to write each of its output channels, in a buffer whose every
    // channel has such a run: when all of them run in full this cycle, they store their terms
    // and the buffer needs no clear.
    bool opening;
  };
  // An output buffer whose every route run reads and writes whole interleaved frames of one
  // width (a stereo source into a stereo output, say). All its runs are summed in registers, in
  // plan order, and each sample is stored once, without a separate clear or read-back.
  struct OutputMix {
    std::uint32_t buffer;
    std::uint32_t firstSource;  // into mixSources_, sourceCount of them in plan order
    std::uint32_t sourceCount;
    std::size_t channels;
    // A meter run over whole frames of one of the sources, taken in the same pass when that
    // source is read in full this cycle (else the meter runs on its own): its index in
    // meterRuns_ and the source's position in the mix, or kNoMeter.
    std::uint32_t meterRun;
    std::uint32_t meteredSource;
  };
  static constexpr std::uint32_t kNoMeter = UINT32_MAX;
  struct MixSource {
    std::uint32_t gainSlot;
    std::uint32_t inputBuffer;
  };
  // Adjacent meters on adjacent channels of one input buffer.
  struct MeterRun {
    std::uint32_t firstMeter;
    std::uint32_t buffer;
    std::uint32_t channels;
    std::ptrdiff_t offset, stride;
  };
  // A run resolved against one cycle's buffers.
  struct ActiveRoute {
    const float* source;
    float* destination;
    std::ptrdiff_t sourceStride, destinationStride;
    std::size_t frames, channels;
    float gain;
    std::uint32_t outputBuffer;
    bool opening;  // an opening run that ran in full
    bool store;    // stores onto its cleared samples instead of adding
  };
  struct ActiveMeter {
    const float* source;
    std::ptrdiff_t stride;
    std::size_t frames, channels;
    float* peaks;
  };

  static_assert(std::atomic<float>::is_always_lock_free && sizeof(std::atomic<float>) == 4);
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free && sizeof(std::atomic<std::uint32_t>) == 4);

  RoutePlan plan_;
  std::vector<ChannelRef> inputRefs_;
  std::vector<ChannelRef> outputRefs_;
  std::int64_t expectedInputBuffers_ = 0;
  std::int64_t expectedOutputBuffers_ = 0;
  std::unique_ptr<std::atomic<float>[]> gains_;           // gainCount_ slots
  std::unique_ptr<std::atomic<float>[]> meters_;          // meterCount_ slots
  std::unique_ptr<std::atomic<std::uint32_t>> mismatch_;  // 1 or 0
  std::int64_t gainCount_ = 1;
  std::int64_t meterCount_ = 1;

  std::vector<RouteRun> routeRuns_;  // runs into output buffers that no OutputMix writes
  std::vector<OutputMix> outputMixes_;
  std::vector<MixSource> mixSources_;
  std::vector<std::uint8_t> clearOutput_;    // per output buffer: 1 when no OutputMix writes it
  std::vector<std::int64_t> outputStreams_;  // channels of each output buffer
  std::vector<std::uint32_t> openingRuns_;   // per output buffer: its opening runs, or 0
  std::vector<MeterRun> meterRuns_;
  std::size_t blockFrames_ = 0;
  // Scratch for one cycle, sized at construction and touched only by `render`.
  std::vector<ActiveRoute> activeRoutes_;
  std::vector<ActiveMeter> activeMeters_;
  std::vector<float> cyclePeaks_;
  std::vector<const float*> mixPointers_;  // one OutputMix's active sources
  std::vector<float> mixGains_;
  std::vector<std::size_t> mixFrames_;
  std::vector<std::uint32_t> openingReady_;  // per output buffer: opening runs that run in full
  std::vector<std::uint8_t> meterTaken_;     // per meter run: already taken by an OutputMix this cycle

  void renderMix(const OutputMix& mix, const AudioBuffer* inputBuffers, AudioBuffer* outputBuffers) noexcept;
};

}  // namespace velmo
