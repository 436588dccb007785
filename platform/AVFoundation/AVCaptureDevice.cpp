/*
 * Answers microphone permission queries from the simulated machine's current state. A status query
 * only reads that state, while a request has the machine decide and counts any prompt it reports.
 * Both share one mapping to the platform's values, and other media types bypass the machine.
 */
#include "AVFoundation/AVCaptureDevice.hpp"

#include <AudioService/SimulatedMachine.hpp>
#include <Dispatch/Dispatch.hpp>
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
  // Reached only by a value outside the enumerators, which then counts as no access.
  return AVAuthorizationStatusDenied;
}

}  // namespace

AVAuthorizationStatus AVCaptureDevice::authorizationStatusForMediaType(const AVMediaType& mediaType) {
  if (mediaType != AVMediaTypeAudio) return AVAuthorizationStatusAuthorized;  // only audio is emulated
  return statusOf(
      SimulatedMachine::current()->read([](const MachineDescription& machine) { return machine.microphone; }));
}

void AVCaptureDevice::requestAccessForMediaType(const AVMediaType& mediaType,
                                                std::function<void(bool)> completionHandler) {
  auto status = AVAuthorizationStatusAuthorized;  // only audio is emulated
  if (mediaType == AVMediaTypeAudio) {
    const auto [decision, prompted] = SimulatedMachine::current()->requestMicrophone();
    // Relaxed order is enough: the counter is a plain tally that publishes no other data.
    if (prompted) prompts.fetch_add(1, std::memory_order_relaxed);
    status = statusOf(decision);
  }
  // The status becomes a bool before queueing, so restricted, denied and undetermined all arrive
  // as false.
  DispatchQueue::global().async([granted = status == AVAuthorizationStatusAuthorized,
                                 completion = std::move(completionHandler)] { completion(granted); });
}

namespace av_testing {
std::uint64_t promptCount() { return prompts.load(std::memory_order_relaxed); }
}  // namespace av_testing

}  // namespace platform
