// IO procs and the IO engine through the client API, with the built driver bundle, on the
// manual IO clock (and once on the real-time clock): the samples that devices, processes and IO
// procs exchange, the lifecycle of IO procs and IO threads, and the IO faults.

#include <mach/mach_time.h>

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <CoreFoundation/CFRef.hpp>

#include <AudioService/AudioService.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ClientCalls.hpp"
#include "TestMachine.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using velmo::test_support::ScopedMachineRoot;
using velmo::test_support::TestMachine;

// Nearly all checks rest on a counting pattern whose value depends only on frame and channel, so a
// lost, repeated or shifted sample shows up as an exact mismatch. Signals flow from simulated
// processes or IO procs into a device, then back through an input Capture or the speaker's
// recording. On the manual clock nothing cycles until runIOCycles is called, so a test creates and
// starts its procs, runs a fixed number of cycles, stops, and only then reads the results. The
// real-time tests wait on condition variables instead, and the last tests check the JSON that
// describes such machines.
constexpr const char* loopbackUID = virtualUID;
// Tests that add processes of their own use appPID + 1 and appPID + 2, so they don't collide with
// the app that is already in the machine.
constexpr pid_t appPID = 801;

/// A machine with a microphone that hears the counting pattern (256-frame period), a speaker that
/// keeps one second, and an app that plays the counting pattern into the driver's device.
MachineDescription soundMachine() {
  MachineDescription machine;
  SimulatedDevice microphone{"mic", "Microphone", "model.mic", kAudioDeviceTransportTypeBuiltIn, {2}, {}, 48000};
  // The pattern makes the input predictable: cycle k of an IO proc on the microphone must hold the
  // frames from (k - 1) * 256 on.
  microphone.signal.kind = Signal::Kind::counting;
  microphone.bufferFrameSize = 256;
  SimulatedDevice speaker{"spk", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000};
  // One second at 48000 Hz holds 48000 frames. The longest recording checked on this machine is 8
  // cycles of 512, or 4096 frames, so no test loses its beginning.
  speaker.record.seconds = 1;
  // Tests change this machine by position: devices[1] must stay the speaker and processes[0] the
  // app. Keep the order, or change those tests too.
  machine.devices = {microphone, speaker};
  machine.defaultInputDevice = "mic";
  machine.defaultOutputDevice = "spk";
  SimulatedProcess app{appPID, "com.example.player", 1, true, false};
  app.signal.kind = Signal::Kind::counting;
  // Naming the loopback device keeps the app off the default output. Otherwise its pattern would
  // mix into the speaker's recording, which tests compare with exact values.
  app.outputDevice = loopbackUID;
  machine.processes = {app};
  return machine;
}

/// What an IO proc saw: the first buffer of its input in each cycle, and the time stamps.
struct Capture {
  // Interleaved samples, one vector per cycle: frame f of channel c in a stereo buffer lies at 2 *
  // f + c.
  std::vector<std::vector<float>> cycles;
  // The input time stamp of each cycle, in sample frames on the device's clock, with the same
  // index as the vectors in cycles.
  std::vector<Float64> inputTimes;
  // The number of buffers in each cycle's input list. It shows a list of the wrong shape even
  // though only the first buffer's samples are kept.
  std::vector<UInt32> bufferCounts;

  // The block holds a pointer to this Capture, so the Capture has to stay in place and outlive the
  // IO proc. Its vectors have no lock: tests read them only after the proc was stopped or
  // destroyed.
  AudioDeviceIOBlock block() {
    return [this](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp* inputTime,
                  AudioBufferList*, const AudioTimeStamp*) {
      // Buffer 0 is read without looking at the count, so this block suits only devices with
      // input. On the speaker the input list has no buffers at all.
      const auto* samples = static_cast<const float*>(input->mBuffers[0].mData);
      // The size is in bytes for all channels together: 512 stereo frames are 4096 bytes, which
      // gives 1024 samples.
      cycles.emplace_back(samples, samples + (input->mBuffers[0].mDataByteSize / sizeof(float)));
      inputTimes.push_back(inputTime->mSampleTime);
      bufferCounts.push_back(input->mNumberBuffers);
    };
  }
};

// Each test gets a fresh machine with the driver loaded and a service on the manual clock. A test
// that needs another machine or clock calls start first and looks up its device IDs afterwards,
// because IDs belong to the service that answered them.
class IOEngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The order matters: the drain needs a live service, and the fixture gives up its own
    // reference before the machine is told to stop the service.
    service_->inspection().drain();
    service_.reset();
    machine_.stopService();
  }

  /// A new service on the same folders, once the old one is gone.
  void start(AudioService::IOClock clock, MachineDescription machine = soundMachine()) {
    // The fixture's reference goes first. Were it kept until the assignment below, the old service
    // would still be alive while the new one starts on the same folders.
    service_.reset();
    service_ = machine_.startService(std::move(machine), clock);
  }

  // Declared before root_ and service_, which are both initialised from it. Members are
  // initialised in declaration order, so moving this line down would make them read an unbuilt
  // machine.
  TestMachine machine_{{.machine = soundMachine(), .driver = true, .ioClock = AudioService::IOClock::manual}};
  const fs::path& root_ = machine_.root();
  // A share of the running service, not a copy. It is replaced in start and released in TearDown.
  std::shared_ptr<AudioService> service_ = machine_.sharedService();
};

