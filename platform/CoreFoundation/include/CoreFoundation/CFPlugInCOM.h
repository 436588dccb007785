#pragma once

// The COM-style interface conventions that plug-in factories and interface tables use.

#include "CoreFoundation/CoreFoundation.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef SInt32 HRESULT;
typedef UInt32 ULONG;
typedef void* LPVOID;
typedef CFUUIDBytes REFIID;

#define S_OK ((HRESULT)0x00000000)
#define E_NOINTERFACE ((HRESULT)0x80000004)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)

// 00000000-0000-0000-C000-000000000046
#define IUnknownUUID                                                                                              \
  CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, \
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

// A plug-in factory: returns the IUnknown-style interface for the requested type, or NULL.
typedef void* (*CFPlugInFactoryFunction)(CFAllocatorRef allocator, CFUUIDRef typeUUID);

#ifdef __cplusplus
}
#endif
