/*
 * Drives the spin-lock calls through the test kernel's scheduler. The tests cover the IRQL being
 * raised and restored around a lock and a nested lock, and a contender that waits until the holder
 * releases. They also cover two fibers that take two locks in opposite order and end in a reported
 * deadlock, and twenty stress seeds that check four workers never hold the lock at the same time.
 */
#include <string>
#include <vector>

#include "platform/kernel/kernel_fixture.h"

namespace platform::testing {
namespace {

using SpinLock = KernelTest;

TEST_F(SpinLock, RaisesToDispatchAndRestoresTheCallersLevel) {
    RunOk([&] {
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        // 99 is not PASSIVE_LEVEL, so the check proves that the call wrote the caller's level into
        // old.
        KIRQL old = 99;
        KeAcquireSpinLock(&lock, &old);
        EXPECT_EQ(old, PASSIVE_LEVEL);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        KeReleaseSpinLock(&lock, old);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

        old = KeAcquireSpinLockRaiseToDpc(&lock);
        KSPIN_LOCK inner;
        KeInitializeSpinLock(&inner);
        // The inner lock leaves the IRQL at DISPATCH_LEVEL on both acquire and release; only the
        // outer release lowers it.
        KeAcquireSpinLockAtDpcLevel(&inner);  // nested, already at DISPATCH_LEVEL
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        KeReleaseSpinLockFromDpcLevel(&inner);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        KeReleaseSpinLock(&lock, old);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    });
}

TEST_F(SpinLock, AContenderSpinsUntilTheHolderReleases) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::vector<std::string> log;
    scheduler_.Spawn("holder", [&] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        log.push_back("holder has it");
        // Another processor runs meanwhile; the holder keeps the lock until the
        // contender has tried, whichever order a stress seed runs them in.
        while (log.size() < 2) scheduler_.Yield();
        log.push_back("holder releases");
        KeReleaseSpinLock(&lock, old);
    });
    RunOk([&] {
        while (log.empty()) scheduler_.Yield();  // the holder goes first
        KIRQL old;
        log.push_back("contender tries");
        KeAcquireSpinLock(&lock, &old);
        log.push_back("contender has it");
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        EXPECT_EQ(lock.holder, scheduler_.CurrentFiber());
        KeReleaseSpinLock(&lock, old);
    });
    // "contender has it" can come after "holder releases" only if the contender's acquire waited
    // for the release.
    EXPECT_EQ(log, (std::vector<std::string>{"holder has it", "contender tries", "holder releases",
                                             "contender has it"}));
}

TEST_F(SpinLock, LocksTakenInOppositeOrderDeadlockWithBothHoldersNamed) {
    KSPIN_LOCK first, second;
    KeInitializeSpinLock(&first);
    KeInitializeSpinLock(&second);
    first.SetDebugName("first");
    second.SetDebugName("second");
    int firstLocksTaken = 0;
    auto lockBoth = [&](KSPIN_LOCK* a, KSPIN_LOCK* b) {
        KIRQL old;
        KeAcquireSpinLock(a, &old);
        ++firstLocksTaken;
        // The other processor takes its first lock meanwhile.
        while (firstLocksTaken < 2) scheduler_.Yield();
        KeAcquireSpinLockAtDpcLevel(b);
        ADD_FAILURE() << "took both locks";
    };
    scheduler_.Spawn("other", [&] { lockBoth(&second, &first); });
    // Neither second acquire can return, so the run can only end as a deadlock.
    const RunOutcome outcome = Run([&] { lockBoth(&first, &second); });
    EXPECT_EQ(outcome.end, RunEnd::kDeadlock);
    // For each fiber, the report names the lock it spins on, that lock's holder and its debug
    // name.
    EXPECT_NE(outcome.report.find("fiber 'other': spinning for spin lock held by 'main' 'first'"),
              std::string::npos)
        << outcome;
    EXPECT_NE(outcome.report.find("fiber 'main': spinning for spin lock held by 'other' 'second'"),
              std::string::npos)
        << outcome;
}

TEST_F(SpinLock, StressedContentionKeepsMutualExclusion) {
    // Many fibers increment a counter non-atomically under the lock, with the stress
    // mode switching at every chance it gets; any lapse of exclusion loses counts.
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        SchedulerOptions options;
        options.stressSeed = seed;
        // A fresh scheduler and kernel for each seed, so no seed's run inherits state from the one
        // before.
        Scheduler scheduler(options);
        Kernel kernel(scheduler);
        Kernel::Scope scope(kernel);
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        int counter = 0;
        bool inside = false;
        for (int f = 0; f < 4; ++f) {
            scheduler.Spawn("worker" + std::to_string(f), [&] {
                for (int i = 0; i < 50; ++i) {
                    KIRQL old;
                    KeAcquireSpinLock(&lock, &old);
                    EXPECT_FALSE(inside) << "two holders at once";
                    inside = true;
                    const int seen = counter;
                    // Preempting between the read and the write would lose an increment if two
                    // fibers were inside at once: 4 workers times 50 iterations give 200 only if
                    // they never overlap.
                    scheduler.MaybePreempt();
                    counter = seen + 1;
                    inside = false;
                    KeReleaseSpinLock(&lock, old);
                }
            });
        }
        // No main body is given; the spawned workers make up the whole run.
        const RunOutcome outcome = scheduler.Run(nullptr);
        ASSERT_TRUE(outcome.Ok()) << outcome;
        EXPECT_EQ(counter, 200) << "stress seed " << seed;
    }
}

}  // namespace
}  // namespace platform::testing