TEST_F(IOEngineTest, AnAppsCountingPatternComesBackOnTheLoopbackInputOneCycleLater) {
  const AudioObjectID loopback = deviceWithUID(loopbackUID);
  ASSERT_NE(loopback, 0U);
  Capture capture;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, loopback, nullptr, capture.block()), 0);
  ASSERT_EQ(AudioDeviceStart(loopback, proc), 0);
  // 40 cycles of 512 frames make 20480 frames. Cycle k reads from frame (k - 1) * 512, so from
  // cycle 33 on the reads lie at or beyond frame 16384.
  constexpr UInt64 cycles = 40;  // past the ring's wrap at 16384 frames
  service_->inspection().runIOCycles(cycles);
  ASSERT_EQ(AudioDeviceStop(loopback, proc), 0);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(loopback, proc), 0);

  // Cycle k writes the app's frames [k P, (k + 1) P) at output time k P; cycle k + 1 reads them at
  // its input time k P. The first cycle hears the ring that StartIO cleared.
  constexpr UInt32 period = 512;
  constexpr UInt32 channels = 2;
  ASSERT_EQ(capture.cycles.size(), cycles);
  // Both channels belong to one stream, so they arrive interleaved in a single buffer rather than
  // in one buffer each.
  EXPECT_EQ(capture.bufferCounts[0], 1U);
  for (const float sample : capture.cycles[0]) ASSERT_EQ(sample, 0.0F);
  for (UInt64 k = 1; k < cycles; ++k) {
    // In cycle 1 the input time is 0, in cycle 2 it is 512, and in the last cycle, 39, it is
    // 19456. The stamp keeps counting up across the ring's wrap.
    ASSERT_EQ(capture.inputTimes[k], static_cast<Float64>((k - 1) * period));
    ASSERT_EQ(capture.cycles[k].size(), period * channels);
    for (UInt32 f = 0; f < period; ++f) {
      for (UInt32 c = 0; c < channels; ++c) {
        // For example, in cycle 2, frame 3 of channel 1 is sample 7 of the capture and must be the
        // app's frame 512 + 3. The assertion ends the test at the first mismatch, which avoids
        // tens of thousands of failure messages.
        ASSERT_EQ(capture.cycles[k][(f * channels) + c], countingSample(((k - 1) * period) + f, c))
            << "cycle " << k << " frame " << f << " channel " << c;
      }
    }
  }
}

TEST_F(IOEngineTest, SimulatedMicrophoneIsHeardAndSimulatedSpeakerIsRecorded) {
  const AudioObjectID microphone = deviceWithUID("mic");
  const AudioObjectID speaker = deviceWithUID("spk");
  Capture capture;
  AudioDeviceIOProcID listen = nullptr;
  AudioDeviceIOProcID play = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&listen, microphone, nullptr, capture.block()), 0);
  UInt64 played = 0;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                &play, speaker, nullptr,
                [&played](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                          AudioBufferList* output, const AudioTimeStamp*) {
                  // A device without input still hands over an input list, only an empty one, so a
                  // proc may read the count without a null check.
                  EXPECT_EQ(input->mNumberBuffers, 0U);
                  // Inside a block this assertion returns from the block, not from the test. The
                  // failure is recorded, the cycle's output stays silent, and the test goes on.
                  ASSERT_EQ(output->mNumberBuffers, 1U);
                  auto* samples = static_cast<float*>(output->mBuffers[0].mData);
                  for (UInt32 f = 0; f < 512; ++f) {
                    EXPECT_EQ(samples[2 * f], 0.0F);  // handed over zeroed
                    samples[2 * f] = countingSample(played + f, 0);
                    samples[(2 * f) + 1] = countingSample(played + f, 1);
                  }
                  // Carries the position from cycle to cycle: the fourth cycle starts at frame
                  // 1536, so the recording should be one unbroken pattern.
                  played += 512;
                }),
            0);
  ASSERT_EQ(AudioDeviceStart(microphone, listen), 0);
  ASSERT_EQ(AudioDeviceStart(speaker, play), 0);
  constexpr UInt64 cycles = 8;
  // The count applies to each device, whatever its period: the microphone delivers 8 * 256 = 2048
  // frames while the speaker takes 8 * 512 = 4096.
  service_->inspection().runIOCycles(cycles);
  ASSERT_EQ(AudioDeviceStop(speaker, play), 0);
  ASSERT_EQ(AudioDeviceStop(microphone, listen), 0);

  constexpr UInt32 micPeriod = 256;
  ASSERT_EQ(capture.cycles.size(), cycles);
  // Cycle 0 is left out because input lags by one period: the pattern's frame 0 is first heard in
  // cycle 1.
  for (UInt64 k = 1; k < cycles; ++k) {
    ASSERT_EQ(capture.cycles[k].size(), micPeriod * 2);
    for (UInt32 f = 0; f < micPeriod; ++f) {
      ASSERT_EQ(capture.cycles[k][2 * f], countingSample(((k - 1) * micPeriod) + f, 0));
      ASSERT_EQ(capture.cycles[k][(2 * f) + 1], countingSample(((k - 1) * micPeriod) + f, 1));
    }
  }
  const auto recorded = service_->inspection().recording("spk");
  // 8 cycles of 512 stereo frames are 8192 samples. The exact size shows that the recording holds
  // only cycles that ran, with no silence before or after them.
  ASSERT_EQ(recorded.size(), cycles * 512 * 2);
  // Here the loop starts at frame 0, unlike the microphone's: output is recorded in the cycle that
  // plays it, with no period of delay.
  for (std::size_t f = 0; f < cycles * 512; ++f) {
    ASSERT_EQ(recorded[2 * f], countingSample(f, 0));
    ASSERT_EQ(recorded[(2 * f) + 1], countingSample(f, 1));
  }
}

TEST_F(IOEngineTest, APlayingProcessIsHeardOnlyWhileItPlays) {
  const AudioObjectID speaker = deviceWithUID("spk");
  SimulatedProcess player{appPID + 1, "com.example.radio", 1, true, false};
  player.signal = {Signal::Kind::sine, 1000, 0.5};
  // The process joins a service that is already running. It names no output device, which is what
  // sends it to the default one.
  service_->machineControl().addProcess(player);  // plays to the default output, the speaker
  AudioDeviceIOProcID proc = nullptr;
  // The proc writes nothing, but a device cycles only while some proc is started on it. Its zeroed
  // output adds nothing to the mix, so the recording holds the process alone.
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, speaker, nullptr,
                                               [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                                  AudioBufferList*, const AudioTimeStamp*) {}),
            0);
  ASSERT_EQ(AudioDeviceStart(speaker, proc), 0);
  service_->inspection().runIOCycles(2);
  // Takes effect between two runs of cycles, so the change must fall exactly on a cycle boundary:
  // sample 2 * 512 * 2 = 2048 of the recording is the first silent one.
  service_->machineControl().setProcessPlaying(player.pid, false);
  service_->inspection().runIOCycles(2);
  ASSERT_EQ(AudioDeviceStop(speaker, proc), 0);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(speaker, proc), 0);

  const auto recorded = service_->inspection().recording("spk");
  ASSERT_EQ(recorded.size(), 4U * 512 * 2);
  float peak = 0;
  for (std::size_t i = 0; i < 2U * 512 * 2; ++i) peak = std::max(peak, std::abs(recorded[i]));
  // A 1000 Hz sine at 48000 Hz has 48 samples per period, so some sample lies within 3.75 degrees
  // of a crest. It reaches at least 0.998 of the amplitude, or 0.499, which is well inside the
  // tolerance.
  EXPECT_NEAR(peak, 0.5F, 0.01F);
  // Exactly zero, not just quiet: a stopped process must leave no tail and no remains of an old
  // buffer.
  for (std::size_t i = 2U * 512 * 2; i < recorded.size(); ++i) ASSERT_EQ(recorded[i], 0.0F);
}

