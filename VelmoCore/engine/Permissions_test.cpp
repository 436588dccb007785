/*
 * Checks the permission code against an emulated machine whose authorization and prompt answer are
 * set per case, and checks the texts, links and hashing without one. The fixture's machine begins
 * with its service not started; a test calls machine() to start it in a given state, then queries
 * or requests access. Prompts are counted through the platform's test hook, as a difference from a
 * count taken before the request.
 */
#include "engine/Permissions.hpp"

#include <gtest/gtest.h>

#include <AVFoundation/AVCaptureDevice.hpp>
#include <AudioService/AudioService.hpp>
#include <chrono>
#include <unordered_set>

#include "TestMachine.hpp"

namespace velmo {
namespace {

using platform::MicrophoneAuthorization;

/// An emulated machine without plug-ins whose microphone authorization the test chooses.
class PermissionsTest : public ::testing::Test {
 protected:
  // Must run before a test queries or requests access, since the fixture does not start the
  // service itself. The table-driven tests call it for each case, so that a case begins from its
  // own state.
  void machine(MicrophoneAuthorization authorization, MicrophoneAuthorization promptAnswer) {
    platform::MachineDescription description;
    description.microphone = authorization;
    description.microphonePromptAnswer = promptAnswer;
    machine_.startService(description);
  }
  void TearDown() override { machine_.stopService(); }

  test_support::TestMachine machine_{{.startService = false}};
};

// Takes the future by value because get() uses up its result, so each request needs its own call.
bool await(std::future<bool> future) {
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return future.get();
}

TEST_F(PermissionsTest, MapsEveryAuthorizationStatus) {
  EXPECT_EQ(MicrophoneAccess::fromAuthorizationStatus(3), MicrophoneAccess::authorized);
  EXPECT_EQ(MicrophoneAccess::fromAuthorizationStatus(0), MicrophoneAccess::undetermined);
  // 1 and 2 are restricted and denied, the rest are no known status; all five reach the default
  // branch of the switch.
  for (const long long status : {1LL, 2LL, 4LL, -1LL, 99LL}) {
    EXPECT_EQ(MicrophoneAccess::fromAuthorizationStatus(status), MicrophoneAccess::denied) << status;
  }
  const struct {
    MicrophoneAuthorization machineState;
    MicrophoneAccess expected;
  } cases[] = {{MicrophoneAuthorization::authorized, MicrophoneAccess::authorized},
               {MicrophoneAuthorization::notDetermined, MicrophoneAccess::undetermined},
               {MicrophoneAuthorization::restricted, MicrophoneAccess::denied},
               {MicrophoneAuthorization::denied, MicrophoneAccess::denied}};
  for (const auto& c : cases) {
    machine(c.machineState, MicrophoneAuthorization::authorized);
    EXPECT_EQ(MicrophoneAccess::current(), c.expected);
  }
}

TEST_F(PermissionsTest, RequestAsksOnlyWhileUndecided) {
  // In the decided states the prompt answer is the opposite of the decision, so a needless prompt
  // would also change the result: an authorized machine with the answer denied must still grant.
  const struct {
    MicrophoneAuthorization state;
    MicrophoneAuthorization answer;
    bool granted;
    bool prompted;
    MicrophoneAccess afterwards;
  } cases[] = {
      {MicrophoneAuthorization::authorized, MicrophoneAuthorization::denied, true, false, MicrophoneAccess::authorized},
      {MicrophoneAuthorization::denied, MicrophoneAuthorization::authorized, false, false, MicrophoneAccess::denied},
      {MicrophoneAuthorization::restricted, MicrophoneAuthorization::authorized, false, false,
       MicrophoneAccess::denied},
      {MicrophoneAuthorization::notDetermined, MicrophoneAuthorization::authorized, true, true,
       MicrophoneAccess::authorized},
      {MicrophoneAuthorization::notDetermined, MicrophoneAuthorization::denied, false, true, MicrophoneAccess::denied},
  };
  for (const auto& c : cases) {
    machine(c.state, c.answer);
    // Taken per case, so prompts from earlier cases do not count.
    const auto prompts = platform::av_testing::promptCount();
    EXPECT_EQ(await(Permissions::requestMicrophoneAccess()), c.granted);
    EXPECT_EQ(platform::av_testing::promptCount() - prompts, c.prompted ? 1U : 0U);
    // The answer must also show in the platform's status, not only in the future.
    EXPECT_EQ(MicrophoneAccess::current(), c.afterwards);
    // The decision sticks: a second request asks no one.
    EXPECT_EQ(await(Permissions::requestMicrophoneAccess()), c.granted);
    // Still measured from before the first request: an undecided case stays at 1 instead of
    // reaching 2.
    EXPECT_EQ(platform::av_testing::promptCount() - prompts, c.prompted ? 1U : 0U);
  }
}

TEST(Permissions, ShouldRequestOnlyWhenUndecidedAndSomethingWouldRoute) {
  auto withMonitor = defaultConfiguration();
  withMonitor.devices[0].monitors.push_back({UUID::random(), "spk", "Speakers", true, false, 1.0F, {}});
  auto disabledDevice = withMonitor;
  // This copy still holds the monitor, so only the enabled flag can turn the result to false.
  disabledDevice.devices[0].enabled = false;

  EXPECT_TRUE(Permissions::shouldRequestMicrophoneAccess(withMonitor, MicrophoneAccess::undetermined));
  EXPECT_FALSE(Permissions::shouldRequestMicrophoneAccess(withMonitor, MicrophoneAccess::authorized));
  EXPECT_FALSE(Permissions::shouldRequestMicrophoneAccess(withMonitor, MicrophoneAccess::denied));
  EXPECT_FALSE(Permissions::shouldRequestMicrophoneAccess(disabledDevice, MicrophoneAccess::undetermined));
  // Undetermined access alone is not enough: the default configuration has no active member.
  EXPECT_FALSE(Permissions::shouldRequestMicrophoneAccess(defaultConfiguration(), MicrophoneAccess::undetermined));
}

TEST(Permissions, TextsAndSettingsLinks) {
  const EnginePermission microphone = EnginePermission::microphone;
  const EnginePermission systemAudio = EnginePermission::systemAudio;
  EXPECT_EQ(microphone.title(), "Microphone access required");
  EXPECT_EQ(systemAudio.title(), "System Audio Recording access required");
  EXPECT_EQ(microphone.explanation(),
            "macOS requires microphone access to route any audio through a virtual device, even when no microphone is "
            "a source. Allow Velmo under Privacy & Security \u203A Microphone.");
  EXPECT_EQ(systemAudio.explanation(),
            "Capturing apps or system audio needs your permission. Allow Velmo under Privacy & Security \u203A Screen "
            "& System Audio Recording.");
  EXPECT_EQ(microphone.settingsURL(), "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");
  EXPECT_EQ(systemAudio.settingsURL(), "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
  // Three entries, of which the third repeats the first, leave two; this needs the hash and the
  // equality to agree on the value.
  const std::unordered_set<EnginePermission> permissions{microphone, systemAudio, EnginePermission::microphone};
  EXPECT_EQ(permissions.size(), 2U);
  const std::unordered_set<MicrophoneAccess> accesses{MicrophoneAccess::authorized, MicrophoneAccess::denied};
  EXPECT_EQ(accesses.size(), 2U);
}

}  // namespace
}  // namespace velmo
