/*
 * Checks that the kernel's verifier ends a run with a fault and a named violation for each misuse
 * it watches. These are blocking waits at or above DISPATCH_LEVEL, paged pool allocated or touched
 * at DISPATCH_LEVEL, releasing a lock or mutex that is not held, and retaking a held spin lock.
 * They also include double and foreign frees, mismatched tags, blocks left at driver unload and
 * lowering the IRQL upward. The waits run as one parameterised suite, in which each case supplies
 * a body plus the violation and report text it must produce. The other tests use the fixture's
 * ExpectViolation, and one test shows that a zero time-out poll at DISPATCH_LEVEL passes.
 */
#include <cstring>
#include <ostream>
#include <string>

#include "platform/kernel/kernel_fixture.h"

namespace platform::testing {
namespace {

constexpr ULONG kBuac = PoolTag("Buac");
constexpr ULONG kPcNw = PoolTag("PcNw");

using VerifierTest = KernelTest;

// Waits the verifier refuses at DISPATCH_LEVEL: a wait that could block would hang the
// processor, whether it has a time-out or waits for ever, and even on an object that is
// signalled already (the classic deadlock is the one whose object is not).
struct DispatchWaitCase {
    // Becomes the instance's test name through the name generator, and is what PrintTo shows.
    const char* name;
    Violation violation;
    // Searched for right after the "DRIVER VERIFIER: <violation>: " prefix, so it must be the
    // start of the detail text.
    const char* fragment;  // of the report
    // Runs in the test's main fiber and is expected never to return.
    void (*body)();

