// Property requests: the checks every request passes before a handler sees it, the
// lookup through automation tables, and the framework's default basic support.
//
// Order of checks: a request shorter than a KSPROPERTY; an operation that is not one
// of get, set, basic support or set support; a node request shorter than a KSP_NODE or
// naming a node the filter lacks; the set and item (STATUS_NOT_FOUND); the item's
// MinProperty; a handler for the operation; MinData. Handlers run at PASSIVE_LEVEL
// under the filter's control mutex.
#include <algorithm>
#include <cstring>

#include "platform/ks/ks_object.h"

namespace platform::ks {
namespace {

// Rounds up to a multiple of 8, so the request copied after the output data starts 8-aligned, as
// the alignas(8) KSIDENTIFIER needs: 4 gives 8, 13 gives 16, 0 stays 0.
constexpr ULONG AlignUp8(ULONG bytes) {
    return (bytes + 7u) & ~7u;
}

// setFound is set as soon as any table searched holds the set GUID, even when no item there has
// the id; SETSUPPORT is answered from it alone.
struct Lookup {
    bool setFound = false;
    const KSPROPERTY_ITEM* item = nullptr;
};

// Returns at once when an earlier call already found an item, so calling it on the driver's table
// first and the framework's second lets the driver's item win for the same set and id. Items are
// stepped by the table's PropertyItemSize, so larger item records are walked correctly, and a size
// below a KSPROPERTY_ITEM falls back to sizeof. A set that lacks the id does not stop the search:
// a later set with the same GUID is still tried.
void Find(const KSAUTOMATION_TABLE* table, const GUID& set, ULONG id, Lookup* found) {
    if (table == nullptr || found->item != nullptr) return;
    const ULONG stride = std::max<ULONG>(table->PropertyItemSize, sizeof(KSPROPERTY_ITEM));
    for (ULONG s = 0; s < table->PropertySetsCount; ++s) {
        const KSPROPERTY_SET& candidate = table->PropertySets[s];
        if (candidate.Set == nullptr || *candidate.Set != set) continue;
        found->setFound = true;
        const auto* items = reinterpret_cast<const UCHAR*>(candidate.PropertyItem);
        for (ULONG i = 0; i < candidate.PropertiesCount; ++i) {
            const auto* item = reinterpret_cast<const KSPROPERTY_ITEM*>(items + i * stride);
            if (item->PropertyId == id) {
                found->item = item;
                return;
            }
        }
    }
}

// What the framework answers for an item without a support handler.
NTSTATUS DefaultBasicSupport(PIRP irp, const KSPROPERTY_ITEM& item, PVOID data,
                             ULONG outputLength) {
    // BASICSUPPORT is always granted, GET and SET only where a handler exists: an item with both
    // handlers gives 0x203, a get-only one 0x201.
    const ULONG access = KSPROPERTY_TYPE_BASICSUPPORT |
                         (item.GetPropertyHandler != nullptr ? KSPROPERTY_TYPE_GET : 0) |
                         (item.SetPropertyHandler != nullptr ? KSPROPERTY_TYPE_SET : 0);
    // An empty buffer is a size query: the full description's 40 bytes are reported with a warning
    // status.
    if (outputLength == 0) {
        irp->IoStatus.Information = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (outputLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    // Between 4 and 39 bytes only AccessFlags fits, and only that ULONG is reported.
    if (outputLength < sizeof(KSPROPERTY_DESCRIPTION)) {
        std::memcpy(data, &access, sizeof access);
        irp->IoStatus.Information = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    // A full answer with no member lists, typed VT_ILLEGAL in the general type set, so
    // DescriptionSize is just this record.
    KSPROPERTY_DESCRIPTION description = {};
    description.AccessFlags = access;
    description.DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
    description.PropTypeSet = {KSPROPTYPESETID_General, VT_ILLEGAL, 0};
    std::memcpy(data, &description, sizeof description);
    irp->IoStatus.Information = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
}

// `object` is the filter the request reaches, or the pin's filter; `own` the table of the
// filter or pin, `framework` the framework's answers for it.
NTSTATUS Dispatch(KSFILTER* object, const KSAUTOMATION_TABLE* own,
                  const KSAUTOMATION_TABLE& framework, PIRP irp, const RequestCopy& copy,
                  ULONG* operation) {
    const KSPROPERTY& request = *copy.Request();
    *operation = request.Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
    if (*operation != KSPROPERTY_TYPE_GET && *operation != KSPROPERTY_TYPE_SET &&
        *operation != KSPROPERTY_TYPE_BASICSUPPORT && *operation != KSPROPERTY_TYPE_SETSUPPORT) {
        return STATUS_INVALID_PARAMETER;
    }
    Lookup found;
    // A node request searches only that node's automation table, never the filter's, pin's or
    // framework's, so a filter item asked with TOPOLOGY is STATUS_NOT_FOUND. The length check
    // comes before NodeId is read.
    if (request.Flags & KSPROPERTY_TYPE_TOPOLOGY) {
        if (copy.InputLength() < sizeof(KSP_NODE)) return STATUS_INVALID_BUFFER_SIZE;
        const auto& nodeRequest = *reinterpret_cast<const KSP_NODE*>(copy.Request());
        const KSNODE_DESCRIPTOR* node = NodeOf(*object->Descriptor, nodeRequest.NodeId);
        if (node == nullptr) return STATUS_INVALID_PARAMETER;
        Find(node->AutomationTable, request.Set, request.Id, &found);
    } else {
        Find(own, request.Set, request.Id, &found);
        Find(&framework, request.Set, request.Id, &found);
    }
    // Set support needs only the set: the id is ignored, no handler runs, and Information stays 0.
    if (*operation == KSPROPERTY_TYPE_SETSUPPORT) {
        return found.setFound ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    }
    if (found.item == nullptr) return STATUS_NOT_FOUND;
    const KSPROPERTY_ITEM& item = *found.item;
    // At least a KSPROPERTY is required even when MinProperty is smaller; an item needing a
    // KSP_PIN (32) rejects a 24-byte request.
    if (copy.InputLength() < std::max<ULONG>(item.MinProperty, sizeof(KSPROPERTY))) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const ULONG outputLength = copy.OutputLength();
    PFNKSHANDLER handler = nullptr;
    // Basic support skips the MinData check; a support handler, when present, checks its own
    // buffer.
    if (*operation == KSPROPERTY_TYPE_BASICSUPPORT) {
        if (item.SupportHandler == nullptr) {
            return DefaultBasicSupport(irp, item, copy.Data(), outputLength);
        }
        handler = item.SupportHandler;
    } else {
        handler =
            *operation == KSPROPERTY_TYPE_GET ? item.GetPropertyHandler : item.SetPropertyHandler;
        if (handler == nullptr) return STATUS_NOT_FOUND;
        // With MinData 4, a zero-length GET reports 4 with STATUS_BUFFER_OVERFLOW; a 2-byte
        // buffer, or a zero-length SET, gets STATUS_BUFFER_TOO_SMALL.
        if (outputLength < item.MinData) {
            if (outputLength == 0 && *operation == KSPROPERTY_TYPE_GET) {
                irp->IoStatus.Information = item.MinData;
                return STATUS_BUFFER_OVERFLOW;
            }
            return STATUS_BUFFER_TOO_SMALL;
        }
    }
    // For a pin request `object` is the pin's filter, so filter and pin handlers are serialised by
    // the same control mutex.
    platform::ks::LockControl(object);
    // The handler sees pointers into the copied block, not the caller's buffers.
    const NTSTATUS status = handler(irp, copy.Request(), copy.Data());
    platform::ks::UnlockControl(object);
    return status;
}

}  // namespace

// Builds one nonpaged block: the output data at offset 0 and the request at AlignUp8(output
// length). With 4 output bytes and a 32-byte request, dataBytes_ is 8, the block is 40 bytes and
// the request sits at 8. A missing user pointer returns with block_ still null.
RequestCopy::RequestCopy(PIRP irp) : irp_(irp) {
    const IO_STACK_LOCATION& location = *IoGetCurrentIrpStackLocation(irp);
    inputLength_ = location.Parameters.DeviceIoControl.InputBufferLength;
    outputLength_ = location.Parameters.DeviceIoControl.OutputBufferLength;
    dataBytes_ = AlignUp8(outputLength_);
    const PVOID input = location.Parameters.DeviceIoControl.Type3InputBuffer;
    if ((inputLength_ != 0 && input == nullptr) ||
        (outputLength_ != 0 && irp->UserBuffer == nullptr)) {
        return;
    }
    const std::size_t bytes = std::size_t{dataBytes_} + inputLength_;
    block_ = static_cast<UCHAR*>(
        ExAllocatePoolZero(NonPagedPoolNx, bytes == 0 ? 1 : bytes, kRequestTag));
    if (block_ == nullptr) return;
    // The caller's output bytes are copied in, so a SET handler reads the value it was given.
    if (outputLength_ != 0) std::memcpy(block_, irp->UserBuffer, outputLength_);
    if (inputLength_ != 0) std::memcpy(block_ + dataBytes_, input, inputLength_);
    // Publishing the block here is what lets RequestOfIrp and KsGetNodeIdFromIrp find the request.
    irp->AssociatedIrp.SystemBuffer = block_;
}

RequestCopy::~RequestCopy() {
    if (block_ == nullptr) return;
    // Cleared before the free, so a later RequestOfIrp on this IRP returns null instead of a freed
    // block.
    irp_->AssociatedIrp.SystemBuffer = nullptr;
    ExFreePoolWithTag(block_, kRequestTag);
}

void RequestCopy::CopyBack(ULONG_PTR bytes) {
    // Clamped to the caller's length, so an Information larger than the buffer copies only what
    // fits; 0 copies nothing.
    const ULONG_PTR count = std::min<ULONG_PTR>(bytes, outputLength_);
    if (count != 0) std::memcpy(irp_->UserBuffer, block_, count);
}

PKSIDENTIFIER RequestOfIrp(PIRP irp) {
    auto* block = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (block == nullptr) return nullptr;
    const IO_STACK_LOCATION& location = *IoGetCurrentIrpStackLocation(irp);
    if (location.Parameters.DeviceIoControl.InputBufferLength < sizeof(KSIDENTIFIER)) {
        return nullptr;
    }
    // Recomputes the constructor's offset from the same stack location, so both agree on where the
    // request lies.
    return reinterpret_cast<PKSIDENTIFIER>(
        block + AlignUp8(location.Parameters.DeviceIoControl.OutputBufferLength));
}

NTSTATUS CheckRequestBuffers(PIRP irp) {
    const IO_STACK_LOCATION& location = *IoGetCurrentIrpStackLocation(irp);
    // A 23-byte request fails here with STATUS_INVALID_BUFFER_SIZE, before anything is copied.
    if (location.Parameters.DeviceIoControl.InputBufferLength < sizeof(KSIDENTIFIER)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    if (location.Parameters.DeviceIoControl.Type3InputBuffer == nullptr ||
        (location.Parameters.DeviceIoControl.OutputBufferLength != 0 &&
         irp->UserBuffer == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

namespace {

NTSTATUS DispatchOn(KSFILTER* object, const KSAUTOMATION_TABLE* own,
                    const KSAUTOMATION_TABLE& framework, PIRP irp) {
    // Reset first, so every early failure reports 0 bytes.
    irp->IoStatus.Information = 0;
    const NTSTATUS checked = CheckRequestBuffers(irp);
    if (!NT_SUCCESS(checked)) return checked;
    RequestCopy copy(irp);
    if (!copy.Ok()) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG operation = 0;
    const NTSTATUS status = Dispatch(object, own, framework, irp, copy, &operation);
    // Errors carry no data; warnings (a short buffer's partial answer) do.
    const bool error = (static_cast<ULONG>(status) >> 30) == 3;
    if (!error && operation != KSPROPERTY_TYPE_SET) copy.CopyBack(irp->IoStatus.Information);
    return status;
}

}  // namespace

NTSTATUS DispatchProperty(Filter* filter, PIRP irp) {
    KSFILTER* object = &filter->base.object;
    // The filter's own table comes from its descriptor; the framework adds the Pin, Topology and
    // General answers.
    return DispatchOn(object, object->Descriptor->AutomationTable, FilterPropertyTable(), irp);
}

NTSTATUS DispatchPinProperty(Pin* pin, PIRP irp) {
    // The node lookup and the lock use the pin's filter, while items are looked up in the pin
    // descriptor's table.
    return DispatchOn(&pin->filter->base.object, pin->base.object.Descriptor->AutomationTable,
                      PinPropertyTable(), irp);
}

}  // namespace platform::ks

// Returns 0xFFFFFFFF when the IRP has no copied request, the request lacks TOPOLOGY, or the input
// is shorter than a KSP_NODE.
ULONG KsGetNodeIdFromIrp(PIRP irp) {
    const KSIDENTIFIER* request = platform::ks::RequestOfIrp(irp);
    const IO_STACK_LOCATION& location = *IoGetCurrentIrpStackLocation(irp);
    if (request == nullptr || !(request->Flags & KSPROPERTY_TYPE_TOPOLOGY) ||
        location.Parameters.DeviceIoControl.InputBufferLength < sizeof(KSP_NODE)) {
        return 0xFFFFFFFF;
    }
    return reinterpret_cast<const KSP_NODE*>(request)->NodeId;
}
