#pragma once

// The description of a process tap (the platform's CATapDescription), as a C++ value: which
// processes are tapped (or excluded, for a global tap), in what channel form, and what happens
// to the tapped audio on its own output. Each description gets a fresh UUID, the tap's UID.

#include <CoreAudio/AudioHardwareBase.h>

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
