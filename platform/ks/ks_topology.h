// What a kernel-streaming filter publishes of its shape, as clients read it: pin data
// flow and communication, the connections between nodes and pins, and the component
// identity; with the category and node-type GUIDs audio filters use.
//
// Byte layouts are Windows' for the 64-bit build; the sizes are asserted.
#pragma once

#include "platform/core/guid.h"
#include "platform/core/types.h"

inline constexpr ULONG KSPIN_DATAFLOW_IN = 1;
inline constexpr ULONG KSPIN_DATAFLOW_OUT = 2;

inline constexpr ULONG KSPIN_COMMUNICATION_NONE = 0;
inline constexpr ULONG KSPIN_COMMUNICATION_SINK = 1;
inline constexpr ULONG KSPIN_COMMUNICATION_SOURCE = 2;
inline constexpr ULONG KSPIN_COMMUNICATION_BOTH = 3;
inline constexpr ULONG KSPIN_COMMUNICATION_BRIDGE = 4;

// A connection end that is a pin of the filter rather than a node.
inline constexpr ULONG KSFILTER_NODE = 0xFFFFFFFF;

struct KSTOPOLOGY_CONNECTION {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};

struct KSCOMPONENTID {
    GUID Manufacturer;
    GUID Product;
    GUID Component;
    GUID Name;
    ULONG Version;
    ULONG Revision;
};

static_assert(sizeof(KSTOPOLOGY_CONNECTION) == 16);
static_assert(sizeof(KSCOMPONENTID) == 72);

inline constexpr GUID KSCATEGORY_AUDIO =
    platform::GuidLiteral("6994AD04-93EF-11D0-A3CC-00A0C9223196");
inline constexpr GUID KSCATEGORY_RENDER =
    platform::GuidLiteral("65E8773E-8F56-11D0-A3B9-00A0C9223196");
inline constexpr GUID KSCATEGORY_CAPTURE =
    platform::GuidLiteral("65E8773D-8F56-11D0-A3B9-00A0C9223196");
inline constexpr GUID KSCATEGORY_AUDIOCONTROL =
    platform::GuidLiteral("30E8CB3E-6034-4182-9676-8ECAF4021270");
inline constexpr GUID PINNAME_CAPTURE =
    platform::GuidLiteral("FB6C4281-0353-11D1-905F-0000C0CC16BA");

inline constexpr GUID KSNODETYPE_DAC =
    platform::GuidLiteral("507AE360-C554-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_ADC =
    platform::GuidLiteral("4D837FE0-C555-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_SRC =
    platform::GuidLiteral("9DB7B9E0-C555-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_DIGITAL_AUDIO_INTERFACE =
    platform::GuidLiteral("DFF21FE2-F70F-11D0-B917-00A0C9223196");
inline constexpr GUID KSNODETYPE_SPDIF_INTERFACE =
    platform::GuidLiteral("DFF21FE5-F70F-11D0-B917-00A0C9223196");
inline constexpr GUID KSNODETYPE_SUM =
    platform::GuidLiteral("DA441A60-C556-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_MUTE =
    platform::GuidLiteral("02B223C0-C557-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_VOLUME =
    platform::GuidLiteral("3A5ACC00-C557-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_MUX =
    platform::GuidLiteral("2CEAF780-C556-11D0-8A2B-00A0C9255AC1");