TEST_F(IOEngineTest, ARecordingFileIsWrittenAndPlaysBackAsAFileSignal) {
  // Stays in scope for the whole test, since the path in the description is used twice: the
  // recording is written there, and the playing process reads it later.
  const ScopedMachineRoot machineRoot(root_);
  auto machine = soundMachine();
  // An absolute path of the simulated machine, not of the host. The file is expected under the
  // test's own root folder, as the check for its existence shows.
  machine.devices[1].record.path = "/Recordings/spk.wav";
  // Silences the app that normally plays into the loopback device. Its pattern would otherwise be
  // mixed with the file's, and the captured samples would match neither.
  machine.processes[0].playing = false;
  start(AudioService::IOClock::manual, machine);

  const AudioObjectID speaker = deviceWithUID("spk");
  UInt64 played = 0;
  AudioDeviceIOProcID play = nullptr;
  ASSERT_EQ(
      AudioDeviceCreateIOProcIDWithBlock(&play, speaker, nullptr,
                                         [&played](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                                   AudioBufferList* output, const AudioTimeStamp*) {
                                           auto* samples = static_cast<float*>(output->mBuffers[0].mData);
                                           for (UInt32 f = 0; f < 512; ++f) {
                                             for (UInt32 c = 0; c < 2; ++c)
                                               samples[(2 * f) + c] = countingSample(played + f, c);
                                           }
                                           played += 512;
                                         }),
      0);
  ASSERT_EQ(AudioDeviceStart(speaker, play), 0);
  // Four cycles record 2048 frames. The playback below runs three, or 1536 frames, so the file
  // never reaches its end during the check.
  service_->inspection().runIOCycles(4);
  // Destroying the proc also stops the speaker. The file is looked for and played only after that,
  // when nothing is recording into it any more.
  ASSERT_EQ(AudioDeviceDestroyIOProcID(speaker, play), 0);
  ASSERT_TRUE(fs::exists(root_ / "Recordings" / "spk.wav"));

  // An app plays the file into the loopback device; it comes back as it was recorded.
  SimulatedProcess app{appPID + 2, "com.example.tape", 1, true, false};
  // The members go by position: kind, frequency, amplitude, file. The path comes last, so the two
  // values before it have to be given although the kind is a file.
  app.signal = {Signal::Kind::file, 440, 1.0, "/Recordings/spk.wav"};
  app.outputDevice = loopbackUID;
  service_->machineControl().addProcess(app);
  const AudioObjectID loopback = deviceWithUID(loopbackUID);
  Capture capture;
  AudioDeviceIOProcID listen = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&listen, loopback, nullptr, capture.block()), 0);
  ASSERT_EQ(AudioDeviceStart(loopback, listen), 0);
  service_->inspection().runIOCycles(3);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(loopback, listen), 0);
  ASSERT_EQ(capture.cycles.size(), 3U);
  for (UInt64 k = 1; k < 3; ++k) {
    for (UInt32 f = 0; f < 512; ++f) {
      // Compared without tolerance, so the recording, the file and the loopback device must each
      // pass the samples on unchanged. Any conversion that rounds would fail here.
      ASSERT_EQ(capture.cycles[k][2 * f], countingSample(((k - 1) * 512) + f, 0));
      ASSERT_EQ(capture.cycles[k][(2 * f) + 1], countingSample(((k - 1) * 512) + f, 1));
    }
  }
}

TEST_F(IOEngineTest, BufferFrameSizeIsEachDevicesSettableIOPeriod) {
  const AudioObjectPropertyAddress where{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
  // Returns 0 when the property can't be read, because an expectation records the failure without
  // leaving the lambda. The comparison at the call then fails as well.
  const auto frameSize = [&](AudioObjectID object) {
    UInt32 frames = 0;
    UInt32 size = sizeof frames;
    EXPECT_EQ(AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &frames), 0);
    return frames;
  };
  const AudioObjectID loopback = deviceWithUID(loopbackUID);
  EXPECT_EQ(frameSize(deviceWithUID("mic")), 256U);
  EXPECT_EQ(frameSize(deviceWithUID("spk")), 512U);
  EXPECT_EQ(frameSize(loopback), 512U);
  // The frame size belongs to devices. The system object must deny having it rather than answer
  // some default.
  EXPECT_FALSE(AudioObjectHasProperty(kAudioObjectSystemObject, &where));
  Boolean settable = 0;
  ASSERT_EQ(AudioObjectIsPropertySettable(loopback, &where, &settable), 0);
  EXPECT_EQ(settable, 1);

  const struct {
    UInt32 frames;
    // 14 and 4097 lie just outside the range of 15 to 4096 frames, so both ends of the check are
    // tried. 128 comes first, so the later refusals have a changed value to leave alone.
    OSStatus status;
  } settings[] = {{128, 0}, {14, kAudioHardwareIllegalOperationError}, {4097, kAudioHardwareIllegalOperationError}};
  for (const auto& setting : settings) {
    EXPECT_EQ(AudioObjectSetPropertyData(loopback, &where, 0, nullptr, sizeof setting.frames, &setting.frames),
              setting.status)
        << setting.frames;
  }
  // 64 would be a valid frame count, so only the size of the value, two bytes instead of four, can
  // be the reason for the refusal.
  const UInt16 shortValue = 64;
  EXPECT_EQ(AudioObjectSetPropertyData(loopback, &where, 0, nullptr, sizeof shortValue, &shortValue),
            kAudioHardwareBadPropertySizeError);
  // Still the one accepted value: none of the three refused calls changed the setting.
  EXPECT_EQ(frameSize(loopback), 128U);

  Capture capture;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, loopback, nullptr, capture.block()), 0);
  ASSERT_EQ(AudioDeviceStart(loopback, proc), 0);
  service_->inspection().runIOCycles(3);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(loopback, proc), 0);
  ASSERT_EQ(capture.cycles.size(), 3U);
  // The new size is the real IO period, not just a stored number: each cycle now carries 128
  // stereo frames, and the third one's input time is (2 - 1) * 128.
  EXPECT_EQ(capture.cycles[2].size(), 128U * 2);
  EXPECT_EQ(capture.inputTimes[2], 128.0);
  EXPECT_EQ(capture.cycles[2][2], countingSample(128 + 1, 0));  // frame 1 of the app's second period
}

