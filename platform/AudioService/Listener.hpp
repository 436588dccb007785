#pragma once

// A property listener as the HAL's client calls register it, kept by the embedded service and by
// the client side of the daemon alike. Private to this folder.

#include <CoreAudio/AudioHardware.h>
#include <sys/types.h>

namespace platform {

struct Listener {
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address{};
  DispatchQueue* queue = nullptr;
  AudioObjectPropertyListenerBlock block;
  pid_t caller = 0;  // the process it was registered for (the embedded service): it hears only what that one sees

  /// Whether this is the registration a remove call names: the same object, address (exactly, no
  /// wildcard matching), queue and block.
  [[nodiscard]] bool isRegistration(AudioObjectID otherObject, const AudioObjectPropertyAddress& otherAddress,
                                    const DispatchQueue* otherQueue,
                                    const AudioObjectPropertyListenerBlock& otherBlock) const {
    return object == otherObject && address.mSelector == otherAddress.mSelector &&
           address.mScope == otherAddress.mScope && address.mElement == otherAddress.mElement && queue == otherQueue &&
           block == otherBlock;
  }
};

}  // namespace platform
