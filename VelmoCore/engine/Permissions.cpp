/*
 * Turns the platform's microphone authorization into the three access values, supplies the texts
 * and links for a missing grant, and requests access. Both the access value and the request read
 * the platform's status afresh, so neither depends on a cached answer. A caller can test
 * shouldRequestMicrophoneAccess first and then wait on the future that the request returns.
 */
#include "engine/Permissions.hpp"

#include <AVFoundation/AVCaptureDevice.hpp>
#include <memory>

namespace velmo {

using platform::AVCaptureDevice;

MicrophoneAccess MicrophoneAccess::fromAuthorizationStatus(long long status) {
  switch (status) {
    case platform::AVAuthorizationStatusAuthorized:
      return authorized;
    case platform::AVAuthorizationStatusNotDetermined:
      return undetermined;
    // Restricted, denied and unknown values end here, so an unexpected status such as 99 never
    // counts as a grant.
    default:
      return denied;
  }
}

MicrophoneAccess MicrophoneAccess::current() {
  return fromAuthorizationStatus(AVCaptureDevice::authorizationStatusForMediaType(platform::AVMediaTypeAudio));
}

namespace {
constexpr const char* settingsPane = "x-apple.systempreferences:com.apple.preference.security?";
}  // namespace

std::string EnginePermission::title() const {
  return value_ == microphone ? "Microphone access required" : "System Audio Recording access required";
}

std::string EnginePermission::explanation() const {
  if (value_ == microphone) {
    return "macOS requires microphone access to route any audio through a virtual device, even when no microphone is "
           "a source. Allow Velmo under Privacy & Security \u203A Microphone.";
  }
  return "Capturing apps or system audio needs your permission. Allow Velmo under Privacy & Security \u203A Screen & "
         "System Audio Recording.";
}

std::string EnginePermission::settingsURL() const {
  // The prefix already ends in "?", so the pane name is appended as it is.
  return std::string(settingsPane) + (value_ == microphone ? "Privacy_Microphone" : "Privacy_ScreenCapture");
}

namespace Permissions {

std::future<bool> requestMicrophoneAccess() {
  // The callback shares ownership of the promise, which keeps it alive if the answer comes after
  // this function has returned.
  auto granted = std::make_shared<std::promise<bool>>();
  auto result = granted->get_future();
  const auto status = AVCaptureDevice::authorizationStatusForMediaType(platform::AVMediaTypeAudio);
  if (status == platform::AVAuthorizationStatusAuthorized) {
    granted->set_value(true);
  } else if (status == platform::AVAuthorizationStatusNotDetermined) {
    AVCaptureDevice::requestAccessForMediaType(platform::AVMediaTypeAudio,
                                               [granted](bool answer) { granted->set_value(answer); });
  } else {
    granted->set_value(false);
  }
  return result;
}

bool shouldRequestMicrophoneAccess(const LoopConfiguration& configuration, MicrophoneAccess access) {
  return access == MicrophoneAccess::undetermined && configuration.hasActiveMembers();
}

}  // namespace Permissions

}  // namespace velmo
