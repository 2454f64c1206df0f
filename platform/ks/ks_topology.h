// What a kernel-streaming filter publishes of its shape: pin data flow and
// communication, topology nodes with their automation tables, the connections between
// nodes and pins, and the component identity; with the category and node-type GUIDs
// audio filters use.
#pragma once

#include "platform/core/guid.h"
#include "platform/core/status.h"
#include "platform/core/types.h"

struct IRP;

inline constexpr ULONG KSPIN_DATAFLOW_IN = 1;
inline constexpr ULONG KSPIN_DATAFLOW_OUT = 2;

inline constexpr ULONG KSPIN_COMMUNICATION_NONE = 0;
inline constexpr ULONG KSPIN_COMMUNICATION_SINK = 1;
inline constexpr ULONG KSPIN_COMMUNICATION_SOURCE = 2;
inline constexpr ULONG KSPIN_COMMUNICATION_BOTH = 3;
inline constexpr ULONG KSPIN_COMMUNICATION_BRIDGE = 4;

// A connection end that is a pin of the filter rather than a node.
inline constexpr ULONG KSFILTER_NODE = 0xFFFFFFFF;

using PFNKSHANDLER = NTSTATUS (*)(IRP* irp, PVOID request, PVOID data);

struct KSPROPERTY_ITEM {
    ULONG PropertyId;
    PFNKSHANDLER GetPropertyHandler;
    ULONG MinProperty;
    ULONG MinData;
    PFNKSHANDLER SetPropertyHandler;
    const void* Values;
    ULONG RelationsCount;
    const void* Relations;
    PFNKSHANDLER SupportHandler;
    ULONG SerializedSize;
};

struct KSPROPERTY_SET {
    const GUID* Set;
    ULONG PropertiesCount;
    const KSPROPERTY_ITEM* PropertyItem;
    ULONG FastIoCount;
    const void* FastIoTable;
};

struct KSMETHOD_ITEM {
    ULONG MethodId;
    PFNKSHANDLER MethodHandler;
    ULONG MinMethod;
    ULONG MinData;
    PFNKSHANDLER SupportHandler;
    ULONG Flags;
};

struct KSMETHOD_SET {
    const GUID* Set;
    ULONG MethodsCount;
    const KSMETHOD_ITEM* MethodItem;
    ULONG FastIoCount;
    const void* FastIoTable;
};

struct KSEVENT_ITEM {
    ULONG EventId;
    ULONG DataInput;
    ULONG ExtraEntryData;
    PVOID AddHandler;
    PVOID RemoveHandler;
    PVOID SupportHandler;
};

struct KSEVENT_SET {
    const GUID* Set;
    ULONG EventsCount;
    const KSEVENT_ITEM* EventItem;
};

// Item sizes let a table carry items larger than the plain ones, with private fields
// after them.
struct KSAUTOMATION_TABLE {
    ULONG PropertySetsCount;
    ULONG PropertyItemSize;
    const KSPROPERTY_SET* PropertySets;
    ULONG MethodSetsCount;
    ULONG MethodItemSize;
    const KSMETHOD_SET* MethodSets;
    ULONG EventSetsCount;
    ULONG EventItemSize;
    const KSEVENT_SET* EventSets;
    PVOID Alignment;
};

struct KSNODE_DESCRIPTOR {
    const KSAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
    PVOID Alignment;
};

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

inline constexpr GUID KSCATEGORY_AUDIO =
    platform::GuidLiteral("6994AD04-93EF-11D0-A3CC-00A0C9223196");
inline constexpr GUID PINNAME_CAPTURE =
    platform::GuidLiteral("FB6C4281-0353-11D1-905F-0000C0CC16BA");

inline constexpr GUID KSNODETYPE_DAC =
    platform::GuidLiteral("507AE360-C554-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_ADC =
    platform::GuidLiteral("4D837FE0-C555-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID KSNODETYPE_SRC =
    platform::GuidLiteral("9DB7B9E0-C555-11D0-8A2B-00A0C9255AC1");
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
