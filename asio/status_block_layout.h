// The ASIO status block: 344 bytes of named shared memory through which the ASIO driver
// (in every host that loads it) and the control panel tell each other what the driver
// is doing and what the user chose. Every field is a naturally aligned 32-bit
// little-endian value (the owner is a class id, the driver name 256 characters), so
// each is written in one store and no lock is needed; other processes write it too,
// so every reader treats its contents as outside input.
#pragma once

#include <bit>
#include <cstddef>

#include "platform/core/guid.h"
#include "platform/core/types.h"

inline constexpr char kStatusBlockName[] = "Kaldrit_Hi-Fi_20130107";
inline constexpr ULONG kStatusBlockMagic = 0x20130107;
inline constexpr std::size_t kStatusBlockBytes = 344;
inline constexpr std::size_t kStatusBlockDriverNameChars = 256;

// Driver states, as the driver object moves through them.
enum AsioDriverState : ULONG {
    kAsioStateFree = 0,
    kAsioStateLoaded = 1,
    kAsioStateInitialized = 2,
    kAsioStatePrepared = 3,
    kAsioStateRunning = 4,
};

struct AsioStatusBlock {
    ULONG magic;                  // kStatusBlockMagic once the creator has set the block up
    ULONG driverState;            // AsioDriverState
    ULONG settingsLoaded;         // 1 once the four settings below were loaded from the registry
    GUID owner;                   // class id of the driver object that claimed it; zero when free
    ULONG changed;                // set by the driver after each write group, cleared by the panel
    ULONG showPanelRequest;       // set by the driver's controlPanel, cleared by the panel
    ULONG bufferSize100us;        // "BufferSize": the user's buffer length, 100 us units
    ULONG bitsPerSample;          // "BitsPerSample": the user's bit depth, 16, 24 or 32
    ULONG buffer;                 // after init: length in 100 us; after createBuffers: frames
    ULONG currentRateHz;          // the PCM rate of the pins
    ULONG currentBits;            // bits per sample of the pins
    ULONG supportedRateMask;      // bit i: rate-table entry i plays and records
    ULONG supportedBitDepthMask;  // bit 1 16-bit, bit 2 24-bit, bit 3 32-bit
    CHAR driverName[kStatusBlockDriverNameChars];  // zero-terminated when a driver wrote it
    ULONG dsdActive;                               // native DSD prepared or DoP recognised
    ULONG dopOn16Bit;                              // DoP markers seen in a 16-bit stream
    ULONG dsd128;                                  // DSD128: native, or DoP at 352800 Hz
    ULONG dsd256;                                  // native DSD256
    ULONG nativeDsd;                               // buffers exist at a DSD rate
    ULONG resetRequest;                            // set by the panel, cleared by the driver
};

static_assert(std::endian::native == std::endian::little, "the block is little-endian");
static_assert(sizeof(AsioStatusBlock) == kStatusBlockBytes);
static_assert(offsetof(AsioStatusBlock, magic) == 0);
static_assert(offsetof(AsioStatusBlock, driverState) == 4);
static_assert(offsetof(AsioStatusBlock, settingsLoaded) == 8);
static_assert(offsetof(AsioStatusBlock, owner) == 12);
static_assert(offsetof(AsioStatusBlock, changed) == 28);
static_assert(offsetof(AsioStatusBlock, showPanelRequest) == 32);
static_assert(offsetof(AsioStatusBlock, bufferSize100us) == 36);
static_assert(offsetof(AsioStatusBlock, bitsPerSample) == 40);
static_assert(offsetof(AsioStatusBlock, buffer) == 44);
static_assert(offsetof(AsioStatusBlock, currentRateHz) == 48);
static_assert(offsetof(AsioStatusBlock, currentBits) == 52);
static_assert(offsetof(AsioStatusBlock, supportedRateMask) == 56);
static_assert(offsetof(AsioStatusBlock, supportedBitDepthMask) == 60);
static_assert(offsetof(AsioStatusBlock, driverName) == 64);
static_assert(offsetof(AsioStatusBlock, dsdActive) == 320);
static_assert(offsetof(AsioStatusBlock, dopOn16Bit) == 324);
static_assert(offsetof(AsioStatusBlock, dsd128) == 328);
static_assert(offsetof(AsioStatusBlock, dsd256) == 332);
static_assert(offsetof(AsioStatusBlock, nativeDsd) == 336);
static_assert(offsetof(AsioStatusBlock, resetRequest) == 340);
