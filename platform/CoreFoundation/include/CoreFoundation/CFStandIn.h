#pragma once

// What the emulated platform adds to the CoreFoundation subset for its own tests.

#include "CoreFoundation/CoreFoundation.h"

#ifdef __cplusplus
extern "C" {
#endif

// The number of CF objects alive in the process that are not immortal constants. Tests compare
// it before and after a sequence of calls to check that every created object was released.
CFIndex VelmoCFGetLiveObjectCount(void);

#ifdef __cplusplus
}
#endif