// A planted fault hands the IO procs of a device lists of another shape than its layout says,
// for a number of cycles after some ordinary ones: one input buffer fewer, or one output buffer
// fewer on a device without input. The layout itself stays as it was.
TEST_F(IOEngineTest, MisshapenCyclesHandListsOfAnotherShapeThanTheLayout) {
  // Each device has a single stream in one direction and none in the other. The two rows thus
  // cover the two cases: an input buffer is dropped if there is one, otherwise an output buffer.
  const struct {
    const char* uid;
    bool input;  // the input list is the one cut short
  } devices[] = {{"mic", true}, {"spk", false}};
  for (const auto& device : devices) {
    SCOPED_TRACE(device.uid);
    const AudioObjectID id = deviceWithUID(device.uid);
    std::vector<std::pair<UInt32, UInt32>> counts;  // input and output buffers, per cycle
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                  &proc, id, nullptr,
                  [&counts](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                            AudioBufferList* output, const AudioTimeStamp*) {
                    counts.emplace_back(input->mNumberBuffers, output->mNumberBuffers);
                  }),
              0);
    ASSERT_EQ(AudioDeviceStart(id, proc), 0);
    service_->inspection().runIOCycles(1);
    // Three misshapen cycles after two more ordinary ones. With the cycle already run, the eight
    // cycles go 1 + 2 ordinary, 3 misshapen, 2 ordinary.
    service_->faults().misshapeIOCycles(id, 3, 2);  // planted while it runs
    service_->inspection().runIOCycles(7);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(id, proc), 0);
    const std::pair<UInt32, UInt32> layout{device.input ? 1 : 0, device.input ? 0 : 1};
    // Zero on both sides for either device: the one buffer it has is dropped, and the other
    // direction was empty to begin with.
    const std::pair<UInt32, UInt32> misshapen{0, 0};
    const std::vector<std::pair<UInt32, UInt32>> expected = {layout,    layout,    layout, misshapen,
                                                             misshapen, misshapen, layout, layout};
    EXPECT_EQ(counts, expected);
    // Read after the faulty cycles: the device still reports one stream of two channels, so a
    // client can't learn of the fault from the properties.
    EXPECT_EQ(streamLayout(id, device.input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput),
              std::vector<UInt32>{2});
  }
}

// The machine description plants them for the first aggregate created ("aggregate").
TEST_F(IOEngineTest, TheDescriptionPlantsMisshapenCyclesForTheFirstAggregate) {
  auto machine = soundMachine();
  // Only the faults are taken from the parsed text. The devices and processes stay those of the
  // common machine, and the service has to be started anew to see the change.
  machine.faults =
      MachineDescription::fromJSON(R"({"faults": [{"object": "aggregate", "misshapenCycles": 2, "after": 1}]})").faults;
  start(AudioService::IOClock::manual, machine);
  AudioObjectID aggregate = 0;
  // The loopback device and the microphone bring one input stream each, so an ordinary cycle of
  // this aggregate hands over two input buffers.
  ASSERT_EQ(
      createAggregate(aggregateDescription("com.example.faulty", {member(loopbackUID, false), member("mic", true)}, {}),
                      &aggregate),
      0);
  Capture capture;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, aggregate, nullptr, capture.block()), 0);
  ASSERT_EQ(AudioDeviceStart(aggregate, proc), 0);
  service_->inspection().runIOCycles(5);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(aggregate, proc), 0);
  // One ordinary cycle, two with a buffer fewer, then ordinary again. Capture can be used here
  // because the first buffer is still there when the second is missing.
  EXPECT_EQ(capture.bufferCounts, (std::vector<UInt32>{2, 1, 1, 2, 2}));
  // Comes after the IO proc is destroyed, so the aggregate is idle when it goes.
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), 0);
}

TEST_F(IOEngineTest, StartStopAndDestroyLeaveNoIOProcAndNoThread) {
  const AudioObjectID loopback = deviceWithUID(loopbackUID);
  const AudioObjectID speaker = deviceWithUID("spk");
  // The block does no work, because this test looks only at the counts of IO procs and threads and
  // not at sound.
  const auto nothing = [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                          const AudioTimeStamp*) {};
  AudioDeviceIOProcID a = nullptr;
  AudioDeviceIOProcID b = nullptr;
  AudioDeviceIOProcID c = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&a, loopback, nullptr, nothing), 0);
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&b, loopback, nullptr, nothing), 0);
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&c, speaker, nullptr, nothing), 0);
  // Creating a proc registers it but starts nothing: three procs exist and no thread runs until
  // the first start.
  EXPECT_EQ(service_->inspection().ioProcCount(), 3U);
  EXPECT_EQ(service_->inspection().runningIOThreadCount(), 0U);
  for (const auto& [device, proc] : {std::pair{loopback, a}, {loopback, b}, {speaker, c}}) {
    ASSERT_EQ(AudioDeviceStart(device, proc), 0);
    ASSERT_EQ(AudioDeviceStart(device, proc), 0);  // a started proc stays started once
  }
  EXPECT_EQ(service_->inspection().runningIOThreadCount(), 1U);  // the manual clock's one IO thread
  service_->inspection().runIOCycles(3);
  ASSERT_EQ(AudioDeviceStop(loopback, a), 0);
  // A cycle with one of the loopback device's two procs stopped: the device must keep running for
  // the other.
  service_->inspection().runIOCycles(1);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(loopback, b), 0);  // destroying a started proc stops it
  ASSERT_EQ(AudioDeviceStop(speaker, c), 0);
  // Every proc was started twice but stopped or destroyed once. The thread could not be gone if
  // starts were counted and each needed a stop of its own.
  EXPECT_EQ(service_->inspection().runningIOThreadCount(), 0U);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(loopback, a), 0);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(speaker, c), 0);
  EXPECT_EQ(service_->inspection().ioProcCount(), 0U);
  service_->inspection().runIOCycles(1);  // nothing runs: returns at once

  // A restarted service has no IO procs and no IO threads.
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&a, speaker, nullptr, nothing), 0);
  ASSERT_EQ(AudioDeviceStart(speaker, a), 0);
  // Restarts while the proc is still started, so the service has to clear up a running device and
  // not only an idle one.
  service_->machineControl().restart();
  EXPECT_EQ(service_->inspection().ioProcCount(), 0U);
  EXPECT_EQ(service_->inspection().runningIOThreadCount(), 0U);
  // The IDs from before the restart are stale. The call must answer with an error instead of
  // reaching something in the new state.
  EXPECT_EQ(AudioDeviceStop(speaker, a), kAudioHardwareBadObjectError);
}

