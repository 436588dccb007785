/*
 * Passes audio I/O cycles between two processes through one shared memory region: a header, then
 * the sample bytes. The creating side calls `handOver`, which copies input in, reserves zeroed
 * output and advances `request`. The attached side loops in `serveNext`, runs its block directly
 * on the mapped memory and sets `done` to the same number. `collect` then waits for that number
 * and copies or adds the output back. A cycle is open while `done` differs from `request`, so a
 * second one is not handed over until the first is answered.
 */
#include "AudioWire/SharedCycle.hpp"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace platform::daemon {

namespace {

// The region is shared between processes, so the futexes are not process-private.
void futexWait(std::atomic<UInt32>& word, UInt32 expected, const timespec* timeout) noexcept {
  // The kernel sleeps only if the word still holds `expected`, so a change made just before the
  // call is not missed. The timeout is relative; null waits without limit. Callers loop, because a
  // return does not prove that the word changed.
  syscall(SYS_futex, reinterpret_cast<UInt32*>(&word), FUTEX_WAIT, expected, timeout, nullptr, 0);
}

void futexWake(std::atomic<UInt32>& word) noexcept {
  syscall(SYS_futex, reinterpret_cast<UInt32*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

/// A spin-wait's pause: it spares the other hardware thread of the core, and power.
inline void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The header's size rounded up to a multiple of 4096, where sample data begins: a 5000-byte header
// would give 8192.
constexpr std::size_t dataStart = (sizeof(CycleHeader) + 4095) / 4096 * 4096;

// Rounds up to a multiple of 64, leaving exact multiples alone: 100 becomes 128, 128 stays 128.
constexpr UInt64 aligned(UInt64 offset) { return (offset + 63) / 64 * 64; }

// Room for a buffer list with the largest permitted number of entries, counted from where the
// entries begin.
std::size_t listBytes() { return offsetof(AudioBufferList, mBuffers) + maxCycleBuffers * sizeof(AudioBuffer); }

}  // namespace

// Takes ownership of both the descriptor and the mapping; the destructor releases them.
SharedCycle::SharedCycle(int fd, void* base, std::size_t size) : fd_(fd), base_(base), size_(size) {}

SharedCycle::~SharedCycle() {
  ::munmap(base_, size_);
  ::close(fd_);
}

// `capacity` counts sample bytes only; the header's space is added to it. The buffer lists are not
// sized here, so `serveNext` needs an object made by `attach`.
std::shared_ptr<SharedCycle> SharedCycle::create(std::size_t capacity, bool realTime) {
  const std::size_t size = dataStart + capacity;
  const int fd = ::memfd_create("velmo-io-cycle", MFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // Saved first, since `close` may overwrite `errno`.
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "ftruncate");
  }
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "mmap");
  }
  new (base) CycleHeader();
  static_cast<CycleHeader*>(base)->realTime = realTime ? 1 : 0;
  return std::shared_ptr<SharedCycle>(new SharedCycle(fd, base, size));
}

// Owns `fd` from the moment of the call: it is closed on each failure path too. The size comes
// from the file itself, and must at least cover the header before that is read.
std::shared_ptr<SharedCycle> SharedCycle::attach(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || status.st_size < static_cast<off_t>(dataStart)) {
    ::close(fd);
    throw std::runtime_error("the IO proc's shared memory is no cycle region");
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "mmap");
  }
  std::shared_ptr<SharedCycle> cycle(new SharedCycle(fd, base, size));
  cycle->inputList_.resize(listBytes());
  cycle->outputList_.resize(listBytes());
  // Starting from `done` rather than `request` means that a cycle handed over before this side
  // attached is still served.
  cycle->served_ = cycle->header().done.load(std::memory_order_acquire);
  return cycle;
}

SharedCycle::Outcome SharedCycle::run(const AudioTimeStamp* now, const AudioBufferList* input,
                                      const AudioTimeStamp* inputTime, AudioBufferList* output,
                                      const AudioTimeStamp* outputTime, std::chrono::nanoseconds timeout) noexcept {
  const Outcome handed = handOver(now, input, inputTime, output, outputTime);
  if (handed != Outcome::handed) return handed;
  return collect(std::chrono::steady_clock::now() + timeout, output, Merge::copy);
}

