// The cycles of the runs (IORuns.hpp): what the IO thread does in a step. Nothing here but the
// helpers that lay out buffers for the control side allocates, takes a blocking lock or throws.

#include "IORuns.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace platform {

namespace {

AudioBufferList& listOf(std::vector<std::byte>& bytes) { return *reinterpret_cast<AudioBufferList*>(bytes.data()); }

/// Adds `from` to `to`, frame by frame over the channels both have.
void addBuffer(const AudioBuffer& from, const AudioBuffer& to, UInt32 frames) {
  const auto* source = static_cast<const float*>(from.mData);
  auto* target = static_cast<float*>(to.mData);
  if (from.mNumberChannels == to.mNumberChannels) {
    const std::size_t count = static_cast<std::size_t>(frames) * from.mNumberChannels;
    for (std::size_t i = 0; i < count; ++i) target[i] += source[i];
    return;
  }
  const UInt32 channels = std::min(from.mNumberChannels, to.mNumberChannels);
  for (UInt32 f = 0; f < frames; ++f) {
    for (UInt32 c = 0; c < channels; ++c)
      target[(f * to.mNumberChannels) + c] += source[(f * from.mNumberChannels) + c];
  }
}

/// A uniform number in [-1, 1) for cycle `k` of a clock's noise `seed` (splitmix64): the same on
/// every run, and independent from cycle to cycle.
double noise(std::uint64_t seed, std::uint64_t k) {
  std::uint64_t z = seed + ((k + 1) * 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
  z ^= z >> 31U;
  return (static_cast<double>(z >> 11U) / static_cast<double>(1ULL << 52U)) - 1.0;
}

UInt64 ticks(double value) { return static_cast<UInt64>(std::llround(std::max(0.0, value))); }

}  // namespace

std::vector<std::byte> bufferList(const std::vector<UInt32>& channels, float* block, UInt32 frames) {
  std::vector<std::byte> bytes(
      std::max(sizeof(AudioBufferList), offsetof(AudioBufferList, mBuffers) + (channels.size() * sizeof(AudioBuffer))));
  auto* list = reinterpret_cast<AudioBufferList*>(bytes.data());
  list->mNumberBuffers = static_cast<UInt32>(channels.size());
  for (std::size_t i = 0; i < channels.size(); ++i) {
    list->mBuffers[i] = {channels[i], static_cast<UInt32>(sizeof(float) * channels[i] * frames), block};
    if (block != nullptr) block += static_cast<std::size_t>(channels[i]) * frames;
  }
  return bytes;
}

std::size_t sampleCount(const std::vector<UInt32>& channels, UInt32 frames) {
  std::size_t total = 0;
  for (const UInt32 count : channels) total += static_cast<std::size_t>(count) * frames;
  return total;
}

// ---- domains

Domain::Domain(const DeviceClock& clock, UInt32 frames)
    : clock(clock),
      frames(frames),
      ticksPerFrame(hostTicksPerSecond() / clock.actualRate()),
      periodTicks(ticksPerFrame * frames) {
  // Jitter moves a cycle by at most a quarter of its period, so that cycles keep their order.
  jitterTicks_ = std::min(clock.jitter * 1e-6 * hostTicksPerSecond(), periodTicks / 4);
}

UInt64 Domain::timeOf(UInt64 k) const {
  const double at = static_cast<double>(anchor) + (static_cast<double>(k) * periodTicks);
  return ticks(jitterTicks_ > 0 ? at + (jitterTicks_ * noise(clock.seed, k)) : at);
}

void Domain::anchorAt(UInt64 hostTime) {
  anchored = true;
  anchor = hostTime;
  cycle = 0;
  nextAt = timeOf(0);
}

void Domain::advance() {
  ++cycle;
  nextAt = timeOf(cycle);
}

bool Domain::skipAhead(UInt64 now) {
  if (static_cast<double>(now) <= static_cast<double>(nextAt) + periodTicks) return false;
  const auto latest = static_cast<UInt64>(static_cast<double>(now - anchor) / periodTicks);
  if (latest <= cycle) return false;
  cycle = latest;
  nextAt = timeOf(cycle);
  return true;
}

// ---- bridges

UInt64 BridgeLink::events() const {
  const auto counters = bridge->counters();
  return counters.slips + counters.underruns + counters.overruns;
}

// ---- device runs

DeviceRun::DeviceRun(AudioObjectID id, std::string uid, std::unique_ptr<IODevice> d, Domain* domain)
    : id(id), uid(std::move(uid)), device(std::move(d)), domain(domain) {
  const UInt32 frames = device->frames;
  input.resize(sampleCount(device->inputChannels, frames));
  mix.resize(sampleCount(device->outputChannels, frames));
  inputList = bufferList(device->inputChannels, input.data(), frames);
  mixList = bufferList(device->outputChannels, mix.data(), frames);
  written.resize(device->outputChannels.size());
}

float* DeviceRun::claim(UInt32 j, bool& first) {
  const auto& buffer = listOf(mixList).mBuffers[j];
  first = written[j] == 0;
  if (first) {
    written[j] = 1;
    std::memset(buffer.mData, 0, buffer.mDataByteSize);
  }
  return static_cast<float*>(buffer.mData);
}

void DeviceRun::prepare() {
  IODevice& d = *device;
  d.stamp(counter, static_cast<Float64>(counter * d.frames), domain->nextAt, stamps);
  if (!d.fillsInput) std::fill(input.begin(), input.end(), 0.0F);
  auto& inputs = listOf(inputList);
  d.gather(stamps, inputs);
  std::fill(written.begin(), written.end(), UInt8{0});
  current = voices.get();
  // A bridged input's frames end where its ring was read up to: the input time plus a period.
  const UInt64 end = stamps.inputTime.mHostTime + static_cast<UInt64>(std::llround(d.frames * d.ticksPerFrame()));
  for (BridgeLink* link : current->feeds) {
    link->bridge->write(static_cast<const float*>(inputs.mBuffers[link->deviceBuffer].mData), d.frames, end);
  }
}

void DeviceRun::finish() {
  IODevice& d = *device;
  const auto& mixBuffers = listOf(mixList);
  // A bridged output's frames begin at the output time, where the ring is written from: read into
  // the mix when no client wrote it in this cycle, else added to it.
  for (BridgeLink* link : current->pulls) {
    const auto& buffer = mixBuffers.mBuffers[link->deviceBuffer];
    if (written[link->deviceBuffer] == 0) {
      written[link->deviceBuffer] = 1;
      link->bridge->read(static_cast<float*>(buffer.mData), d.frames, stamps.outputTime.mHostTime);
      continue;
    }
    link->bridge->read(link->scratch.data(), d.frames, stamps.outputTime.mHostTime);
    const AudioBuffer scratch{buffer.mNumberChannels, buffer.mDataByteSize, link->scratch.data()};
    addBuffer(scratch, buffer, d.frames);
  }
  for (UInt32 j = 0; j < mixBuffers.mNumberBuffers; ++j) {
    if (written[j] == 0) std::memset(mixBuffers.mBuffers[j].mData, 0, mixBuffers.mBuffers[j].mDataByteSize);
  }
  for (const auto& voice : current->voices) {
    UInt32 first = 0;
    for (UInt32 i = 0; i < mixBuffers.mNumberBuffers; ++i) {
      const auto& buffer = mixBuffers.mBuffers[i];
      voice->source.addTo(voice->position, static_cast<float*>(buffer.mData), d.frames, buffer.mNumberChannels, first);
      first += buffer.mNumberChannels;
    }
    voice->position += d.frames;
  }
  current = nullptr;
  d.deliver(stamps, mixBuffers);
  ++counter;
}

// ---- fed taps

void TapFeed::cycle() {
  std::fill(block.begin(), block.end(), 0.0F);
  const ClientVoices* voices = client->clients.get();
  for (const auto& tapVoice : voices->tapVoices) {
    if (tapVoice.buffer != buffer) continue;
    tapVoice.voice->source.addTo(tapVoice.voice->position, block.data(), domain->frames, channels);
    tapVoice.voice->position += domain->frames;
  }
  // What the processes play during the tap's period: frames that end a period after its time.
  link->bridge->write(block.data(), domain->frames, domain->nextAt + static_cast<UInt64>(domain->periodTicks));
}

// ---- client runs

void ClientRun::stampOwn() {
  constexpr UInt32 valid = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
  const auto sampleTime = static_cast<Float64>(counter * frames);
  stamps.counter = counter;
  stamps.now = {};
  stamps.now.mSampleTime = sampleTime;
  stamps.now.mHostTime = domain->nextAt;
  stamps.now.mRateScalar = 1;
  stamps.now.mFlags = valid;
  stamps.inputTime = stamps.now;
  stamps.inputTime.mSampleTime = sampleTime - frames;
  stamps.inputTime.mHostTime = domain->nextAt - std::min(domain->nextAt, static_cast<UInt64>(domain->periodTicks));
  stamps.outputTime = stamps.now;
}

void ClientRun::take() {
  if (stride > 1) {
    // This domain cycle's input follows the slices gathered before it: a cycle of its own hears
    // the last `stride` domain cycles in order.
    const auto& inputs = listOf(inputTemplate);
    for (const SliceLink& link : inputSlices) {
      const auto& from = listOf(link.run->inputList).mBuffers[link.deviceBuffer];
      auto* to = static_cast<std::byte*>(inputs.mBuffers[link.clientBuffer].mData);
      std::memcpy(to + (static_cast<std::size_t>(slice) * from.mDataByteSize), from.mData, from.mDataByteSize);
    }
  }
  due = slice == stride - 1;
  if (due) begin();
}

void ClientRun::give(std::chrono::steady_clock::time_point deadline) {
  if (due) end(deadline);
  if (stride == 1) return;
  // The slice of its sums this domain cycle plays: the first in its own cycle, then one a cycle.
  const UInt32 piece = due ? 0 : slice + 1;
  const UInt32 sliceFrames = domain->frames;
  const auto& sums = listOf(sumList);
  for (const SliceLink& link : outputSlices) {
    if (!played) break;
    const auto& sum = sums.mBuffers[link.clientBuffer];
    const std::size_t samples = static_cast<std::size_t>(sliceFrames) * sum.mNumberChannels;
    const AudioBuffer part{sum.mNumberChannels, static_cast<UInt32>(samples * sizeof(float)),
                           ownSums[link.clientBuffer] + (piece * samples)};
    bool fresh = false;
    link.run->claim(link.deviceBuffer, fresh);
    addBuffer(part, listOf(link.run->mixList).mBuffers[link.deviceBuffer], sliceFrames);
  }
  slice = due ? 0 : slice + 1;
}

void ClientRun::begin() {
  if (master != nullptr) {
    stamps = master->stamps;
    // A strided cycle hears its whole period before its devices' time, as a device at its period
    // would.
    if (stride > 1) {
      const UInt32 earlier = frames - domain->frames;
      const auto back = static_cast<UInt64>(std::llround(earlier * domain->ticksPerFrame));
      stamps.inputTime.mSampleTime -= earlier;
      stamps.inputTime.mHostTime -= std::min(stamps.inputTime.mHostTime, back);
    }
  } else {
    stampOwn();
  }
  for (const UInt32 buffer : zeroed) {
    const auto& silent = listOf(inputTemplate).mBuffers[buffer];
    std::memset(silent.mData, 0, silent.mDataByteSize);
  }
  current = clients.get();
  if (current->misshapenNumber != misshapenSeen) {
    misshapenSeen = current->misshapenNumber;
    misshapenAfter = current->misshapen.after;
    misshapenLeft = current->misshapen.cycles;
  }
  const auto& inputBuffers = listOf(inputTemplate);
  for (const auto& tapVoice : current->tapVoices) {
    if (tapVoice.bridged) continue;
    const auto& buffer = inputBuffers.mBuffers[tapVoice.buffer];
    tapVoice.voice->source.addTo(tapVoice.voice->position, static_cast<float*>(buffer.mData), frames,
                                 buffer.mNumberChannels);
    tapVoice.voice->position += frames;
  }
  // Bridged inputs: the frames that begin at the cycle's input time as the member's safety offset
  // puts it (a tap's at the cycle's time: it hears what its processes play from now on).
  const auto period = static_cast<UInt64>(std::llround(frames * domain->ticksPerFrame));
  for (BridgeLink* link : inputLinks) {
    const UInt64 back =
        link->device != nullptr ? period + static_cast<UInt64>(std::llround(link->memberSafetyTicks)) : 0;
    const UInt64 at = stamps.now.mHostTime - std::min(stamps.now.mHostTime, back);
    link->bridge->read(static_cast<float*>(inputBuffers.mBuffers[link->clientBuffer].mData), frames, at);
  }
  if (current->procs.empty() && current->handOffs.empty()) return;

  // A misshapen cycle (a planted fault): the lists' counts lie about the layout.
  auto& inputs = listOf(inputTemplate);
  auto& outputs = listOf(outputTemplate);
  const bool misshapen = misshapenLeft > 0 && misshapenAfter == 0;
  const UInt32 inputCount = inputs.mNumberBuffers;
  const UInt32 outputCount = outputs.mNumberBuffers;
  if (misshapen) {
    if (inputCount > 0) {
      inputs.mNumberBuffers = inputCount - 1;
    } else if (outputCount > 0) {
      outputs.mNumberBuffers = outputCount - 1;
    }
  }

  // Where each output buffer's sum goes: straight into its device's mix when this client is the
  // first to write that buffer in the cycle and their shapes agree, else into the client's own
  // sum, added to the device's mix (or written to its bridge) afterwards.
  auto& sums = listOf(sumList);
  for (std::size_t i = 0; i < outputTargets.size(); ++i) {
    const Target& target = outputTargets[i];
    auto& buffer = sums.mBuffers[i];
    direct[i] = 0;
    if (target.run != nullptr &&
        listOf(target.run->mixList).mBuffers[target.buffer].mNumberChannels == buffer.mNumberChannels) {
      bool fresh = false;
      auto* const mixed = target.run->claim(target.buffer, fresh);
      if (fresh) {
        direct[i] = 1;
        buffer.mData = mixed;
        continue;
      }
    }
    buffer.mData = ownSums[i];
    std::memset(buffer.mData, 0, buffer.mDataByteSize);
  }
  for (std::size_t i = 0; i < current->handOffs.size(); ++i) {
    const auto outcome =
        current->handOffs[i]->handOver(&stamps.now, &inputs, &stamps.inputTime, &outputs, &stamps.outputTime);
    current->handed[i] = outcome == HandOffIOProc::Outcome::handed ? 1 : 0;
    if (outcome == HandOffIOProc::Outcome::missed) late = true;
  }
  inputs.mNumberBuffers = inputCount;
  outputs.mNumberBuffers = outputCount;
}

void ClientRun::end(std::chrono::steady_clock::time_point deadline) {
  const ClientVoices* voices = current;
  current = nullptr;
  auto& sums = listOf(sumList);
  played = !voices->procs.empty() || !voices->handOffs.empty();
  if (!played) {
    // Nothing played: the bridged outputs carry silence.
    for (BridgeLink* link : outputLinks)
      std::memset(ownSums[link->clientBuffer], 0, sums.mBuffers[link->clientBuffer].mDataByteSize);
  } else {
    const bool misshapen = misshapenLeft > 0 && misshapenAfter == 0;
    const UInt32 inputCount = listOf(inputTemplate).mNumberBuffers;
    const UInt32 outputCount = listOf(outputTemplate).mNumberBuffers;
    bool first = true;
    for (const auto& proc : voices->procs) {
      // The first IO proc writes straight into the zeroed sums, the others into a zeroed scratch
      // block that is added to them. Each gets fresh copies of the lists, which it may change.
      if (!first) std::fill(output.begin(), output.end(), 0.0F);
      std::memcpy(inputList.data(), inputTemplate.data(), inputList.size());
      std::memcpy(outputList.data(), (first ? sumList : outputTemplate).data(), outputList.size());
      if (misshapen) {
        if (inputCount > 0) {
          listOf(inputList).mNumberBuffers = inputCount - 1;
        } else if (outputCount > 0) {
          listOf(outputList).mNumberBuffers = outputCount - 1;
        }
      }
      (*proc)(&stamps.now, &listOf(inputList), &stamps.inputTime, &listOf(outputList), &stamps.outputTime);
      if (!first) {
        const auto& scratch = listOf(outputTemplate);
        for (UInt32 i = 0; i < sums.mNumberBuffers; ++i) addBuffer(scratch.mBuffers[i], sums.mBuffers[i], frames);
      }
      first = false;
    }
    if (!voices->procs.empty() && std::chrono::steady_clock::now() > deadline) late = true;
    // Every hand-off IO proc was woken in `begin`; they all answer against the same deadline.
    for (std::size_t i = 0; i < voices->handOffs.size(); ++i) {
      if (voices->handed[i] == 0) continue;
      if (voices->handOffs[i]->collect(deadline, sums) == HandOffIOProc::Outcome::missed) late = true;
    }
    for (std::size_t i = 0; i < outputTargets.size(); ++i) {
      const Target& target = outputTargets[i];
      if (target.run == nullptr || direct[i] != 0) continue;
      bool fresh = false;
      target.run->claim(target.buffer, fresh);
      addBuffer(sums.mBuffers[i], listOf(target.run->mixList).mBuffers[target.buffer], frames);
    }
  }
  // Bridged outputs: the frames that end a period after the output time as the member's safety
  // offset puts it.
  const auto period = static_cast<UInt64>(std::llround(frames * domain->ticksPerFrame));
  for (BridgeLink* link : outputLinks) {
    const UInt64 at = stamps.now.mHostTime + period + static_cast<UInt64>(std::llround(link->memberSafetyTicks));
    link->bridge->write(ownSums[link->clientBuffer], frames, at);
  }
  finishCycle();
}

void ClientRun::finishCycle() {
  ++counter;
  if (misshapenLeft > 0) {
    if (misshapenAfter > 0) {
      --misshapenAfter;
    } else {
      --misshapenLeft;
    }
  }
  UInt64 overloaded = late ? 1 : 0;
  late = false;
  for (const auto& link : links) {
    const UInt64 events = link->events();
    overloaded += events - link->counted;
    link->counted = events;
  }
  if (overloaded > 0) {
    announce += overloaded;
    overloads->fetch_add(overloaded, std::memory_order_relaxed);
  }
}

}  // namespace platform
