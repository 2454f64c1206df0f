/*
 * Tests of the machine on its own. A run executes kernel code under virtual time and writes to the
 * machine's trace. Advance moves the clock and runs the fibers whose waits come due. Fibers still
 * blocked when the machine is destroyed are unwound while the kernel can still be called. A
 * verifier violation ends a run as a fault that carries a report.
 */
#include "platform/machine/machine.h"

#include <gtest/gtest.h>

#include "platform/kernel/ntddk.h"

namespace platform {
namespace {

TEST(Machine, RunsKernelCodeAndKeepsItsOwnTrace) {
    Machine machine;
    const RunOutcome outcome = machine.Run([] {
        EXPECT_EQ(Machine::Current()->Now(), 0);
        // A negative QuadPart is a relative delay, so the fiber sleeps 250 ms of virtual time from
        // 0, and the clock reads 250 ms after the run.
        LARGE_INTEGER delay{.QuadPart = -250 * kMillisecond};
        (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
        DbgPrint("awake");
    });
    ASSERT_TRUE(outcome.Ok()) << outcome;
    EXPECT_EQ(machine.Now(), 250 * kMillisecond);
    ASSERT_EQ(machine.trace().Lines().size(), 1u);
    // Each trace line is prefixed with the virtual time in seconds, to seven places, and the
    // fiber's name: here 0.25 s and "main".
    EXPECT_EQ(machine.trace().Lines()[0], "[0.2500000 s main] awake");
    EXPECT_EQ(Machine::Current(), nullptr) << "current only while it runs";
}

TEST(Machine, AdvanceRunsWhatIsDueAndLetsIdleTimePass) {
    Machine machine;
    int ticks = 0;
    machine.Spawn("ticker", [&] {
        for (;;) {
            LARGE_INTEGER delay{.QuadPart = -kSecond};
            (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
            ++ticks;
        }
    });
    // The ticker wakes at 1, 2 and 3 s, all within 3 s + 1, which gives three ticks. The next
    // Advance reaches 5 s + 1 and covers the wakes at 4 and 5 s.
    ASSERT_TRUE(machine.Advance(3 * kSecond + 1).Ok());
    EXPECT_EQ(ticks, 3);
    ASSERT_TRUE(machine.Advance(2 * kSecond).Ok());
    EXPECT_EQ(ticks, 5);
    EXPECT_EQ(machine.Now(), 5 * kSecond + 1);

    Machine idle;
    // A machine with no fibers still moves its clock by the full amount.
    ASSERT_TRUE(idle.Advance(kSecond).Ok());
    EXPECT_EQ(idle.Now(), kSecond);
}

TEST(Machine, FibersLeftRunningUnwindThroughTheKernelAtShutdown) {
    bool released = false;
    {
        Machine machine;
        static KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        machine.Spawn("holder", [&] {
            // This destructor runs only when the blocked fiber is unwound as the machine is
            // destroyed. So `released` turning true shows that the unwind happened and that pool
            // calls still worked during it.
            struct Cleanup {
                bool& flag;
                ~Cleanup() {
                    // Destructors may still call the kernel while the machine shuts down.
                    ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 4, PoolTag("Test")));
                    flag = true;
                }
            } cleanup{released};
            // A notification event that is never set, so the wait never returns and the fiber is
            // still blocked when the machine goes out of scope.
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            (void)KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        });
        ASSERT_TRUE(machine.Advance(kMillisecond).Ok());
    }
    EXPECT_TRUE(released);
}

TEST(Machine, AVerifierViolationEndsTheRunWithItsReport) {
    Machine machine;
    const RunOutcome outcome = machine.Run(
        [] {
            // Waiting at DISPATCH_LEVEL, even for a delay of one unit, is what the verifier
            // reports.
            KIRQL old = KeRaiseIrqlToDpcLevel();
            LARGE_INTEGER delay{.QuadPart = -1};
            (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
            KeLowerIrql(old);
        },
        "culprit");
    EXPECT_EQ(outcome.end, RunEnd::kFault);
    // The report names both the rule and the fiber, which takes the name passed to Run.
    EXPECT_NE(outcome.report.find("wait at DISPATCH_LEVEL"), std::string::npos) << outcome;
    EXPECT_NE(outcome.report.find("in fiber 'culprit'"), std::string::npos) << outcome;
    EXPECT_EQ(machine.kernel().LastViolation(), Violation::kWaitAtDispatch);
}

}  // namespace
}  // namespace platform
