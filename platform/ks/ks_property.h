// Kernel-streaming requests as they cross between a client and a driver: the
// identifier every property, method and event request starts with, the requests that
// address a pin or a topology node, the answers the framework and drivers give
// (multiple-item lists, property descriptions with their member lists), the request
// flags, the control codes, and the property sets and ids clients name.
//
// Byte layouts are Windows' for the 64-bit build; the sizes are asserted.
#pragma once

#include <cstddef>

#include "platform/core/guid.h"
#include "platform/core/types.h"
#include "platform/io/io_codes.h"

// A set GUID, an id in it and the request's flags.
struct alignas(8) KSIDENTIFIER {
    GUID Set;
    ULONG Id;
    ULONG Flags;
};
using KSPROPERTY = KSIDENTIFIER;
using KSMETHOD = KSIDENTIFIER;
using KSEVENT = KSIDENTIFIER;
using PKSIDENTIFIER = KSIDENTIFIER*;
using PKSPROPERTY = KSPROPERTY*;

// A property of one pin type of a filter.
struct KSP_PIN {
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
};

// A property of one topology node; Flags carry KSPROPERTY_TYPE_TOPOLOGY.
struct KSP_NODE {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
};
using KSNODEPROPERTY = KSP_NODE;

// A node property of one channel: -1 is the master channel, else 0-based.
struct KSNODEPROPERTY_AUDIO_CHANNEL {
    KSNODEPROPERTY NodeProperty;
    LONG Channel;
    ULONG Reserved;
};

// The header of a list answer: Size counts the header and every item after it.
struct KSMULTIPLE_ITEM {
    ULONG Size;
    ULONG Count;
};

struct KSPROPERTY_DESCRIPTION {
    ULONG AccessFlags;      // KSPROPERTY_TYPE_* the property serves
    ULONG DescriptionSize;  // this record and the member lists after it
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
};

struct KSPROPERTY_MEMBERSHEADER {
    ULONG MembersFlags;
    ULONG MembersSize;
    ULONG MembersCount;
    ULONG Flags;
};

union KSPROPERTY_BOUNDS_LONG {
    struct {
        LONG SignedMinimum;
        LONG SignedMaximum;
    };
    struct {
        ULONG UnsignedMinimum;
        ULONG UnsignedMaximum;
    };
};

struct KSPROPERTY_STEPPING_LONG {
    ULONG SteppingDelta;
    ULONG Reserved;
    KSPROPERTY_BOUNDS_LONG Bounds;
};

// How many instances of a pin type may exist and exist now.
struct KSPIN_CINSTANCES {
    ULONG PossibleCount;
    ULONG CurrentCount;
};

static_assert(sizeof(KSIDENTIFIER) == 24);
static_assert(sizeof(KSP_PIN) == 32);
static_assert(sizeof(KSP_NODE) == 32);
static_assert(sizeof(KSNODEPROPERTY_AUDIO_CHANNEL) == 40);
static_assert(offsetof(KSNODEPROPERTY_AUDIO_CHANNEL, Channel) == 32);
static_assert(sizeof(KSMULTIPLE_ITEM) == 8);
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);
static_assert(offsetof(KSPROPERTY_DESCRIPTION, PropTypeSet) == 8);
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16);
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16);
static_assert(sizeof(KSPIN_CINSTANCES) == 8);

// KSPROPERTY::Flags. TOPOLOGY is combined with one of the others and makes the
// request a KSP_NODE.
inline constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
inline constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
inline constexpr ULONG KSPROPERTY_TYPE_SETSUPPORT = 0x00000100;
inline constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;
inline constexpr ULONG KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;

// KSPROPERTY_MEMBERSHEADER.
inline constexpr ULONG KSPROPERTY_MEMBER_RANGES = 1;
inline constexpr ULONG KSPROPERTY_MEMBER_STEPPEDRANGES = 2;
inline constexpr ULONG KSPROPERTY_MEMBER_VALUES = 3;
inline constexpr ULONG KSPROPERTY_MEMBER_FLAG_DEFAULT = 1;
inline constexpr ULONG KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL = 2;
inline constexpr ULONG KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM = 4;