SharedCycle::Outcome SharedCycle::handOver(const AudioTimeStamp* now, const AudioBufferList* input,
                                           const AudioTimeStamp* inputTime, const AudioBufferList* output,
                                           const AudioTimeStamp* outputTime) noexcept {
  CycleHeader& h = header();
  if (h.closed.load(std::memory_order_acquire) != 0) return Outcome::closed;
  const UInt32 previous = h.request.load(std::memory_order_relaxed);
  // After a missed deadline this keeps new cycles out until the late answer arrives, so the memory
  // is not rewritten while the other side may be using it.
  if (h.done.load(std::memory_order_acquire) != previous) return Outcome::busy;  // still on an older cycle

  const UInt32 inputs = input != nullptr ? input->mNumberBuffers : 0;
  const UInt32 outputs = output != nullptr ? output->mNumberBuffers : 0;
  if (inputs > maxCycleBuffers || outputs > maxCycleBuffers) return Outcome::tooLarge;
  UInt64 offset = dataStart;
  for (UInt32 i = 0; i < inputs; ++i) {
    const AudioBuffer& buffer = input->mBuffers[i];
    // Returning here after some slots are written does no harm: `request` has not moved, so the
    // other side has not been told of a new cycle.
    if (offset + buffer.mDataByteSize > size_) return Outcome::tooLarge;
    if (buffer.mData != nullptr) {
      std::memcpy(at(offset), buffer.mData, buffer.mDataByteSize);
    } else {
      std::memset(at(offset), 0, buffer.mDataByteSize);
    }
    h.input[i] = {buffer.mNumberChannels, buffer.mDataByteSize, offset};
    // With 1000 bytes at `dataStart`, the next buffer starts at `dataStart + 1024`.
    offset = aligned(offset + buffer.mDataByteSize);
  }
  for (UInt32 i = 0; i < outputs; ++i) {
    const AudioBuffer& buffer = output->mBuffers[i];
    if (offset + buffer.mDataByteSize > size_) return Outcome::tooLarge;
    // Zeroed so that output the block leaves untouched is silence, not an earlier cycle's samples.
    std::memset(at(offset), 0, buffer.mDataByteSize);
    // The slot is also kept outside the shared region; `collect` works from that copy, so later
    // changes to the header cannot redirect its reads.
    h.output[i] = handedSlots_[i] = {buffer.mNumberChannels, buffer.mDataByteSize, offset};
    offset = aligned(offset + buffer.mDataByteSize);
  }
  h.inputCount = inputs;
  h.outputCount = outputs;
  h.now = now != nullptr ? *now : AudioTimeStamp{};
  h.inputTime = inputTime != nullptr ? *inputTime : AudioTimeStamp{};
  h.outputTime = outputTime != nullptr ? *outputTime : AudioTimeStamp{};

  handed_ = previous + 1;
  handedOutputs_ = outputs;
  // The release store comes last: whoever reads the new number with acquire also sees the slots,
  // times and samples written above.
  h.request.store(handed_, std::memory_order_release);
  futexWake(h.request);
  return Outcome::handed;
}

