// What a client sends to connect a pin and to stream through it: the pin-create
// request (KSPIN_CONNECT, a KSDATAFORMAT and its format block follow it), the
// interface and medium identifiers a pin offers, the pin states, and the stream header
// of each buffer.
//
// Byte layouts are Windows' for the 64-bit build; the sizes are asserted.
#pragma once

#include <cstddef>

#include "platform/ks/ks_media.h"
#include "platform/ks/ks_property.h"

using KSPIN_INTERFACE = KSIDENTIFIER;
using KSPIN_MEDIUM = KSIDENTIFIER;

struct KSPRIORITY {
    ULONG PriorityClass;
    ULONG PrioritySubClass;
};

struct KSPIN_CONNECT {
    KSPIN_INTERFACE Interface;
    KSPIN_MEDIUM Medium;
    ULONG PinId;
    HANDLE PinToHandle;  // the pin to connect to, or null for a client's own buffers
    KSPRIORITY Priority;
};

enum KSSTATE : ULONG {
    KSSTATE_STOP = 0,
    KSSTATE_ACQUIRE = 1,
    KSSTATE_PAUSE = 2,
    KSSTATE_RUN = 3,
};

struct KSSTREAM_HEADER {
    ULONG Size;  // of this header and any extension after it
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    ULONG FrameExtent;  // bytes of the buffer at Data
    ULONG DataUsed;     // bytes of it that hold data
    PVOID Data;
    ULONG OptionsFlags;
    ULONG Reserved;
};

static_assert(sizeof(KSPRIORITY) == 8);
static_assert(offsetof(KSPIN_CONNECT, PinId) == 48);
static_assert(offsetof(KSPIN_CONNECT, PinToHandle) == 56);
static_assert(offsetof(KSPIN_CONNECT, Priority) == 64);
static_assert(sizeof(KSPIN_CONNECT) == 72);
static_assert(sizeof(KSSTREAM_HEADER) == 56);
static_assert(offsetof(KSSTREAM_HEADER, Data) == 40);

inline constexpr GUID KSINTERFACESETID_Standard =
    platform::GuidLiteral("1A8766A0-62CE-11CF-A5D6-28DB04C10000");
inline constexpr ULONG KSINTERFACE_STANDARD_STREAMING = 0;
inline constexpr ULONG KSINTERFACE_STANDARD_LOOPED_STREAMING = 1;

inline constexpr GUID KSMEDIUMSETID_Standard =
    platform::GuidLiteral("4747B320-62CE-11CF-A5D6-28DB04C10000");
inline constexpr ULONG KSMEDIUM_TYPE_ANYINSTANCE = 0;

inline constexpr ULONG KSPRIORITY_NORMAL = 0x40000000;

// What a pin-create request's file name starts with: this, a backslash, then the
// KSPIN_CONNECT and its format as raw bytes, two to a character.
inline constexpr char16_t KSSTRING_Pin[] = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}";

// KSSTREAM_HEADER::OptionsFlags.
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_TIMEVALID = 0x00000010;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM = 0x00000200;
// The buffer is played over and over (a pin connected with the looped interface).
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_LOOPEDDATA = 0x80000000;

// IOCTL_KS_RESET_STATE's input.
enum KSRESET : ULONG {
    KSRESET_BEGIN = 0,
    KSRESET_END = 1,
};
