// Events: enabling and disabling them for a client, and signalling them.
//
// The framework keeps every enabled event of a filter on the filter's enabled list
// (under its control mutex) so that a disable, or the handle's close, finds it; the
// driver's add handler puts the entry on an event list (KsAddEvent) that
// KsGenerateEvents walks under the object's event spin lock, and its remove handler
// takes it off again. A client names the event to disable by the KSEVENTDATA it enabled
// it with: by its notification type and the event it names (the I/O manager hands the
// driver copies of a client's buffers, so the record's address cannot name it).
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/kernel/spin_lock.h"
#include "platform/ks/ks_object.h"
#include "platform/object/object_manager.h"

namespace platform::ks {
namespace {

// Valid only for an entry embedded in an EventRecord, as Enable builds them; KsGenerateEvents
// converts every entry on an event list this way.
EventRecord* RecordOf(PKSEVENT_ENTRY entry) {
    return CONTAINING_RECORD(entry, EventRecord, entry);
}

// The header must belong to a Filter; any other object gives a wrong pointer.
Filter* FilterOfHeader(ObjectHeader* header) {
    return CONTAINING_RECORD(header, Filter, base.header);
}

// setFound is kept apart from item so a set-support request can succeed when the set exists but
// the id does not.
struct EventLookup {
    bool setFound = false;
    const KSEVENT_SET* set = nullptr;
    const KSEVENT_ITEM* item = nullptr;
};

// Items are stepped by EventItemSize so tables can carry larger items, never by less than a
// KSEVENT_ITEM; a size of 0, for example, steps by sizeof(KSEVENT_ITEM). A later set with the same
// GUID is still searched when an earlier one lacks the id. A null table finds nothing.
EventLookup FindEvent(const KSAUTOMATION_TABLE* table, const GUID& set, ULONG id) {
    EventLookup found;
    if (table == nullptr) return found;
    const ULONG stride = std::max<ULONG>(table->EventItemSize, sizeof(KSEVENT_ITEM));
    for (ULONG s = 0; s < table->EventSetsCount; ++s) {
        const KSEVENT_SET& candidate = table->EventSets[s];
        if (candidate.Set == nullptr || *candidate.Set != set) continue;
        found.setFound = true;
        const auto* items = reinterpret_cast<const UCHAR*>(candidate.EventItem);
        for (ULONG i = 0; i < candidate.EventsCount; ++i) {
            const auto* item = reinterpret_cast<const KSEVENT_ITEM*>(items + i * stride);
            if (item->EventId == id) {
                found.set = &candidate;
                found.item = item;
                return found;
            }
        }
    }
    return found;
}

// Takes the entry off the driver's list (through its remove handler) and frees it.
// Under the filter's control mutex.
void Remove(EventRecord* record) {
    // The caller holds the filter's control mutex. The record leaves the enabled list first. The
    // driver's remove handler, or a plain unlink, then runs under the object's event spin lock so
    // KsGenerateEvents never sees a half-removed entry. Only then are the handle reference dropped
    // and the block freed.
    ObjectHeader* header = HeaderOf(record->entry.Object, "an event's removal");
    RemoveEntryList(&record->enabledLink);
    KIRQL irql;
    KeAcquireSpinLock(&header->eventLock, &irql);
    if (record->entry.EventItem->RemoveHandler != nullptr) {
        record->entry.EventItem->RemoveHandler(record->entry.FileObject, &record->entry);
    } else {
        RemoveEntryList(&record->entry.ListEntry);
    }
    KeReleaseSpinLock(&header->eventLock, irql);
    if (record->handleObject != nullptr) record->handleObject->Dereference();
    record->~EventRecord();
    ExFreePoolWithTag(record, kEventTag);
}

// Comparing EventHandle.Event also covers EventObject.Event, because the two overlay each other.
bool SameEvent(const KSEVENTDATA& a, const KSEVENTDATA& b) {
    return a.NotificationType == b.NotificationType &&
           a.EventHandle.Event == b.EventHandle.Event;  // the handle or the event object
}

// The event a client names by a handle of its own process (requests run in the
// calling thread), referenced; null for a handle that is not an event's.
Object* ReferenceEventByHandle(HANDLE handle, KEVENT** event) {
    // The reference taken here belongs to the event record and is dropped by Remove, or by Enable
    // on failure.
    Object* object = CurrentProcess().Handles().Lookup(handle);
    if (object == nullptr || std::strcmp(object->TypeName(), "Event") != 0) return nullptr;
    *event = dynamic_cast<KEVENT*>(object->AsWaitable());
    if (*event == nullptr) return nullptr;
    object->Reference();
    return object;
}

NTSTATUS Enable(Filter* filter, PIRP irp, const RequestCopy& copy) {
    const KSEVENT& request = *copy.Request();
    const KSFILTER_DESCRIPTOR& descriptor = *filter->base.object.Descriptor;
    // The topology flag only chooses which table is searched; what remains is the operation
    // itself.
    const ULONG operation = request.Flags & ~KSEVENT_TYPE_TOPOLOGY;
    if (operation != KSEVENT_TYPE_ENABLE && operation != KSEVENT_TYPE_ONESHOT &&
        operation != KSEVENT_TYPE_SETSUPPORT && operation != KSEVENT_TYPE_BASICSUPPORT) {
        return STATUS_INVALID_PARAMETER;
    }
    const KSAUTOMATION_TABLE* table = descriptor.AutomationTable;
    // A topology request names a node, and the node's own automation table replaces the filter's
    // table.
    if (request.Flags & KSEVENT_TYPE_TOPOLOGY) {
        if (copy.InputLength() < sizeof(KSE_NODE)) return STATUS_INVALID_BUFFER_SIZE;
        const KSNODE_DESCRIPTOR* node =
            NodeOf(descriptor, reinterpret_cast<const KSE_NODE*>(copy.Request())->NodeId);
        if (node == nullptr) return STATUS_INVALID_PARAMETER;
        table = node->AutomationTable;
    }
    const EventLookup found = FindEvent(table, request.Set, request.Id);
    if (operation == KSEVENT_TYPE_SETSUPPORT) {
        return found.setFound ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    }
    if (found.item == nullptr) return STATUS_NOT_FOUND;
    const KSEVENT_ITEM& item = *found.item;
    // The input must hold a full KSEVENT and as many bytes as the item's DataInput asks for,
    // whichever is larger.
    if (copy.InputLength() < std::max<ULONG>(item.DataInput, sizeof(KSEVENT))) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    KSFILTER* object = &filter->base.object;
    if (operation == KSEVENT_TYPE_BASICSUPPORT) {
        // An item without a support handler is supported simply by being found.
        if (item.SupportHandler == nullptr) return STATUS_SUCCESS;
        platform::ks::LockControl(object);
        const NTSTATUS status = item.SupportHandler(irp, copy.Request(), copy.Data());
        platform::ks::UnlockControl(object);
        return status;
    }
    // Enabling, one-shot or not, needs a whole KSEVENTDATA to read the notification type and event
    // from.
    if (copy.OutputLength() < sizeof(KSEVENTDATA)) return STATUS_BUFFER_TOO_SMALL;
    auto* eventData = static_cast<PKSEVENTDATA>(copy.Data());
    KEVENT* event = nullptr;
    Object* handleObject = nullptr;
    switch (eventData->NotificationType) {
        case KSEVENTF_EVENT_HANDLE:
            handleObject = ReferenceEventByHandle(eventData->EventHandle.Event, &event);
            if (handleObject == nullptr) return STATUS_INVALID_HANDLE;
            break;
        case KSEVENTF_EVENT_OBJECT:
            // Only kernel-mode clients hand over their event itself.
            if (irp->RequestorMode != KernelMode || eventData->EventObject.Event == nullptr) {
                return STATUS_INVALID_PARAMETER;
            }
            event = static_cast<KEVENT*>(eventData->EventObject.Event);
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }

    // ExtraEntryData bytes follow the record for the driver's own use and start zeroed.
    const std::size_t bytes = sizeof(EventRecord) + item.ExtraEntryData;
    void* block = ExAllocatePoolZero(NonPagedPoolNx, bytes, kEventTag);
    if (block == nullptr) {
        if (handleObject != nullptr) handleObject->Dereference();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* record = new (block) EventRecord{};
    record->event = event;
    record->handleObject = handleObject;
    KSEVENT_ENTRY& entry = record->entry;
    InitializeListHead(&entry.ListEntry);
    entry.Object = object;
    // The client data is copied into the record because the request's buffer copy ends with the
    // request; SameEvent later compares against this copy.
    record->clientData = *eventData;
    entry.EventData = &record->clientData;
    entry.NotificationType = eventData->NotificationType;
    entry.Flags = operation == KSEVENT_TYPE_ONESHOT ? KSEVENT_ENTRY_ONESHOT : 0;
    entry.EventSet = found.set;
    entry.EventItem = &item;
    entry.FileObject = filter->file;

    // The record joins the enabled list only if the add succeeded, so DisableEvent and cleanup
    // find only entries the driver actually holds.
    platform::ks::LockControl(object);
    NTSTATUS status = STATUS_SUCCESS;
    if (item.AddHandler != nullptr) {
        status = item.AddHandler(irp, eventData, &entry);
    } else {
        KsAddEvent(object, &entry);
    }
    if (NT_SUCCESS(status)) InsertTailList(&filter->enabledEvents, &record->enabledLink);
    platform::ks::UnlockControl(object);
    // On failure the handle reference is dropped and the block freed, so nothing remains.
    if (!NT_SUCCESS(status)) {
        if (handleObject != nullptr) handleObject->Dereference();
        record->~EventRecord();
        ExFreePoolWithTag(record, kEventTag);
    }
    return status;
}

}  // namespace

NTSTATUS EnableEvent(Filter* filter, PIRP irp) {
    irp->IoStatus.Information = 0;
    const NTSTATUS checked = CheckRequestBuffers(irp);
    if (!NT_SUCCESS(checked)) return checked;
    RequestCopy copy(irp);
    // A failing copy is refused as a lack of resources, which the pool-failure test expects for
    // the request tag.
    if (!copy.Ok()) return STATUS_INSUFFICIENT_RESOURCES;
    return Enable(filter, irp, copy);
}

// The input buffer is the KSEVENTDATA the event was enabled with; none disables every
// event of the handle.
NTSTATUS DisableEvent(Filter* filter, PIRP irp) {
    irp->IoStatus.Information = 0;
    const IO_STACK_LOCATION& location = *IoGetCurrentIrpStackLocation(irp);
    const ULONG input = location.Parameters.DeviceIoControl.InputBufferLength;
    // An empty input disables every event enabled on this handle, the same work a cleanup does.
    if (input == 0) {
        DisableEventsOf(&filter->base.header, filter->file);
        return STATUS_SUCCESS;
    }
    if (input != sizeof(KSEVENTDATA)) return STATUS_INVALID_BUFFER_SIZE;
    if (location.Parameters.DeviceIoControl.Type3InputBuffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    KSEVENTDATA eventData;
    std::memcpy(&eventData, location.Parameters.DeviceIoControl.Type3InputBuffer, sizeof eventData);
    KSFILTER* object = &filter->base.object;
    platform::ks::LockControl(object);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // Only the first match is removed; with no match the request fails with STATUS_UNSUCCESSFUL.
    for (LIST_ENTRY* link = filter->enabledEvents.Flink; link != &filter->enabledEvents;
         link = link->Flink) {
        EventRecord* record = CONTAINING_RECORD(link, EventRecord, enabledLink);
        if (record->entry.FileObject == filter->file && SameEvent(record->clientData, eventData)) {
            Remove(record);
            status = STATUS_SUCCESS;
            // The loop must stop here, because Remove has unlinked and freed the current record.
            break;
        }
    }
    platform::ks::UnlockControl(object);
    return status;
}

void DisableEventsOf(ObjectHeader* header, FILE_OBJECT* file) {
    Filter* filter = FilterOfHeader(header);
    KSFILTER* object = &filter->base.object;
    platform::ks::LockControl(object);
    for (LIST_ENTRY* link = filter->enabledEvents.Flink; link != &filter->enabledEvents;) {
        EventRecord* record = CONTAINING_RECORD(link, EventRecord, enabledLink);
        // The next link is saved before Remove can free the record it lives in.
        link = link->Flink;
        if (record->entry.FileObject == file) Remove(record);
    }
    platform::ks::UnlockControl(object);
}

}  // namespace platform::ks

using platform::ks::EventRecord;
using platform::ks::ObjectHeader;

void KsAddEvent(PVOID object, PKSEVENT_ENTRY entry) {
    ObjectHeader* header = platform::ks::HeaderOf(object, "KsAddEvent");
    KIRQL irql;
    KeAcquireSpinLock(&header->eventLock, &irql);
    // Appends under the event spin lock, so a KsGenerateEvents walk never sees the list
    // half-linked.
    InsertTailList(&header->events, &entry->ListEntry);
    KeReleaseSpinLock(&header->eventLock, irql);
}

// The flags and data arguments are ignored. The entry's set, compared only when eventSet is not
// null, and its id must both match, and the callback may skip an entry. It runs under the spin
// lock, at DISPATCH_LEVEL.
void KsGenerateEvents(PVOID object, const GUID* eventSet, ULONG eventId, ULONG, PVOID,
                      PFNKSGENERATEEVENTCALLBACK callBack, PVOID callBackContext) {
    ObjectHeader* header = platform::ks::HeaderOf(object, "KsGenerateEvents");
    KIRQL irql;
    KeAcquireSpinLock(&header->eventLock, &irql);
    for (LIST_ENTRY* link = header->events.Flink; link != &header->events; link = link->Flink) {
        PKSEVENT_ENTRY entry = CONTAINING_RECORD(link, KSEVENT_ENTRY, ListEntry);
        if (eventSet != nullptr && *entry->EventSet->Set != *eventSet) continue;
        if (entry->EventItem->EventId != eventId) continue;
        if (callBack != nullptr && !callBack(callBackContext, entry)) continue;
        EventRecord* record = platform::ks::RecordOf(entry);
        // A one-shot entry signals at most once; fired is also set on every other entry, but they
        // ignore it.
        if ((entry->Flags & KSEVENT_ENTRY_ONESHOT) && record->fired) continue;
        record->fired = true;
        KeSetEvent(record->event, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&header->eventLock, irql);
}
