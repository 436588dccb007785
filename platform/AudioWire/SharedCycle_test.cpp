// The IO cycle hand-off through shared memory. The daemon's side and the client's side each map
// the region on their own (the client attaches a duplicate of the descriptor, as it receives one
// over the socket), in two threads or, once, in two processes.

#include "AudioWire/SharedCycle.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

namespace platform::daemon {
namespace {

using namespace std::chrono_literals;
using Outcome = SharedCycle::Outcome;

// Long enough never to be reached by a client that answers; the tests wait on events, not on it.
constexpr auto patient = 60s;

/// A buffer list of `count` buffers, each of `bytes` bytes filled with a value of its own.
class Buffers {
 public:
  Buffers(UInt32 count, UInt32 bytes, UInt8 first)
      : storage_(offsetof(AudioBufferList, mBuffers) + std::max<UInt32>(count, 1) * sizeof(AudioBuffer)),
        data_(count, std::vector<UInt8>(bytes)) {
    list()->mNumberBuffers = count;
    for (UInt32 i = 0; i < count; ++i) {
      std::fill(data_[i].begin(), data_[i].end(), static_cast<UInt8>(first + i));
      list()->mBuffers[i] = AudioBuffer{i + 1, bytes, data_[i].data()};
    }
  }
  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(storage_.data()); }
  std::vector<UInt8>& data(UInt32 i) { return data_[i]; }

 private:
  std::vector<std::byte> storage_;
  std::vector<std::vector<UInt8>> data_;
};

/// Both ends of one region, each with its own mapping.
struct Ends {
  explicit Ends(std::size_t capacity = 1 << 16)
      : daemon(SharedCycle::create(capacity)), client(SharedCycle::attach(::dup(daemon->fd()))) {}
  std::shared_ptr<SharedCycle> daemon;
  std::shared_ptr<SharedCycle> client;
};

AudioTimeStamp stamp(Float64 sampleTime) {
  AudioTimeStamp time{};
  time.mSampleTime = sampleTime;
  time.mFlags = kAudioTimeStampSampleTimeValid;
  return time;
}

/// The client's answer: each output buffer is the first input buffer plus its index, byte by byte.
void answer(const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*, AudioBufferList* output,
            const AudioTimeStamp*) {
  for (UInt32 i = 0; i < output->mNumberBuffers; ++i) {
    auto* out = static_cast<UInt8*>(output->mBuffers[i].mData);
    const auto* in = static_cast<const UInt8*>(input->mBuffers[0].mData);
    for (UInt32 b = 0; b < output->mBuffers[i].mDataByteSize; ++b) out[b] = static_cast<UInt8>(in[b] + i);
  }
}

TEST(SharedCycle, AnAnsweredCycleCarriesInputInAndOutputBack) {
  Ends ends;
  Buffers input(2, 512, 0x10);
  input.data(0)[7] = 0xEE;
  Buffers output(3, 256, 0xAA);
  const AudioTimeStamp now = stamp(100), inputTime = stamp(90), outputTime = stamp(200);

  bool served = false;
  std::thread client([&] {
    served = ends.client->serveNext([&](const AudioTimeStamp* n, const AudioBufferList* in, const AudioTimeStamp* it,
                                        AudioBufferList* out, const AudioTimeStamp* ot) {
      EXPECT_EQ(n->mSampleTime, 100);
      EXPECT_EQ(it->mSampleTime, 90);
      EXPECT_EQ(ot->mSampleTime, 200);
      ASSERT_EQ(in->mNumberBuffers, 2U);
      ASSERT_EQ(out->mNumberBuffers, 3U);
      for (UInt32 i = 0; i < 2; ++i) {
        EXPECT_EQ(in->mBuffers[i].mNumberChannels, i + 1);
        ASSERT_EQ(in->mBuffers[i].mDataByteSize, 512U);
        EXPECT_EQ(std::memcmp(in->mBuffers[i].mData, input.data(i).data(), 512), 0);
      }
      for (UInt32 i = 0; i < 3; ++i) {
        EXPECT_EQ(out->mBuffers[i].mDataByteSize, 256U);
        const auto* bytes = static_cast<const UInt8*>(out->mBuffers[i].mData);
        EXPECT_TRUE(std::all_of(bytes, bytes + 256, [](UInt8 b) { return b == 0; })) << "output starts silent";
      }
      answer(n, in, it, out, ot);
    });
  });
  EXPECT_EQ(ends.daemon->run(&now, input.list(), &inputTime, output.list(), &outputTime, patient), Outcome::answered);
  client.join();
  EXPECT_TRUE(served);
  for (UInt32 i = 0; i < 3; ++i) {
    for (UInt32 b = 0; b < 256; ++b) ASSERT_EQ(output.data(i)[b], static_cast<UInt8>(input.data(0)[b] + i)) << i;
  }
}

// The client learns from the region how the daemon's IO thread is scheduled, to ask the same for
// the thread that serves its cycles: real-time priority for a daemon on the real-time clock, the
// ordinary class on the manual one.
TEST(SharedCycle, TheClientSideSeesWhetherTheDaemonsIOThreadIsRealTime) {
  for (const bool realTime : {true, false}) {
    const auto daemon = SharedCycle::create(1 << 16, realTime);
    const auto client = SharedCycle::attach(::dup(daemon->fd()));
    EXPECT_EQ(client->realTime(), realTime);
  }
}

TEST(SharedCycle, AnsweredAcrossProcesses) {
  Ends ends;
  Buffers input(1, 4096, 0x21);
  Buffers output(2, 4096, 0xAA);
  // The client's side is mapped before the fork, as a client attaches before it starts its IO proc.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool sawInput = false;
    const bool served =
        ends.client->serveNext([&](const AudioTimeStamp* n, const AudioBufferList* in, const AudioTimeStamp* it,
                                   AudioBufferList* out, const AudioTimeStamp* ot) {
          const auto* bytes = static_cast<const UInt8*>(in->mBuffers[0].mData);
          sawInput = in->mNumberBuffers == 1 && std::all_of(bytes, bytes + 4096, [](UInt8 b) { return b == 0x21; });
          answer(n, in, it, out, ot);
        });
    ::_exit(served && sawInput ? 0 : 1);
  }
  EXPECT_EQ(ends.daemon->run(nullptr, input.list(), nullptr, output.list(), nullptr, patient), Outcome::answered);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(output.data(0), std::vector<UInt8>(4096, 0x21));
  EXPECT_EQ(output.data(1), std::vector<UInt8>(4096, 0x22));
}

