#pragma once

// Scalar types and the opaque object references of the CoreFoundation subset.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;
typedef float Float32;
typedef double Float64;
typedef SInt32 OSStatus;
typedef UInt32 OSType;
typedef UInt32 FourCharCode;

typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFHashCode;
typedef unsigned long CFOptionFlags;

// Marks a function that returns an object the caller owns although its name has no "Create" or
// "Copy" (for the static analyzer's retain-count checks).
#if defined(__clang__)
#define CF_RETURNS_RETAINED __attribute__((cf_returns_retained))
#else
#define CF_RETURNS_RETAINED
#endif

typedef const void* CFTypeRef;
typedef const void* CFPropertyListRef;
typedef const struct VelmoCFAllocator* CFAllocatorRef;
typedef const struct VelmoCFString* CFStringRef;
typedef const struct VelmoCFNumber* CFNumberRef;
typedef const struct VelmoCFBoolean* CFBooleanRef;
typedef const struct VelmoCFData* CFDataRef;
typedef const struct VelmoCFArray* CFArrayRef;
typedef struct VelmoCFArray* CFMutableArrayRef;
typedef const struct VelmoCFDictionary* CFDictionaryRef;
typedef struct VelmoCFDictionary* CFMutableDictionaryRef;
typedef const struct VelmoCFUUID* CFUUIDRef;
typedef struct VelmoCFError* CFErrorRef;

#ifdef __cplusplus
}
#endif
