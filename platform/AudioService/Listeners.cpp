// Listeners: registration, and delivery of changes on the listeners' dispatch queues.

#include <algorithm>

#include "ServiceState.hpp"

namespace platform {

namespace {

bool matches(UInt32 wanted, UInt32 actual, UInt32 wildcard) {
  return wanted == actual || wanted == wildcard || actual == wildcard;
}

bool addressMatches(const AudioObjectPropertyAddress& listened, const AudioObjectPropertyAddress& changed) {
  return matches(listened.mSelector, changed.mSelector, kAudioObjectPropertySelectorWildcard) &&
         matches(listened.mScope, changed.mScope, kAudioObjectPropertyScopeWildcard) &&
         matches(listened.mElement, changed.mElement, kAudioObjectPropertyElementWildcard);
}

}  // namespace

/// Hands a change to every listener registered for it, on the listener's queue (the global
/// queue for none). Any thread, without `mutex` or `listenerMutex` held.
void AudioService::State::notify(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed) const {
  std::vector<std::pair<DispatchQueue*, AudioObjectPropertyListenerBlock>> targets;
  {
    const std::lock_guard lock(listenerMutex);
    for (const auto& listener : listeners) {
      if (listener.object != object) continue;
      if (std::any_of(changed.begin(), changed.end(),
                      [&](const auto& address) { return addressMatches(listener.address, address); })) {
        targets.emplace_back(listener.queue, listener.block);
      }
    }
  }
  for (auto& [queue, block] : targets) {
    DispatchQueue& target = queue != nullptr ? *queue : DispatchQueue::global();
    target.async(
        [block = std::move(block), changed] { (*block)(static_cast<UInt32>(changed.size()), changed.data()); });
  }
}

OSStatus AudioService::addListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   DispatchQueue* queue, AudioObjectPropertyListenerBlock block) {
  const std::lock_guard lock(state_->listenerMutex);
  state_->listeners.push_back({object, address, queue, std::move(block)});
  return kAudioHardwareNoError;
}

OSStatus AudioService::removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      DispatchQueue* queue, const AudioObjectPropertyListenerBlock& block) {
  const std::lock_guard lock(state_->listenerMutex);
  auto& listeners = state_->listeners;
  const auto found = std::find_if(listeners.begin(), listeners.end(), [&](const Listener& listener) {
    return listener.isRegistration(object, address, queue, block);
  });
  if (found == listeners.end()) return kAudioHardwareIllegalOperationError;
  listeners.erase(found);
  return kAudioHardwareNoError;
}

std::size_t AudioService::listenerCount() const {
  const std::lock_guard lock(state_->listenerMutex);
  return state_->listeners.size();
}

}  // namespace platform
