#pragma once

// Capture-device authorization (microphone access) of the emulated machine. The status comes
// from the machine's description; a request while it is not determined shows the system's
// prompt, which here answers with the description's "microphonePromptAnswer" and records it.

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

using AVMediaType = std::string;
inline const AVMediaType AVMediaTypeAudio = "soun";
inline const AVMediaType AVMediaTypeVideo = "vide";

/// The platform's authorization status values. Other values may appear in future systems.
enum AVAuthorizationStatus : std::int64_t {
  AVAuthorizationStatusNotDetermined = 0,
  AVAuthorizationStatusRestricted = 1,
  AVAuthorizationStatusDenied = 2,
  AVAuthorizationStatusAuthorized = 3,
};

class AVCaptureDevice {
 public:
  /// The user's decision for capturing `mediaType`. Any thread.
  static AVAuthorizationStatus authorizationStatusForMediaType(const AVMediaType& mediaType);
  /// Asks the user when the status is not determined (otherwise answers with the decision
  /// already made, without a prompt). `completionHandler` runs later on a global-queue thread
  /// with whether access is granted. Any thread.
  static void requestAccessForMediaType(const AVMediaType& mediaType, std::function<void(bool)> completionHandler);
};

namespace av_testing {
/// Number of prompts shown to the user since the process started. Any thread.
std::uint64_t promptCount();
}  // namespace av_testing

}  // namespace platform
