// The numbers the endpoint engines exchange with the device, each converted in one
// place: the nominal frames per packet in 1/65536000-frame units, the frames per
// millisecond of explicit feedback and of an OUT rate endpoint (16.16 in four bytes at
// high speed, 10.14 in three at full speed), the three-byte sampling frequency, and the
// bits of an endpoint's address and attributes.
#pragma once

#include "platform/core/types.h"

// Fractional frames are counted in 1/65536000 frame: a Q16 fraction of a thousandth of
// a frame, so both feedback formats and any integer rate divide into it exactly.
inline constexpr ULONG kFractionUnit = 65536000;

// Frames per packet as a whole part and a fraction in kFractionUnit units.
struct FramesPerPacket {
    ULONG integer = 0;
    ULONG fraction = 0;

    // The value as one number in kFractionUnit units; fits 64 bits for any 32-bit part.
    constexpr ULONGLONG Value() const {
        return static_cast<ULONGLONG>(integer) * kFractionUnit + fraction;
    }
    constexpr bool operator==(const FramesPerPacket&) const = default;
};

// Frames per packet for `rate` frames per second sent in `packets` packets per
// millisecond: the integer part, and the remainder of the rate as a Q16 value per
// packet. `packets` is not 0.
constexpr FramesPerPacket NominalFramesPerPacket(ULONG rate, ULONG packets) {
    const ULONG integer = (rate / 1000) / packets;
    const ULONGLONG rest = rate - integer * packets * 1000;
    return {integer, static_cast<ULONG>(rest * 65536 / packets)};
}

// A rate in frames per millisecond as an OUT synchronisation endpoint sends it: 16.16
// in four bytes at high speed, 10.14 in three at full speed, little-endian.
struct RateWord {
    ULONG value = 0;
    ULONG bytes = 0;
};

constexpr RateWord FramesPerMillisecondWord(ULONG rate, bool highSpeed) {
    const ULONG one = highSpeed ? 65536 : 16384;
    return {(rate / 1000) * one + ((rate % 1000) * one) / 1000, highSpeed ? 4u : 3u};
}

// One explicit feedback value read from `length` bytes at `p`: 16.16 at high speed,
// 10.14 at full speed, as frames per packet. False when the packet is too short to
// hold the value.
constexpr bool DecodeFeedback(const UCHAR* p, ULONG length, bool highSpeed,
                              FramesPerPacket* frames) {
    if (highSpeed) {
        if (length < 4) return false;
        const ULONG value = p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24;
        *frames = {value >> 16, (value & 0xFFFF) * 1000};
        return true;
    }
    if (length < 3) return false;
    const ULONG value = p[0] | p[1] << 8 | p[2] << 16;
    *frames = {value >> 14, (value & 0x3FFF) * 4000};
    return true;
}

// The sampling-frequency control's value: a rate in hertz in three bytes, little-endian.
constexpr void StoreSamplingFrequency(UCHAR (&bytes)[3], ULONG rate) {
    bytes[0] = static_cast<UCHAR>(rate);
    bytes[1] = static_cast<UCHAR>(rate >> 8);
    bytes[2] = static_cast<UCHAR>(rate >> 16);
}

constexpr ULONG LoadSamplingFrequency(const UCHAR (&bytes)[3]) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16;
}

// A 32-bit field of a descriptor or of a request's data, little-endian on the wire.
constexpr ULONG LoadLittleEndian32(const UCHAR* bytes) {
    return static_cast<ULONG>(bytes[0]) | static_cast<ULONG>(bytes[1]) << 8 |
           static_cast<ULONG>(bytes[2]) << 16 | static_cast<ULONG>(bytes[3]) << 24;
}

constexpr void StoreLittleEndian32(UCHAR* bytes, ULONG value) {
    bytes[0] = static_cast<UCHAR>(value);
    bytes[1] = static_cast<UCHAR>(value >> 8);
    bytes[2] = static_cast<UCHAR>(value >> 16);
    bytes[3] = static_cast<UCHAR>(value >> 24);
}

// Bit 7 of an endpoint address: the endpoint sends to the host.
constexpr bool IsInEndpoint(UCHAR endpointAddress) {
    return (endpointAddress & 0x80) != 0;
}

// Bits 3..2 of a standard endpoint's bmAttributes: 0 none, 1 asynchronous, 2 adaptive,
// 3 synchronous.
constexpr UCHAR SynchronisationType(UCHAR bmAttributes) {
    return static_cast<UCHAR>((bmAttributes >> 2) & 3);
}

// Bits of the class-specific isochronous endpoint's bmAttributes.
inline constexpr UCHAR kSamplingFrequencyControl = 0x01;
inline constexpr UCHAR kPitchControl = 0x02;

// The class attributes the engine works with: the sampling-frequency control is taken
// as present whatever the descriptor says, and pitch control is never used.
constexpr UCHAR EngineClassAttributes(UCHAR bmAttributes) {
    return static_cast<UCHAR>((bmAttributes | kSamplingFrequencyControl) & ~kPitchControl);
}