TEST_F(IOEngineTest, BadCallsAndFaultsAnswerTheirStatus) {
  const AudioObjectID speaker = deviceWithUID("spk");
  const auto nothing = [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                          const AudioTimeStamp*) {};
  AudioDeviceIOProcID proc = nullptr;
  AudioDeviceIOProcID other = nullptr;
  // The system object exists but is no device, while 99999 in the next call names no object. Both
  // get the same status.
  EXPECT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, kAudioObjectSystemObject, nullptr, nothing),
            kAudioHardwareBadDeviceError);
  EXPECT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, 99999, nullptr, nothing), kAudioHardwareBadDeviceError);
  // A dispatch queue is refused: this service runs IO blocks only on its own IO thread, so the
  // queue argument has to be null.
  EXPECT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, speaker, &DispatchQueue::main(), nothing),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, speaker, nullptr, nullptr), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioDeviceCreateIOProcIDWithBlock(nullptr, speaker, nullptr, nothing),
            kAudioHardwareIllegalOperationError);

  // The fault is used up by one creation. The failed call must leave no half-made proc behind, and
  // the next call with the same arguments succeeds.
  service_->faults().failNextIOProcCreation(kAudioHardwareUnspecifiedError);
  EXPECT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, speaker, nullptr, nothing), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(service_->inspection().ioProcCount(), 0U);
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, speaker, nullptr, nothing), 0);
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&other, deviceWithUID("mic"), nullptr, nothing), 0);
  // An IO proc ID is valid only together with the device it was created on, so the service has to
  // check the pair and not the ID alone.
  EXPECT_EQ(AudioDeviceStart(speaker, other), kAudioHardwareBadObjectError);  // another device's proc
  EXPECT_EQ(AudioDeviceStart(speaker, nullptr), kAudioHardwareBadObjectError);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(speaker, other), kAudioHardwareBadObjectError);

  // A failed start must leave no thread running, and the proc stays registered: the same ID can be
  // started right afterwards.
  service_->faults().failNextDeviceStart(kAudioDevicePermissionsError);
  EXPECT_EQ(AudioDeviceStart(speaker, proc), kAudioDevicePermissionsError);
  EXPECT_EQ(service_->inspection().runningIOThreadCount(), 0U);
  EXPECT_EQ(AudioDeviceStart(speaker, proc), 0);  // the fault was for one start
  EXPECT_EQ(service_->inspection().runningIOThreadCount(), 1U);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(speaker, proc), 0);
  // This works only because the refused destroy through the speaker left the microphone's proc in
  // place.
  EXPECT_EQ(AudioDeviceDestroyIOProcID(deviceWithUID("mic"), other), 0);
  EXPECT_EQ(service_->inspection().runningIOThreadCount(), 0U);
}

TEST_F(IOEngineTest, RealTimeClockRunsCyclesUntilStopped) {
  start(AudioService::IOClock::realTime);
  const AudioObjectID loopback = deviceWithUID(loopbackUID);
  // The block runs on the IO thread while the test waits on its own, so the mutex guards the count
  // that both use.
  std::mutex mutex;
  std::condition_variable advanced;
  UInt64 cycles = 0;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, loopback, nullptr,
                                               [&](const AudioTimeStamp* now, const AudioBufferList*,
                                                   const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {
                                                 const std::lock_guard lock(mutex);
                                                 // The count of earlier calls predicts the time: the
                                                 // third call finds cycles at 2 and expects sample
                                                 // time 1024.
                                                 EXPECT_EQ(now->mSampleTime, static_cast<Float64>(cycles * 512));
                                                 ++cycles;
                                                 advanced.notify_all();
                                               }),
            0);
  ASSERT_EQ(AudioDeviceStart(loopback, proc), 0);
  EXPECT_EQ(service_->inspection().runningIOThreadCount(), 1U);
  {
    // The lock ends with this scope, before the device is stopped. A cycle in progress needs the
    // mutex to finish, so a stop that waits for that cycle while the test holds the lock would
    // never return.
    std::unique_lock lock(mutex);
    // About 50 ms of audio; the bound only guards against a hang.
    ASSERT_TRUE(advanced.wait_for(lock, std::chrono::seconds(30), [&] { return cycles >= 5; }));
  }
  ASSERT_EQ(AudioDeviceStop(loopback, proc), 0);
  EXPECT_EQ(service_->inspection().runningIOThreadCount(), 0U);
  const std::lock_guard lock(mutex);
  const UInt64 atStop = cycles;
  service_->inspection().drain();
  EXPECT_EQ(cycles, atStop);  // the IO thread is gone: no cycle after the stop
  EXPECT_EQ(AudioDeviceDestroyIOProcID(loopback, proc), 0);
}

