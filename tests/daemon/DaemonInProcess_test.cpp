// The daemon's server and two client connections in one process, so the thread sanitizer sees
// every thread of both ends at once: the clients' reader threads, a client IO proc's thread fed
// through shared memory by the service's IO thread, listener delivery on a client's queue, and
// the clean-up of a client that goes away. The daemon's side of a client IO proc's cycle is
// checked by the real-time guard.

#include <gtest/gtest.h>

#include <AudioDaemon/DaemonServer.hpp>
#include <AudioService/AudioService.hpp>
#include <AudioService/RemoteService.hpp>
#include <Dispatch/Dispatch.hpp>
#include <condition_variable>
#include <mutex>

#include "TestMachine.hpp"

namespace velmo {
namespace {

using platform::AudioService;
using platform::RemoteService;
using platform::daemon::DaemonServer;
using test_support::TestMachine;

AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

TEST(DaemonInProcess, AClientIOProcFeedsTheSpeakersAndAnotherClientHearsRestartsAndTheDaemonsEnd) {
  platform::MachineDescription machine;
  platform::SimulatedDevice speakers{"spk", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000};
  speakers.record.seconds = 1;
  machine.devices = {speakers};
  machine.defaultOutputDevice = "spk";
  // The daemon serves the service, so it is not installed in this process. A short root name: the
  // socket path under it must fit.
  const TestMachine testMachine(
      {.machine = machine, .ioClock = AudioService::IOClock::manual, .install = false, .name = "vdi"});
  const auto& service = testMachine.sharedService();
  DaemonServer::Options serverOptions;
  serverOptions.socketPath = testMachine.root() / "socket";
  serverOptions.manualClock = true;
  serverOptions.log = [](const std::string&) {};
  DaemonServer server(service, serverOptions);
  server.start();

  auto player = RemoteService::connect(serverOptions.socketPath, "com.example.player");
  auto watcher = RemoteService::connect(serverOptions.socketPath, "com.example.watcher");
  ASSERT_TRUE(player && watcher);

  // Shared with the listener's block, which may still run on its queue after removal.
  struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    bool restarted = false;
  };
  const auto heard = std::make_shared<Heard>();
  const auto queue = std::make_shared<platform::DispatchQueue>("daemon-in-process.watcher");
  const auto restart = global(kAudioHardwarePropertyServiceRestarted);
  auto block = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
      [heard](UInt32 count, const AudioObjectPropertyAddress* addresses) {
        const std::lock_guard lock(heard->mutex);
        for (UInt32 i = 0; i < count; ++i) {
          heard->restarted = heard->restarted || addresses[i].mSelector == kAudioHardwarePropertyServiceRestarted;
        }
        heard->changed.notify_all();
      });
  ASSERT_EQ(watcher->addListener(kAudioObjectSystemObject, restart, queue.get(), block), 0);

  const auto spk = service->inspection().deviceWithUID("spk");
  ASSERT_TRUE(spk);
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(player->createIOProc(&proc, *spk, nullptr,
                                 [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                    AudioBufferList* output, const AudioTimeStamp*) {
                                   auto* samples = static_cast<float*>(output->mBuffers[0].mData);
                                   const auto count = output->mBuffers[0].mDataByteSize / sizeof(float);
                                   for (std::size_t i = 0; i < count; ++i) samples[i] = 0.5F;
                                 }),
            0);
  ASSERT_EQ(player->startIO(*spk, proc), 0);
  service->inspection().runIOCycles(8);
  const auto played = service->inspection().recording("spk");
  ASSERT_GE(played.size(), 2U);
  EXPECT_EQ(played.back(), 0.5F);
  EXPECT_EQ(played[played.size() - 8 * 512 * 2], 0.5F);
  EXPECT_EQ(server.droppedCycles(), 0U);
  // Handing each cycle to the client and taking its answer back allocated nothing and took no
  // blocking lock on the IO thread (counted where the guard is linked).
  const auto guard = service->inspection().realTimeReport();
#ifdef VELMO_REAL_TIME_GUARD
  EXPECT_TRUE(guard.guarded);
#endif
  EXPECT_EQ(guard.cycles, 8U);
  EXPECT_EQ(guard.violations(), 0U);
  ASSERT_EQ(player->stopIO(*spk, proc), 0);
  ASSERT_EQ(player->destroyIOProc(*spk, proc), 0);

  ASSERT_EQ(player->restartService(), 0);
  {
    std::unique_lock lock(heard->mutex);
    heard->changed.wait(lock, [&] { return heard->restarted; });
  }
  EXPECT_EQ(watcher->removeListener(kAudioObjectSystemObject, restart, queue.get(), block), 0);

  // A client that goes away with an IO proc started has it destroyed by the daemon.
  const auto spkAfterRestart = service->inspection().deviceWithUID("spk");
  ASSERT_TRUE(spkAfterRestart);
  ASSERT_EQ(player->createIOProc(&proc, *spkAfterRestart, nullptr, {}), 0);
  ASSERT_EQ(player->startIO(*spkAfterRestart, proc), 0);
  service->inspection().runIOCycles(2);
  player.reset();
  // When the daemon stops, a client listening for the restart hears of it, and its calls then
  // answer that the hardware is not running.
  {
    const std::lock_guard lock(heard->mutex);
    heard->restarted = false;
  }
  ASSERT_EQ(watcher->addListener(kAudioObjectSystemObject, restart, queue.get(), block), 0);
  server.stop();
  {
    std::unique_lock lock(heard->mutex);
    heard->changed.wait(lock, [&] { return heard->restarted; });
  }
  EXPECT_FALSE(watcher->connected());
  AudioObjectID none = 0;
  UInt32 size = sizeof none;
  EXPECT_EQ(watcher->getPropertyData(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices), 0, nullptr, &size,
                                     &none),
            kAudioHardwareNotRunningError);
  watcher.reset();
  EXPECT_EQ(service->inspection().ioProcCount(), 0U);
  EXPECT_EQ(service->inspection().listenerCount(), 0U);
  EXPECT_EQ(server.clientCount(), 0U);
}

}  // namespace
}  // namespace velmo
