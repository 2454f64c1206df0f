/*
 * Implements the kernel's event, mutex, wait and clock calls on top of the scheduler's fibers and
 * virtual clock. Every wait goes through Wait, which first lets CheckWait apply the verifier's
 * IRQL rules, then turns the Windows time-out into a deadline on the scheduler's clock, and
 * finally maps the scheduler's result back to an NTSTATUS. Setting or clearing an event and
 * releasing a mutex end with MaybePreempt, as each can let another thread run. Every clock reads
 * the same scheduler time in 100-ns units, and system time is that time plus
 * Kernel::kBootSystemTime.
 */
#include "platform/kernel/dispatcher.h"

#include "platform/kernel/kernel.h"
#include "platform/kernel/verifier.h"

using platform::Kernel;
using platform::Violation;
using platform::VirtualTime;

// Text for verifier and deadlock reports, such as "synchronization event (not signalled)".
std::string KEVENT::Describe() const {
    return std::string(type == NotificationEvent ? "notification" : "synchronization") +
           " event (" + (signaled ? "signalled" : "not signalled") + ")";
}

std::string KMUTEX::Describe() const {
    return owner ? "kernel mutex held by '" + owner->Name() + "'" : "kernel mutex (free)";
}

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state) {
    event->type = type;
    event->signaled = state != 0;
}

// The previous state is read before Signal, so setting an event that is already signalled returns
// 1. The preemption point follows because Signal may have woken a waiter; it is skipped when no
// scheduler is current.
LONG KeSetEvent(KEVENT* event, KPRIORITY, BOOLEAN) {
    const LONG previous = event->signaled ? 1 : 0;
    event->Signal();
    if (auto* scheduler = platform::Scheduler::Current()) scheduler->MaybePreempt();
    return previous;
}

// Unlike KeClearEvent, this gives the previous state and offers no preemption point.
LONG KeResetEvent(KEVENT* event) {
    const LONG previous = event->signaled ? 1 : 0;
    event->signaled = false;
    return previous;
}

// A reset is a store another processor may meet at any point, as a set is.
void KeClearEvent(KEVENT* event) {
    event->signaled = false;
    if (auto* scheduler = platform::Scheduler::Current()) scheduler->MaybePreempt();
}

LONG KeReadStateEvent(KEVENT* event) {
    return event->signaled ? 1 : 0;
}

// The level is not used; a fresh mutex has no owner and a recursion of zero, so KeReadStateMutex
// reads 1.
void KeInitializeMutex(KMUTEX* mutex, ULONG) {
    mutex->owner = nullptr;
    mutex->recursion = 0;
}

// The verifier reports a release by any thread but the owner. The return value is the recursion
// count before this release: 2 for the first of two releases by an owner that acquired twice. The
// mutex frees and wakes its waiters only when ReleaseByOwner brings the count to zero.
LONG KeReleaseMutex(KMUTEX* mutex, BOOLEAN) {
    Kernel& kernel = Kernel::Current();
    if (mutex->owner != kernel.scheduler().CurrentFiber()) {
        platform::VerifierViolation(Violation::kReleaseNotHeld,
                                    "KeReleaseMutex of a " + mutex->Describe() + " by '" +
                                        kernel.CurrentThreadName() + "'");
    }
    const LONG previous = mutex->recursion;
    mutex->ReleaseByOwner();
    kernel.scheduler().MaybePreempt();
    return previous;
}

LONG KeReadStateMutex(KMUTEX* mutex) {
    return mutex->owner == nullptr ? 1 : 0;
}