// On the real-time clock each device cycles at its own clock's pace: the IO thread sleeps until a
// cycle is due and never runs one early, and the host times of a device's cycles lie a whole
// number of its periods apart on its clock (more than one only where the thread fell behind).
TEST(IOEngineRealTime, EachClockCyclesAtItsOwnPace) {
  MachineDescription machine;
  SimulatedDevice quick{"quick", "Quick", "model.quick", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000};
  // A period of 256 frames at 48000 Hz is about 5.33 ms, less than half of the other device's 11.6
  // ms, so neither device can run at the other's pace unnoticed.
  quick.bufferFrameSize = 256;
  SimulatedDevice drifting{"drifting", "Drifting", "model.drifting", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 44100};
  // Runs 500 ppm fast: 44100 * 1.0005 = 44122.05 frames per real second, which makes its period
  // slightly shorter than the nominal rate would give.
  drifting.clock.ppm = 500;
  machine.devices = {quick, drifting};
  const TestMachine testMachine({.machine = machine});
  constexpr std::size_t wanted = 20;
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::vector<std::pair<UInt64, UInt64>>> cycles;  // per device: due, called
  };
  // Shared with the blocks, which keep their own reference. If an assertion ends the test early, a
  // proc that is still running doesn't write into a dead stack frame.
  const auto seen = std::make_shared<Seen>();
  // Both map entries and their space are made before any IO starts, so the blocks neither insert a
  // key nor grow a vector on the IO thread.
  for (const auto* uid : {"quick", "drifting"}) seen->cycles[uid].reserve(wanted);
  std::vector<std::pair<AudioObjectID, AudioDeviceIOProcID>> procs;
  for (const auto* uid : {"quick", "drifting"}) {
    const AudioObjectID device = deviceWithUID(uid);
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                  &proc, device, nullptr,
                  [seen, name = std::string(uid)](const AudioTimeStamp* now, const AudioBufferList*,
                                                  const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {
                    // Taken before the lock. Time spent waiting for the mutex would otherwise make
                    // a cycle that ran too early look as if it had come on time.
                    const UInt64 called = mach_absolute_time();
                    const std::lock_guard lock(seen->mutex);
                    auto& kept = seen->cycles[name];
                    // Keeps the first 20 cycles and ignores the rest, so the reserved space
                    // suffices and the wait below can test for an exact size.
                    if (kept.size() < wanted) kept.emplace_back(now->mHostTime, called);
                    seen->changed.notify_all();
                  }),
              0);
    ASSERT_EQ(AudioDeviceStart(device, proc), 0);
    procs.emplace_back(device, proc);
  }
  {
    std::unique_lock lock(seen->mutex);
    // A few tenths of a second of audio; the bound only guards against a hang.
    ASSERT_TRUE(seen->changed.wait_for(lock, std::chrono::seconds(30), [&] {
      return seen->cycles["quick"].size() == wanted && seen->cycles["drifting"].size() == wanted;
    }));
  }
  for (const auto& [device, proc] : procs) {
    EXPECT_EQ(AudioDeviceStop(device, proc), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), 0);
  }
  mach_timebase_info_data_t timebase{};
  mach_timebase_info(&timebase);
  // The timebase turns ticks into nanoseconds as ticks * numer / denom, so this is the inverse:
  // with 125 / 3 a second has 24,000,000 ticks, with 1 / 1 it has 1,000,000,000.
  const double ticksPerSecond = 1e9 * timebase.denom / timebase.numer;
  const std::lock_guard lock(seen->mutex);
  // The expected period of each device in host ticks. The drifting one is divided by its true
  // rate, since a faster clock gets through 512 frames sooner.
  for (const auto& [uid, period] : {std::pair<std::string, double>{"quick", 256 / 48000.0 * ticksPerSecond},
                                    {"drifting", 512 / (44100 * 1.0005) * ticksPerSecond}}) {
    SCOPED_TRACE(uid);
    const auto& cycles = seen->cycles[uid];
    for (std::size_t k = 0; k < cycles.size(); ++k) {
      EXPECT_GE(cycles[k].second, cycles[k].first) << "cycle " << k << " ran before it was due";
      // The first cycle has no predecessor to measure from, so only its lateness is checked.
      if (k == 0) continue;
      const double periods = static_cast<double>(cycles[k].first - cycles[k - 1].first) / period;
      // Rules out a distance near zero, which the rounding check below would accept as a whole
      // number: two cycles may not share one due time.
      EXPECT_GE(periods, 0.999) << k;
      // The tolerance is tight enough to notice the drift. If the 500 ppm were ignored, the
      // distance would come out as about 1.0005 or 0.9995 periods, five times the error allowed.
      EXPECT_NEAR(periods, std::round(periods), 1e-4) << k;
    }
  }
}

