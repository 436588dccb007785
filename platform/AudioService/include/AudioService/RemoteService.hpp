#pragma once

// The client side of the machine's audio daemon (velmo-audiod): the HAL's client calls answered
// by the daemon over its UNIX-domain socket, so every process of the emulated machine sees one
// machine. Property values cross as bytes or as property lists (no pointer crosses); listeners
// are registered with the daemon and their blocks run on this process's queues; an IO proc runs
// here on a thread of its own (real-time when the daemon's IO thread is), fed by the daemon
// through shared memory once per cycle.
//
// Threads: every call may come from any thread, also from a listener block, but not from an IO
// proc (refused with kAudioHardwareIllegalOperationError, as embedded). A call waiting for its
// reply reads the daemon's messages itself while no other thread reads, and the connection's
// reader thread reads them once no call has been in flight for a moment; every message is
// checked against the protocol (AudioWire's Protocol.hpp) before anything uses it.
//
// A daemon that does not answer a call within `replyTimeout()` is given up: the call answers
// kAudioHardwareNotRunningError, a line on standard error says so, and the connection is closed
// as if the daemon had gone. When the daemon goes away, breaks the protocol (then this end closes
// the connection) or is given up, the listeners of the service's restart ('srst' on the system
// object) hear of it at once, and calls answer kAudioHardwareNotRunningError. Meanwhile an
// ordinary thread of this client tries the socket again, waiting 50 ms, then twice as long after
// each failed attempt, up to one second. When a daemon answers, every listener of this client is
// registered with it (also those added while none answered) and the restart is announced again.
// What the old daemon held for this client is not made again: its IO procs (their threads end at
// the loss; destroying one then only ends this side, starting or stopping it answers
// kAudioHardwareBadObjectError) and the taps and aggregate devices it made (destroying one answers
// kAudioHardwareBadObjectError, and its ID is never sent to the new daemon, where it may name
// another object). Object IDs kept across the restart may name other objects: read the UID again.

#include <AudioService/HardwareClient.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class RemoteService final : public HardwareClient {
 public:
  /// Where the daemon of the emulated machine listens.
  static std::filesystem::path defaultSocketPath();
  /// This process's connection to the machine's daemon, made on the first call; null when no
  /// daemon answered then (the process uses its embedded service from then on). Any thread.
  static std::shared_ptr<RemoteService> shared();
  /// A new connection to the daemon at `socketPath`, greeting it with `bundleID`; null when
  /// nothing answers there (within the reply bound) or the daemon speaks another protocol version.
  static std::shared_ptr<RemoteService> connect(const std::filesystem::path& socketPath,
                                                const std::string& bundleID = {});

  /// How long a call waits for the daemon's reply before it gives the daemon up.
  static constexpr std::chrono::milliseconds defaultReplyTimeout{5000};
  /// Sets the reply bound of every connection of this process (at least 1 ms); calls already
  /// waiting keep theirs. Any thread.
  static void setReplyTimeout(std::chrono::milliseconds timeout);
  [[nodiscard]] static std::chrono::milliseconds replyTimeout();

  ~RemoteService() override;
  RemoteService(const RemoteService&) = delete;
  RemoteService& operator=(const RemoteService&) = delete;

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

  // Inspection of the daemon's machine, for tests and tools run by the daemon's own user (the
  // daemon refuses them to anyone else with kAudioHardwareIllegalOperationError).
  /// Manual IO clock: runs `cycles` cycles of the daemon's machine and returns when they are done
  /// (the reply bound holds for each cycle).
  OSStatus runIOCycles(UInt64 cycles);
  /// The last `samples` samples a simulated output device played (all channels interleaved).
  std::vector<float> recording(const std::string& uid, std::size_t samples);
  struct Counts {
    std::size_t taps = 0;
    std::size_t aggregates = 0;
    std::size_t ioProcs = 0;
    std::size_t listeners = 0;
    std::size_t clients = 0;        ///< connected client processes
    std::size_t droppedCycles = 0;  ///< client IO proc cycles whose output was dropped (deadline missed)
  };
  /// The daemon's live objects; none when the daemon refused or is gone.
  std::optional<Counts> counts();
  /// Restarts the daemon's audio service ('srst' on the system object).
  OSStatus restartService();
  /// Whether a connection to a daemon stands now.
  [[nodiscard]] bool connected() const;

  struct Impl;

 private:
  explicit RemoteService(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
