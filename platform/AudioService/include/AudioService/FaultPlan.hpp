#pragma once

// The faults a test plants in an audio service: property calls that fail, reads answered with
// another value, objects that vanish after a list read, creations and device starts refused, an
// aggregate's stream layout withheld or wrong, and IO cycles whose buffer lists have another shape
// than the layout. The service consults the plan once on each call path (a property call, a tap or
// aggregate creation, an IO proc creation, a device start, the IO engine publishing a device's
// cycle), and a fault is used up as it applies.
//
// Threads: any thread. One mutex guards the plan; nothing is called while it is held (the IO
// faults' handler is called after it is released).

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreFoundation/CFRef.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace platform {

class FaultPlan {
 public:
  /// Stand-ins for the IDs of the next process tap and the next aggregate device the service
  /// creates: a fault planted for one applies to that object from its creation on, so a test can
  /// plant a fault for an object that a caller creates and reads at once.
  static constexpr AudioObjectID nextTap = 0xFFFFFF01;
  static constexpr AudioObjectID nextAggregate = 0xFFFFFF02;

  /// The kind of a property call: the size, the data, a write; `any` matches all three.
  enum class Call { any, size, data, set };

  // ---- planting (tests)
  /// The next `count` calls of `selector` on `object` (of the kind `call`) fail with `status`.
  void failNextCalls(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus status, int count = 1,
                     Call call = Call::any);
  /// The next data read of `selector` on `object` answers the CF reference `value` (retained
  /// here; the reader gets its own reference, or NULL) instead of asking the object: a property
  /// whose owner answers with something other than what it should.
  void answerNextRead(AudioObjectID object, AudioObjectPropertySelector selector, CFTypeRef value);
  /// The object disappears right after the next read of a list that contains it, without any
  /// notification, as if it had vanished between a list read and its property reads.
  void dropAfterNextListRead(AudioObjectID object);
  /// The next tap creation, aggregate creation, IO proc creation or AudioDeviceStart that would
  /// start an IO proc answers `status` (such as '!hog').
  void failNextTapCreation(OSStatus status);
  void failNextAggregateCreation(OSStatus status);
  void failNextIOProcCreation(OSStatus status);
  void failNextDeviceStart(OSStatus status);
  /// The aggregate's 'slay' answers an empty layout (in either scope) until it was read `reads`
  /// times, as a device still assembling its streams.
  void publishLayoutAfterReads(AudioObjectID device, int reads);
  /// The aggregate's 'slay' answers these layouts (channels per stream) from now on instead of
  /// its streams.
  void answerWrongLayout(AudioObjectID device, std::vector<UInt32> input, std::vector<UInt32> output);
  /// After `after` ordinary IO cycles, the next `cycles` cycles of `device`'s IO procs (a physical
  /// or an aggregate device, running or not yet) get buffer lists of another shape than its
  /// stream layout ('slay') says: the input list lacks its last buffer, or the output list when
  /// the device has no input stream. The data stays where it was; only the lists' counts lie, as
  /// in a cycle of a device whose streams changed under it.
  void misshapeIOCycles(AudioObjectID device, UInt32 cycles, UInt32 after = 0);

  // ---- consulting (the service)
  enum class Creation { tap, aggregate, ioProc, deviceStart };
  /// The status a pending fault gives this call, using it up; 0 for none.
  OSStatus takeCallFault(AudioObjectID object, AudioObjectPropertySelector selector, Call call);
  /// The value a pending substitute answers this data read with (an empty reference for NULL),
  /// using it up; none when there is no substitute.
  std::optional<cf::Ref<>> takeSubstitute(AudioObjectID object, AudioObjectPropertySelector selector);
  /// Of the objects a list read just answered, those that vanish now.
  std::vector<AudioObjectID> takeDropsAfterListRead(const std::vector<AudioObjectID>& listed);
  /// The status the next creation or start of this kind answers, using it up; 0 for none.
  OSStatus takeCreationFault(Creation creation);
  /// The channels per stream that `device`'s stream configuration in `scope` answers instead of
  /// its own; none when no layout fault applies. A data read counts towards a withheld layout.
  std::optional<std::vector<UInt32>> layoutFault(AudioObjectID device, AudioObjectPropertyScope scope, Call call);
  /// The misshapen IO cycles planted for `device`, using them up; none when there are none.
  struct MisshapenCycles {
    UInt32 after = 0;
    UInt32 cycles = 0;
  };
  std::optional<MisshapenCycles> takeMisshapenCycles(AudioObjectID device);
  /// `heard` is called (with no lock of the plan held) whenever misshapen IO cycles are planted, so
  /// that the IO engine takes them for a device that runs already. The service sets it once.
  void onIOFault(std::function<void()> heard);
  /// The faults planted for `placeholder` (`nextTap` or `nextAggregate`) now apply to the object
  /// `id` that was just created.
  void bind(AudioObjectID placeholder, AudioObjectID id);
  /// The aggregate `device` was destroyed: its layout faults go with it.
  void forgetDevice(AudioObjectID device);

 private:
  struct CallFault {
    AudioObjectID object = 0;
    AudioObjectPropertySelector selector = 0;
    OSStatus status = 0;
    int remaining = 0;
    Call call = Call::any;
  };
  struct Substitute {
    AudioObjectID object = 0;
    AudioObjectPropertySelector selector = 0;
    cf::Ref<> value;  // may be empty: the answer is NULL
  };
  struct LayoutFault {
    AudioObjectID device = 0;
    int hiddenReads = 0;  // 'slay' answers an empty layout for this many more data reads
    std::optional<std::pair<std::vector<UInt32>, std::vector<UInt32>>> wrong;  // input, output
  };
  struct IOFault {
    AudioObjectID device = 0;
    MisshapenCycles misshapen;
  };
  LayoutFault& layoutFaultLocked(AudioObjectID device);
  void plantCreation(Creation creation, OSStatus status);

  mutable std::mutex mutex_;  // guards everything below
  std::vector<CallFault> calls_;
  std::vector<Substitute> substitutes_;
  std::set<AudioObjectID> dropAfterListRead_;
  OSStatus creation_[4] = {0, 0, 0, 0};  // per Creation
  std::vector<LayoutFault> layouts_;
  std::vector<IOFault> ioFaults_;
  std::function<void()> ioFaultHeard_;
};

}  // namespace platform