// An IO proc that sleeps past the cycle's deadline overloads its device: the cycle is counted
// and 'over' is announced to the device's listeners, once per late cycle; the other cycles, the
// quick IO proc beside it included, are neither counted nor announced.
TEST(IOEngineOverload, ACycleThatMissesItsDeadlineIsCountedAndAnnouncedAsOver) {
  MachineDescription machine;
  SimulatedDevice speaker{"spk", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000};
  speaker.record.seconds = 1;
  machine.devices = {speaker};
  machine.defaultOutputDevice = "spk";
  // Manual cycles aren't tied to real time, so the deadline is set by hand. 400 ms leaves a busy
  // host ample room in ordinary cycles, and the 1200 ms sleep exceeds it threefold.
  const TestMachine testMachine(
      {.machine = machine, .ioClock = AudioService::IOClock::manual, .manualDeadline = std::chrono::milliseconds(400)});
  const auto& service = testMachine.sharedService();
  const auto spk = service->inspection().deviceWithUID("spk");
  ASSERT_TRUE(spk);

  struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    UInt64 overloads = 0;
  };
  // The listener runs on the queue and the test waits on its own thread, so the count sits behind
  // a mutex, and both sides share its ownership.
  const auto heard = std::make_shared<Heard>();
  DispatchQueue queue("io-engine-test.overloads");
  const AudioObjectPropertyAddress over{kAudioDeviceProcessorOverload, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  // Kept in a variable because the removal at the end must name the same listener, address and
  // queue as the registration.
  const auto listener = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
      [heard](UInt32 count, const AudioObjectPropertyAddress* addresses) {
        const std::lock_guard lock(heard->mutex);
        // One call may carry several addresses, so each matching one is counted. A comparison adds
        // 1 or 0, and other selectors leave the count as it was.
        for (UInt32 i = 0; i < count; ++i) heard->overloads += addresses[i].mSelector == kAudioDeviceProcessorOverload;
        heard->changed.notify_all();
      });
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(*spk, &over, &queue, listener), 0);

  // The quick IO proc plays 0.25; the slow one plays 0.5 and sleeps past the deadline in the
  // cycles listed.
  const auto constant = [](float value) {
    // The value is captured by copy, so the returned block doesn't depend on the call that made
    // it.
    return [value](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList* output,
                   const AudioTimeStamp*) {
      auto* samples = static_cast<float*>(output->mBuffers[0].mData);
      std::fill(samples, samples + (output->mBuffers[0].mDataByteSize / sizeof(float)), value);
    };
  };
  std::atomic<int> cycle{0};
  // Indices from 0, separated by an ordinary cycle each. That shows that a late cycle doesn't make
  // the next one count as late too.
  const std::set<int> slowCycles = {1, 3};
  AudioDeviceIOProcID quick = nullptr;
  AudioDeviceIOProcID slow = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&quick, *spk, nullptr, constant(0.25F)), 0);
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                &slow, *spk, nullptr,
                [&, play = constant(0.5F)](const AudioTimeStamp* now, const AudioBufferList* input,
                                           const AudioTimeStamp* inputTime, AudioBufferList* output,
                                           const AudioTimeStamp* outputTime) {
                  // Plays before it sleeps, so the output is complete and only the return is late.
                  play(now, input, inputTime, output, outputTime);
                  // The comparison uses the index before the increment: the sleeps fall in the
                  // second and fourth of the five cycles.
                  if (slowCycles.contains(cycle++)) std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                }),
            0);
  ASSERT_EQ(AudioDeviceStart(*spk, quick), 0);
  ASSERT_EQ(AudioDeviceStart(*spk, slow), 0);
  service->inspection().runIOCycles(5);

  // Two late cycles give a count of two although two procs ran in each of them: overloads are
  // counted per cycle, not per proc.
  EXPECT_EQ(service->inspection().overloadCount(*spk), slowCycles.size());
  EXPECT_EQ(service->inspection().realTimeReport().overloads, slowCycles.size());
  {
    // The count is known as soon as the cycles are done, but the listener is called on its queue
    // later, so the test has to wait. Too many announcements are caught further down.
    std::unique_lock lock(heard->mutex);
    ASSERT_TRUE(
        heard->changed.wait_for(lock, std::chrono::seconds(30), [&] { return heard->overloads >= slowCycles.size(); }));
  }
  // A late IO proc's output still plays on the embedded service: nothing is lost but time.
  const auto played = service->inspection().recording("spk");
  ASSERT_GE(played.size(), 5U * 512 * 2);
  // Looks at the last 5 * 512 * 2 = 5120 samples, so anything recorded before them doesn't matter.
  // 0.25 + 0.5 is exact in binary floating point, which allows a comparison without tolerance.
  for (std::size_t i = played.size() - (5 * 512 * 2); i < played.size(); ++i) ASSERT_EQ(played[i], 0.75F) << i;

  // Cycles 5 and 6 aren't in the list of slow ones, so they must add neither a count nor an
  // announcement.
  service->inspection().runIOCycles(2);
  service->inspection().drain();
  // An empty block run synchronously returns only after the blocks queued before it. An
  // announcement too many would thus have been heard before the count is compared.
  queue.sync([] {});
  EXPECT_EQ(service->inspection().overloadCount(*spk), slowCycles.size());
  {
    const std::lock_guard lock(heard->mutex);
    EXPECT_EQ(heard->overloads, slowCycles.size());
  }
  // Removed while the queue still exists, since the registration refers to the queue by its
  // address.
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(*spk, &over, &queue, listener), 0);
  for (const auto proc : {quick, slow}) {
    EXPECT_EQ(AudioDeviceStop(*spk, proc), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(*spk, proc), 0);
  }
}

TEST(IOMachineDescription, ReadsTheSoundMembers) {
  // Each device leaves out different members, so one document checks both the values that are read
  // and the defaults that take their place.
  const auto machine = MachineDescription::fromJSON(R"({
    "devices": [
      {"uid": "mic", "inputStreams": [1], "signal": {"kind": "sine", "frequency": 1000, "amplitude": 0.5},
       "bufferFrameSize": 128, "clock": {"ppm": -80.5, "jitter": 20}, "latency": {"input": 24},
       "safetyOffset": {"input": 8, "output": 16}},
      {"uid": "spk", "outputStreams": [2], "record": {"seconds": 2.5, "file": "/Recordings/spk.wav"}},
      {"uid": "usb", "outputStreams": [2], "bufferFrameSizeRange": {"minimum": 64, "maximum": 1024},
       "bufferFrameSize": 64},
      {"uid": "bt", "outputStreams": [2], "bufferFrameSizeRange": {"minimum": 1024, "maximum": 4096}}
    ],
    "processes": [
      {"pid": 9, "playing": true, "signal": {"kind": "counting"}, "outputDevice": "spk"},
      {"pid": 10, "signal": {"kind": "file", "file": "/Sounds/a.wav"}}
    ]
  })");
  EXPECT_EQ(machine.devices[0].signal.kind, Signal::Kind::sine);
  EXPECT_EQ(machine.devices[0].signal.frequency, 1000);
  EXPECT_EQ(machine.devices[0].signal.amplitude, 0.5);
  EXPECT_EQ(machine.devices[0].bufferFrameSize, 128U);
  EXPECT_EQ(machine.devices[1].bufferFrameSize, 512U);
  EXPECT_EQ(machine.devices[0].clock, (SimulatedClock{-80.5, 20}));
  // Only the input latency is given in the document, so the output side must come out as 0 instead
  // of making the member invalid.
  EXPECT_EQ(machine.devices[0].latency, (ScopedFrames{24, 0}));
  EXPECT_EQ(machine.devices[0].safetyOffset, (ScopedFrames{8, 16}));
  EXPECT_EQ(machine.devices[1].clock, SimulatedClock{});  // a perfect clock, no latency
  EXPECT_EQ(machine.devices[1].latency, ScopedFrames{});
  EXPECT_EQ(machine.devices[1].minimumBufferFrameSize, 15U);
  EXPECT_EQ(machine.devices[1].maximumBufferFrameSize, 4096U);
  EXPECT_EQ(machine.devices[2].minimumBufferFrameSize, 64U);
  EXPECT_EQ(machine.devices[2].maximumBufferFrameSize, 1024U);
  // Equal to the device's minimum: the ends of the range are allowed values themselves.
  EXPECT_EQ(machine.devices[2].bufferFrameSize, 64U);
  EXPECT_EQ(machine.devices[3].bufferFrameSize, 1024U);  // the usual 512, brought into its range
  EXPECT_EQ(machine.devices[1].record.seconds, 2.5);
  EXPECT_EQ(machine.devices[1].record.path, "/Recordings/spk.wav");
  EXPECT_EQ(machine.processes[0].signal.kind, Signal::Kind::counting);
  EXPECT_EQ(machine.processes[0].outputDevice, "spk");
  EXPECT_EQ(machine.processes[1].signal.kind, Signal::Kind::file);
  EXPECT_EQ(machine.processes[1].signal.file, "/Sounds/a.wav");
  EXPECT_EQ(machine.processes[1].outputDevice, "");

  // The default machine's applications play something audible.
  for (const auto& process : MachineDescription::defaultDescription().processes) {
    // The kind and the amplitude are both needed: a sine of amplitude 0 would be valid but silent.
    EXPECT_EQ(process.signal.kind, Signal::Kind::sine) << process.bundleID;
    EXPECT_GT(process.signal.amplitude, 0) << process.bundleID;
  }
}

