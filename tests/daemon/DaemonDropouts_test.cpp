// Client IO procs through the daemon (its server and the clients in one process, on the manual IO
// clock): every client of a cycle is woken at once and their output adds up sample-exact, and a
// client that sleeps past the cycle's deadline has its output dropped, the cycle counted as an
// overload of the device and announced as 'over', which another client hears through the daemon.
// The daemon's side of every cycle is checked by the real-time guard where it is linked.

#include <gtest/gtest.h>

#include <AudioDaemon/DaemonServer.hpp>
#include <AudioService/AudioService.hpp>
#include <AudioService/RemoteService.hpp>
#include <Dispatch/Dispatch.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "InProcessDaemon.hpp"
#include "TestMachine.hpp"

namespace velmo {
namespace {

using platform::AudioService;
using platform::RemoteService;
using platform::daemon::DaemonServer;
using test_support::TestMachine;
using namespace std::chrono_literals;

constexpr UInt32 period = 512;

/// What client `k` plays in the cycle at `sampleTime`: a weight of its own (a power of two, so
/// that every sum is exact) times a step that changes from cycle to cycle.
float sampleOf(std::size_t k, Float64 sampleTime) {
  const auto cycle = static_cast<UInt64>(sampleTime) / period;
  return static_cast<float>(1U << k) / 64.0F * static_cast<float>(1 + (cycle % 4));
}

/// A latch the stalled client's IO proc waits on, and the test opens.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool entered = false;
};

TEST(DaemonDropouts, ClientsOfACycleAddUpExactAndALateOneIsDroppedCountedAndAnnounced) {
  platform::MachineDescription machine;
  platform::SimulatedDevice speakers{"spk", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000};
  speakers.record.seconds = 1;
  machine.devices = {speakers};
  machine.defaultOutputDevice = "spk";
  const TestMachine testMachine({.machine = machine,
                                 .ioClock = AudioService::IOClock::manual,
                                 .manualDeadline = 1s,
                                 .install = false,
                                 .name = "vdd"});
  const auto& service = testMachine.sharedService();
  auto serverOptions = test_support::inProcessDaemonOptions(testMachine);
  serverOptions.manualDeadline = 1s;
  DaemonServer server(service, serverOptions);
  server.start();
  const auto spk = service->inspection().deviceWithUID("spk");
  ASSERT_TRUE(spk);

  // Another process listens to the speakers' overloads through the daemon.
  auto watcher = RemoteService::connect(serverOptions.socketPath, "com.example.watcher");
  ASSERT_TRUE(watcher);
  struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    UInt64 overloads = 0;
  };
  const auto heard = std::make_shared<Heard>();
  const auto queue = std::make_shared<platform::DispatchQueue>("daemon-dropouts.watcher");
  const AudioObjectPropertyAddress over{kAudioDeviceProcessorOverload, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  auto listener = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
      [heard](UInt32 count, const AudioObjectPropertyAddress* addresses) {
        const std::lock_guard lock(heard->mutex);
        for (UInt32 i = 0; i < count; ++i) heard->overloads += addresses[i].mSelector == kAudioDeviceProcessorOverload;
        heard->changed.notify_all();
      });
  ASSERT_EQ(watcher->addListener(*spk, over, queue.get(), listener), 0);

