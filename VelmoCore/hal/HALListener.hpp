#pragma once

// One registration for property changes on one HAL object, tied to the lifetime of one object:
// creating a HALListener registers the callback, destroying it unregisters. Owners keep their
// listeners in shared pointers (the class has reference semantics) and drop them to stop
// listening.
//
// Release never waits for a callback. A release that waited for a callback running on another
// thread would deadlock whenever that callback waits for the releasing thread (a callback on a
// serial queue calling `DispatchQueue::main().sync` while the main thread releases, or a
// main-queue callback calling `sync` on the serial queue whose work releases), and nothing tells
// a release whether the callback does. What holds instead:
//   - from the moment release begins, no delivery calls the callback any more: a change handed to
//     the queue before, not yet delivered, is dropped;
//   - a callback that a delivery on another thread had already begun may still be running, and
//     finish, after release returns;
//   - for a listener released on the thread its callbacks run on (a main-queue listener released
//     on the main thread, a serial queue's listener released by that queue's work), that means
//     no callback at all after release, apart from the rest of the one release is called from.
// A callback that may run on another thread than the one releasing its listener therefore holds
// its owner weakly, or does not touch it: the routing engine's callbacks hold the routing engine
// weakly, and those it gives a device engine to watch with never touch the device engine, which
// releases its listeners on the stop queue.

#include <CoreAudio/AudioHardware.h>

#include <atomic>
#include <functional>
#include <memory>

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
  /// Unregisters exactly the handle that was registered. No delivery calls the callback from
  /// here on, not even of a change the platform had already handed to the queue; a callback
  /// already running on another thread is not waited for (see above). Any thread, also from
  /// within the callback; never waits for a callback.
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
  /// when the listener is released, so every delivery checks `active` first. Release stores false
  /// (release order) first of all; a delivery loads it (acquire) right before the callback. No
  /// lock is held while a callback runs.
  struct Delivery {
    std::atomic<bool> active{true};
  };
  std::shared_ptr<Delivery> delivery_;
  AudioObjectPropertyListenerBlock registered_;  // the platform's handle, passed back at removal
};

}  // namespace velmo