    // Lets gtest print a case by its name rather than as raw bytes.
    friend void PrintTo(const DispatchWaitCase& c, std::ostream* os) { *os << c.name; }
};

// A notification event, set or not.
void InitializeEvent(KEVENT* event, bool set) {
    KeInitializeEvent(event, NotificationEvent, set ? TRUE : FALSE);
}

const DispatchWaitCase kDispatchWaits[] = {
    {"WithATimeOut", Violation::kWaitAtDispatch,
     "KeWaitForSingleObject with a non-zero time-out at DISPATCH_LEVEL",
     [] {
         KEVENT event;
         InitializeEvent(&event, false);
         (void)KeRaiseIrqlToDpcLevel();
         // Negative times are relative, in 100-nanosecond units, so -10 is one microsecond: short,
         // but not zero, and the non-zero time-out is what makes this a violation.
         LARGE_INTEGER timeout{.QuadPart = -10};
         (void)KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
     }},
    {"ForEverOnASignalledEvent", Violation::kWaitAtDispatch,
     "KeWaitForSingleObject without a time-out at DISPATCH_LEVEL",
     [] {
         KEVENT event;
         // The event is set before the raise, so the wait could complete at once; it is reported
         // regardless.
         InitializeEvent(&event, true);
         (void)KeRaiseIrqlToDpcLevel();
         (void)KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
     }},
    {"ForEverOnSeveral", Violation::kWaitAtDispatch,
     "KeWaitForMultipleObjects without a time-out at DISPATCH_LEVEL",
     [] {
         KEVENT first, second;
         InitializeEvent(&first, true);
         InitializeEvent(&second, true);
         DispatcherObject* objects[] = {&first, &second};
         (void)KeRaiseIrqlToDpcLevel();
         (void)KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                        nullptr);
     }},
    {"ForEverAboveDispatch", Violation::kWaitAtDispatch,
     "KeWaitForSingleObject without a time-out at HIGH_LEVEL",
     [] {
         KEVENT event;
         InitializeEvent(&event, true);
         KIRQL old;
         // HIGH_LEVEL is above DISPATCH_LEVEL, and the report names the actual level.
         KeRaiseIrql(HIGH_LEVEL, &old);
         (void)KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
     }},
    {"DelayUnderASpinLock", Violation::kWaitAtDispatch,
     "KeDelayExecutionThread with a non-zero time-out at DISPATCH_LEVEL",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL old;
         // The spin lock's raise to DISPATCH_LEVEL is what makes the delay a violation.
         KeAcquireSpinLock(&lock, &old);
         LARGE_INTEGER delay{.QuadPart = -10'000};
         (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
     }},
    // A kernel mutex may block its waiter whatever the time-out says.
    {"MutexEvenWithAZeroTimeOut", Violation::kMutexAtDispatch,
     "KeWaitForSingleObject for a kernel mutex at DISPATCH_LEVEL",
     [] {
         KMUTEX mutex;
         KeInitializeMutex(&mutex, 0);
         (void)KeRaiseIrqlToDpcLevel();
         // A zero time-out, which the poll test below allows for an event, is still reported for a
         // mutex.
         LARGE_INTEGER zero{};
         (void)KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero);
     }},
};

class DispatchWait : public KernelTest, public ::testing::WithParamInterface<DispatchWaitCase> {};

TEST_P(DispatchWait, IsAVerifierFault) {
    const DispatchWaitCase& c = GetParam();
    const RunOutcome outcome = Run([&] {
        c.body();
        ADD_FAILURE() << "ran on after the wait";
        // Reached only if the body returned; lowering the IRQL keeps the run from also ending at a
        // raised level on top of the failure.
        KeLowerIrql(PASSIVE_LEVEL);
    });
    EXPECT_EQ(outcome.end, RunEnd::kFault) << outcome;
    EXPECT_EQ(kernel_.LastViolation(), c.violation) << outcome;
    EXPECT_NE(outcome.report.find(std::string("DRIVER VERIFIER: ") + ViolationName(c.violation) +
                                  ": " + c.fragment),
              std::string::npos)
        << outcome;
    // The report also names the fiber that broke the rule.
    EXPECT_NE(outcome.report.find("in fiber 'main'"), std::string::npos) << outcome;
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatchWait, ::testing::ValuesIn(kDispatchWaits),
                         [](const ::testing::TestParamInfo<DispatchWaitCase>& info) {
                             // Gives each instance the case's name as its suffix, e.g.
                             // Cases/DispatchWait.IsAVerifierFault/WithATimeOut.
                             return std::string(info.param.name);
                         });

TEST_F(VerifierTest, AZeroTimeOutPollIsAllowedAtDispatch) {
    RunOk([] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, TRUE);
        // A zero time-out never blocks, so the verifier lets it through at DISPATCH_LEVEL, and the
        // set event satisfies the wait.
        KIRQL old = KeRaiseIrqlToDpcLevel();
        LARGE_INTEGER zero{};
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero),
                  STATUS_SUCCESS);
        KeLowerIrql(old);
    });
}

TEST_F(VerifierTest, PagedPoolAllocatedOrFreedAtDispatch) {
    ExpectViolation(Violation::kPagedPoolAtDispatch, "paged allocation of 16 bytes, tag 'Buac'",
                    [] {
                        KIRQL old = KeRaiseIrqlToDpcLevel();
                        // The check fires on the allocation call itself, before any of the memory
                        // is used.
                        ExAllocatePoolWithTag(PagedPool, 16, kBuac);
                        KeLowerIrql(old);
                    });
}

TEST_F(VerifierTest, PagedPoolTouchedAtDispatch) {
    char* block = nullptr;
    ExpectViolation(Violation::kPagedPoolAtDispatch, "paged pool touched by thread 'main'", [&] {
        block = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, 64, kBuac));
        // At PASSIVE_LEVEL the arena is open, so the write goes straight through.
        block[0] = 1;  // fine at PASSIVE_LEVEL
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        // The arena is inaccessible here. The handler reopens it, records the violation and lets
        // this write finish, and the run ends at a later safe point.
        block[1] = 2;  // faults; the run ends when the lock is released
        KeReleaseSpinLock(&lock, old);
        ADD_FAILURE() << "ran on after the violation";
    });
    // The block is readable after the run because the fault handler reopened the arena.
    EXPECT_EQ(block[1], 2) << "the touching instruction completes";
}