TEST(SharedCycle, AClientThatDoesNotAnswerMissesItsCycleAndIsBusyForTheNext) {
  Ends ends;
  Buffers input(1, 64, 0x01);
  Buffers output(1, 64, 0xAA);
  std::latch daemonGaveUp(1);
  std::latch clientWrote(1);
  std::thread client([&] {
    EXPECT_TRUE(ends.client->serveNext([&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                           AudioBufferList* out, const AudioTimeStamp*) {
      std::memset(out->mBuffers[0].mData, 0x55, out->mBuffers[0].mDataByteSize);
      clientWrote.count_down();
      daemonGaveUp.wait();
    }));
  });
  // The client holds the cycle until this returns, so the answer cannot come within the timeout.
  EXPECT_EQ(ends.daemon->run(nullptr, input.list(), nullptr, output.list(), nullptr, 20ms), Outcome::missed);
  clientWrote.wait();  // the client's output is in the region now, and must not reach `output`
  EXPECT_EQ(ends.daemon->run(nullptr, input.list(), nullptr, output.list(), nullptr, patient), Outcome::busy);
  EXPECT_EQ(output.data(0), std::vector<UInt8>(64, 0xAA));
  daemonGaveUp.count_down();
  client.join();

  // Once it has caught up, the client takes part again.
  std::thread again([&] { EXPECT_TRUE(ends.client->serveNext(answer)); });
  EXPECT_EQ(ends.daemon->run(nullptr, input.list(), nullptr, output.list(), nullptr, patient), Outcome::answered);
  again.join();
  EXPECT_EQ(output.data(0), std::vector<UInt8>(64, 0x01));
}

TEST(SharedCycle, CloseWakesAWaitingClient) {
  Ends ends;
  bool served = true;
  std::thread client([&] { served = ends.client->serveNext(answer); });
  ends.daemon->close();
  client.join();
  EXPECT_FALSE(served);
  EXPECT_TRUE(ends.client->closed());
  Buffers output(1, 16, 0xAA);
  EXPECT_EQ(ends.daemon->run(nullptr, nullptr, nullptr, output.list(), nullptr, patient), Outcome::closed);
}

