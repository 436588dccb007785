/*
 * Plain data layouts and constants for audio, with no behaviour of their own. A format struct
 * tells how the bytes behind a buffer's data pointer are to be read, and a time stamp carries a
 * flag word that says which of its fields hold a value. Two of the structs end in a one-element
 * array and are allocated larger than their sizeof, so plain assignment copies only their first
 * entry.
 */
#pragma once

// Audio value types shared by the HAL client side and the plug-in side: time stamps, stream
// formats, value ranges and channel layouts.

#include "CoreFoundation/CFBase.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  Float64 mMinimum;
  Float64 mMaximum;
} AudioValueRange;

typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;

typedef struct {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
} AudioStreamBasicDescription;

enum {
  kAudioFormatLinearPCM = 'lpcm',
};

enum {
  kAudioFormatFlagIsFloat = (1U << 0),
  kAudioFormatFlagIsBigEndian = (1U << 1),
  kAudioFormatFlagIsSignedInteger = (1U << 2),
  kAudioFormatFlagIsPacked = (1U << 3),
  kAudioFormatFlagIsNonInterleaved = (1U << 5),
  kAudioFormatFlagsNativeEndian = 0,
  // Works out to 1 | 0 | 8 = 9. The endian part adds no bit: native order here means that the
  // big-endian flag is absent.
  kAudioFormatFlagsNativeFloatPacked =
      kAudioFormatFlagIsFloat | kAudioFormatFlagsNativeEndian | kAudioFormatFlagIsPacked,
};

typedef struct {
  SInt16 mSubframes;
  SInt16 mSubframeDivisor;
  UInt32 mCounter;
  UInt32 mType;
  UInt32 mFlags;
  SInt16 mHours;
  SInt16 mMinutes;
  SInt16 mSeconds;
  SInt16 mFrames;
} SMPTETime;

typedef struct {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  // A set of the kAudioTimeStamp...Valid bits; 3 means that the sample time and the host time can
  // be read.
  UInt32 mFlags;
  UInt32 mReserved;
} AudioTimeStamp;

enum {
  kAudioTimeStampSampleTimeValid = (1U << 0),
  kAudioTimeStampHostTimeValid = (1U << 1),
  kAudioTimeStampRateScalarValid = (1U << 2),
};

typedef UInt32 AudioChannelLabel;
typedef UInt32 AudioChannelLayoutTag;
typedef UInt32 AudioChannelBitmap;
typedef UInt32 AudioChannelFlags;

enum {
  kAudioChannelLabel_Unknown = 0xFFFFFFFF,
  kAudioChannelLabel_Unused = 0,
  kAudioChannelLabel_Left = 1,
  kAudioChannelLabel_Right = 2,
  kAudioChannelLabel_Discrete_0 = (1U << 16),
};

enum {
  kAudioChannelLayoutTag_UseChannelDescriptions = 0,
  kAudioChannelLayoutTag_UseChannelBitmap = (1U << 16),
};

typedef struct {
  AudioChannelLabel mChannelLabel;
  AudioChannelFlags mChannelFlags;
  Float32 mCoordinates[3];
} AudioChannelDescription;

// Variable length: mNumberChannelDescriptions entries follow the 12-byte header.
typedef struct {
  AudioChannelLayoutTag mChannelLayoutTag;
  AudioChannelBitmap mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  // Two channels take 12 + 2 * 20 = 52 bytes, while sizeof counts one entry and gives 32.
  AudioChannelDescription mChannelDescriptions[1];
} AudioChannelLayout;

typedef struct {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
} AudioBuffer;

typedef struct {
  UInt32 mNumberBuffers;
  // With 8-byte pointers the entries start at offset 8, so two buffers take 8 + 2 * 16 = 40 bytes.
  AudioBuffer mBuffers[1];
} AudioBufferList;

typedef struct {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
} AudioStreamRangedDescription;

#ifdef __cplusplus
}
#endif