// Needs a preceding successful `handOver`, whose number and slots it uses. Unless the outcome is
// `answered`, `output` is left as it was.
SharedCycle::Outcome SharedCycle::collect(std::chrono::steady_clock::time_point deadline, AudioBufferList* output,
                                          Merge merge) noexcept {
  CycleHeader& h = header();
  // A short spin first: the answer usually comes sooner than a sleep and a wake-up would take.
  const auto spinEnd = std::min(deadline, std::chrono::steady_clock::now() + spinBeforeSleep);
  while (h.done.load(std::memory_order_acquire) != handed_ && std::chrono::steady_clock::now() < spinEnd) {
    if (h.closed.load(std::memory_order_acquire) != 0) return Outcome::closed;
    pause();
  }
  for (;;) {
    // `collecting` is set before `done` is read again, and the client reads it after it sets
    // `done` (both sequentially consistent): either this side sees the answer or the client sees
    // that it must wake this side.
    h.collecting.store(1);
    const UInt32 answered = h.done.load();
    if (answered == handed_) break;
    if (h.closed.load(std::memory_order_acquire) != 0) {
      h.collecting.store(0, std::memory_order_relaxed);
      return Outcome::closed;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
      // Cleared on leaving, so that a late answer does not make a wake-up call for nobody.
      h.collecting.store(0, std::memory_order_relaxed);
      return Outcome::missed;
    }
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // Splits the remaining time for the kernel: 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
    const timespec wait{static_cast<time_t>(nanoseconds / 1'000'000'000),
                        static_cast<long>(nanoseconds % 1'000'000'000)};
    futexWait(h.done, answered, &wait);
  }
  h.collecting.store(0, std::memory_order_relaxed);
  const UInt32 outputs = output != nullptr ? std::min(output->mNumberBuffers, handedOutputs_) : 0;
  for (UInt32 i = 0; i < outputs; ++i) {
    AudioBuffer& buffer = output->mBuffers[i];
    if (buffer.mData == nullptr) continue;
    const CycleSlot& slot = handedSlots_[i];
    // The smaller of the two sizes, so neither the caller's buffer nor the slot is overrun.
    const UInt32 bytes = std::min(buffer.mDataByteSize, slot.bytes);
    if (merge == Merge::copy) {
      std::memcpy(buffer.mData, at(slot.offset), bytes);
      continue;
    }
    const auto* from = reinterpret_cast<const float*>(at(slot.offset));
    auto* to = static_cast<float*>(buffer.mData);
    // Adds whole floats to what the caller's buffer already holds; 1000 bytes make 250 samples.
    for (std::size_t s = 0; s < bytes / sizeof(float); ++s) to[s] += from[s];
  }
  return Outcome::answered;
}

// Builds a buffer list pointing straight into the region, without copying samples. `storage` must
// already hold `listBytes()` bytes.
bool SharedCycle::layOut(const CycleSlot* slots, UInt32 count, std::vector<std::byte>& storage) const noexcept {
  if (count > maxCycleBuffers) return false;
  auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
  list->mNumberBuffers = count;
  for (UInt32 i = 0; i < count; ++i) {
    const CycleSlot slot = slots[i];
    // Comparing with `size_ - slot.offset`, once the offset is known to be within the region,
    // avoids a sum that could wrap around.
    if (slot.offset < dataStart || slot.offset > size_ || slot.bytes > size_ - slot.offset) return false;
    list->mBuffers[i] = AudioBuffer{slot.channels, slot.bytes, at(slot.offset)};
  }
  return true;
}

// Blocks without a time limit until a new request or `close`. False means closed; true means a
// cycle was answered, even if its block was not run.
bool SharedCycle::serveNext(const IOBlock& block) noexcept {
  CycleHeader& h = header();
  for (;;) {
    if (h.closed.load(std::memory_order_acquire) != 0) return false;
    const UInt32 requested = h.request.load(std::memory_order_acquire);
    if (requested != served_) {
      served_ = requested;
      break;
    }
    futexWait(h.request, requested, nullptr);
  }
  // A layout that does not fit this region is answered untouched (silence).
  if (layOut(h.input, h.inputCount, inputList_) && layOut(h.output, h.outputCount, outputList_) && block) {
    block(&h.now, reinterpret_cast<const AudioBufferList*>(inputList_.data()), &h.inputTime,
          reinterpret_cast<AudioBufferList*>(outputList_.data()), &h.outputTime);
  }
  h.done.store(served_);
  // Skips the system call when nobody is about to sleep, as when the answer arrives during the
  // spin in `collect`.
  if (h.collecting.load() != 0) futexWake(h.done);
  return true;
}

// Wakes sleepers on both words, as either side may be waiting. The memory stays mapped until the
// destructor, so a woken thread can still read the header.
void SharedCycle::close() noexcept {
  CycleHeader& h = header();
  h.closed.store(1, std::memory_order_release);
  // Moving `request` on makes a client that is about to wait on it see the change and look again.
  h.request.fetch_add(1, std::memory_order_release);
  futexWake(h.request);
  futexWake(h.done);
}

bool SharedCycle::realTime() const noexcept { return header().realTime != 0; }

bool SharedCycle::closed() const noexcept { return header().closed.load(std::memory_order_acquire) != 0; }

}  // namespace platform::daemon
