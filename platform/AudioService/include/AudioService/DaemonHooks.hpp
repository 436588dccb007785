#pragma once

// What the audio daemon needs of its audio service beyond the client API, to answer other
// processes over its socket: whether a property's data is a CF object (which crosses the wire as
// a property list, not as bytes) and a data read that says so. The daemon marks each request's
// thread with its client (CallerScope). Reached through `AudioService::daemonHooks()`.
//
// Threads: any thread, as the client API.

#include <CoreAudio/AudioHardwareBase.h>

#include <AudioService/CallerScope.hpp>
#include <AudioService/HandOffIOProc.hpp>
#include <memory>

namespace platform {

class DaemonHooks {
 public:
  /// `getPropertyData`, also saying whether the data written is a CF reference (owned by the
  /// caller) rather than plain bytes.
  virtual OSStatus getPropertyValue(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize, void* data,
                                    bool& isCFValue) = 0;
  /// Whether the property's data is a CF reference (a CFString, or a property-list value).
  [[nodiscard]] virtual bool hasCFValue(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
  /// An IO proc on `device` served by a client process: the IO engine hands each cycle to it
  /// with the other such IO procs of the step at once, and collects them against one deadline.
  virtual OSStatus createHandOffIOProc(AudioDeviceIOProcID* outID, AudioObjectID device,
                                       std::shared_ptr<HandOffIOProc> proc) = 0;

 protected:
  DaemonHooks() = default;
  ~DaemonHooks() = default;
  DaemonHooks(const DaemonHooks&) = default;
  DaemonHooks& operator=(const DaemonHooks&) = default;
};

}  // namespace platform
