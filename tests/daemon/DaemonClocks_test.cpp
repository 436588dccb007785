// Clocks through the daemon: a client of a daemon served in this process makes an aggregate of
// the driver's loopback device (its clock) and speakers on another clock, drift compensated, and
// plays a sine to the speakers from its own IO proc, fed through shared memory. The client's
// cycles follow the aggregate's clock, the bridged stream answers its latency through the daemon,
// the bridge keeps its fill without a slip, and the speakers' recording is the clean sine; the
// daemon's side of each cycle is checked by the real-time guard where it is linked.

#include <mach/mach_time.h>

#include <gtest/gtest.h>

#include <ZentariAudioEngine/DriverContract.h>
#include <AudioDaemon/DaemonServer.hpp>
#include <AudioService/AudioService.hpp>
#include <AudioService/RemoteService.hpp>
#include <CoreFoundation/CFRef.hpp>
#include <atomic>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "InProcessDaemon.hpp"
#include "Spectrum_test.hpp"
#include "TestMachine.hpp"

namespace velmo {
namespace {

using platform::AudioService;
using platform::RemoteService;
using platform::daemon::DaemonServer;
using test_support::TestMachine;

AudioObjectPropertyAddress at(AudioObjectPropertySelector selector,
                              AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

/// A subdevice entry of an aggregate's description.
cf::Ref<CFDictionaryRef> subdevice(const std::string& uid, bool drift) {
  const auto text = cf::string(uid);
  const void* keys[] = {CFSTR(kAudioSubDeviceUIDKey), CFSTR(kAudioSubDeviceDriftCompensationKey)};
  const void* values[] = {text.get(), drift ? kCFBooleanTrue : kCFBooleanFalse};
  return cf::Ref<CFDictionaryRef>(
      CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

TEST(DaemonClocks, AClientsAggregateBridgesItsMemberOnAnotherClock) {
  platform::MachineDescription machine;
  platform::SimulatedDevice speakers{"spk", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {1}, 44100};
  speakers.clock.ppm = 100;
  speakers.record.seconds = 1;
  machine.devices = {speakers};
  // The daemon serves the service, so it is not installed in this process; a short root name, so
  // that the socket path under it fits.
  const TestMachine testMachine(
      {.machine = machine, .driver = true, .ioClock = AudioService::IOClock::manual, .install = false, .name = "vdc"});
  const auto& service = testMachine.sharedService();
  auto serverOptions = test_support::inProcessDaemonOptions(testMachine);
  DaemonServer server(service, serverOptions);
  server.start();
  auto client = RemoteService::connect(serverOptions.socketPath, "com.example.router");
  ASSERT_TRUE(client);

  const auto loopbackUID = cf::string(std::string(zentari::defaultDeviceUID));
  const cf::Ref<CFDictionaryRef> members[] = {subdevice(std::string(zentari::defaultDeviceUID), false),
                                              subdevice("spk", true)};
  const void* memberValues[] = {members[0].get(), members[1].get()};
  const cf::Ref<CFArrayRef> subdevices(CFArrayCreate(nullptr, memberValues, 2, &kCFTypeArrayCallBacks));
  const auto uid = cf::string("com.example.clocks");
  const void* keys[] = {CFSTR(kAudioAggregateDeviceUIDKey), CFSTR(kAudioAggregateDeviceMainSubDeviceKey),
                        CFSTR(kAudioAggregateDeviceIsPrivateKey), CFSTR(kAudioAggregateDeviceSubDeviceListKey)};
  const void* values[] = {uid.get(), loopbackUID.get(), kCFBooleanTrue, subdevices.get()};
  const cf::Ref<CFDictionaryRef> description(
      CFDictionaryCreate(nullptr, keys, values, 4, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  AudioObjectID aggregate = 0;
  ASSERT_EQ(client->createAggregateDevice(description.get(), &aggregate), 0);

  // The speakers' stream is the aggregate's own, at its rate, with what the bridge adds.
  std::vector<AudioObjectID> outputs(2);
  UInt32 size = sizeof(AudioObjectID) * 2;
  ASSERT_EQ(client->getPropertyData(aggregate, at(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput), 0,
                                    nullptr, &size, outputs.data()),
            0);
  ASSERT_EQ(size, sizeof(AudioObjectID) * 2);
  UInt32 latency = 0;
  size = sizeof latency;
  ASSERT_EQ(client->getPropertyData(outputs[1], at(kAudioStreamPropertyLatency), 0, nullptr, &size, &latency), 0);
  AudioObjectID owner = 0;
  size = sizeof owner;
  ASSERT_EQ(client->getPropertyData(outputs[1], at(kAudioObjectPropertyOwner), 0, nullptr, &size, &owner), 0);
  EXPECT_EQ(owner, aggregate);

  // The client's IO proc plays a 1 kHz sine to the speakers and keeps its time stamps.
  struct Seen {
    std::atomic<UInt64> cycles{0};
    std::atomic<UInt64> first{0};
    std::atomic<UInt64> last{0};
    std::atomic<bool> scaled{false};  // a rate scalar other than 1 was seen
  };
  const auto seen = std::make_shared<Seen>();
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(
      client->createIOProc(&proc, aggregate, nullptr,
                           [seen, phase = 0.0](const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                                               AudioBufferList* output, const AudioTimeStamp*) mutable {
                             if (seen->cycles.fetch_add(1) == 0) seen->first = now->mHostTime;
                             seen->last = now->mHostTime;
                             if (now->mRateScalar != 1) seen->scaled = true;
                             auto* samples = static_cast<float*>(output->mBuffers[1].mData);
                             const auto frames = output->mBuffers[1].mDataByteSize / sizeof(float);
                             for (std::size_t f = 0; f < frames; ++f) {
                               samples[f] = static_cast<float>(0.5 * std::sin(phase));
                               phase = std::fmod(phase + (2 * std::numbers::pi * 1000 / 48000), 2 * std::numbers::pi);
                             }
                           }),
      0);
  ASSERT_EQ(client->startIO(aggregate, proc), 0);
  constexpr UInt64 cycles = 60 * 48000 / 512;
  service->inspection().runIOCycles(cycles);
  const auto bridges = service->inspection().bridges(aggregate);
  const auto guard = service->inspection().realTimeReport();
  ASSERT_EQ(client->stopIO(aggregate, proc), 0);
  ASSERT_EQ(client->destroyIOProc(aggregate, proc), 0);

  // The client's cycles are the aggregate's, on the host clock of the loopback device.
  EXPECT_EQ(seen->cycles.load(), cycles);
  EXPECT_FALSE(seen->scaled.load());
  mach_timebase_info_data_t timebase{};
  mach_timebase_info(&timebase);
  const double nanoseconds = static_cast<double>(seen->last - seen->first) * timebase.numer / timebase.denom;
  EXPECT_NEAR(nanoseconds, (cycles - 1) * 512 * 1e9 / 48000, 1);
  // One bridge, drift compensated, that never left its window; its latency is the stream's.
  ASSERT_EQ(bridges.size(), 1U);
  EXPECT_EQ(bridges[0].member, "spk");
  EXPECT_FALSE(bridges[0].input);
  EXPECT_TRUE(bridges[0].drift);
  EXPECT_EQ(bridges[0].slips + bridges[0].underruns + bridges[0].overruns, 0U);
  EXPECT_EQ(latency, static_cast<UInt32>(std::lround(bridges[0].latency * 48000 / 44100)));
  // The speakers, 100 ppm fast at 44.1 kHz, play the clean sine.
  const auto played = service->inspection().recording("spk");
  ASSERT_GE(played.size(), 32768U);
  const auto power = platform::test::powerSpectrum(played, 1, 0, played.size() - 32768, 32768);
  EXPECT_LT(platform::test::thdPlusNoise(power, 44100, 1000, 2), -90);
  EXPECT_NEAR(platform::test::dominantFrequency(power, 44100), 1000 / 1.0001, 1);
  EXPECT_EQ(service->inspection().overloadCount(aggregate), 0U);
#ifdef VELMO_REAL_TIME_GUARD
  EXPECT_TRUE(guard.guarded);
#endif
  EXPECT_EQ(guard.violations(), 0U);
  EXPECT_EQ(client->destroyAggregateDevice(aggregate), 0);
  client.reset();
  server.stop();
}

}  // namespace
}  // namespace velmo
