// The framework's own property answers for filters, from the filter's descriptor:
// KSPROPSETID_Pin (pin types, their data flow, formats, interfaces, mediums, instance
// counts, category and name, and data intersection through the pin's handler),
// KSPROPSETID_Topology (categories, nodes, connections, node names) and
// KSPROPSETID_General (the component id).
//
// Lists answer as a KSMULTIPLE_ITEM: an empty output buffer learns the size
// (STATUS_BUFFER_OVERFLOW), a buffer of the header alone receives the header, a buffer
// shorter than the list is STATUS_BUFFER_TOO_SMALL.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/ks/ks_object.h"

namespace platform::ks {
namespace {

// Rounds up to a multiple of 8: 5 gives 8, 8 stays 8, 17 gives 24.
constexpr ULONG AlignUp8(ULONG bytes) {
    return (bytes + 7u) & ~7u;
}

ULONG OutputLength(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

// The filter that KsGetFilterFromIrp finds for the IRP's file, either the filter's own handle or a
// pin's owning filter.
const KSFILTER_DESCRIPTOR& DescriptorOf(PIRP irp) {
    return *KsGetFilterFromIrp(irp)->Descriptor;
}

// The pin type a KSP_PIN request names, or null. MinProperty made the request long
// enough.
const KSPIN_DESCRIPTOR_EX* PinOfRequest(PIRP irp, PKSIDENTIFIER request) {
    return PinOf(DescriptorOf(irp), reinterpret_cast<const KSP_PIN*>(request)->PinId);
}

// Answer checks no length itself. AnswerList and AnswerName compare the output length before they
// call it.
NTSTATUS Answer(PIRP irp, PVOID data, const void* value, ULONG bytes) {
    std::memcpy(data, value, bytes);
    irp->IoStatus.Information = bytes;
    return STATUS_SUCCESS;
}

// A list of `count` items; `sizeOf(i)` gives item i's bytes, `copy(i, to)` writes it.
// Each item starts on an 8-byte boundary.
template <typename SizeOf, typename Copy>
NTSTATUS AnswerList(PIRP irp, PVOID data, ULONG count, SizeOf sizeOf, Copy copy) {
    // KSMULTIPLE_ITEM is two ULONGs (8 bytes). Two items of 20 and 24 bytes give a total of 8 + 24
    // + 24 = 56. An empty output returns Information 56 with STATUS_BUFFER_OVERFLOW. An output of
    // 8 bytes gets the header {56, 2}. An output of 40 is too small. 56 or more gets everything.
    ULONG total = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < count; ++i) total += AlignUp8(sizeOf(i));
    const ULONG output = OutputLength(irp);
    if (output == 0) {
        irp->IoStatus.Information = total;
        return STATUS_BUFFER_OVERFLOW;
    }
    const KSMULTIPLE_ITEM header = {total, count};
    // With an empty list the total is 8, so an 8-byte buffer gets the whole answer here.
    if (output == sizeof(KSMULTIPLE_ITEM)) return Answer(irp, data, &header, sizeof header);
    if (output < total) return STATUS_BUFFER_TOO_SMALL;
    auto* at = static_cast<UCHAR*>(data);
    std::memcpy(at, &header, sizeof header);
    at += sizeof header;
    for (ULONG i = 0; i < count; ++i) {
        // Each item writes only its own bytes. The padding up to the next 8-byte boundary keeps
        // whatever the output buffer held.
        copy(i, at);
        at += AlignUp8(sizeOf(i));
    }
    irp->IoStatus.Information = total;
    return STATUS_SUCCESS;
}

template <typename T>
NTSTATUS AnswerArray(PIRP irp, PVOID data, const T* items, ULONG count) {
    return AnswerList(
        irp, data, count, [](ULONG) { return static_cast<ULONG>(sizeof(T)); },
        [items](ULONG i, UCHAR* to) { std::memcpy(to, &items[i], sizeof(T)); });
}

// Each range is copied whole at its own FormatSize, format-specific tail included. A FormatSize of
// 44 takes 48 bytes in the list.
NTSTATUS AnswerRanges(PIRP irp, PVOID data, const PKSDATARANGE* ranges, ULONG count) {
    return AnswerList(
        irp, data, count, [ranges](ULONG i) { return ranges[i]->FormatSize; },
        [ranges](ULONG i, UCHAR* to) { std::memcpy(to, ranges[i], ranges[i]->FormatSize); });
}

// A null GUID or a GUID with no known name is STATUS_NOT_FOUND. The size counts the terminator, so
// a 7-character name takes 16 bytes.
NTSTATUS AnswerName(PIRP irp, PVOID data, const GUID* guid) {
    const WCHAR* name = guid == nullptr ? nullptr : MediaCategoryName(*guid);
    if (name == nullptr) return STATUS_NOT_FOUND;
    const ULONG bytes = static_cast<ULONG>((std::u16string_view(name).size() + 1) * sizeof(WCHAR));
    const ULONG output = OutputLength(irp);
    if (output == 0) {
        irp->IoStatus.Information = bytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (output < bytes) return STATUS_BUFFER_TOO_SMALL;
    return Answer(irp, data, name, bytes);
}

// A pin-type answer: `answer` sees the request and the pin type it names; a pin id
// the filter lacks is STATUS_INVALID_PARAMETER.
using PinAnswer = NTSTATUS (*)(PIRP irp, KSP_PIN* request, const KSPIN_DESCRIPTOR_EX& pin,
                               PVOID data);
// Used for every pin item except CTypes, which needs no pin id.
template <PinAnswer answer>
NTSTATUS PinHandler(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSPIN_DESCRIPTOR_EX* pin = PinOfRequest(irp, request);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    return answer(irp, reinterpret_cast<KSP_PIN*>(request), *pin, data);
}

// A null array counts as zero ranges, whatever the count says.
ULONG RangeCount(const KSPIN_DESCRIPTOR& d) {
    return d.DataRanges == nullptr ? 0 : d.DataRangesCount;
}

// The possible count comes from the descriptor. The current count comes from the pins the filter
// has open of this type.
NTSTATUS PinCInstances(PIRP irp, KSP_PIN* request, const KSPIN_DESCRIPTOR_EX& pin, PVOID data) {
    const KSPIN_CINSTANCES counts = {
        pin.InstancesPossible, KsFilterGetChildPinCount(KsGetFilterFromIrp(irp), request->PinId)};
    return Answer(irp, data, &counts, sizeof counts);
}

// The request is a bare KSPROPERTY: the answer is the number of pin types.
NTSTATUS PinCTypes(PIRP irp, PKSIDENTIFIER, PVOID data) {
    const ULONG count = DescriptorOf(irp).PinDescriptorsCount;
    return Answer(irp, data, &count, sizeof count);
}

NTSTATUS PinDataFlow(PIRP irp, KSP_PIN*, const KSPIN_DESCRIPTOR_EX& pin, PVOID data) {
    return Answer(irp, data, &pin.PinDescriptor.DataFlow, sizeof(ULONG));
}

NTSTATUS PinDataRanges(PIRP irp, KSP_PIN*, const KSPIN_DESCRIPTOR_EX& pin, PVOID data) {
    return AnswerRanges(irp, data, pin.PinDescriptor.DataRanges, RangeCount(pin.PinDescriptor));
}

// A pin without constrained ranges is constrained by its ranges.
NTSTATUS PinConstrainedDataRanges(PIRP irp, KSP_PIN*, const KSPIN_DESCRIPTOR_EX& pin, PVOID data) {
    const KSPIN_DESCRIPTOR& d = pin.PinDescriptor;
    if (d.ConstrainedDataRangesCount != 0 && d.ConstrainedDataRanges != nullptr) {
        return AnswerRanges(irp, data, d.ConstrainedDataRanges, d.ConstrainedDataRangesCount);
    }
    return AnswerRanges(irp, data, d.DataRanges, RangeCount(d));
}

NTSTATUS PinInterfaces(PIRP irp, KSP_PIN*, const KSPIN_DESCRIPTOR_EX& pin, PVOID data) {
    static constexpr KSPIN_INTERFACE kStandard = {KSINTERFACESETID_Standard,
                                                  KSINTERFACE_STANDARD_STREAMING, 0};
    const KSPIN_DESCRIPTOR& d = pin.PinDescriptor;
    // A pin that declares no interfaces answers with the single standard streaming interface.
    if (d.InterfacesCount == 0 || d.Interfaces == nullptr) {
        return AnswerArray(irp, data, &kStandard, 1);
    }
    return AnswerArray(irp, data, d.Interfaces, d.InterfacesCount);
}

NTSTATUS PinMediums(PIRP irp, KSP_PIN*, const KSPIN_DESCRIPTOR_EX& pin, PVOID data) {
    static constexpr KSPIN_MEDIUM kStandard = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE,
                                               0};
    const KSPIN_DESCRIPTOR& d = pin.PinDescriptor;
    // Likewise, a pin without mediums answers with the one standard medium of any instance.
    if (d.MediumsCount == 0 || d.Mediums == nullptr) return AnswerArray(irp, data, &kStandard, 1);
    return AnswerArray(irp, data, d.Mediums, d.MediumsCount);
}

NTSTATUS PinCommunication(PIRP irp, KSP_PIN*, const KSPIN_DESCRIPTOR_EX& pin, PVOID data) {
    return Answer(irp, data, &pin.PinDescriptor.Communication, sizeof(ULONG));
}

NTSTATUS PinNecessaryInstances(PIRP irp, KSP_PIN*, const KSPIN_DESCRIPTOR_EX& pin, PVOID data) {
    return Answer(irp, data, &pin.InstancesNecessary, sizeof(ULONG));
}

NTSTATUS PinCategory(PIRP irp, KSP_PIN*, const KSPIN_DESCRIPTOR_EX& pin, PVOID data) {
    // No category means STATUS_NOT_FOUND rather than an empty answer.
    if (pin.PinDescriptor.Category == nullptr) return STATUS_NOT_FOUND;
    return Answer(irp, data, pin.PinDescriptor.Category, sizeof(GUID));
}

// Without a name of its own a pin is called by its category.
NTSTATUS PinName(PIRP irp, KSP_PIN*, const KSPIN_DESCRIPTOR_EX& pin, PVOID data) {
    const KSPIN_DESCRIPTOR& d = pin.PinDescriptor;
    return AnswerName(irp, data, d.Name != nullptr ? d.Name : d.Category);
}

// Two ranges' major formats, subformats and specifiers each agree or one is a wildcard.
bool GuidsMeet(const KSDATARANGE& a, const KSDATARANGE& b) {
    const auto meet = [](const GUID& x, const GUID& y) {
        return x == y || x == GUID_NULL || y == GUID_NULL;
    };
    return meet(a.MajorFormat, b.MajorFormat) && meet(a.SubFormat, b.SubFormat) &&
           meet(a.Specifier, b.Specifier);
}

// The request is a KSP_PIN followed by a KSMULTIPLE_ITEM of the client's ranges, each
// on an 8-byte boundary. Each client range, in order, meets each of the pin's ranges,
// in order, through the pin's intersect handler, until one answers other than
// STATUS_NO_MATCH.
NTSTATUS PinDataIntersection(PIRP irp, KSP_PIN* request, const KSPIN_DESCRIPTOR_EX& pin,
                             PVOID data) {
    const ULONG input =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength;
    // The request must hold at least the KSP_PIN and the list header. The header's Size counts the
    // header itself and must fit in the bytes after the KSP_PIN.
    if (input < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_BUFFER_SIZE;
    auto* list = reinterpret_cast<UCHAR*>(request) + sizeof(KSP_PIN);
    KSMULTIPLE_ITEM header;
    std::memcpy(&header, list, sizeof header);
    if (header.Size < sizeof header || header.Size > input - sizeof(KSP_PIN)) {
        return STATUS_INVALID_PARAMETER;
    }
    const KSPIN_DESCRIPTOR& d = pin.PinDescriptor;
    // This is checked after the size checks, so a malformed list is still STATUS_INVALID_PARAMETER
    // even for a pin without a handler.
    if (pin.IntersectHandler == nullptr) return STATUS_NO_MATCH;
    ULONG offset = sizeof header;
    for (ULONG r = 0; r < header.Count; ++r) {
        // Each client range must start with a whole KSDATARANGE. Its FormatSize must be at least
        // that and no more than the bytes left in the list.
        if (header.Size - offset < sizeof(KSDATARANGE)) return STATUS_INVALID_PARAMETER;
        auto* callerRange = reinterpret_cast<PKSDATARANGE>(list + offset);
        if (callerRange->FormatSize < sizeof(KSDATARANGE) ||
            callerRange->FormatSize > header.Size - offset) {
            return STATUS_INVALID_PARAMETER;
        }
        for (ULONG p = 0; p < RangeCount(d); ++p) {
            // The handler sees only pairs whose GUIDs agree, each equal or a wildcard.
            if (!GuidsMeet(*callerRange, *d.DataRanges[p])) continue;
            ULONG dataSize = 0;
            const NTSTATUS status =
                pin.IntersectHandler(KsGetFilterFromIrp(irp), irp, request, callerRange,
                                     d.DataRanges[p], OutputLength(irp), data, &dataSize);
            // STATUS_NO_MATCH moves on to the next pin range. Any other status, whether success,
            // overflow or error, ends the search with the handler's dataSize as Information.
            if (status == STATUS_NO_MATCH) continue;
            irp->IoStatus.Information = dataSize;
            return status;
        }
        // The offset is clamped to header.Size. A Count larger than the ranges present then fails
        // the size check: a Size of 72 holding one 64-byte range leaves 0 bytes for a second
        // range.
        offset = std::min(header.Size, offset + AlignUp8(callerRange->FormatSize));
    }
    return STATUS_NO_MATCH;
}

NTSTATUS TopologyCategories(PIRP irp, PKSIDENTIFIER, PVOID data) {
    const KSFILTER_DESCRIPTOR& d = DescriptorOf(irp);
    return AnswerArray(irp, data, d.Categories, d.Categories == nullptr ? 0 : d.CategoriesCount);
}

NTSTATUS TopologyNodes(PIRP irp, PKSIDENTIFIER, PVOID data) {
    const KSFILTER_DESCRIPTOR& d = DescriptorOf(irp);
    return AnswerList(
        irp, data, d.NodeDescriptors == nullptr ? 0 : d.NodeDescriptorsCount,
        [](ULONG) { return static_cast<ULONG>(sizeof(GUID)); },
        [&d](ULONG i, UCHAR* to) {
            // A node without a Type is listed as GUID_NULL, so each node keeps its index in the
            // list.
            const GUID* type = NodeOf(d, i)->Type;
            std::memcpy(to, type != nullptr ? type : &GUID_NULL, sizeof(GUID));
        });
}

NTSTATUS TopologyConnections(PIRP irp, PKSIDENTIFIER, PVOID data) {
    const KSFILTER_DESCRIPTOR& d = DescriptorOf(irp);
    return AnswerArray(irp, data, d.Connections, d.Connections == nullptr ? 0 : d.ConnectionsCount);
}

NTSTATUS TopologyName(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSFILTER_DESCRIPTOR& d = DescriptorOf(irp);
    // MinProperty is sizeof(KSP_NODE), so the node id is present. An id past the node count is
    // STATUS_INVALID_PARAMETER.
    const ULONG nodeId = reinterpret_cast<const KSP_NODE*>(request)->NodeId;
    const KSNODE_DESCRIPTOR* node = NodeOf(d, nodeId);
    if (node == nullptr) return STATUS_INVALID_PARAMETER;
    return AnswerName(irp, data, node->Name != nullptr ? node->Name : node->Type);
}

NTSTATUS GeneralComponentId(PIRP irp, PKSIDENTIFIER, PVOID data) {
    const KSCOMPONENTID* id = DescriptorOf(irp).ComponentId;
    // A descriptor without a component id answers STATUS_NOT_FOUND.
    if (id == nullptr) return STATUS_NOT_FOUND;
    return Answer(irp, data, id, sizeof *id);
}

// Builds a get-only item. MinProperty is the request size required and MinData the output size. A
// MinData of 0 leaves lists and names to check their own sizes.
constexpr KSPROPERTY_ITEM Get(ULONG id, PFNKSHANDLER handler, ULONG minProperty, ULONG minData) {
    KSPROPERTY_ITEM item = {};
    item.PropertyId = id;
    item.GetPropertyHandler = handler;
    item.MinProperty = minProperty;
    item.MinData = minData;
    return item;
}

constexpr ULONG kPinRequest = sizeof(KSP_PIN);
constexpr KSPROPERTY_ITEM kPinItems[] = {
    Get(KSPROPERTY_PIN_CINSTANCES, PinHandler<PinCInstances>, kPinRequest,
        sizeof(KSPIN_CINSTANCES)),
    Get(KSPROPERTY_PIN_CTYPES, PinCTypes, sizeof(KSPROPERTY), sizeof(ULONG)),
    Get(KSPROPERTY_PIN_DATAFLOW, PinHandler<PinDataFlow>, kPinRequest, sizeof(ULONG)),
    Get(KSPROPERTY_PIN_DATARANGES, PinHandler<PinDataRanges>, kPinRequest, 0),
    Get(KSPROPERTY_PIN_DATAINTERSECTION, PinHandler<PinDataIntersection>, kPinRequest, 0),
    Get(KSPROPERTY_PIN_INTERFACES, PinHandler<PinInterfaces>, kPinRequest, 0),
    Get(KSPROPERTY_PIN_MEDIUMS, PinHandler<PinMediums>, kPinRequest, 0),
    Get(KSPROPERTY_PIN_COMMUNICATION, PinHandler<PinCommunication>, kPinRequest, sizeof(ULONG)),
    Get(KSPROPERTY_PIN_NECESSARYINSTANCES, PinHandler<PinNecessaryInstances>, kPinRequest,
        sizeof(ULONG)),
    Get(KSPROPERTY_PIN_CATEGORY, PinHandler<PinCategory>, kPinRequest, sizeof(GUID)),
    Get(KSPROPERTY_PIN_NAME, PinHandler<PinName>, kPinRequest, 0),
    Get(KSPROPERTY_PIN_CONSTRAINEDDATARANGES, PinHandler<PinConstrainedDataRanges>, kPinRequest, 0),
};
constexpr KSPROPERTY_ITEM kTopologyItems[] = {
    Get(KSPROPERTY_TOPOLOGY_CATEGORIES, TopologyCategories, sizeof(KSPROPERTY), 0),
    Get(KSPROPERTY_TOPOLOGY_NODES, TopologyNodes, sizeof(KSPROPERTY), 0),
    Get(KSPROPERTY_TOPOLOGY_CONNECTIONS, TopologyConnections, sizeof(KSPROPERTY), 0),
    Get(KSPROPERTY_TOPOLOGY_NAME, TopologyName, sizeof(KSP_NODE), 0),
};
constexpr KSPROPERTY_ITEM kGeneralItems[] = {
    Get(KSPROPERTY_GENERAL_COMPONENTID, GeneralComponentId, sizeof(KSPROPERTY),
        sizeof(KSCOMPONENTID)),
};

// N is taken from the array, so each set's item count always matches its table.
template <std::size_t N>
constexpr KSPROPERTY_SET Set(const GUID* set, const KSPROPERTY_ITEM (&items)[N]) {
    return {set, static_cast<ULONG>(N), items, 0, nullptr};
}

constexpr KSPROPERTY_SET kSets[] = {
    Set(&KSPROPSETID_Pin, kPinItems),
    Set(&KSPROPSETID_Topology, kTopologyItems),
    Set(&KSPROPSETID_General, kGeneralItems),
};

// The table has property sets only. Its method and event counts are zero with null tables, so the
// filter answers no event set of its own.
constexpr KSAUTOMATION_TABLE kTable = {static_cast<ULONG>(std::size(kSets)),
                                       sizeof(KSPROPERTY_ITEM),
                                       kSets,
                                       0,
                                       0,
                                       nullptr,
                                       0,
                                       0,
                                       nullptr};

}  // namespace

// Returns the one static table, which lives as long as the program.
const KSAUTOMATION_TABLE& FilterPropertyTable() {
    return kTable;
}

}  // namespace platform::ks
