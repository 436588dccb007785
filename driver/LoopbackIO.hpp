#pragma once

// The IO slots of the interface table: StartIO and StopIO on host work threads, the rest on the
// device's real-time IO thread (see the rules at the top of LoopbackIO.cpp).

#include <CoreAudio/AudioServerPlugIn.h>

namespace zentari::driver {

OSStatus StartIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID);
OSStatus StopIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID);
OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                          Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
OSStatus WillDoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                           UInt32 inOperationID, Boolean* outWillDo, Boolean* outWillDoInPlace);
OSStatus BeginIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                          UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                          const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
OSStatus DoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                       AudioObjectID inStreamObjectID, UInt32 inClientID, UInt32 inOperationID,
                       UInt32 inIOBufferFrameSize, const AudioServerPlugInIOCycleInfo* inIOCycleInfo,
                       void* ioMainBuffer, void* ioSecondaryBuffer);
OSStatus EndIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                        UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                        const AudioServerPlugInIOCycleInfo* inIOCycleInfo);

}  // namespace zentari::driver
