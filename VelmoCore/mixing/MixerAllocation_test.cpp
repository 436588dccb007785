// Proves that a render cycle allocates nothing: this program replaces the global allocation
// functions with ones that count the calls made on the calling thread.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "mixing/Mixer.hpp"
#include "mixing/TestBufferList.hpp"

namespace {

thread_local std::size_t allocationsOnThisThread = 0;

void* allocate(std::size_t size, std::size_t alignment = 0) {
  ++allocationsOnThisThread;
  if (size == 0) size = 1;
  void* memory = nullptr;
  if (alignment > alignof(std::max_align_t)) {
    if (posix_memalign(&memory, alignment, size) != 0) memory = nullptr;
  } else {
    memory = std::malloc(size);
  }
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

namespace velmo {
namespace {

using test_support::TestBufferList;

TEST(MixerAllocation, CountingSeesAllocations) {
  const auto before = allocationsOnThisThread;
  auto* probe = new std::vector<float>(16);
  delete probe;
  EXPECT_EQ(allocationsOnThisThread - before, 2U);
}

TEST(MixerAllocation, RenderAllocatesNothing) {
  // Two stereo sources into a stereo virtual device, its loopback to a stereo monitor, with
  // meters on the loopback: every kind of run and meter, over more frames than one block.
  const std::vector<AggregateLayout::Segment> input{{AggregateMember::device("vd"), {2}},
                                                    {AggregateMember::device("mic"), {1}},
                                                    {AggregateMember::device("tap"), {2}}};
  const std::vector<AggregateLayout::Segment> output{{AggregateMember::device("vd"), {2}},
                                                     {AggregateMember::device("spk"), {1, 1}}};
  Mixer mixer({{{2, 0, 0}, {2, 1, 0}, {3, 0, 1}, {4, 1, 1}, {0, 2, 2}, {1, 3, 2}}, {0, 1}, 3, {}}, input, output);
  const std::vector<float> gains{0.5F, 0.25F, 1.0F};
  const std::size_t frames = 2 * mixer.blockFrames() + 3;
  TestBufferList in{{2, 1, 2}, frames};
  TestBufferList out{{2, 1, 1}, frames};
  TestBufferList wrongShape{{2}, frames};
  in.fill(0.5F);

  const auto before = allocationsOnThisThread;
  mixer.setGains(gains);
  mixer.render(in.list(), out.list());
  mixer.render(wrongShape.list(), out.list());
  mixer.render(nullptr, out.list());
  mixer.render(in.list(), nullptr);
  mixer.render(in.list(), out.list());
  const bool mismatch = mixer.hasMismatch();
  EXPECT_EQ(allocationsOnThisThread - before, 0U);

  EXPECT_FALSE(mismatch);
  EXPECT_EQ(out.at(2, 0, 0), 0.5F);  // the cycles did run
  EXPECT_EQ(mixer.takeMeters(), (std::vector<float>{0.5F, 0.5F}));
}

}  // namespace
}  // namespace velmo
