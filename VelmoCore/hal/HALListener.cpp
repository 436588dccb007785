#include "hal/HALListener.hpp"

#include <memory>
#include <utility>

namespace velmo {

HALListener::HALListener(AudioObjectID object, AudioObjectPropertyAddress address, platform::DispatchQueue& queue,
                         Block block)
    : object_(object), address_(address), queue_(&queue), block_(std::move(block)) {
  // The wrapper keeps its own copy of the callback for as long as the platform holds it.
  registered_ = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
      [callback = block_](UInt32 count, const AudioObjectPropertyAddress* addresses) { callback(count, addresses); });
  // Registration status is not examined: a failed registration simply never calls back.
  (void)AudioObjectAddPropertyListenerBlock(object_, &address_, queue_, registered_);
}

HALListener::~HALListener() { (void)AudioObjectRemovePropertyListenerBlock(object_, &address_, queue_, registered_); }

}  // namespace velmo
