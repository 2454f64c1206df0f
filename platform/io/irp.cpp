/*
 * Allocates, reuses and frees IRPs in non-paged pool, builds their stack locations, and raises
 * verifier faults when these calls are misused. Each IRP and its stack locations share one block,
 * with the locations directly after the IRP header, so a single memset in InitializeIrp resets
 * both. Allocation registers the IRP with the current IoManager and stores the magic value in its
 * bookkeeping; ReleaseIrp undoes both before it returns the block to pool. Reuse and free first
 * check that the IRP is live, then use the bookkeeping's `sent` and `threaded` flags to tell
 * whether the caller still owns it.
 */
#include "platform/io/irp.h"

#include <cstring>
#include <string>
#include <type_traits>

#include "platform/io/device_object.h"
#include "platform/io/io_manager.h"
#include "platform/kernel/verifier.h"

using platform::IoManager;
using platform::Violation;

namespace {

// Location k (1-based) is StackOf(irp)[k - 1], directly after the IRP header.
IO_STACK_LOCATION* StackOf(IRP* irp) {
    return reinterpret_cast<IO_STACK_LOCATION*>(irp + 1);
}

// An IRP and its locations are plain data, so one clear of the block makes them new:
// a reuse on the streaming path clears a few hundred bytes per transfer, which a
// single wide memset does fastest.
static_assert(std::is_trivially_copyable_v<IRP> && std::is_trivially_copyable_v<IO_STACK_LOCATION>);

// An IRP as new: every field and location zero, no location current yet. `irp` is
// `bytes` of pool (malloc-backed) storage.
void InitializeIrp(IRP* irp, USHORT bytes, CHAR stackSize) {
    std::memset(static_cast<void*>(irp), 0, bytes);
    IO_STACK_LOCATION* stack = StackOf(irp);
    irp->Type = IO_TYPE_IRP;
    irp->Size = bytes;
    irp->StackCount = stackSize;
    // No location is current yet. With stackSize 2, CurrentLocation is 3 and the pointer is stack
    // + 2, so the first IoGetNextIrpStackLocation returns stack + 1, location 2.
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = stack + stackSize;
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    irp->Bookkeeping.magic = platform::kIrpMagic;
    // This is kept apart from StackCount so IoReuseIrp can rebuild the IRP with the locations its
    // block actually has.
    irp->Bookkeeping.allocatedStack = static_cast<USHORT>(stackSize);
}

std::string Holder(const IRP* irp) {
    // This is the device of the current location, which is the driver that now holds a sent IRP.
    const DEVICE_OBJECT* device = irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
    // An IRP that was never sent, or a location without a named driver, falls back to generic
    // wording.
    if (irp->CurrentLocation > irp->StackCount || device == nullptr ||
        device->DriverObject == nullptr) {
        return "a driver below";
    }
    const std::string name =
        platform::Utf16ToUtf8(platform::View(device->DriverObject->DriverName));
    return name.empty() ? "a driver below" : "driver '" + name + "'";
}

[[noreturn, gnu::cold]] void ReuseMisuse(const IRP* irp) {
    // `sent` is checked first, so an IRP that is both sent and has a cancel routine is reported as
    // still held.
    if (irp->Bookkeeping.sent) {
        platform::VerifierViolation(Violation::kIoMisuse,
                                    "IoReuseIrp of an IRP still held by " + Holder(irp));
    }
    platform::VerifierViolation(Violation::kIoMisuse,
                                "IoReuseIrp of an IRP with a cancel routine set");
}

}  // namespace

void platform::NoMoreStackLocations(const IRP* irp, const char* what) {
    platform::VerifierViolation(Violation::kIoMisuse, std::string("no more IRP stack locations: ") +
                                                          what + " on an IRP of " +
                                                          std::to_string(irp->StackCount));
}

USHORT IoSizeOfIrp(CHAR stackSize) {
    return static_cast<USHORT>(sizeof(IRP) + stackSize * sizeof(IO_STACK_LOCATION));
}

PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN chargeQuota) {
    // Stack sizes below 1 are reported, because an IRP needs at least the location of the driver
    // it is sent to.
    if (stackSize < 1) {
        platform::VerifierViolation(Violation::kIoMisuse,
                                    "IoAllocateIrp with stack size " + std::to_string(stackSize));
    }
    const USHORT bytes = IoSizeOfIrp(stackSize);
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kIrpPoolTag);
    // Pool failure, for example one forced through the IRP tag, yields null without registering
    // anything.
    if (block == nullptr) return nullptr;
    IRP* irp = static_cast<IRP*>(block);
    InitializeIrp(irp, bytes, stackSize);
    // Registering the IRP lets the I/O manager tell live IRPs from other memory.
    IoManager::Current().AddIrp(irp);
    return irp;
}

void IoReuseIrp(PIRP irp, NTSTATUS status) {
    platform::CheckLiveIrp(irp, "IoReuseIrp");
    if (irp->Bookkeeping.sent || irp->CancelRoutine != nullptr) [[unlikely]]
        ReuseMisuse(irp);
    // These three are read before InitializeIrp zeroes the whole block; only AllocationFlags needs
    // restoring afterwards, while the size and stack come back through InitializeIrp's arguments.
    const CHAR stackSize = static_cast<CHAR>(irp->Bookkeeping.allocatedStack);
    const USHORT bytes = irp->Size;
    const UCHAR allocationFlags = irp->AllocationFlags;
    InitializeIrp(irp, bytes, stackSize);
    irp->AllocationFlags = allocationFlags;
    irp->IoStatus.Status = status;
}

void IoFreeIrp(PIRP irp) {
    platform::CheckLiveIrp(irp, "IoFreeIrp");
    // The still-held check runs before the threaded check, so a sent built request is reported as
    // held below.
    if (irp->Bookkeeping.sent) {
        platform::VerifierViolation(Violation::kIoMisuse,
                                    "IoFreeIrp of an IRP still held by " + Holder(irp) +
                                        ": it is pending below and will be completed there");
    }
    if (irp->Bookkeeping.threaded) {
        platform::VerifierViolation(
            Violation::kIoMisuse,
            "IoFreeIrp of an IRP from IoBuildDeviceIoControlRequest: the I/O manager frees it");
    }
    platform::ReleaseIrp(irp);
}

void platform::ReleaseIrp(IRP* irp) {
    // The magic is cleared and the IRP unregistered before the block goes back to pool, so a later
    // call on it finds no live IRP.
    irp->Bookkeeping.magic = 0;
    IoManager::Current().RemoveIrp(irp);
    ExFreePoolWithTag(irp, kIrpPoolTag);
}

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
    const IO_STACK_LOCATION* current = IoGetCurrentIrpStackLocation(irp);
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    *next = *current;
    // Control is cleared so the next location inherits neither SL_PENDING_RETURNED nor this
    // driver's SL_INVOKE_ON_* flags.
    next->Control = 0;
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
}
