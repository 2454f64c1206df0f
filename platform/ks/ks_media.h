// Kernel-streaming data ranges and formats as they cross between a driver and its
// clients: the plain KSDATARANGE (a KSDATAFORMAT has the same header), the audio range
// that follows it with channel, width and rate limits, the wave formats that follow a
// format header, and the format GUIDs audio drivers publish.
//
// Byte offsets and sizes are Windows' for the 64-bit build. The range and format header
// is a union with a LONGLONG there, so every record that begins with it is 8-aligned and
// its sizeof rounds up to 8: a KSDATARANGE_AUDIO and a KSDATAFORMAT_WAVEFORMATEX are 88
// bytes each, trailing padding included, and a client that sends sizeof of them sends
// 88. The wave formats themselves are byte-packed (a WAVEFORMATEX is 18 bytes), so the
// bytes a format carries (a header and an 18-byte WAVEFORMATEX make 82) are counted from
// the parts, not from sizeof of the padded pair.
#pragma once

#include <cstddef>

#include "platform/core/guid.h"
#include "platform/core/types.h"

struct alignas(8) KSDATARANGE {
    ULONG FormatSize;  // bytes of the whole record, this header included
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
};
using PKSDATARANGE = KSDATARANGE*;
// A format is one point of a range: the same header.
using KSDATAFORMAT = KSDATARANGE;
using PKSDATAFORMAT = KSDATAFORMAT*;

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

#pragma pack(push, 1)
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;  // bytes of format-specific data after this record
};

struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
};

#pragma pack(pop)

struct KSDATAFORMAT_WAVEFORMATEX {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
};

struct KSDATAFORMAT_WAVEFORMATEXTENSIBLE {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
};

inline constexpr WORD WAVE_FORMAT_PCM = 0x0001;
inline constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// KSDATARANGE::Flags: attributes follow the range.
inline constexpr ULONG KSDATARANGE_ATTRIBUTES = 0x00000002;

static_assert(sizeof(KSDATARANGE) == 64);
static_assert(alignof(KSDATARANGE) == 8);
static_assert(offsetof(KSDATARANGE, MajorFormat) == 16);
static_assert(offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) == 80);
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);
static_assert(sizeof(KSTIME) == 16);
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24);
static_assert(offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) == 64);
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEX) == 88);
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104);

// Any format: a range or a caller's request with this major format, subformat or
// specifier matches every value there.
inline constexpr GUID KSDATAFORMAT_TYPE_WILDCARD = GUID_NULL;
inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO =
    platform::GuidLiteral("73647561-0000-0010-8000-00AA00389B71");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM =
    platform::GuidLiteral("00000001-0000-0010-8000-00AA00389B71");
// The wave-format subtypes are this GUID with the format tag in Data1.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_WAVEFORMATEX =
    platform::GuidLiteral("00000000-0000-0010-8000-00AA00389B71");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_EXTENSIBLE =
    platform::GuidLiteral("0000FFFE-0000-0010-8000-00AA00389B71");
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
