// The faults planted in an audio service (AudioService/FaultPlan.hpp).

#include <AudioService/FaultPlan.hpp>
#include <algorithm>
#include <utility>

namespace platform {

// Keeps a list of planted faults that a simulated audio service asks about as it works. One group
// of methods plants a fault, another takes it out at the moment it applies. Call faults,
// substitutes, list-read drops, creation faults and misshapen cycles are used up as they are
// taken, while a wrong layout stays until the device is forgotten. Plans made under a placeholder
// id can be moved to the real id with bind. All state is guarded by mutex_, so planting and taking
// may happen on different threads.
void FaultPlan::failNextCalls(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus status, int count,
                              Call call) {
  const std::lock_guard lock(mutex_);
  calls_.push_back({object, selector, status, count, call});
}

// The reference is made before the lock is taken, so the plan holds the value until a read takes
// it.
void FaultPlan::answerNextRead(AudioObjectID object, AudioObjectPropertySelector selector, CFTypeRef value) {
  Substitute substitute{object, selector, cf::Ref<>::retained(value)};
  const std::lock_guard lock(mutex_);
  substitutes_.push_back(std::move(substitute));
}

void FaultPlan::dropAfterNextListRead(AudioObjectID object) {
  const std::lock_guard lock(mutex_);
  dropAfterListRead_.insert(object);
}

// There is one slot for each kind of creation: a second plant before the first is taken replaces
// it, and a status of 0 clears it.
void FaultPlan::plantCreation(Creation creation, OSStatus status) {
  const std::lock_guard lock(mutex_);
  creation_[static_cast<int>(creation)] = status;
}

void FaultPlan::failNextTapCreation(OSStatus status) { plantCreation(Creation::tap, status); }

void FaultPlan::failNextAggregateCreation(OSStatus status) { plantCreation(Creation::aggregate, status); }

void FaultPlan::failNextIOProcCreation(OSStatus status) { plantCreation(Creation::ioProc, status); }

void FaultPlan::failNextDeviceStart(OSStatus status) { plantCreation(Creation::deviceStart, status); }

// Takes no lock itself, so the caller must hold mutex_ and finish with the reference before
// releasing it: a later push or erase on layouts_ can invalidate it. Sharing one entry lets a
// device have hidden reads and a wrong layout together.
FaultPlan::LayoutFault& FaultPlan::layoutFaultLocked(AudioObjectID device) {
  const auto found =
      std::find_if(layouts_.begin(), layouts_.end(), [&](const LayoutFault& fault) { return fault.device == device; });
  if (found != layouts_.end()) return *found;
  layouts_.push_back({device, 0, std::nullopt});
  return layouts_.back();
}

void FaultPlan::publishLayoutAfterReads(AudioObjectID device, int reads) {
  const std::lock_guard lock(mutex_);
  layoutFaultLocked(device).hiddenReads = reads;
}

void FaultPlan::answerWrongLayout(AudioObjectID device, std::vector<UInt32> input, std::vector<UInt32> output) {
  const std::lock_guard lock(mutex_);
  layoutFaultLocked(device).wrong.emplace(std::move(input), std::move(output));
}

void FaultPlan::misshapeIOCycles(AudioObjectID device, UInt32 cycles, UInt32 after) {
  // The handler is copied under the lock and called after it, so it can call back into this plan,
  // for example takeMisshapenCycles, without deadlock. It is also called when zero cycles cancel a
  // plan.
  std::function<void()> heard;
  {
    const std::lock_guard lock(mutex_);
    std::erase_if(ioFaults_, [&](const IOFault& fault) { return fault.device == device; });
    if (cycles > 0) ioFaults_.push_back({device, {after, cycles}});
    heard = ioFaultHeard_;
  }
  if (heard) heard();
}

std::optional<FaultPlan::MisshapenCycles> FaultPlan::takeMisshapenCycles(AudioObjectID device) {
  const std::lock_guard lock(mutex_);
  const auto found =
      std::find_if(ioFaults_.begin(), ioFaults_.end(), [&](const IOFault& fault) { return fault.device == device; });
  if (found == ioFaults_.end()) return std::nullopt;
  const auto misshapen = found->misshapen;
  ioFaults_.erase(found);
  return misshapen;
}

void FaultPlan::onIOFault(std::function<void()> heard) {
  const std::lock_guard lock(mutex_);
  ioFaultHeard_ = std::move(heard);
}

OSStatus FaultPlan::takeCallFault(AudioObjectID object, AudioObjectPropertySelector selector, Call call) {
  const std::lock_guard lock(mutex_);
  for (auto it = calls_.begin(); it != calls_.end(); ++it) {
    if (it->object == object && it->selector == selector && (it->call == Call::any || it->call == call)) {
      const OSStatus status = it->status;
      // With a count of 2, the first match leaves 1 and the second erases the entry. The status
      // was copied before, since erasing invalidates the iterator.
      if (--it->remaining <= 0) calls_.erase(it);
      return status;
    }
  }
  return 0;
}

std::optional<cf::Ref<>> FaultPlan::takeSubstitute(AudioObjectID object, AudioObjectPropertySelector selector) {
  const std::lock_guard lock(mutex_);
  const auto found = std::find_if(substitutes_.begin(), substitutes_.end(), [&](const Substitute& substitute) {
    return substitute.object == object && substitute.selector == selector;
  });
  if (found == substitutes_.end()) return std::nullopt;
  cf::Ref<> value = std::move(found->value);
  substitutes_.erase(found);
  return value;
}

std::vector<AudioObjectID> FaultPlan::takeDropsAfterListRead(const std::vector<AudioObjectID>& listed) {
  const std::lock_guard lock(mutex_);
  std::vector<AudioObjectID> dropped;
  for (const AudioObjectID id : listed) {
    // Erasing the mark makes the drop happen once, even if the id is listed twice. Marked ids that
    // are not in this list wait for a later one.
    if (dropAfterListRead_.erase(id) > 0) dropped.push_back(id);
  }
  return dropped;
}

OSStatus FaultPlan::takeCreationFault(Creation creation) {
  const std::lock_guard lock(mutex_);
  return std::exchange(creation_[static_cast<int>(creation)], 0);
}

std::optional<std::vector<UInt32>> FaultPlan::layoutFault(AudioObjectID device, AudioObjectPropertyScope scope,
                                                          Call call) {
  const std::lock_guard lock(mutex_);
  const auto found =
      std::find_if(layouts_.begin(), layouts_.end(), [&](const LayoutFault& fault) { return fault.device == device; });
  if (found == layouts_.end()) return std::nullopt;
  // A wrong layout wins over hidden reads, whose count then stands still.
  if (found->wrong) {
    if (scope == kAudioObjectPropertyScopeGlobal) return std::vector<UInt32>{};
    return scope == kAudioObjectPropertyScopeInput ? found->wrong->first : found->wrong->second;
  }
  if (found->hiddenReads > 0) {
    // Only data reads count down, so the size query that precedes a read sees the same empty
    // layout. An empty vector means no streams; nullopt means answer truthfully.
    if (call == Call::data) --found->hiddenReads;
    return std::vector<UInt32>{};
  }
  return std::nullopt;
}

void FaultPlan::bind(AudioObjectID placeholder, AudioObjectID id) {
  const std::lock_guard lock(mutex_);
  for (auto& fault : calls_) {
    if (fault.object == placeholder) fault.object = id;
  }
  for (auto& substitute : substitutes_) {
    if (substitute.object == placeholder) substitute.object = id;
  }
  for (auto& layout : layouts_) {
    if (layout.device == placeholder) layout.device = id;
  }
  for (auto& fault : ioFaults_) {
    if (fault.device == placeholder) fault.device = id;
  }
}

void FaultPlan::forgetDevice(AudioObjectID device) {
  const std::lock_guard lock(mutex_);
  std::erase_if(layouts_, [&](const LayoutFault& fault) { return fault.device == device; });
  std::erase_if(ioFaults_, [&](const IOFault& fault) { return fault.device == device; });
}

}  // namespace platform
