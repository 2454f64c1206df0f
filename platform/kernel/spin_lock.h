// Spin locks. Every fiber stands for a processor of its own, so a lock held by one
// fiber makes another spin: the spinner waits (a scheduling point) until the holder
// releases, and a deadlock report shows who holds what.
//
// The lock records its holder in itself, so the verifier's checks (a release by a
// thread that does not hold it, a holder taking it again, an acquire at DPC level
// from below) cost a comparison each. The routines are inline: the streaming path
// takes a handful of locks per transfer. Spinning and the reports are out of line.
#pragma once

#include <string>

#include "platform/kernel/irql.h"
#include "platform/sched/fiber.h"
#include "platform/sched/waitable.h"

struct KSPIN_LOCK final : platform::Waitable {
    platform::Fiber* holder = nullptr;  // held, so a report can name a holder that has ended

    bool IsSignaledFor(const platform::Fiber&) const override { return holder == nullptr; }
    void Acquire(platform::Fiber& fiber) override {
        fiber.AddHold();
        holder = &fiber;
    }
    std::string Describe() const override;
};
using PKSPIN_LOCK = KSPIN_LOCK*;

namespace platform::spin_lock {
// Waits until the lock is free and takes it, for `self`; a scheduling point.
void Spin(Scheduler& scheduler, KSPIN_LOCK* lock);
// The verifier's reports; each ends the run.
[[noreturn, gnu::cold]] void Recursion(Kernel& kernel);
[[noreturn, gnu::cold]] void NotHeld(Kernel& kernel, const KSPIN_LOCK* lock, const char* what);
[[noreturn, gnu::cold]] void BelowDispatch(Kernel& kernel);

// Takes `lock` for the running thread, already at DISPATCH_LEVEL.
inline void Take(Kernel& kernel, KSPIN_LOCK* lock) {
    Scheduler& scheduler = kernel.scheduler();
    Fiber* self = scheduler.CurrentFiber();
    if (lock->holder != nullptr && lock->holder == self) [[unlikely]] {
        Recursion(kernel);
    }
    scheduler.MaybePreempt();
    if (lock->holder == nullptr) [[likely]] {
        if (self != nullptr) lock->Acquire(*self);  // outside any fiber (teardown): no holder
        return;
    }
    Spin(scheduler, lock);
}

// Gives `lock` back; `what` names the caller's routine for a report.
inline void Give(Kernel& kernel, KSPIN_LOCK* lock, const char* what) {
    if (lock->holder != kernel.scheduler().CurrentFiber()) [[unlikely]] {
        NotHeld(kernel, lock, what);
    }
    if (lock->holder != nullptr) lock->holder->DropHold();
    lock->holder = nullptr;
    lock->WakeWaiters();
}
}  // namespace platform::spin_lock

inline void KeInitializeSpinLock(KSPIN_LOCK* lock) {
    lock->holder = nullptr;
}

// Raises to DISPATCH_LEVEL, then takes the lock.
inline void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql) {
    KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
    platform::spin_lock::Take(platform::Kernel::Current(), lock);
}

inline KIRQL KeAcquireSpinLockRaiseToDpc(KSPIN_LOCK* lock) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    return old;
}

// Releases the lock, then lowers to `oldIrql`.
inline void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql) {
    platform::Kernel& kernel = platform::Kernel::Current();
    platform::spin_lock::Give(kernel, lock, "KeReleaseSpinLock");
    KeLowerIrql(oldIrql);
    kernel.scheduler().MaybePreempt();
}

// For callers already at DISPATCH_LEVEL.
inline void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
    platform::Kernel& kernel = platform::Kernel::Current();
    if (kernel.CurrentThread().irql < DISPATCH_LEVEL) [[unlikely]] {
        platform::spin_lock::BelowDispatch(kernel);
    }
    platform::spin_lock::Take(kernel, lock);
}

inline void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) {
    platform::Kernel& kernel = platform::Kernel::Current();
    platform::spin_lock::Give(kernel, lock, "KeReleaseSpinLockFromDpcLevel");
    kernel.scheduler().MaybePreempt();
}
