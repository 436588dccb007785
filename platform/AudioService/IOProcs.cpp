// The service's IO procs and IO inspection, handed to the IO engine (IOEngine.hpp), and the
// client API's AudioDevice* functions.

#include <CoreAudio/AudioHardware.h>

#include <AudioService/HardwareClient.hpp>

#include "IOEngine.hpp"
#include "ServiceState.hpp"

namespace platform {

// Passes the audio service's IO calls on to the engine held in `state_`, and the C-style
// AudioDevice* functions on to whichever client `HardwareClient::current()` gives. Neither layer
// keeps state or judges a device or proc ID; the status that comes back is returned as it is. An
// IO proc has to be created first, since the ID written by the create call is what start, stop and
// destroy take.
OSStatus AudioService::createIOProc(AudioDeviceIOProcID* outID, AudioObjectID device, DispatchQueue* queue,
                                    AudioDeviceIOBlock block) {
  return state_->io->createIOProc(outID, device, queue, std::move(block));
}
OSStatus AudioService::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc) {
  return state_->io->destroyIOProc(device, proc);
}
OSStatus AudioService::startIO(AudioObjectID device, AudioDeviceIOProcID proc) {
  return state_->io->start(device, proc);
}
OSStatus AudioService::stopIO(AudioObjectID device, AudioDeviceIOProcID proc) { return state_->io->stop(device, proc); }
// Returns only once the IO thread has run the steps, so a test can look at their results straight
// afterwards.
void AudioService::runIOCycles(UInt64 cycles) { state_->io->runCycles(cycles); }
std::size_t AudioService::ioProcCount() const { return state_->io->ioProcCount(); }
// Reads an atomic in the engine, so unlike calls that take `control_` it does not wait for a
// device that is starting or stopping.
std::size_t AudioService::runningIOThreadCount() const { return state_->io->runningThreadCount(); }
std::vector<float> AudioService::recording(const std::string& uid) const { return state_->io->recording(uid); }
AudioService::RealTimeReport AudioService::realTimeReport() const { return state_->io->realTimeReport(); }
void AudioService::failNextIOProcCreation(OSStatus status) { state_->io->failNextIOProcCreation(status); }
void AudioService::failNextDeviceStart(OSStatus status) { state_->io->failNextStart(status); }

}  // namespace platform

using platform::HardwareClient;

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID inDevice,
                                            platform::DispatchQueue* inDispatchQueue, AudioDeviceIOBlock inIOBlock) {
  // Checked before the client is asked: without a place for the ID, the caller would own an IO
  // proc that it could neither start nor destroy.
  if (outIOProcID == nullptr) return kAudioHardwareIllegalOperationError;
  return HardwareClient::current()->createIOProc(outIOProcID, inDevice, inDispatchQueue, std::move(inIOBlock));
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
  return HardwareClient::current()->destroyIOProc(inDevice, inIOProcID);
}

OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  return HardwareClient::current()->startIO(inDevice, inProcID);
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  return HardwareClient::current()->stopIO(inDevice, inProcID);
}
