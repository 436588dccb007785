#pragma once

// The service's property listeners: registration, and delivery of changes on the listeners'
// dispatch queues. Private to this folder.
//
// Threads: any thread. The registry's own mutex guards the list; `notify` copies the matching
// blocks under it and hands them to their queues after releasing it, so a block may register and
// remove listeners.

#include <CoreAudio/AudioHardware.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "Listener.hpp"

namespace platform {

class ListenerRegistry {
 public:
  void add(Listener listener);
  /// Removes the registration a remove call names; false when there is none.
  bool remove(AudioObjectID object, const AudioObjectPropertyAddress& address, const DispatchQueue* queue,
              const AudioObjectPropertyListenerBlock& block);
  [[nodiscard]] std::size_t count() const;
  /// Hands a change to every listener registered for it, on the listener's queue (the global
  /// queue for none). With an `audience` (a change about a private object), only the listeners
  /// registered for that process hear it.
  void notify(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed,
              std::optional<pid_t> audience = std::nullopt) const;

 private:
  mutable std::mutex mutex_;  // guards listeners_
  std::vector<Listener> listeners_;
};

}  // namespace platform
