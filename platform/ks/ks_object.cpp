// The object tree, bags, mutexes and KsEdit.
#include <cstring>
#include <string>

#include "platform/kernel/irql.h"
#include "platform/kernel/verifier.h"
#include "platform/ks/ks_object.h"
#include "platform/sched/scheduler.h"

namespace platform::ks {
namespace {

// One list node per bag entry. A null free routine means the item goes to ExFreePool.
struct BagItem {
    LIST_ENTRY link;
    PVOID item;
    PFNKSFREE free;
};

BagItem* ItemOf(LIST_ENTRY* link) {
    return CONTAINING_RECORD(link, BagItem, link);
}

// Linear search by pointer identity; callers use it to keep each item in a bag at most once.
BagItem* FindItem(ObjectBag* bag, const void* item) {
    for (LIST_ENTRY* link = bag->items.Flink; link != &bag->items; link = link->Flink) {
        if (ItemOf(link)->item == item) return ItemOf(link);
    }
    return nullptr;
}

// Frees only the item; the node itself is freed by each caller with the bag tag.
void FreeItem(BagItem* entry) {
    if (entry->free != nullptr) {
        entry->free(entry->item);
    } else {
        ExFreePool(entry->item);
    }
}

// The bag is embedded in ObjectHeader, so its header lies at a fixed offset before it; this holds
// only for bags that live inside a header.
ObjectHeader* HeaderOfBag(KSOBJECT_BAG bag) {
    return CONTAINING_RECORD(static_cast<ObjectBag*>(bag), ObjectHeader, bag);
}

// Outside a scheduler no fiber can own the mutex, so the answer is false.
bool OwnsMutex(const KMUTEX* mutex) {
    const Scheduler* scheduler = Scheduler::Current();
    return scheduler != nullptr && mutex->owner == scheduler->CurrentFiber();
}

void CheckPassive(const char* what) {
    const KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL) {
        VerifierViolation(Violation::kIrqlMisuse, std::string(what) + " at " + IrqlName(irql));
    }
}

// Bags change under their object's mutex: the framework and the driver both add and
// free items, from PnP, create and property paths that may run at once.
ObjectHeader* CheckBag(KSOBJECT_BAG bag, const char* what) {
    // Null is caught here, before HeaderOfBag computes an address from it.
    if (bag == nullptr) VerifierViolation(Violation::kIoMisuse, std::string(what) + " of no bag");
    ObjectHeader* header = HeaderOfBag(bag);
    if (header->magic != kObjectMagic) {
        VerifierViolation(Violation::kIoMisuse,
                          std::string(what) + " of memory that is no KS object's bag");
    }
    // Items may be changed only by the holder of the object's mutex, which may be shared with a
    // parent.
    if (!OwnsMutex(header->mutex)) {
        VerifierViolation(Violation::kIoMisuse, std::string(what) +
                                                    " without the mutex of the bag's object "
                                                    "(KsAcquireDevice or KsFilterAcquireControl)");
    }
    return header;
}

// A driver taking a mutex its thread holds: AVStream's mutexes do not nest, and the
// thread would wait for itself.
void CheckNotHeld(const KMUTEX* mutex, const char* what, const char* heldBy) {
    // A mutex held by the calling fiber is reported here, since acquiring it again would wait on
    // itself.
    if (OwnsMutex(mutex)) {
        VerifierViolation(Violation::kIoMisuse,
                          std::string(what) + " by the thread that holds it; " + heldBy);
    }
}

// Waits with no timeout, and the wait status is discarded.
void Hold(ObjectHeader* header) {
    (void)KeWaitForSingleObject(header->mutex, Executive, KernelMode, FALSE, nullptr);
}

}  // namespace

// Unlike KsAcquireDevice, these framework locks skip the already-held check.
void LockDevice(PKSDEVICE device) {
    CheckPassive("the device mutex");
    Hold(HeaderOf(device, "the device mutex"));
}

void UnlockDevice(PKSDEVICE device) {
    KeReleaseMutex(HeaderOf(device, "the device mutex")->mutex, FALSE);
}

void LockControl(PKSFILTER filter) {
    CheckPassive("the filter control mutex");
    Hold(HeaderOf(filter, "the filter control mutex"));
}

void UnlockControl(PKSFILTER filter) {
    KeReleaseMutex(HeaderOf(filter, "the filter control mutex")->mutex, FALSE);
}

