#include "AVFoundation/AVCaptureDevice.hpp"

#include <AudioService/AudioService.hpp>
#include <atomic>

namespace platform {

namespace {

std::atomic<std::uint64_t> prompts{0};

AVAuthorizationStatus statusOf(MicrophoneAuthorization authorization) {
  switch (authorization) {
    case MicrophoneAuthorization::notDetermined:
      return AVAuthorizationStatusNotDetermined;
    case MicrophoneAuthorization::restricted:
      return AVAuthorizationStatusRestricted;
    case MicrophoneAuthorization::denied:
      return AVAuthorizationStatusDenied;
    case MicrophoneAuthorization::authorized:
      return AVAuthorizationStatusAuthorized;
  }
  return AVAuthorizationStatusDenied;
}

}  // namespace

AVAuthorizationStatus AVCaptureDevice::authorizationStatusForMediaType(const AVMediaType& mediaType) {
  if (mediaType != AVMediaTypeAudio) return AVAuthorizationStatusAuthorized;  // only audio is emulated
  return statusOf(AudioService::current()->machine().microphone);
}

void AVCaptureDevice::requestAccessForMediaType(const AVMediaType& mediaType,
                                                std::function<void(bool)> completionHandler) {
  const auto service = AudioService::current();
  auto status = authorizationStatusForMediaType(mediaType);
  if (status == AVAuthorizationStatusNotDetermined) {
    prompts.fetch_add(1, std::memory_order_relaxed);
    const auto answer = service->machine().microphonePromptAnswer;
    // The decision is remembered: the user is asked once.
    const auto decided = answer == MicrophoneAuthorization::authorized ? MicrophoneAuthorization::authorized
                                                                       : MicrophoneAuthorization::denied;
    service->setMicrophoneAuthorization(decided);
    status = statusOf(decided);
  }
  DispatchQueue::global().async([granted = status == AVAuthorizationStatusAuthorized,
                                 completion = std::move(completionHandler)] { completion(granted); });
}

namespace av_testing {
std::uint64_t promptCount() { return prompts.load(std::memory_order_relaxed); }
}  // namespace av_testing

}  // namespace platform
