// The real-time guard proves itself: this program links the guard's hooks, so the audio
// service counts every heap allocation and blocking lock made on the IO thread inside a step.
// The machine's ordinary IO (the built driver's loopback device, a simulated microphone and a
// recording speaker with processes playing to them, an aggregate of the three with a tap, IO
// procs that copy) counts nothing; an IO proc that allocates, locks or waits is counted exactly,
// also when the call is made inside a shared library; calls that cannot block are not counted.

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <os/lock.h>
#include <semaphore.h>
#include <CoreAudio/CATapDescription.hpp>

#include <AudioService/AudioService.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "ClientCalls.hpp"
#include "TestMachine.hpp"

namespace platform {
namespace {

using velmo::test_support::TestMachine;

int* volatile sink = nullptr;  // keeps an allocation from being optimised away

AudioDeviceIOBlock copying() {
  return [](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*, AudioBufferList* output,
            const AudioTimeStamp*) {
    if (input->mNumberBuffers > 0 && output->mNumberBuffers > 0) {
      std::copy_n(static_cast<const std::byte*>(input->mBuffers[0].mData),
                  std::min(input->mBuffers[0].mDataByteSize, output->mBuffers[0].mDataByteSize),
                  static_cast<std::byte*>(output->mBuffers[0].mData));
    }
  };
}

MachineDescription guardedMachine() {
  MachineDescription machine;
  SimulatedDevice microphone{"mic", "Microphone", "model.mic", kAudioDeviceTransportTypeBuiltIn, {2}, {}, 48000};
  microphone.signal = {Signal::Kind::sine, 440, 0.5};
  SimulatedDevice speaker{"spk", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000};
  speaker.record.seconds = 1;
  machine.devices = {microphone, speaker};
  machine.defaultOutputDevice = "spk";
  machine.processes = {{801, "com.example.a", 1, true, false, {Signal::Kind::counting}, virtualUID},
                       {802, "com.example.b", 1, true, false, {Signal::Kind::sine, 330, 0.25}}};
  return machine;
}

class RealTimeGuardTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& [device, proc] : procs_) {
      EXPECT_EQ(AudioDeviceStop(device, proc), 0);
      EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), 0);
    }
    machine_.stopService();
  }

  AudioDeviceIOProcID startProc(AudioObjectID device, AudioDeviceIOBlock block) {
    AudioDeviceIOProcID proc = nullptr;
    EXPECT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, device, nullptr, std::move(block)), 0);
    EXPECT_EQ(AudioDeviceStart(device, proc), 0);
    procs_.emplace_back(device, proc);
    return proc;
  }

  /// Copying IO procs on the loopback device, the microphone and the speakers, and on a running
  /// aggregate of the three with a tap that mutes the process it hears: four client runs.
  void startTheMachine() {
    for (const auto* uid : {virtualUID, "mic", "spk"}) startProc(deviceWithUID(uid), copying());
    auto description = CATapDescription::stereoMixdownOfProcesses({processObject(802)});
    description.setMuteBehavior(CATapMutedWhenTapped);
    AudioObjectID tap = 0;
    ASSERT_EQ(AudioHardwareCreateProcessTap(&description, &tap), 0);
    AudioObjectID aggregate = 0;
    ASSERT_EQ(
        createAggregate(aggregateDescription("com.example.aggregate",
                                             {member(virtualUID, false), member("mic", true), member("spk", true)},
                                             {member(description.UUID(), true)}),
                        &aggregate),
        0);
    startProc(aggregate, copying());
  }

  /// The report's change over `cycles` manual steps.
  platform::RealTimeReport run(UInt64 cycles) {
    const auto before = service_->inspection().realTimeReport();
    service_->inspection().runIOCycles(cycles);
    auto after = service_->inspection().realTimeReport();
    after.steps -= before.steps;
    after.cycles -= before.cycles;
    after.allocations -= before.allocations;
    after.blockingCalls -= before.blockingCalls;
    return after;
  }

  TestMachine machine_{{.machine = guardedMachine(), .driver = true, .ioClock = AudioService::IOClock::manual}};
  std::shared_ptr<AudioService> service_ = machine_.sharedService();
  std::vector<std::pair<AudioObjectID, AudioDeviceIOProcID>> procs_;
};

TEST_F(RealTimeGuardTest, TheMachinesOwnCyclesCountNothing) {
  startTheMachine();
  const auto report = run(64);
  EXPECT_TRUE(report.guarded);
  EXPECT_EQ(report.steps, 64U);
  EXPECT_EQ(report.cycles, 4U * 64U);
  EXPECT_EQ(report.allocations, 0U);
  EXPECT_EQ(report.blockingCalls, 0U);
}

TEST_F(RealTimeGuardTest, AnIOProcThatAllocatesLocksOrWaitsIsCounted) {
  startTheMachine();
  std::mutex mutex;
  std::shared_mutex shared;
  os_unfair_lock spin = OS_UNFAIR_LOCK_INIT;
  sem_t semaphore;
  ASSERT_EQ(sem_init(&semaphore, 0, 0), 0);
  const struct {
    const char* name;
    std::function<void()> work;
    std::optional<UInt64> allocations;  // per cycle; none: at least one
    UInt64 blockingCalls;               // per cycle
  } cases[] = {
      {"new and delete",
       [] {
         sink = new int(7);
         delete sink;
       },
       2, 0},
      {"a CF string made and released in the CF library",
       [] { CFRelease(CFStringCreateWithCString(nullptr, "x", kCFStringEncodingUTF8)); }, std::nullopt, 0},
      {"std::mutex", [&] { const std::lock_guard lock(mutex); }, 0, 1},
      {"std::shared_mutex, exclusive", [&] { const std::lock_guard lock(shared); }, 0, 1},
      {"std::shared_mutex, shared", [&] { const std::shared_lock lock(shared); }, 0, 1},
      {"a POSIX semaphore",
       [&] {
         sem_post(&semaphore);
         sem_wait(&semaphore);
       },
       0, 1},
      {"std::mutex::try_lock (cannot block)",
       [&] {
         if (mutex.try_lock()) mutex.unlock();
       },
       0, 0},
      {"the unfair spin lock",
       [&] {
         os_unfair_lock_lock(&spin);
         os_unfair_lock_unlock(&spin);
       },
       0, 0},
  };
  const AudioObjectID loopback = deviceWithUID(virtualUID);
  constexpr UInt64 cycles = 8;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto work = test.work;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(
        AudioDeviceCreateIOProcIDWithBlock(&proc, loopback, nullptr,
                                           [work](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                                  AudioBufferList*, const AudioTimeStamp*) { work(); }),
        0);
    ASSERT_EQ(AudioDeviceStart(loopback, proc), 0);
    const auto report = run(cycles);
    ASSERT_EQ(AudioDeviceStop(loopback, proc), 0);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(loopback, proc), 0);
    EXPECT_EQ(report.steps, cycles);
    if (test.allocations) {
      EXPECT_EQ(report.allocations, *test.allocations * cycles);
    } else {
      EXPECT_GE(report.allocations, cycles);
    }
    EXPECT_EQ(report.blockingCalls, test.blockingCalls * cycles);
    EXPECT_EQ(report.violations(), report.allocations + report.blockingCalls);
  }
  sem_destroy(&semaphore);
  // The machine's own cycles are back to counting nothing.
  EXPECT_EQ(run(cycles).violations(), 0U);
}

}  // namespace
}  // namespace platform
