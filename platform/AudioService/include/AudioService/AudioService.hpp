#pragma once

// The emulated audio service: the role of the system audio daemon. It hosts the installed
// audio server plug-ins (PlugInHost), publishes the simulated hardware and processes of the
// machine description, and answers the HAL's client API (CoreAudio/AudioHardware.h) over one
// object model:
//   - the system object (1), one plug-in object per loaded plug-in, the devices that the
//     plug-ins publish and the simulated devices, their streams, and the process objects (the
//     simulated processes and this process itself);
//   - every object has a service-level ID, never reused while the service runs; a restart
//     numbers the objects afresh, so an ID kept across it may name another object; calls on a
//     plug-in's objects are forwarded to the plug-in with its own IDs, and object IDs in the
//     answers are translated back (an object the service has not registered yet is registered
//     on first sight, never answered as 0);
//   - CF values crossing the service are the caller's own copies: a plug-in's answer is copied
//     out and its reference released, a written value is copied in (property-list round trips);
//     a plug-in's custom property passes only when the object declares it in its 'cust' list,
//     and only with property-list values;
//   - the client-side properties ('slay' stream configurations) are derived from the streams
//     and their formats;
//   - a plug-in's PropertiesChanged becomes listener callbacks on the service's IDs; a change
//     of a plug-in's device list is also announced as 'dev#' on the system object.
// The simulated hardware and processes come from a SimulatedMachine, which the service shares
// with process information, the application registry and capture authorization.
//
// This class is what clients see: the HAL's client calls. Its other audiences reach it through
// an interface each: tests plant faults in `faults()`, inspect it through `inspection()` and
// change the machine through `machineControl()`; the audio daemon uses `daemonHooks()`.
// Tests build a service of their own with explicit folders and hardware and install it (which
// installs its machine too).
//
// Threads: every call may come from any thread, also from a listener block or a plug-in's
// callback (README.md says why that cannot deadlock). No lock of the service is held while a
// plug-in is called or a listener is scheduled.

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/CATapDescription.hpp>

#include <AudioService/DaemonHooks.hpp>
#include <AudioService/FaultPlan.hpp>
#include <AudioService/HardwareClient.hpp>
#include <AudioService/IOTypes.hpp>
#include <AudioService/MachineControl.hpp>
#include <AudioService/ServiceInspection.hpp>
#include <AudioService/ServiceOptions.hpp>
#include <AudioService/SimulatedMachine.hpp>
#include <memory>

namespace platform {

class ServiceCore;

class AudioService final : public HardwareClient {
 public:
  using Options = ServiceOptions;
  using IOClock = platform::IOClock;

  /// A service publishing a machine of its own, made from `options.machine`.
  explicit AudioService(Options options);
  /// A service publishing `machine` (`options.machine` is not used).
  AudioService(Options options, std::shared_ptr<SimulatedMachine> machine);
  ~AudioService() override;
  AudioService(const AudioService&) = delete;
  AudioService& operator=(const AudioService&) = delete;

  /// The service that the client API talks to. Started on first use from the emulated
  /// machine's root (its plug-in folder, the daemon's storage) with the current machine.
  static std::shared_ptr<AudioService> current();
  /// The service that the client API talks to, or null when none was started or installed;
  /// starts none. Any thread.
  static std::shared_ptr<AudioService> running();
  /// Makes `service` the one the client API talks to, and its machine the current machine; null
  /// returns to the embedded default service and machine.
  static void install(std::shared_ptr<AudioService> service);

  // ---- the client API (HardwareClient.hpp)
  Boolean hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
  OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                              Boolean* settable) override;
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                               const void* qualifier, UInt32* dataSize) override;
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                           const void* qualifier, UInt32* ioDataSize, void* data) override;
  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                           const void* qualifier, UInt32 dataSize, const void* data) override;
  OSStatus addListener(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueue* queue,
                       AudioObjectPropertyListenerBlock block) override;
  OSStatus removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueue* queue,
                          const AudioObjectPropertyListenerBlock& block) override;
  OSStatus createProcessTap(const CATapDescription& description, AudioObjectID* tap) override;
  OSStatus destroyProcessTap(AudioObjectID tap) override;
  OSStatus createAggregateDevice(CFDictionaryRef description, AudioObjectID* device) override;
  OSStatus destroyAggregateDevice(AudioObjectID device) override;
  OSStatus createIOProc(AudioDeviceIOProcID* outID, AudioObjectID device, DispatchQueue* queue,
                        AudioDeviceIOBlock block) override;
  OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc) override;
  OSStatus startIO(AudioObjectID device, AudioDeviceIOProcID proc) override;
  OSStatus stopIO(AudioObjectID device, AudioDeviceIOProcID proc) override;

  // ---- the other audiences
  [[nodiscard]] FaultPlan& faults();
  [[nodiscard]] ServiceInspection& inspection();
  [[nodiscard]] const ServiceInspection& inspection() const;
  [[nodiscard]] MachineControl& machineControl();
  [[nodiscard]] DaemonHooks& daemonHooks();

 private:
  std::shared_ptr<ServiceCore> core_;
};

}  // namespace platform
