// What a feature unit remembers of its controls: one record per logical channel, the
// master channel (0) first, in the kernel-streaming units its clients speak (16.16
// fixed-point decibels, 100-ns times), and the conversions to and from the units the
// device speaks on the wire (1/256 dB, 1/4 dB, 1/64 ms).
#pragma once

#include <cstdint>

#include "platform/core/types.h"
#include "platform/ks/ks_media.h"

// A control with a range: volume, the tone controls and each equaliser band.
struct FeatureRange {
    ULONG present;
    LONG minimum;
    LONG maximum;
    LONG resolution;
    LONG current;
};

// An on/off control: mute, automatic gain, bass boost, loudness.
struct FeatureSwitch {
    ULONG present;
    ULONG current;
};

struct FeatureEqualiser {
    static constexpr ULONG kBands = 32;
    ULONG present;
    ULONG bandCount;     // the bands bmBandsPresent names
    ULONG bandsPresent;  // bmBandsPresent, band 0 in bit 0
    FeatureRange bands[kBands];
};

struct FeatureDelay {
    ULONG present;
    KSTIME minimum;
    KSTIME maximum;
    KSTIME resolution;
    KSTIME current;
};

struct FeatureChannelRecord {
    FeatureSwitch mute;
    FeatureRange volume;
    FeatureRange bass;
    FeatureRange mid;
    FeatureRange treble;
    FeatureEqualiser equaliser;
    FeatureSwitch automaticGain;
    FeatureDelay delay;
    FeatureSwitch bassBoost;
    FeatureSwitch loudness;
};

namespace feature_wire {

// The lowest volume word means silence on both sides and is not scaled.
inline constexpr LONG kSilence = INT32_MIN;
inline constexpr SHORT kWireSilence = INT16_MIN;

constexpr LONG VolumeFromWire(SHORT value) {
    return value == kWireSilence ? kSilence : static_cast<LONG>(value) * 256;
}
constexpr SHORT VolumeToWire(LONG value) {
    return value == kSilence ? kWireSilence : static_cast<SHORT>(value / 256);
}

// Bass, mid, treble and equaliser bands: 1/4 dB in a signed byte.
constexpr LONG ToneFromWire(signed char value) {
    return static_cast<LONG>(value) * 16384;
}
constexpr signed char ToneToWire(LONG value) {
    return static_cast<signed char>(value / 16384);
}

// Delay: 1/64 ms on the wire.
constexpr KSTIME DelayFromWire(USHORT value) {
    return {static_cast<LONGLONG>(value) * 10000 / 64, 1, 1};
}
// A time with no denominator reads as a plain 100-ns count rather than dividing by
// zero: the record may come from a caller rather than from this driver.
constexpr USHORT DelayToWire(const KSTIME& time) {
    const LONGLONG denominator = time.Denominator == 0 ? 1 : time.Denominator;
    return static_cast<USHORT>(time.Time * time.Numerator * 64 / denominator / 10000);
}

}  // namespace feature_wire