namespace {

// Null gives no deadline. A negative value is relative: with now at 5 s and a time-out of -2 s,
// now - value gives 7 s. Any other value, zero included, is an absolute system time, shifted by
// the boot time onto the scheduler's clock, so a system time of boot + 7 s also gives 7 s.
VirtualTime Deadline(const Kernel& kernel, PLARGE_INTEGER timeout, VirtualTime now) {
    if (timeout == nullptr) return platform::kNever;
    const LONGLONG value = timeout->QuadPart;
    if (value < 0) return now - value;
    return value - Kernel::kBootSystemTime;  // absolute system time; a past one polls
}

// The verifier's rules for every kernel wait.
void CheckWait(Kernel& kernel, DispatcherObject* const* objects, ULONG count,
               PLARGE_INTEGER timeout, const char* what) {
    // Nothing is checked below DISPATCH_LEVEL. At or above it, a wait on any kernel mutex is
    // reported, and so is every wait that is not a zero-time-out poll, whether its time-out is
    // null or non-zero.
    const KIRQL irql = kernel.CurrentThread().irql;
    if (irql < DISPATCH_LEVEL) return;
    for (ULONG i = 0; i < count; ++i) {
        if (dynamic_cast<KMUTEX*>(objects[i]) != nullptr) {
            platform::VerifierViolation(
                Violation::kMutexAtDispatch,
                std::string(what) + " for a kernel mutex at " + platform::IrqlName(irql));
        }
    }
    if (timeout == nullptr || timeout->QuadPart != 0) {
        platform::VerifierViolation(
            Violation::kWaitAtDispatch,
            std::string(what) + (timeout ? " with a non-zero time-out" : " without a time-out") +
                " at " + platform::IrqlName(irql));
    }
}

NTSTATUS Wait(DispatcherObject* const* objects, ULONG count, platform::WaitType type,
              PLARGE_INTEGER timeout, const char* what) {
    Kernel& kernel = Kernel::Current();
    CheckWait(kernel, objects, count, timeout, what);
    platform::Scheduler& scheduler = kernel.scheduler();
    // The dispatcher objects are copied into the Waitable pointers that the scheduler's span
    // takes.
    platform::Waitable* waitables[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < count; ++i) waitables[i] = objects[i];
    const int result =
        scheduler.Wait({waitables, count}, type, Deadline(kernel, timeout, scheduler.Now()), what);
    // Any other result is the index of the object that satisfied the wait, so a wait-any ended by
    // the second object gives STATUS_WAIT_1, and an index of 0 gives STATUS_WAIT_0, which is the
    // value of STATUS_SUCCESS.
    if (result == platform::kWaitTimedOut) return STATUS_TIMEOUT;
    if (result == platform::kWaitAborted) return STATUS_UNSUCCESSFUL;
    return STATUS_WAIT_0 + result;
}

}  // namespace

NTSTATUS KeWaitForSingleObject(DispatcherObject* object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER timeout) {
    return Wait(&object, 1, platform::WaitType::kAny, timeout, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, DispatcherObject* objects[], WAIT_TYPE waitType,
                                  KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout,
                                  void*) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
        platform::VerifierViolation(Violation::kIrqlMisuse, "KeWaitForMultipleObjects with " +
                                                                std::to_string(count) +
                                                                " objects (1 to 64 allowed)");
    }
    // WaitAll maps to the scheduler's wait-all; every other value maps to wait-any.
    return Wait(objects, count,
                waitType == WaitAll ? platform::WaitType::kAll : platform::WaitType::kAny, timeout,
                "KeWaitForMultipleObjects");
}

// A delay is a wait on no objects, so the same IRQL rules apply: at DISPATCH_LEVEL only a zero
// interval passes. The thread sleeps until the deadline and the call always returns
// STATUS_SUCCESS.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    Kernel& kernel = Kernel::Current();
    CheckWait(kernel, nullptr, 0, interval, "KeDelayExecutionThread");
    platform::Scheduler& scheduler = kernel.scheduler();
    scheduler.SleepUntil(Deadline(kernel, interval, scheduler.Now()), "KeDelayExecutionThread");
    return STATUS_SUCCESS;
}

ULONGLONG KeQueryInterruptTime() {
    return static_cast<ULONGLONG>(Kernel::Current().scheduler().Now());
}

// This is the inverse of Deadline's absolute case: boot time plus the scheduler's clock.
void KeQuerySystemTime(PLARGE_INTEGER currentTime) {
    currentTime->QuadPart = Kernel::kBootSystemTime + Kernel::Current().scheduler().Now();
}

// The counter is the clock itself, so at 10,000,000 ticks a second one tick is 100 ns and the
// value equals KeQueryInterruptTime.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency) {
    if (performanceFrequency != nullptr) performanceFrequency->QuadPart = 10'000'000;
    LARGE_INTEGER counter;
    counter.QuadPart = Kernel::Current().scheduler().Now();
    return counter;
}

// The Kernel records the request and decides the value returned; this call only turns the BOOLEAN
// into a bool.
ULONG ExSetTimerResolution(ULONG desiredTime, BOOLEAN setResolution) {
    return Kernel::Current().SetTimerResolution(desiredTime, setResolution != 0);
}
