// Scoped holders of the kernel's locks. Each takes the lock through the kernel routine a
// driver would call, and gives it back through the matching release on every way out
// of the scope, so the verifier sees the same acquire and release it sees for
// hand-written pairs. Copying is deleted: one scope, one release.
#pragma once

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/spin_lock.h"

namespace platform {

// Holds a spin lock at DISPATCH_LEVEL and lowers back to the caller's IRQL when it ends.
// Callers at IRQL <= DISPATCH_LEVEL.
class SpinLockGuard {
  public:
    explicit SpinLockGuard(KSPIN_LOCK* lock) : lock_(lock) { KeAcquireSpinLock(lock_, &oldIrql_); }
    ~SpinLockGuard() {
        if (lock_ != nullptr) KeReleaseSpinLock(lock_, oldIrql_);
    }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

    // Releases before the scope ends, for a caller that must call out without the lock.
    void Release() {
        KeReleaseSpinLock(lock_, oldIrql_);
        lock_ = nullptr;
    }
    // The IRQL the caller ran at before the lock raised it.
    KIRQL OldIrql() const { return oldIrql_; }

  private:
    KSPIN_LOCK* lock_;
    KIRQL oldIrql_;
};

// Holds a spin lock from any IRQL up to DISPATCH_LEVEL, like SpinLockGuard, but a caller
// already at DISPATCH_LEVEL (a completion routine, a pin's processing) takes it without
// raising and lowering the IRQL: the streaming path takes its locks many times a
// transfer, nearly always from there.
// Always inlined: the path it serves takes one several times per transfer.
class AnyIrqlSpinLockGuard {
  public:
    [[gnu::always_inline]] explicit AnyIrqlSpinLockGuard(KSPIN_LOCK* lock) : lock_(lock) {
        // The level is read once: at DISPATCH_LEVEL the lock is taken as
        // KeAcquireSpinLockAtDpcLevel takes it, whose own check of the level this is.
        Kernel& kernel = Kernel::Current();
        atDispatch_ = kernel.CurrentThread().irql >= DISPATCH_LEVEL;
        if (atDispatch_) {
            spin_lock::Take(kernel, lock_);
        } else {
            KeAcquireSpinLock(lock_, &oldIrql_);
        }
    }
    [[gnu::always_inline]] ~AnyIrqlSpinLockGuard() {
        if (atDispatch_) {
            KeReleaseSpinLockFromDpcLevel(lock_);
        } else {
            KeReleaseSpinLock(lock_, oldIrql_);
        }
    }
    AnyIrqlSpinLockGuard(const AnyIrqlSpinLockGuard&) = delete;
    AnyIrqlSpinLockGuard& operator=(const AnyIrqlSpinLockGuard&) = delete;

  private:
    KSPIN_LOCK* lock_;
    bool atDispatch_;
    KIRQL oldIrql_ = PASSIVE_LEVEL;
};

// Holds a spin lock for a caller already at DISPATCH_LEVEL; the IRQL is left alone.
class DpcSpinLockGuard {
  public:
    explicit DpcSpinLockGuard(KSPIN_LOCK* lock) : lock_(lock) {
        KeAcquireSpinLockAtDpcLevel(lock_);
    }
    ~DpcSpinLockGuard() {
        if (lock_ != nullptr) KeReleaseSpinLockFromDpcLevel(lock_);
    }
    DpcSpinLockGuard(const DpcSpinLockGuard&) = delete;
    DpcSpinLockGuard& operator=(const DpcSpinLockGuard&) = delete;

    void Release() {
        KeReleaseSpinLockFromDpcLevel(lock_);
        lock_ = nullptr;
    }

  private:
    KSPIN_LOCK* lock_;
};

// Holds a kernel mutex (the owner may take it again; each guard gives back its own
// acquisition). PASSIVE_LEVEL or APC_LEVEL.
class KernelMutexGuard {
  public:
    explicit KernelMutexGuard(KMUTEX* mutex) : mutex_(mutex) {
        // An untimed, non-alertable kernel-mode wait on a mutex ends only with it held.
        (void)KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
    }
    ~KernelMutexGuard() {
        if (mutex_ != nullptr) KeReleaseMutex(mutex_, FALSE);
    }
    KernelMutexGuard(const KernelMutexGuard&) = delete;
    KernelMutexGuard& operator=(const KernelMutexGuard&) = delete;

    void Release() {
        KeReleaseMutex(mutex_, FALSE);
        mutex_ = nullptr;
    }

  private:
    KMUTEX* mutex_;
};

}  // namespace platform