TEST_F(VerifierTest, ReleasingALockThatIsNotHeld) {
    ExpectViolation(Violation::kReleaseNotHeld, "KeReleaseSpinLock of a spin lock (free)", [] {
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        // The IRQL is raised by hand so that the release is the only misuse.
        KIRQL old = KeRaiseIrqlToDpcLevel();
        KeReleaseSpinLock(&lock, old);
    });
}

TEST_F(VerifierTest, ReleasingAMutexOwnedByAnotherThread) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    KEVENT owned;
    KeInitializeEvent(&owned, NotificationEvent, FALSE);
    scheduler_.Spawn("owner", [&] {
        (void)KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        KeSetEvent(&owned, IO_NO_INCREMENT, FALSE);
        // The owner sleeps while holding the mutex, so main's release finds it held by 'owner'.
        LARGE_INTEGER forever{.QuadPart = -kSecond};
        (void)KeDelayExecutionThread(KernelMode, FALSE, &forever);
    });
    ExpectViolation(Violation::kReleaseNotHeld, "kernel mutex held by 'owner' by 'main'", [&] {
        (void)KeWaitForSingleObject(&owned, Executive, KernelMode, FALSE, nullptr);
        // main waits for the event, not the mutex, so it never owns the mutex it releases.
        KeReleaseMutex(&mutex, FALSE);
    });
}

TEST_F(VerifierTest, SpinLockTakenAgainByItsHolder) {
    ExpectViolation(Violation::kSpinLockRecursion, "'main' acquired a spin lock it holds", [] {
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        // The first acquire made 'main' the holder, so the retake is caught before any wait.
        KeAcquireSpinLockAtDpcLevel(&lock);
    });
}

TEST_F(VerifierTest, DoubleFreeAndFreeOfForeignMemory) {
    ExpectViolation(Violation::kDoubleFree, "block freed twice, tag 'Buac'", [] {
        void* block = ExAllocatePoolWithTag(NonPagedPool, 8, kBuac);
        ExFreePoolWithTag(block, kBuac);
        // The first free put the address in the freed set, so the second free is reported as
        // "freed twice".
        ExFreePoolWithTag(block, kBuac);
    });
}

TEST_F(VerifierTest, ForeignFree) {
    static int notPool;
    // A static int is neither a live block nor a freed one, which makes this the foreign case;
    // ExFreePool passes no tag, so the report shows none.
    ExpectViolation(Violation::kDoubleFree, "free of memory pool never gave",
                    [] { ExFreePool(&notPool); });
}

TEST_F(VerifierTest, FreeWithTheWrongTag) {
    ExpectViolation(Violation::kWrongTag, "block of tag 'Buac', 8 bytes, freed with tag 'PcNw'",
                    [] {
                        void* block = ExAllocatePoolWithTag(NonPagedPool, 8, kBuac);
                        // The report gives the block's own tag and size first, then the tag the
                        // free used.
                        ExFreePoolWithTag(block, kPcNw);
                    });
}

TEST_F(VerifierTest, PoolOutstandingAtDriverUnload) {
    ExpectViolation(Violation::kPoolLeakAtUnload,
                    "BRNHDUAC.sys unloaded with 1 block(s) outstanding:\n"
                    "tag 'PcNw' non-paged 136 bytes (allocation #2)",
                    [&] {
                        // Allocation #1 is freed at once, so only #2 remains; the number in the
                        // report counts attempts, not live blocks.
                        ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 10, kBuac));
                        ExAllocatePoolWithTag(NonPagedPool, 136, kPcNw);
                        // The name-only CheckUnload counts every block whose tag is not a platform
                        // tag.
                        kernel_.pool().CheckUnload("BRNHDUAC.sys");
                    });
}

TEST_F(VerifierTest, IrqlMisuse) {
    // Lowering to a level above the current one is reported, with both levels named.
    ExpectViolation(Violation::kIrqlMisuse, "KeLowerIrql to DISPATCH_LEVEL from PASSIVE_LEVEL",
                    [] { KeLowerIrql(DISPATCH_LEVEL); });
}

}  // namespace
}  // namespace platform::testing