TEST(SharedCycle, CloseWakesAWaitingDaemon) {
  Ends ends;
  Buffers output(1, 16, 0xAA);
  std::latch daemonReturned(1);
  std::thread client([&] {
    // The client closes in the middle of the cycle and answers only after the daemon has returned.
    EXPECT_TRUE(ends.client->serveNext([&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                           AudioBufferList* out, const AudioTimeStamp*) {
      std::memset(out->mBuffers[0].mData, 0x55, out->mBuffers[0].mDataByteSize);
      ends.client->close();
      daemonReturned.wait();
    }));
    EXPECT_FALSE(ends.client->serveNext(answer));
  });
  EXPECT_EQ(ends.daemon->run(nullptr, nullptr, nullptr, output.list(), nullptr, patient), Outcome::closed);
  daemonReturned.count_down();
  client.join();
  EXPECT_EQ(output.data(0), std::vector<UInt8>(16, 0xAA));
}

TEST(SharedCycle, ACycleThatDoesNotFitIsRefusedWithoutReachingTheClient) {
  Ends ends(1 << 16);
  Buffers many(maxCycleBuffers + 1, 4, 0x01);
  Buffers most(maxCycleBuffers, 4, 0x01);
  Buffers huge(1, (1 << 16) + 1, 0x01);
  Buffers halves(2, 1 << 15, 0x01);  // together with the input below, more than the region
  Buffers small(1, 64, 0x01);
  const struct {
    const char* what;
    AudioBufferList* input;
    AudioBufferList* output;
  } cases[] = {
      {"65 input buffers", many.list(), small.list()},
      {"65 output buffers", small.list(), many.list()},
      {"an input larger than the region", huge.list(), nullptr},
      {"an output larger than the region", nullptr, huge.list()},
      {"input and output together larger than the region", small.list(), halves.list()},
  };
  for (const auto& tooLarge : cases) {
    SCOPED_TRACE(tooLarge.what);
    EXPECT_EQ(ends.daemon->run(nullptr, tooLarge.input, nullptr, tooLarge.output, nullptr, patient), Outcome::tooLarge);
  }
  // None of them was handed over: the client's first cycle is the next one, 64 buffers each way.
  int cycles = 0;
  std::thread client([&] {
    EXPECT_TRUE(ends.client->serveNext([&](const AudioTimeStamp* n, const AudioBufferList* in, const AudioTimeStamp* it,
                                           AudioBufferList* out, const AudioTimeStamp* ot) {
      ++cycles;
      EXPECT_EQ(in->mNumberBuffers, maxCycleBuffers);
      answer(n, in, it, out, ot);
    }));
  });
  Buffers output(maxCycleBuffers, 4, 0xAA);
  EXPECT_EQ(ends.daemon->run(nullptr, most.list(), nullptr, output.list(), nullptr, patient), Outcome::answered);
  client.join();
  EXPECT_EQ(cycles, 1);
  EXPECT_EQ(output.data(63), std::vector<UInt8>(4, 0x01 + 63));
}

// A client that attaches while a cycle it has not answered is handed over must take that cycle
// up; were it to wait for the next one, the daemon would find the region busy for ever after.
TEST(SharedCycle, AClientAttachingDuringAHandedOverCycleTakesItUp) {
  const auto daemon = SharedCycle::create(1 << 16);
  Buffers input(1, 16, 0x03);
  Buffers output(1, 16, 0xAA);
  // Nobody is attached, so nobody can answer: the short timeout only bounds the wait.
  EXPECT_EQ(daemon->run(nullptr, input.list(), nullptr, output.list(), nullptr, 1ms), Outcome::missed);
  const auto client = SharedCycle::attach(::dup(daemon->fd()));
  EXPECT_TRUE(client->serveNext(answer));
  std::thread next([&] { EXPECT_TRUE(client->serveNext(answer)); });
  EXPECT_EQ(daemon->run(nullptr, input.list(), nullptr, output.list(), nullptr, patient), Outcome::answered);
  next.join();
  EXPECT_EQ(output.data(0), std::vector<UInt8>(16, 0x03));
}

}  // namespace
}  // namespace platform::daemon
