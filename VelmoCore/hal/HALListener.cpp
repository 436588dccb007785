#include "hal/HALListener.hpp"

#include <memory>
#include <utility>

namespace velmo {

HALListener::HALListener(AudioObjectID object, AudioObjectPropertyAddress address, platform::DispatchQueue& queue,
                         Block block)
    : object_(object),
      address_(address),
      queue_(&queue),
      block_(std::move(block)),
      delivery_(std::make_shared<Delivery>()) {
  // The wrapper keeps its own copy of the callback for as long as the platform holds it, and
  // passes the count and addresses on unchanged while the listener lives.
  registered_ = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
      [callback = block_, delivery = delivery_](UInt32 count, const AudioObjectPropertyAddress* addresses) {
        if (delivery->active.load(std::memory_order_acquire)) callback(count, addresses);
      });
  // Registration status is not examined: a failed registration simply never calls back.
  (void)AudioObjectAddPropertyListenerBlock(object_, &address_, queue_, registered_);
}

// What the platform handed to the queue before finds `active` false; then the platform stops
// handing changes to it.
HALListener::~HALListener() {
  delivery_->active.store(false, std::memory_order_release);
  (void)AudioObjectRemovePropertyListenerBlock(object_, &address_, queue_, registered_);
}

}  // namespace velmo
