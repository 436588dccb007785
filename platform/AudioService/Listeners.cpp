// The service's property listeners (Listeners.hpp).

#include "Listeners.hpp"

#include <Dispatch/Dispatch.hpp>
#include <algorithm>

namespace platform {

namespace {

// Keeps the registered property listeners under one mutex and posts their blocks to dispatch
// queues when properties change. Removal needs the exact registration, while a change is matched
// with wildcards on either side. `notify` picks its targets under the lock and posts after
// releasing it, so a block may itself add or remove listeners.
bool matches(UInt32 wanted, UInt32 actual, UInt32 wildcard) {
  return wanted == actual || wanted == wildcard || actual == wildcard;
}

bool addressMatches(const AudioObjectPropertyAddress& listened, const AudioObjectPropertyAddress& changed) {
  return matches(listened.mSelector, changed.mSelector, kAudioObjectPropertySelectorWildcard) &&
         matches(listened.mScope, changed.mScope, kAudioObjectPropertyScopeWildcard) &&
         matches(listened.mElement, changed.mElement, kAudioObjectPropertyElementWildcard);
}

}  // namespace

void ListenerRegistry::add(Listener listener) {
  const std::lock_guard lock(mutex_);
  // Duplicates are kept: a listener registered twice is called twice per change and takes two
  // removals, as `remove` erases just the first match.
  listeners_.push_back(std::move(listener));
}

bool ListenerRegistry::remove(AudioObjectID object, const AudioObjectPropertyAddress& address,
                              const DispatchQueue* queue, const AudioObjectPropertyListenerBlock& block) {
  const std::lock_guard lock(mutex_);
  const auto found = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& listener) {
    return listener.isRegistration(object, address, queue, block);
  });
  if (found == listeners_.end()) return false;
  listeners_.erase(found);
  return true;
}

std::size_t ListenerRegistry::count() const {
  const std::lock_guard lock(mutex_);
  return listeners_.size();
}

void ListenerRegistry::notify(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed,
                              std::optional<pid_t> audience) const {
  std::vector<std::pair<DispatchQueue*, AudioObjectPropertyListenerBlock>> targets;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& listener : listeners_) {
      if (listener.object != object) continue;
      if (audience && listener.caller != *audience) continue;
      // One matching address is enough, and a listener is posted once per `notify`: if two of
      // three changed addresses match, its block runs once and gets all three. An empty `changed`
      // reaches nobody.
      if (std::any_of(changed.begin(), changed.end(),
                      [&](const auto& address) { return addressMatches(listener.address, address); })) {
        targets.emplace_back(listener.queue, listener.block);
      }
    }
  }
  for (auto& [queue, block] : targets) {
    DispatchQueue& target = queue != nullptr ? *queue : DispatchQueue::global();
    // The closure owns the block and its own copy of `changed`, because it may run after `notify`
    // has returned. A listener removed in the meantime can therefore still get this call.
    target.async(
        [block = std::move(block), changed] { (*block)(static_cast<UInt32>(changed.size()), changed.data()); });
  }
}

}  // namespace platform
