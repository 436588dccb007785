#pragma once

// What the emulated platform adds to the CoreFoundation subset of its own: for its tests, and for
// the client end of the audio daemon, which must tell a CF reference from plain bytes.

#include "CoreFoundation/CoreFoundation.h"

#ifdef __cplusplus
extern "C" {
#endif

// The number of CF objects alive in the process that are not immortal constants. Tests compare
// it before and after a sequence of calls to check that every created object was released.
CFIndex VelmoCFGetLiveObjectCount(void);

// Whether `pointer` is the address of a CF object alive in this process (immortal constants
// included, the plug-ins' objects too: the process has one copy of CF). The pointer is compared,
// never followed, so any address may be asked about: NULL, the stack, freed memory, plain bytes
// read as an address. Any thread; the spin lock of one shard of the live set is held for the
// lookup.
Boolean VelmoCFIsObject(const void* pointer);

// The CF object at `pointer`, retained for the caller (who releases it), when it is alive in this
// process and its last release is not already under way on another thread; NULL otherwise. Like
// VelmoCFIsObject it follows the pointer only once it is known to be an object, so plain bytes
// that happen to hold the address of an object being freed elsewhere are answered safely. Any
// thread.
CF_RETURNS_RETAINED CFTypeRef VelmoCFRetainIfObject(const void* pointer);

#ifdef __cplusplus
}
#endif
