// Sending one request to a device stack from kernel code and waiting for its outcome,
// for the KS tests and fuzz target. Test-only.
#pragma once

#include <functional>

#include "platform/io/call_driver.h"
#include "platform/io/wdm.h"

namespace platform::testing {

struct IoResult {
    NTSTATUS status;
    ULONG_PTR information;
};

// PASSIVE_LEVEL. An IRP for `device`'s stack whose next location `fill` sets up (the
// major function is set already); waits for its completion and frees it.
inline IoResult SendIrp(PDEVICE_OBJECT device, UCHAR major,
                        const std::function<void(IO_STACK_LOCATION&, IRP&)>& fill) {
    struct Done {
        static NTSTATUS Routine(PDEVICE_OBJECT, PIRP, PVOID context) {
            KeSetEvent(static_cast<KEVENT*>(context), IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    };
    IRP* irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr) return {STATUS_INSUFFICIENT_RESOURCES, 0};
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    fill(*next, *irp);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, Done::Routine, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(device, irp) == STATUS_PENDING) {
        (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    const IoResult result = {irp->IoStatus.Status, irp->IoStatus.Information};
    IoFreeIrp(irp);
    return result;
}

// A PnP request with no parameters (start, stop, removal, ...).
inline IoResult SendPnp(PDEVICE_OBJECT device, UCHAR minor) {
    return SendIrp(device, IRP_MJ_PNP,
                   [minor](IO_STACK_LOCATION& location, IRP&) { location.MinorFunction = minor; });
}

}  // namespace platform::testing
