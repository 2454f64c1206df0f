/*
 * Runs each body as the fiber "main" in the kernel fixture. Each test checks one of two things:
 * that lock holder, IRQL and mutex state are restored on every way out of a guard's scope, or that
 * misuse made through a guard still ends the run in a fault, with the named violation and a report
 * containing the expected fragment. The mutex tests add a second fiber or a system thread, with
 * short delays, so it runs while the mutex is held or just given back.
 */
#include "platform/kernel/lock_guard.h"

#include <string>
#include <vector>

#include "platform/kernel/kernel_fixture.h"
#include "platform/object/system_thread.h"

namespace platform::testing {
namespace {

using LockGuard = KernelTest;

// Takes the lock under a guard and leaves by the way the row names.
enum class Exit { kEndOfScope, kEarlyReturn, kReleaseThenEnd };

TEST_F(LockGuard, SpinLockIsGivenBackAndTheIrqlRestoredOnEveryWayOut) {
    for (const KIRQL callerIrql : {PASSIVE_LEVEL, APC_LEVEL}) {
        // Six cases, two caller levels times three exits. The trace prints the exit as its enum
        // number: 0 for end of scope, 1 for early return, 2 for release then end.
        for (const Exit exit : {Exit::kEndOfScope, Exit::kEarlyReturn, Exit::kReleaseThenEnd}) {
            SCOPED_TRACE("caller at " + std::string(IrqlName(callerIrql)) + ", exit " +
                         std::to_string(static_cast<int>(exit)));
            RunOk([&] {
                KSPIN_LOCK lock;
                KeInitializeSpinLock(&lock);
                KIRQL entry;
                // KeRaiseIrql rejects only a lower target, so raising to PASSIVE_LEVEL from
                // PASSIVE_LEVEL is allowed. The entry level is restored after the checks.
                KeRaiseIrql(callerIrql, &entry);
                const auto body = [&] {
                    SpinLockGuard guard(&lock);
                    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
                    EXPECT_EQ(guard.OldIrql(), callerIrql);
                    EXPECT_EQ(lock.holder, scheduler_.CurrentFiber());
                    // The guard is left by its destructor alone.
                    if (exit == Exit::kEarlyReturn) return;
                    if (exit == Exit::kReleaseThenEnd) {
                        // After Release the guard's pointer is null, so its destructor does
                        // nothing. The checks after body() then show the lock was given back
                        // exactly once.
                        guard.Release();
                        EXPECT_EQ(lock.holder, nullptr);
                        EXPECT_EQ(KeGetCurrentIrql(), callerIrql);
                    }
                };
                body();
                EXPECT_EQ(lock.holder, nullptr);
                EXPECT_EQ(KeGetCurrentIrql(), callerIrql);
                KeLowerIrql(entry);
            });
        }
    }
}

TEST_F(LockGuard, DpcGuardLeavesTheIrqlAtDispatch) {
    RunOk([&] {
        KSPIN_LOCK outer, inner;
        KeInitializeSpinLock(&outer);
        KeInitializeSpinLock(&inner);
        // Holding outer puts the fiber at DISPATCH_LEVEL, which DpcSpinLockGuard requires.
        SpinLockGuard held(&outer);
        {
            DpcSpinLockGuard nested(&inner);
            EXPECT_EQ(inner.holder, scheduler_.CurrentFiber());
        }
        EXPECT_EQ(inner.holder, nullptr);
        // The nested guard never lowers; only the outer SpinLockGuard restores the IRQL, when the
        // body returns.
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        {
            DpcSpinLockGuard nested(&inner);
            nested.Release();
        }  // released once only: a second release would be the verifier's to report
        EXPECT_EQ(inner.holder, nullptr);
    });
}

// Below DISPATCH_LEVEL the guard raises and restores like SpinLockGuard; at
// DISPATCH_LEVEL it leaves the IRQL alone. Either way the lock is held inside and free
// after.
TEST_F(LockGuard, AnyIrqlGuardRaisesOnlyFromBelowDispatch) {
    // At DISPATCH_LEVEL the guard takes its at-DPC path, so the IRQL stays at DISPATCH_LEVEL
    // instead of being raised and lowered.
    for (const KIRQL callerIrql : {PASSIVE_LEVEL, APC_LEVEL, DISPATCH_LEVEL}) {
        SCOPED_TRACE("caller at " + std::string(IrqlName(callerIrql)));
        RunOk([&] {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KIRQL entry;
            KeRaiseIrql(callerIrql, &entry);
            {
                AnyIrqlSpinLockGuard guard(&lock);
                EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
                EXPECT_EQ(lock.holder, scheduler_.CurrentFiber());
            }
            EXPECT_EQ(lock.holder, nullptr);
            EXPECT_EQ(KeGetCurrentIrql(), callerIrql);
            KeLowerIrql(entry);
        });
    }
}

// The guards go through the kernel routines, so the verifier still sees each acquire.
TEST_F(LockGuard, TheVerifierSeesASpinLockTakenAgainUnderAGuard) {
    // The outer guard already holds the lock, so the DPC guard's acquire is of a lock this fiber
    // holds.
    ExpectViolation(Violation::kSpinLockRecursion, "'main' acquired a spin lock it holds", [] {
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        SpinLockGuard outer(&lock);
        DpcSpinLockGuard again(&lock);
    });
}

TEST_F(LockGuard, TheVerifierSeesADpcGuardBelowDispatch) {
    // A fresh fiber runs at PASSIVE_LEVEL, below what the DPC guard's acquire requires.
    ExpectViolation(Violation::kIrqlMisuse, "KeAcquireSpinLockAtDpcLevel at PASSIVE_LEVEL", [] {
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        DpcSpinLockGuard wrongLevel(&lock);
    });
}

TEST_F(LockGuard, TheVerifierSeesAMutexGuardAtDispatch) {
    ExpectViolation(Violation::kMutexAtDispatch, "for a kernel mutex at DISPATCH_LEVEL", [] {
        KMUTEX mutex;
        KeInitializeMutex(&mutex, 0);
        // Raised first, so the guard's wait for the mutex happens at DISPATCH_LEVEL.
        KIRQL old = KeRaiseIrqlToDpcLevel();
        KernelMutexGuard atDispatch(&mutex);
        KeLowerIrql(old);
    });
}

TEST_F(LockGuard, KernelMutexIsHeldForTheScopeAndGivenBackByEachGuard) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    std::vector<std::string> log;
    RunOk([&] {
        {
            KernelMutexGuard outer(&mutex);
            // The contender spawns while main holds the mutex, so its guard blocks until main's
            // outer guard releases.
            scheduler_.Spawn("contender", [&] {
                KernelMutexGuard guard(&mutex);
                log.push_back("contender has it");
            });
            {
                KernelMutexGuard recursive(&mutex);  // the owner does not block on itself
            }
            // The recursive guard gave back only its own acquisition, so the mutex stays owned,
            // with state 0.
            EXPECT_EQ(KeReadStateMutex(&mutex), 0) << "the outer guard still holds it";
            // The delay lets the contender run and block. Main logs before its scope ends, so the
            // contender can only log after.
            LARGE_INTEGER delay = Relative(kMillisecond);
            (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
            log.push_back("main leaves its scope");
        }
        LARGE_INTEGER delay = Relative(kMillisecond);
        (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
        // The second delay lets the contender take the mutex, log and release it, leaving it
        // signaled (1).
        EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    });
    // Checked after the run, once both fibers have ended.
    EXPECT_EQ(log, (std::vector<std::string>{"main leaves its scope", "contender has it"}));
}

// A system thread that ends itself unwinds its stack, and the guard gives the mutex back.
TEST_F(LockGuard, KernelMutexIsGivenBackWhenTheThreadEndsItself) {
    RunOk([&] {
        KMUTEX mutex;
        KeInitializeMutex(&mutex, 0);
        HANDLE handle;
        ASSERT_EQ(Nt{PsCreateSystemThread(
                      &handle, 0, nullptr, nullptr, nullptr,
                      [](PVOID context) {
                          // The thread ends by unwinding its stack, so this guard's destructor
                          // releases the mutex on the way out.
                          KernelMutexGuard guard(static_cast<KMUTEX*>(context));
                          (void)PsTerminateSystemThread(STATUS_CANCELLED);
                      },
                      &mutex)},
                  Nt{STATUS_SUCCESS});
        (void)ZwClose(handle);
        LARGE_INTEGER timeout = Relative(kMillisecond);
        // Success within the 1 ms timeout shows the ended thread released the mutex rather than
        // leaving it owned. Main then gives back its own acquisition.
        EXPECT_EQ(Nt{KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &timeout)},
                  Nt{STATUS_SUCCESS});
        KeReleaseMutex(&mutex, FALSE);
    });
}

}  // namespace
}  // namespace platform::testing