TEST(IOMachineDescription, RejectsBadSoundMembersNamingThem) {
  // Each document has one bad member and is otherwise minimal, so the error can only come from
  // that member. The fault rows also fix the combinations: misshapenCycles needs a device or an
  // aggregate, excludes a status, and is the only kind of fault that takes "after".
  const struct {
    const char* document;
    // Text that the message must contain, usually the path with its index. Two rows also fix the
    // wording: 32 frames would fit the default range of 15 to 4096, so the message has to quote
    // the device's own 64 to 128.
    const char* mentions;
  } cases[] = {
      {R"({"devices": [{"uid": "x", "signal": "sine"}]})", "devices[0].signal"},
      {R"({"devices": [{"uid": "x", "signal": {"kind": "noise"}}]})", "devices[0].signal.kind"},
      {R"({"devices": [{"uid": "x", "signal": {}}]})", "devices[0].signal"},
      {R"({"devices": [{"uid": "x", "signal": {"kind": "file"}}]})", "devices[0].signal"},
      {R"({"devices": [{"uid": "x", "signal": {"kind": "sine", "amplitude": 2}}]})", "devices[0].signal.amplitude"},
      {R"({"devices": [{"uid": "x", "signal": {"kind": "sine", "frequency": "a"}}]})", "devices[0].signal.frequency"},
      {R"({"devices": [{"uid": "x", "bufferFrameSize": 8}]})", "devices[0].bufferFrameSize"},
      {R"({"devices": [{"uid": "x", "bufferFrameSize": 1.5}]})", "devices[0].bufferFrameSize"},
      {R"({"devices": [{"uid": "x", "bufferFrameSize": 32, "bufferFrameSizeRange": {"minimum": 64, "maximum": 128}}]})",
       "devices[0].bufferFrameSize: expected a frame count from 64 to 128"},
      {R"({"devices": [{"uid": "x", "bufferFrameSizeRange": [64, 128]}]})", "devices[0].bufferFrameSizeRange"},
      {R"({"devices": [{"uid": "x", "bufferFrameSizeRange": {"minimum": 64}}]})",
       "devices[0].bufferFrameSizeRange.maximum"},
      {R"({"devices": [{"uid": "x", "bufferFrameSizeRange": {"minimum": 8, "maximum": 64}}]})",
       "devices[0].bufferFrameSizeRange.minimum"},
      {R"({"devices": [{"uid": "x", "bufferFrameSizeRange": {"minimum": 256, "maximum": 128}}]})",
       "devices[0].bufferFrameSizeRange: expected a minimum no larger than the maximum"},
      {R"({"devices": [{"uid": "x", "record": 3}]})", "devices[0].record"},
      {R"({"devices": [{"uid": "x", "record": {"seconds": 0}}]})", "devices[0].record.seconds"},
      {R"({"devices": [{"uid": "x", "record": {"seconds": 1, "file": 4}}]})", "devices[0].record.file"},
      {R"({"processes": [{"pid": 4, "outputDevice": 7}]})", "processes[0].outputDevice"},
      {R"({"processes": [{"pid": 4, "signal": {"kind": "counting", "amplitude": -1}}]})",
       "processes[0].signal.amplitude"},
      {R"({"devices": [{"uid": "x", "clock": 100}]})", "devices[0].clock"},
      {R"({"devices": [{"uid": "x", "clock": {"ppm": 2000}}]})", "devices[0].clock.ppm"},
      {R"({"devices": [{"uid": "x", "clock": {"jitter": -1}}]})", "devices[0].clock.jitter"},
      {R"({"devices": [{"uid": "x", "latency": 12}]})", "devices[0].latency"},
      {R"({"devices": [{"uid": "x", "latency": {"input": 1.5}}]})", "devices[0].latency.input"},
      {R"({"devices": [{"uid": "x", "safetyOffset": {"output": -3}}]})", "devices[0].safetyOffset.output"},
      {R"({"devices": [{"uid": "x", "safetyOffset": {"output": 20000}}]})", "devices[0].safetyOffset.output"},
      {R"({"faults": [{"object": "aggregate", "selector": "lnam", "status": "what"}]})", "faults[0].object"},
      {R"({"faults": [{"object": "system", "misshapenCycles": 2}]})", "faults[0].object"},
      {R"({"faults": [{"object": "aggregate", "misshapenCycles": 0}]})", "faults[0].misshapenCycles"},
      {R"({"faults": [{"object": "device:x", "misshapenCycles": 2, "status": "what"}]})", "faults[0]"},
      {R"({"faults": [{"object": "device:x", "selector": "lnam", "status": "what", "after": 3}]})", "faults[0].after"},
  };
  for (const auto& c : cases) {
    try {
      (void)MachineDescription::fromJSON(c.document);
      // Reached only if the document was accepted. The loop goes on, so one run reports every row
      // that fails.
      ADD_FAILURE() << c.document;
    } catch (const MachineDescriptionError& error) {
      // A search within the message, so it may say more than the path. An exception of another
      // type isn't caught here and fails the test.
      EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace platform
