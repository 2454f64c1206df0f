// Kernel-streaming data ranges as they cross between a driver and its clients: the
// plain KSDATARANGE and the audio one that follows it with channel, width and rate
// limits, and the format GUIDs audio drivers publish.
#pragma once

#include <cstddef>

#include "platform/core/guid.h"
#include "platform/core/types.h"

struct KSDATARANGE {
    ULONG FormatSize;  // bytes of the whole record, this header included
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
};
using PKSDATARANGE = KSDATARANGE*;

struct KSDATARANGE_AUDIO {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
};

// A time as a kernel-streaming property carries it: Time × Numerator / Denominator in
// 100-ns units.
struct KSTIME {
    LONGLONG Time;
    ULONG Numerator;
    ULONG Denominator;
};

static_assert(sizeof(KSDATARANGE) == 64);
static_assert(sizeof(KSDATARANGE_AUDIO) == 84);
static_assert(sizeof(KSTIME) == 16);

inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO =
    platform::GuidLiteral("73647561-0000-0010-8000-00AA00389B71");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM =
    platform::GuidLiteral("00000001-0000-0010-8000-00AA00389B71");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF =
    platform::GuidLiteral("00000092-0000-0010-8000-00AA00389B71");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_WMA_SPDIF =
    platform::GuidLiteral("00000164-0000-0010-8000-00AA00389B71");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG =
    platform::GuidLiteral("6DBA3190-67BD-11CF-A0F7-0020AFD156E4");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX =
    platform::GuidLiteral("05589F81-C356-11CE-BF01-00AA0055595A");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_DSOUND =
    platform::GuidLiteral("518590A2-A184-11D0-8522-00C04FD9BAF3");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_NONE =
    platform::GuidLiteral("0F6417D6-C318-11D0-A43F-00A0C9223196");