// The public structure lies kPublicOffset bytes past its header. The magic check catches foreign
// memory and retired objects, whose magic RetireHeader zeroes.
ObjectHeader* HeaderOf(const void* object, const char* what) {
    if (object == nullptr) {
        VerifierViolation(Violation::kIoMisuse, std::string(what) + " of a null KS object");
    }
    auto* header = reinterpret_cast<ObjectHeader*>(
        const_cast<char*>(static_cast<const char*>(object)) - kPublicOffset);
    if (header->magic != kObjectMagic) {
        VerifierViolation(Violation::kIoMisuse,
                          std::string(what) + " of memory that is no live KS object");
    }
    return header;
}

// Every object initializes its own mutex, but it locks the one passed in if there is one, so
// children can share a parent's mutex.
void InitializeHeader(ObjectHeader* header, ObjectType type, ObjectHeader* parent, KMUTEX* mutex) {
    header->magic = kObjectMagic;
    header->type = type;
    header->parent = parent;
    InitializeListHead(&header->children);
    InitializeListHead(&header->sibling);
    InitializeListHead(&header->bag.items);
    KeInitializeMutex(&header->ownMutex, 0);
    header->mutex = mutex != nullptr ? mutex : &header->ownMutex;
    InitializeListHead(&header->events);
    KeInitializeSpinLock(&header->eventLock);
    // Children are appended, so KsGetFirstChild and KsGetNextSibling walk them in creation order.
    if (parent != nullptr) InsertTailList(&parent->children, &header->sibling);
}

// Items are taken from the tail, so they are freed in reverse order of addition; each node is
// freed after its item.
void FreeBag(ObjectBag* bag) {
    while (!IsListEmpty(&bag->items)) {
        BagItem* entry = ItemOf(RemoveTailList(&bag->items));
        FreeItem(entry);
        ExFreePoolWithTag(entry, kBagTag);
    }
}

// Reinitializing the sibling link makes a later unlink harmless. Zeroing the magic makes any later
// HeaderOf on this object a violation.
void RetireHeader(ObjectHeader* header) {
    RemoveEntryList(&header->sibling);
    InitializeListHead(&header->sibling);
    FreeBag(&header->bag);
    header->magic = 0;
}

}  // namespace platform::ks

using platform::ks::HeaderOf;
using platform::ks::ObjectHeader;
using platform::ks::ObjectType;

NTSTATUS KsAddItemToObjectBag(KSOBJECT_BAG bag, PVOID item, PFNKSFREE free) {
    auto* header = platform::ks::CheckBag(bag, "KsAddItemToObjectBag");
    if (item == nullptr) return STATUS_INVALID_PARAMETER;
    // A duplicate add succeeds without a second entry, so the first free routine stays in effect.
    if (platform::ks::FindItem(&header->bag, item) != nullptr) return STATUS_SUCCESS;
    auto* entry = static_cast<platform::ks::BagItem*>(
        ExAllocatePoolZero(NonPagedPoolNx, sizeof(platform::ks::BagItem), platform::ks::kBagTag));
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    entry->item = item;
    entry->free = free;
    InsertTailList(&header->bag.items, &entry->link);
    return STATUS_SUCCESS;
}

// Returns 1 if the item was found and 0 if not. The node is always freed, and the item only when
// free is set.
ULONG KsRemoveItemFromObjectBag(KSOBJECT_BAG bag, PVOID item, BOOLEAN free) {
    auto* header = platform::ks::CheckBag(bag, "KsRemoveItemFromObjectBag");
    platform::ks::BagItem* entry = platform::ks::FindItem(&header->bag, item);
    if (entry == nullptr) return 0;
    RemoveEntryList(&entry->link);
    if (free) platform::ks::FreeItem(entry);
    ExFreePoolWithTag(entry, platform::ks::kBagTag);
    return 1;
}