// Value types of KSPROPERTY_DESCRIPTION::PropTypeSet.Id in KSPROPTYPESETID_General.
inline constexpr ULONG VT_I4 = 3;
inline constexpr ULONG VT_BOOL = 11;
inline constexpr ULONG VT_UI4 = 19;
inline constexpr ULONG VT_LPWSTR = 31;
inline constexpr ULONG VT_ILLEGAL = 0xFFFF;

// Control codes, all METHOD_NEITHER on the kernel-streaming device type.
inline constexpr ULONG IOCTL_KS_PROPERTY =
    CTL_CODE(FILE_DEVICE_KS, 0, METHOD_NEITHER, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KS_ENABLE_EVENT =
    CTL_CODE(FILE_DEVICE_KS, 1, METHOD_NEITHER, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KS_DISABLE_EVENT =
    CTL_CODE(FILE_DEVICE_KS, 2, METHOD_NEITHER, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KS_METHOD =
    CTL_CODE(FILE_DEVICE_KS, 3, METHOD_NEITHER, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KS_WRITE_STREAM =
    CTL_CODE(FILE_DEVICE_KS, 4, METHOD_NEITHER, FILE_WRITE_ACCESS);
inline constexpr ULONG IOCTL_KS_READ_STREAM =
    CTL_CODE(FILE_DEVICE_KS, 5, METHOD_NEITHER, FILE_READ_ACCESS);
inline constexpr ULONG IOCTL_KS_RESET_STATE =
    CTL_CODE(FILE_DEVICE_KS, 6, METHOD_NEITHER, FILE_ANY_ACCESS);
static_assert(IOCTL_KS_PROPERTY == 0x002F0003);
static_assert(IOCTL_KS_ENABLE_EVENT == 0x002F0007);
static_assert(IOCTL_KS_DISABLE_EVENT == 0x002F000B);
static_assert(IOCTL_KS_WRITE_STREAM == 0x002F8013);
static_assert(IOCTL_KS_READ_STREAM == 0x002F4017);
static_assert(IOCTL_KS_RESET_STATE == 0x002F001B);

inline constexpr GUID KSPROPTYPESETID_General =
    platform::GuidLiteral("97E99BA0-BDEA-11CF-A5D6-28DB04C10000");

// --- KSPROPSETID_Pin: pin types of a filter, requests are KSP_PIN (CTYPES: KSPROPERTY)
inline constexpr GUID KSPROPSETID_Pin =
    platform::GuidLiteral("8C134960-51AD-11CF-878A-94F801C10000");
inline constexpr ULONG KSPROPERTY_PIN_CINSTANCES = 0;
inline constexpr ULONG KSPROPERTY_PIN_CTYPES = 1;
inline constexpr ULONG KSPROPERTY_PIN_DATAFLOW = 2;
inline constexpr ULONG KSPROPERTY_PIN_DATARANGES = 3;
inline constexpr ULONG KSPROPERTY_PIN_DATAINTERSECTION = 4;
inline constexpr ULONG KSPROPERTY_PIN_INTERFACES = 5;
inline constexpr ULONG KSPROPERTY_PIN_MEDIUMS = 6;
inline constexpr ULONG KSPROPERTY_PIN_COMMUNICATION = 7;
inline constexpr ULONG KSPROPERTY_PIN_GLOBALCINSTANCES = 8;
inline constexpr ULONG KSPROPERTY_PIN_NECESSARYINSTANCES = 9;
inline constexpr ULONG KSPROPERTY_PIN_CATEGORY = 11;
inline constexpr ULONG KSPROPERTY_PIN_NAME = 12;
inline constexpr ULONG KSPROPERTY_PIN_CONSTRAINEDDATARANGES = 13;

// --- KSPROPSETID_Topology: the filter's nodes and connections
inline constexpr GUID KSPROPSETID_Topology =
    platform::GuidLiteral("720D4AC0-7533-11D0-A5D6-28DB04C10000");
inline constexpr ULONG KSPROPERTY_TOPOLOGY_CATEGORIES = 0;
inline constexpr ULONG KSPROPERTY_TOPOLOGY_NODES = 1;
inline constexpr ULONG KSPROPERTY_TOPOLOGY_CONNECTIONS = 2;
inline constexpr ULONG KSPROPERTY_TOPOLOGY_NAME = 3;  // request: KSP_NODE

// --- KSPROPSETID_General
inline constexpr GUID KSPROPSETID_General =
    platform::GuidLiteral("1464EDA5-6A8F-11D1-9AA7-00A0C9223196");
inline constexpr ULONG KSPROPERTY_GENERAL_COMPONENTID = 0;

// --- KSPROPSETID_Connection: a pin instance's state
inline constexpr GUID KSPROPSETID_Connection =
    platform::GuidLiteral("1D58C920-AC9B-11CF-A5D6-28DB04C10000");
inline constexpr ULONG KSPROPERTY_CONNECTION_STATE = 0;

// --- KSPROPSETID_Audio
inline constexpr GUID KSPROPSETID_Audio =
    platform::GuidLiteral("45FFAAA0-6E1B-11D0-BCF2-444553540000");
inline constexpr ULONG KSPROPERTY_AUDIO_LATENCY = 1;
inline constexpr ULONG KSPROPERTY_AUDIO_COPY_PROTECTION = 2;
inline constexpr ULONG KSPROPERTY_AUDIO_VOLUMELEVEL = 4;
inline constexpr ULONG KSPROPERTY_AUDIO_POSITION = 5;
inline constexpr ULONG KSPROPERTY_AUDIO_SAMPLING_RATE = 8;
inline constexpr ULONG KSPROPERTY_AUDIO_DYNAMIC_SAMPLING_RATE = 9;
inline constexpr ULONG KSPROPERTY_AUDIO_MUX_SOURCE = 12;
inline constexpr ULONG KSPROPERTY_AUDIO_MUTE = 13;
inline constexpr ULONG KSPROPERTY_AUDIO_POSITIONEX = 50;

// --- KSPROPSETID_Jack
inline constexpr GUID KSPROPSETID_Jack =
    platform::GuidLiteral("4509F757-2D46-4637-8E62-CE7DB944F57B");
inline constexpr ULONG KSPROPERTY_JACK_DESCRIPTION = 1;
inline constexpr ULONG KSPROPERTY_JACK_DESCRIPTION2 = 2;

// One jack of a pin, as KSPROPERTY_JACK_DESCRIPTION lists them after a KSMULTIPLE_ITEM.
struct KSJACK_DESCRIPTION {
    ULONG ChannelMapping;
    ULONG Color;  // 0x00RRGGBB
    ULONG ConnectionType;
    ULONG GeoLocation;
    ULONG GenLocation;
    ULONG PortConnection;
    ULONG IsConnected;
};
struct KSJACK_DESCRIPTION2 {
    ULONG DeviceStateInfo;
    ULONG JackCapabilities;
};
static_assert(sizeof(KSJACK_DESCRIPTION) == 28);

// --- KSPROPSETID_DrmAudioStream
inline constexpr GUID KSPROPSETID_DrmAudioStream =
    platform::GuidLiteral("2F2C8DDD-4198-4FAC-BA29-61BB05B7DE06");
inline constexpr ULONG KSPROPERTY_DRMAUDIOSTREAM_CONTENTID = 0;

// A stream's position in bytes of its client format: how far the device has played
// (or filled) and how far the client has written (or queued).
struct KSAUDIO_POSITION {
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
};
// The position between two performance-counter readings.
struct KSAUDIO_POSITIONEX {
    LARGE_INTEGER TimerFrequency;
    LARGE_INTEGER TimeStamp1;
    KSAUDIO_POSITION Position;
    LARGE_INTEGER TimeStamp2;
};
// What a protected stream's content may do.
struct DRMRIGHTS {
    BOOL CopyProtect;
    ULONG Reserved;
    BOOL DigitalOutputDisable;
};
struct KSDRMAUDIOSTREAM_CONTENTID {
    ULONG ContentId;
    DRMRIGHTS DrmRights;
};
static_assert(sizeof(KSAUDIO_POSITION) == 16);
static_assert(sizeof(KSAUDIO_POSITIONEX) == 40);
static_assert(sizeof(KSDRMAUDIOSTREAM_CONTENTID) == 16);
