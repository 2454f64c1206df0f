/*
 * Implements the Ke spin-lock calls on top of the fiber scheduler. Acquiring raises the IRQL,
 * checks for recursion and offers a preemption point, then either takes a free lock at once or
 * waits on the lock as a Waitable until its holder releases it. Releasing checks that the current
 * fiber holds the lock, clears the holder, wakes the waiters and then lowers the IRQL, with
 * another preemption point so stress runs can switch right after.
 */
#include "platform/kernel/spin_lock.h"

#include "platform/kernel/kernel.h"
#include "platform/kernel/verifier.h"

using platform::Kernel;
using platform::Violation;

std::string KSPIN_LOCK::Describe() const {
    return holder ? "spin lock held by '" + holder->Name() + "'" : "spin lock (free)";
}

namespace {

void Take(Kernel& kernel, KSPIN_LOCK* lock) {
    platform::Scheduler& scheduler = kernel.scheduler();
    platform::Fiber* self = scheduler.CurrentFiber();
    if (lock->holder != nullptr && lock->holder == self) {
        platform::VerifierViolation(
            Violation::kSpinLockRecursion,
            "'" + kernel.CurrentThreadName() + "' acquired a spin lock it holds");
    }
    // A scheduling point before the holder check lets a stress seed run another contender between
    // the recursion check and taking the lock.
    scheduler.MaybePreempt();
    if (lock->holder == nullptr) {
        if (self != nullptr) lock->Acquire(*self);  // outside any fiber (teardown): no holder
        return;
    }
    platform::Waitable* objects[] = {lock};
    // The lock counts as signalled only while it is free; the contention test checks that this
    // wait returns with the waiter as holder.
    scheduler.Wait(objects, platform::WaitType::kAny, platform::kNever, "spinning");
}

void Give(Kernel& kernel, KSPIN_LOCK* lock, const char* what) {
    if (lock->holder != kernel.scheduler().CurrentFiber()) {
        platform::VerifierViolation(Violation::kReleaseNotHeld,
                                    std::string(what) + " of a " + lock->Describe() + " by '" +
                                        kernel.CurrentThreadName() + "'");
    }
    // The hold is dropped from whichever fiber held the lock, even when the releaser is a
    // different fiber, so the lock ends up free either way.
    if (lock->holder != nullptr) lock->holder->DropHold();
    lock->holder = nullptr;
    lock->WakeWaiters();
}

}  // namespace

void KeInitializeSpinLock(KSPIN_LOCK* lock) {
    lock->holder = nullptr;
}

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql) {
    KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
    Take(Kernel::Current(), lock);
}

KIRQL KeAcquireSpinLockRaiseToDpc(KSPIN_LOCK* lock) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    return old;
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql) {
    Kernel& kernel = Kernel::Current();
    Give(kernel, lock, "KeReleaseSpinLock");
    // The lock is given up before the IRQL drops, the reverse of the order in which it was
    // acquired.
    KeLowerIrql(oldIrql);
    kernel.scheduler().MaybePreempt();
}

void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
    Kernel& kernel = Kernel::Current();
    // Reported because this variant does not raise the IRQL itself.
    if (kernel.CurrentThread().irql < DISPATCH_LEVEL) {
        platform::VerifierViolation(Violation::kIrqlMisuse,
                                    std::string("KeAcquireSpinLockAtDpcLevel at ") +
                                        platform::IrqlName(kernel.CurrentThread().irql));
    }
    Take(kernel, lock);
}

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) {
    Kernel& kernel = Kernel::Current();
    Give(kernel, lock, "KeReleaseSpinLockFromDpcLevel");
    kernel.scheduler().MaybePreempt();
}
