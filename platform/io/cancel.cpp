/*
 * Provides the cancel spin lock over the I/O manager's single lock, and IoCancelIrp, which marks
 * an IRP cancelled and takes its cancel routine out under that lock.
 */
#include "platform/io/cancel.h"

#include <string>

#include "platform/io/io_manager.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/verifier.h"

using platform::IoManager;
using platform::Violation;

void IoAcquireCancelSpinLock(KIRQL* irql) {
    KeAcquireSpinLock(&IoManager::Current().CancelLock(), irql);
}

void IoReleaseCancelSpinLock(KIRQL irql) {
    KeReleaseSpinLock(&IoManager::Current().CancelLock(), irql);
}

BOOLEAN IoCancelIrp(PIRP irp) {
    platform::CheckLiveIrp(irp, "IoCancelIrp");
    const KIRQL callerIrql = KeGetCurrentIrql();
    if (callerIrql > DISPATCH_LEVEL) {
        platform::VerifierViolation(Violation::kIrqlMisuse, std::string("IoCancelIrp at ") +
                                                                platform::IrqlName(callerIrql));
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    irp->Cancel = TRUE;
    // Swapping in null while the lock is held means at most one side gets the routine; null back
    // means the holder already cleared it or none was set.
    const PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The routine runs with the lock held and must release it at this IRQL; the holder check
    // afterward catches one that returned still holding it.
    irp->CancelIrql = irql;
    routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
    KSPIN_LOCK& lock = IoManager::Current().CancelLock();
    if (lock.holder == IoManager::Current().kernel().scheduler().CurrentFiber()) {
        platform::VerifierViolation(
            Violation::kIoMisuse,
            "a cancel routine returned holding the cancel spin lock: it "
            "must release it with IoReleaseCancelSpinLock(irp->CancelIrql)");
    }
    return TRUE;
}