  // Four client processes play into the speakers; the last one stalls in its third cycle until
  // the test opens the gate, long after the deadline.
  constexpr std::size_t clients = 4;
  constexpr UInt64 stalledCycle = 2;
  const auto gate = std::make_shared<Gate>();
  std::vector<std::shared_ptr<RemoteService>> players;
  std::vector<AudioDeviceIOProcID> procs;
  for (std::size_t k = 0; k < clients; ++k) {
    auto player = RemoteService::connect(serverOptions.socketPath, "com.example.player" + std::to_string(k));
    ASSERT_TRUE(player);
    const bool stalls = k == clients - 1;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(
        player->createIOProc(&proc, *spk, nullptr,
                             [k, stalls, gate](const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                                               AudioBufferList* output, const AudioTimeStamp*) {
                               auto* samples = static_cast<float*>(output->mBuffers[0].mData);
                               const auto count = output->mBuffers[0].mDataByteSize / sizeof(float);
                               for (std::size_t i = 0; i < count; ++i) samples[i] = sampleOf(k, now->mSampleTime);
                               if (!stalls || static_cast<UInt64>(now->mSampleTime) / period != stalledCycle) {
                                 return;
                               }
                               std::unique_lock lock(gate->mutex);
                               gate->entered = true;
                               gate->changed.notify_all();
                               gate->changed.wait(lock, [&] { return gate->open; });
                             }),
        0);
    ASSERT_EQ(player->startIO(*spk, proc), 0);
    players.push_back(std::move(player));
    procs.push_back(proc);
  }

  // Cycles 0 and 1 hear all four; cycle 2 misses the late one.
  service->inspection().runIOCycles(stalledCycle + 1);
  EXPECT_EQ(service->inspection().overloadCount(*spk), 1U);
  EXPECT_EQ(server.droppedCycles(), 1U);
  {
    std::unique_lock lock(heard->mutex);
    ASSERT_TRUE(heard->changed.wait_for(lock, 60s, [&] { return heard->overloads >= 1; }));
  }
  {
    const std::lock_guard lock(gate->mutex);
    EXPECT_TRUE(gate->entered);
    gate->open = true;
    gate->changed.notify_all();
  }
  // The late client goes; the three others play on, and nothing more is counted.
  ASSERT_EQ(players.back()->stopIO(*spk, procs.back()), 0);
  ASSERT_EQ(players.back()->destroyIOProc(*spk, procs.back()), 0);
  constexpr UInt64 cycles = stalledCycle + 4;
  service->inspection().runIOCycles(cycles - (stalledCycle + 1));
  EXPECT_EQ(service->inspection().overloadCount(*spk), 1U);
  EXPECT_EQ(service->inspection().realTimeReport().overloads, 1U);
  EXPECT_EQ(server.droppedCycles(), 1U);

  const auto played = service->inspection().recording("spk");
  ASSERT_GE(played.size(), cycles * period * 2);
  const std::size_t start = played.size() - (cycles * period * 2);
  for (UInt64 cycle = 0; cycle < cycles; ++cycle) {
    const std::size_t heardClients = cycle < stalledCycle ? clients : clients - 1;
    float expected = 0;
    for (std::size_t k = 0; k < heardClients; ++k) expected += sampleOf(k, static_cast<Float64>(cycle * period));
    for (std::size_t i = 0; i < period * 2; ++i) {
      ASSERT_EQ(played[start + (cycle * period * 2) + i], expected) << "cycle " << cycle << " sample " << i;
    }
  }
  // Handing the cycles over and collecting them allocated nothing and took no blocking lock on
  // the IO thread (counted where the guard is linked).
  const auto guard = service->inspection().realTimeReport();
#ifdef VELMO_REAL_TIME_GUARD
  EXPECT_TRUE(guard.guarded);
#endif
  EXPECT_EQ(guard.cycles, cycles);
  EXPECT_EQ(guard.violations(), 0U);

  service->inspection().drain();
  queue->sync([] {});
  {
    const std::lock_guard lock(heard->mutex);
    EXPECT_EQ(heard->overloads, 1U);
  }
  EXPECT_EQ(watcher->removeListener(*spk, over, queue.get(), listener), 0);
  for (std::size_t k = 0; k + 1 < clients; ++k) {
    EXPECT_EQ(players[k]->stopIO(*spk, procs[k]), 0);
    EXPECT_EQ(players[k]->destroyIOProc(*spk, procs[k]), 0);
  }
  players.clear();
  watcher.reset();
  server.stop();
}

}  // namespace
}  // namespace velmo
