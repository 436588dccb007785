#pragma once

// The description of a process tap (the platform's CATapDescription), as a C++ value: which
// processes are tapped (or excluded, for a global tap), in what channel form, and what happens
// to the tapped audio on its own output. Each description gets a fresh UUID, the tap's UID.

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreFoundation/CFRef.hpp>

#include <optional>
#include <string>
#include <vector>

/// What a tapped process's own output does while the tap runs.
enum CATapMuteBehavior : long {
  CATapUnmuted = 0,
  CATapMuted = 1,
  CATapMutedWhenTapped = 2,
};

class CATapDescription {
 public:
  /// A stereo mixdown of the given process objects.
  static CATapDescription stereoMixdownOfProcesses(std::vector<AudioObjectID> processes);
  /// A stereo mixdown of every process except the given process objects.
  static CATapDescription stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes);

  /// A description with these settings and this UUID, as another process made it (the audio
  /// daemon rebuilds its clients' descriptions with it).
  static CATapDescription restored(std::string uuid, std::vector<AudioObjectID> processes, bool exclusive, bool mixdown,
                                   bool mono);

  /// The standard upper-case hyphenated text of the description's UUID.
  [[nodiscard]] const std::string& UUID() const { return uuid_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  [[nodiscard]] bool privateTap() const { return private_; }
  [[nodiscard]] bool isPrivate() const { return private_; }
  void setPrivate(bool value) { private_ = value; }
  [[nodiscard]] CATapMuteBehavior muteBehavior() const { return mute_; }
  void setMuteBehavior(CATapMuteBehavior behavior) { mute_ = behavior; }
  /// The tapped processes, or the excluded ones when `isExclusive`.
  [[nodiscard]] const std::vector<AudioObjectID>& processes() const { return processes_; }
  [[nodiscard]] bool isExclusive() const { return exclusive_; }
  [[nodiscard]] bool isMixdown() const { return mixdown_; }
  [[nodiscard]] bool isMono() const { return mono_; }

 private:
  CATapDescription(std::vector<AudioObjectID> processes, bool exclusive);

  std::string uuid_;
  std::string name_;
  bool private_ = false;
  CATapMuteBehavior mute_ = CATapUnmuted;
  std::vector<AudioObjectID> processes_;
  bool exclusive_ = false;
  bool mixdown_ = true;
  bool mono_ = false;
};

namespace platform {

/// The description's settings as a CF dictionary: the answer of 'tdsc', and the form in which a
/// description travels to the audio daemon.
cf::Ref<> tapDescriptionDictionary(const CATapDescription& description);
/// The description in such a dictionary; none when it is not one (a missing or mistyped key, a
/// process ID or mute behaviour out of range).
std::optional<CATapDescription> tapDescriptionFrom(CFTypeRef dictionary);

}  // namespace platform
