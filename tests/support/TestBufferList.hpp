#pragma once

// Test support: an AudioBufferList of float buffers that owns its storage.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <CoreAudio/CoreAudioTypes.h>

namespace velmo::test_support {

class TestBufferList {
 public:
  /// One buffer per element of `channels`, each `frames` frames long, filled with zeros.
  TestBufferList(const std::vector<std::int64_t>& channels, std::size_t frames)
      : channels_(channels),
        storage_((sizeof(AudioBufferList) + channels.size() * sizeof(AudioBuffer)) / sizeof(std::uint64_t) + 1) {
    list()->mNumberBuffers = static_cast<UInt32>(channels.size());
    for (std::size_t b = 0; b < channels.size(); ++b) {
      samples_.emplace_back(frames * static_cast<std::size_t>(channels[b]), 0.0F);
      setFrames(b, frames);
    }
  }
  TestBufferList(const TestBufferList&) = delete;
  TestBufferList& operator=(const TestBufferList&) = delete;

  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(storage_.data()); }
  AudioBuffer& buffer(std::size_t b) { return buffers()[b]; }

  float& at(std::size_t b, std::size_t frame, std::size_t channel) {
    return samples_[b][frame * static_cast<std::size_t>(channels_[b]) + channel];
  }
  std::vector<float>& samples(std::size_t b) { return samples_[b]; }

  /// Points buffer b at its first `frames` frames (at most as many as it was built with).
  void setFrames(std::size_t b, std::size_t frames) {
    auto& buffer = buffers()[b];
    buffer.mNumberChannels = static_cast<UInt32>(channels_[b]);
    buffer.mDataByteSize = static_cast<UInt32>(frames * static_cast<std::size_t>(channels_[b]) * sizeof(float));
    buffer.mData = samples_[b].data();
  }
  void fill(float value) {
    for (auto& samples : samples_) samples.assign(samples.size(), value);
  }

 private:
  // The list's buffers follow its header; index through a pointer, past the declared one.
  AudioBuffer* buffers() { return list()->mBuffers; }

  std::vector<std::int64_t> channels_;
  std::vector<std::uint64_t> storage_;
  std::vector<std::vector<float>> samples_;
};

}  // namespace velmo::test_support
