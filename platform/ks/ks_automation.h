// Automation tables: the property, method and event sets a kernel-streaming object
// (filter, pin or topology node) serves, each item with its handlers and the minimum
// request and data sizes the framework checks before it calls them; and the entry the
// framework keeps for each event a client enabled.
//
// Kernel side only: the handlers are driver code the framework calls.
#pragma once

#include "platform/core/guid.h"
#include "platform/core/status.h"
#include "platform/core/types.h"
#include "platform/io/irp.h"
#include "platform/kernel/list_entry.h"
#include "platform/ks/ks_event.h"
#include "platform/ks/ks_property.h"
#include "platform/object/file_object.h"

struct KSEVENT_ENTRY;
using PKSEVENT_ENTRY = KSEVENT_ENTRY*;

// A property, method or support handler: `request` is the caller's request (at least
// the item's MinProperty bytes), `data` its data buffer (OutputBufferLength bytes of
// the request's stack location). Sets IoStatus.Information to the bytes it produced.
using PFNKSHANDLER = NTSTATUS (*)(PIRP irp, PKSIDENTIFIER request, PVOID data);
// Called when a client enables an event; on success the handler has put the entry on
// a list (KsAddEvent). PASSIVE_LEVEL.
using PFNKSADDEVENT = NTSTATUS (*)(PIRP irp, PKSEVENTDATA eventData, PKSEVENT_ENTRY entry);
// Called when the event is disabled or its handle closes: unlinks the entry.
using PFNKSREMOVEEVENT = void (*)(PFILE_OBJECT fileObject, PKSEVENT_ENTRY entry);

struct KSPROPERTY_ITEM {
    ULONG PropertyId;
    PFNKSHANDLER GetPropertyHandler;
    ULONG MinProperty;  // bytes of request at least, the KSPROPERTY included
    ULONG MinData;      // bytes of data at least for a get or a set
    PFNKSHANDLER SetPropertyHandler;
    const void* Values;
    ULONG RelationsCount;
    const void* Relations;
    PFNKSHANDLER SupportHandler;  // basic support; none: the framework answers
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
    ULONG DataInput;                 // bytes of request at least, the KSEVENT included
    ULONG ExtraEntryData;            // bytes the framework reserves after the entry for the driver
    PFNKSADDEVENT AddHandler;        // none: the framework adds the entry to the object
    PFNKSREMOVEEVENT RemoveHandler;  // none: the framework unlinks it
    PFNKSHANDLER SupportHandler;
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
};

struct KSNODE_DESCRIPTOR {
    const KSAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
};

// KSEVENT_ENTRY::Flags.
inline constexpr ULONG KSEVENT_ENTRY_ONESHOT = 0x00000001;

// One enabled event. The framework allocates it with the item's ExtraEntryData bytes
// right behind it (`entry + 1`) for the driver, and frees it when the client disables
// the event or closes the handle; the driver only links and unlinks ListEntry.
struct KSEVENT_ENTRY {
    LIST_ENTRY ListEntry;    // on the object's event list (KsAddEvent)
    PVOID Object;            // the filter or pin the event was enabled on
    PKSEVENTDATA EventData;  // the client's record: names the event when disabled
    ULONG NotificationType;
    ULONG Flags;
    const KSEVENT_SET* EventSet;
    const KSEVENT_ITEM* EventItem;
    PFILE_OBJECT FileObject;  // the handle it was enabled on
};

static_assert(sizeof(KSPROPERTY_ITEM) == 72);
static_assert(sizeof(KSMETHOD_ITEM) == 40);
static_assert(sizeof(KSEVENT_ITEM) == 40);
static_assert(sizeof(KSAUTOMATION_TABLE) == 48);
static_assert(sizeof(KSNODE_DESCRIPTOR) == 24);
static_assert(sizeof(KSEVENT_ENTRY) % 8 == 0);
