/*
 * Sends an IRP down a device stack and completes it back up, with verifier checks around each
 * step. IoCallDriver moves to the next stack location, records the first sender's location, and
 * runs the target driver's dispatch routine with the thread's current driver switched to it.
 * IoCompleteRequest unwinds location by location toward the top, calling the completion routines
 * that their control bits select. It stops when one keeps the IRP or the top is reached, where
 * FinishAtTop hands the result to the issuer. The cold helpers build the violation reports.
 */
#include "platform/io/call_driver.h"

#include <string>
#include <utility>

#include "platform/io/io_manager.h"
#include "platform/io/user_request.h"
#include "platform/kernel/verifier.h"

using platform::IoManager;
using platform::Violation;

namespace {

// Formats only the low byte as two hex digits, enough for a major function code: 42 gives 2 then
// A, so "0x2A".
std::string Hex(ULONG value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text = "0x";
    for (int shift = 4; shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xF];
    return text;
}

// The reports are kept out of the routines, which run several times per transfer.
[[noreturn, gnu::cold]] void AboveDispatch(KIRQL irql, const char* what) {
    platform::VerifierViolation(Violation::kIrqlMisuse,
                                std::string(what) + " at " + platform::IrqlName(irql));
}

[[noreturn, gnu::cold]] void IrqlChanged(KIRQL before, KIRQL after, const char* what) {
    platform::VerifierViolation(Violation::kIrqlMisuse,
                                std::string(what) + " returned at " + platform::IrqlName(after) +
                                    ", called at " + platform::IrqlName(before));
}

[[noreturn, gnu::cold]] void IoMisuse(const char* detail) {
    platform::VerifierViolation(Violation::kIoMisuse, detail);
}

[[noreturn, gnu::cold]] void CallBeyondStack(PDEVICE_OBJECT deviceObject, PIRP irp) {
    const std::string what =
        "IoCallDriver to a device of stack size " + std::to_string(deviceObject->StackSize);
    platform::NoMoreStackLocations(irp, what.c_str());
}

[[noreturn, gnu::cold]] void BadMajorFunction(UCHAR major) {
    platform::VerifierViolation(Violation::kIoMisuse,
                                "IoCallDriver with major function " + Hex(major));
}

void CheckIrqlAtMostDispatch(const char* what) {
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL) [[unlikely]]
        AboveDispatch(irql, what);
}

void CheckIrqlUnchanged(KIRQL before, const char* what) {
    const KIRQL after = KeGetCurrentIrql();
    if (after != before) [[unlikely]]
        IrqlChanged(before, after, what);
}

// A routine runs when its bit for the outcome is set, or when the IRP was cancelled and it asked
// for that; a failed status with only SL_INVOKE_ON_SUCCESS set and Cancel false skips it.
bool ShouldInvoke(const IO_STACK_LOCATION& location, const IRP& irp) {
    if (location.CompletionRoutine == nullptr) return false;
    const bool success = NT_SUCCESS(irp.IoStatus.Status);
    return (success && (location.Control & SL_INVOKE_ON_SUCCESS)) ||
           (!success && (location.Control & SL_INVOKE_ON_ERROR)) ||
           (irp.Cancel && (location.Control & SL_INVOKE_ON_CANCEL));
}

// Past the top: only the I/O manager's own requests end here.
void FinishAtTop(IRP* irp, KPRIORITY priorityBoost) {
    // Reaching the top with the threaded flag clear means an IRP from IoAllocateIrp was not kept
    // by its allocator's completion routine.
    if (!irp->Bookkeeping.threaded) {
        platform::VerifierViolation(
            Violation::kIoMisuse,
            "the completion of an IRP from IoAllocateIrp reached its top with no routine "
            "keeping it: the allocator's completion routine must return "
            "STATUS_MORE_PROCESSING_REQUIRED, then free or reuse the IRP");
    }
    if (irp->Bookkeeping.user != nullptr) {
        platform::FinishUserRequest(irp);
        return;
    }
    if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
    // The event pointer is read before ReleaseIrp so it is not taken from a released IRP, and the
    // event is set last.
    KEVENT* event = irp->UserEvent;
    platform::ReleaseIrp(irp);
    if (event != nullptr) KeSetEvent(event, priorityBoost, FALSE);
}

}  // namespace

NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
    platform::CheckLiveIrp(irp, "IoCallDriver");
    CheckIrqlAtMostDispatch("IoCallDriver");
    if (!IoManager::Current().IsLiveDevice(deviceObject)) [[unlikely]] {
        IoMisuse("IoCallDriver to memory that is no live device object");
    }
    // IoSetNextIrpStackLocation lowers CurrentLocation by one, so at 1 or below there is no lower
    // location left for the target device.
    if (irp->CurrentLocation <= 1) [[unlikely]]
        CallBeyondStack(deviceObject, irp);
    // Only the first call records where the sender sits; IoCompleteRequest clears sent when the
    // unwind comes back to that location, so resends by lower drivers do not move it.
    if (!irp->Bookkeeping.sent) {
        irp->Bookkeeping.sent = true;
        irp->Bookkeeping.senderLocation = irp->CurrentLocation;
    }
    IoSetNextIrpStackLocation(irp);
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    location->DeviceObject = deviceObject;
    if (location->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) [[unlikely]] {
        BadMajorFunction(location->MajorFunction);
    }
    PDRIVER_DISPATCH dispatch = deviceObject->DriverObject->MajorFunction[location->MajorFunction];
    if (dispatch == nullptr) dispatch = platform::InvalidDeviceRequest;
    const KIRQL irql = KeGetCurrentIrql();
    platform::ThreadContext& context = IoManager::Current().kernel().CurrentThread();
    // While the callee's dispatch runs, the thread's current driver is the callee's; it is set
    // back to the caller's right after.
    DRIVER_OBJECT* const caller = std::exchange(context.driver, deviceObject->DriverObject);
    // The IRP may be completed and gone by the time the dispatch routine returns.
    const NTSTATUS status = dispatch(deviceObject, irp);
    context.driver = caller;
    CheckIrqlUnchanged(irql, "a dispatch routine");
    return status;
}

void IoCompleteRequest(PIRP irp, KPRIORITY priorityBoost) {
    platform::CheckLiveIrp(irp, "IoCompleteRequest");
    CheckIrqlAtMostDispatch("IoCompleteRequest");
    // A location above the stack count means the IRP has already unwound to its top, and a cleared
    // sent flag means it is already back with its sender.
    if (irp->CurrentLocation > irp->StackCount || !irp->Bookkeeping.sent) [[unlikely]] {
        IoMisuse("IoCompleteRequest of an IRP no driver below its sender holds: completed twice?");
    }
    if (irp->IoStatus.Status == STATUS_PENDING) [[unlikely]] {
        IoMisuse("IoCompleteRequest with STATUS_PENDING in IoStatus");
    }
    if (irp->CancelRoutine != nullptr) [[unlikely]] {
        IoMisuse(
            "IoCompleteRequest of an IRP whose cancel routine is still set: clear it with "
            "IoSetCancelRoutine first");
    }
    for (;;) {
        IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
        // Skipping raises CurrentLocation by one, so the current location becomes the one above,
        // owned by the driver that set the completion routine; its device object is what the
        // routine gets.
        IoSkipCurrentIrpStackLocation(irp);  // the location's setter becomes current
        irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
        const bool atTop = irp->CurrentLocation > irp->StackCount;
        if (irp->CurrentLocation == irp->Bookkeeping.senderLocation) irp->Bookkeeping.sent = false;
        const bool invoke = ShouldInvoke(*location, *irp);
        const PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        PVOID const context = location->Context;
        *location = IO_STACK_LOCATION{};  // done: nothing in it may run again
        if (invoke) {
            PDEVICE_OBJECT setter =
                atTop ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
            const KIRQL irql = KeGetCurrentIrql();
            platform::ThreadContext& thread = IoManager::Current().kernel().CurrentThread();
            DRIVER_OBJECT* const caller = thread.driver;
            if (setter != nullptr) thread.driver = setter->DriverObject;
            const NTSTATUS result = routine(setter, irp, context);
            thread.driver = caller;
            CheckIrqlUnchanged(irql, "a completion routine");
            // The routine's driver owns the IRP now; it may be reused, resent or freed.
            if (result == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else if (irp->PendingReturned && !atTop) {
            // With no routine to see the pending flag, it is carried up to the now-current
            // location, so each level above learns that a lower one returned pending.
            IoMarkIrpPending(irp);
        }
        if (atTop) break;
    }
    FinishAtTop(irp, priorityBoost);
}
