#pragma once

// One registration for property changes on one HAL object, tied to the lifetime of one object:
// creating a HALListener registers the callback, destroying it unregisters. Owners keep their
// listeners in shared pointers (the class has reference semantics) and drop them to stop
// listening.

#include <CoreAudio/AudioHardware.h>

#include <functional>
#include <memory>
#include <mutex>

#include <Dispatch/Dispatch.hpp>

namespace velmo {

class HALListener {
 public:
  /// The owner's callback: the number of changed addresses and the first of them.
  using Block = std::function<void(UInt32 count, const AudioObjectPropertyAddress* addresses)>;

  /// Registers `block` for changes of `address` on `object`; the platform calls it on `queue`.
  /// Registration cannot be observed to fail: a listener for an object that does not exist is
  /// created all the same. Any thread.
  HALListener(AudioObjectID object, AudioObjectPropertyAddress address, platform::DispatchQueue& queue, Block block);
  /// Unregisters exactly the handle that was registered. No callback is delivered afterwards,
  /// not even one the platform had already handed to the queue; a callback running on another
  /// thread at that moment is waited for. Any thread, also from within the callback.
  ~HALListener();

  HALListener(const HALListener&) = delete;
  HALListener& operator=(const HALListener&) = delete;

  [[nodiscard]] AudioObjectID object() const { return object_; }
  [[nodiscard]] const AudioObjectPropertyAddress& address() const { return address_; }
  [[nodiscard]] platform::DispatchQueue& queue() const { return *queue_; }

 private:
  AudioObjectID object_;
  AudioObjectPropertyAddress address_;  // both platform calls get a pointer to this stored value
  platform::DispatchQueue* queue_;
  Block block_;

  /// Shared by the listener and the platform's handle. A callback may already sit on the queue
  /// when the listener is released, so every delivery checks `active` first.
  struct Delivery {
    std::recursive_mutex mutex;  // held while a callback runs and while release clears `active`
    bool active = true;          // guarded by `mutex`
  };
  std::shared_ptr<Delivery> delivery_;
  AudioObjectPropertyListenerBlock registered_;  // the platform's handle, passed back at removal
};

}  // namespace velmo