// If the pointer is already a bag item, nothing changes. Otherwise a zeroed copy of newSize bytes
// receives min(oldSize, newSize) bytes: for old 16 and new 32, 16 bytes are copied and 16 stay
// zero.
NTSTATUS _KsEdit(KSOBJECT_BAG bag, PVOID* pointerToPointer, ULONG newSize, ULONG oldSize,
                 ULONG tag) {
    auto* header = platform::ks::CheckBag(bag, "KsEdit");
    if (*pointerToPointer != nullptr &&
        platform::ks::FindItem(&header->bag, *pointerToPointer) != nullptr) {
        return STATUS_SUCCESS;
    }
    auto* copy = static_cast<UCHAR*>(ExAllocatePoolZero(NonPagedPoolNx, newSize, tag));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (*pointerToPointer != nullptr) {
        std::memcpy(copy, *pointerToPointer, oldSize < newSize ? oldSize : newSize);
    }
    // The copy joins the bag with no free routine, so ExFreePool releases it when the bag is
    // freed.
    const NTSTATUS status = KsAddItemToObjectBag(bag, copy, nullptr);
    // If the copy cannot join the bag, it is freed and the caller's pointer is left untouched.
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(copy, tag);
        return status;
    }
    *pointerToPointer = copy;
    return STATUS_SUCCESS;
}

// Must be called at passive level, and not by a fiber that already holds the device mutex, such as
// one inside a framework-held callback.
void KsAcquireDevice(PKSDEVICE device) {
    platform::ks::CheckPassive("KsAcquireDevice");
    ObjectHeader* header = HeaderOf(device, "KsAcquireDevice");
    platform::ks::CheckNotHeld(header->mutex, "KsAcquireDevice",
                               "the framework holds the device mutex around Start, PostStart, "
                               "QueryStop, QueryRemove, power changes and the factories' sleep "
                               "and wake callbacks");
    platform::ks::Hold(header);
}

void KsReleaseDevice(PKSDEVICE device) {
    KeReleaseMutex(HeaderOf(device, "KsReleaseDevice")->mutex, FALSE);
}

void KsFilterAcquireControl(PKSFILTER filter) {
    platform::ks::CheckPassive("KsFilterAcquireControl");
    ObjectHeader* header = HeaderOf(filter, "KsFilterAcquireControl");
    platform::ks::CheckNotHeld(header->mutex, "KsFilterAcquireControl",
                               "the framework holds the filter control mutex around filter and "
                               "pin Create and Close, SetDataFormat, SetDeviceState, Reset and "
                               "property and event handlers");
    platform::ks::Hold(header);
}

void KsFilterReleaseControl(PKSFILTER filter) {
    KeReleaseMutex(HeaderOf(filter, "KsFilterReleaseControl")->mutex, FALSE);
}

// Climbs parents until it reaches a device header, so it expects the object to have a device
// ancestor.
PKSDEVICE KsGetDevice(PVOID object) {
    ObjectHeader* header = HeaderOf(object, "KsGetDevice");
    while (header->type != ObjectType::kDevice) header = header->parent;
    return static_cast<PKSDEVICE>(platform::ks::PublicOf(header));
}

PVOID KsGetFirstChild(PVOID object) {
    ObjectHeader* header = HeaderOf(object, "KsGetFirstChild");
    if (IsListEmpty(&header->children)) return nullptr;
    return platform::ks::PublicOf(CONTAINING_RECORD(header->children.Flink, ObjectHeader, sibling));
}

PVOID KsGetNextSibling(PVOID object) {
    ObjectHeader* header = HeaderOf(object, "KsGetNextSibling");
    // The next link is the parent's list head when this object is the last child.
    if (header->parent == nullptr || header->sibling.Flink == &header->parent->children) {
        return nullptr;
    }
    return platform::ks::PublicOf(CONTAINING_RECORD(header->sibling.Flink, ObjectHeader, sibling));
}

PVOID KsGetParent(PVOID object) {
    ObjectHeader* header = HeaderOf(object, "KsGetParent");
    return header->parent == nullptr ? nullptr : platform::ks::PublicOf(header->parent);
}

// Counts only pin children with the given Id, in one pass over the filter's child list.
ULONG KsFilterGetChildPinCount(PKSFILTER filter, ULONG pinId) {
    ObjectHeader* header = HeaderOf(filter, "KsFilterGetChildPinCount");
    ULONG count = 0;
    for (LIST_ENTRY* link = header->children.Flink; link != &header->children; link = link->Flink) {
        ObjectHeader* child = CONTAINING_RECORD(link, ObjectHeader, sibling);
        if (child->type == ObjectType::kPin &&
            static_cast<const KSPIN*>(platform::ks::PublicOf(child))->Id == pinId) {
            ++count;
        }
    }
    return count;
}
