/*
 * Checks the dispatcher calls against a scheduler whose clock moves only while threads wait, so
 * every expected time is exact. Interrupt time starts at zero, and two 1 ms delays read as 20000,
 * so kMillisecond is 10,000 units. The tests cover the three forms of time-out, how each event
 * type releases waiters, pool-freed objects, wait-any and wait-all, mutex recursion, thread exit
 * and join, locks left held by a thread that ended, and the record of timer-resolution requests.
 * Some tests build their own Scheduler and Kernel inside a Kernel::Scope; the others run a body
 * through the fixture's RunOk or Run.
 */
#include <string>
#include <vector>

#include "platform/kernel/kernel_fixture.h"

namespace platform::testing {
namespace {

using Dispatcher = KernelTest;

// The relative wait times out at 5 s. The absolute one, 2 s past the current system time, times
// out at 7 s. The zero one polls and leaves the clock at 7 s. The 50 ms delay then makes the 10
// MHz counter read 7 s + 50 ms.
TEST_F(Dispatcher, TimeOutsRelativeAbsoluteAndZero) {
    RunOk([&] {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        LARGE_INTEGER relative = Relative(5 * kSecond);
        EXPECT_EQ(Nt{KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &relative)},
                  Nt{STATUS_TIMEOUT});
        EXPECT_EQ(KeQueryInterruptTime(), static_cast<ULONGLONG>(5 * kSecond));

        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        LARGE_INTEGER absolute;
        absolute.QuadPart = now.QuadPart + 2 * kSecond;
        EXPECT_EQ(Nt{KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &absolute)},
                  Nt{STATUS_TIMEOUT});
        EXPECT_EQ(KeQueryInterruptTime(), static_cast<ULONGLONG>(7 * kSecond));

        LARGE_INTEGER zero{};
        EXPECT_EQ(Nt{KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &zero)},
                  Nt{STATUS_TIMEOUT});
        EXPECT_EQ(KeQueryInterruptTime(), static_cast<ULONGLONG>(7 * kSecond));

        LARGE_INTEGER delay = Relative(50 * kMillisecond);
        EXPECT_EQ(Nt{KeDelayExecutionThread(KernelMode, FALSE, &delay)}, Nt{STATUS_SUCCESS});
        LARGE_INTEGER frequency;
        const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
        EXPECT_EQ(frequency.QuadPart, 10'000'000);
        EXPECT_EQ(counter.QuadPart, 7 * kSecond + 50 * kMillisecond);
    });
}

// Runs once for each event type, with a fresh scheduler each time. Waiters a, b and c each wait up
// to 1 s. The setter sets the event after 1 ms, and its 0 confirms the event was not yet set.
TEST_F(Dispatcher, NotificationEventReleasesAllSynchronizationEventOne) {
    for (EVENT_TYPE type : {NotificationEvent, SynchronizationEvent}) {
        Scheduler scheduler;
        Kernel kernel(scheduler);
        Kernel::Scope scope(kernel);
        KEVENT event;
        KeInitializeEvent(&event, type, FALSE);
        std::vector<std::string> released;
        for (const char* name : {"a", "b", "c"}) {
            scheduler.Spawn(name, [&, name] {
                LARGE_INTEGER timeout = Relative(kSecond);
                if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) ==
                    STATUS_SUCCESS) {
                    released.push_back(name);
                }
            });
        }
        Fiber& setter = scheduler.Spawn("setter", [&] {
            LARGE_INTEGER delay = Relative(kMillisecond);
            (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
            EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
        });
        ASSERT_TRUE(scheduler.Run(&setter).Ok());
        ASSERT_TRUE(scheduler.Run(nullptr).Ok());
        // A notification event wakes all three in the order they began waiting and stays
        // signalled. A synchronization event is taken by the first waiter's Acquire, so b and c
        // reach their 1 s time-out and the event reads 0.
        if (type == NotificationEvent) {
            EXPECT_EQ(released, (std::vector<std::string>{"a", "b", "c"}));
            EXPECT_EQ(KeReadStateEvent(&event), 1);
        } else {
            EXPECT_EQ(released, (std::vector<std::string>{"a"}));  // the oldest waiter
            EXPECT_EQ(KeReadStateEvent(&event), 0);
        }
    }
}

// Drivers keep their events and locks in pool memory and free it without running
// destructors, as a kernel does: objects that many threads waited for must leave
// nothing behind (the sanitizer build reports anything kept).
TEST_F(Dispatcher, ObjectsInPoolMemoryThatThreadsWaitedForLeaveNothingWhenFreed) {
    // The event and mutex are built with placement new in pool memory, and the block is freed with
    // ExFreePoolWithTag alone, so no destructor runs on either.
    struct Shared {
        KEVENT event;
        KMUTEX mutex;
    };
    Scheduler scheduler;
    Kernel kernel(scheduler);
    Kernel::Scope scope(kernel);
    auto* shared =
        new (ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Shared), PoolTag("Test"))) Shared;
    KeInitializeEvent(&shared->event, NotificationEvent, FALSE);
    KeInitializeMutex(&shared->mutex, 0);
    int woken = 0;
    // Forty waiters block on the event without a time-out. Once the event is set they pass the
    // mutex one at a time, each holding it across a 1 ms delay, so woken reaches 40 only if every
    // waiter queued on the mutex is woken in turn.
    for (int i = 0; i < 40; ++i) {
        scheduler.Spawn("waiter " + std::to_string(i), [&] {
            (void)KeWaitForSingleObject(&shared->event, Executive, KernelMode, FALSE, nullptr);
            // One at a time holds the mutex across a delay; the others queue on it.
            (void)KeWaitForSingleObject(&shared->mutex, Executive, KernelMode, FALSE, nullptr);
            LARGE_INTEGER delay = Relative(kMillisecond);
            (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
            ++woken;
            KeReleaseMutex(&shared->mutex, FALSE);
        });
    }
    Fiber& setter = scheduler.Spawn("setter", [&] {
        LARGE_INTEGER delay = Relative(kMillisecond);
        (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
        KeSetEvent(&shared->event, IO_NO_INCREMENT, FALSE);
    });
    ASSERT_TRUE(scheduler.Run(&setter).Ok());
    ASSERT_TRUE(scheduler.Run(nullptr).Ok());
    EXPECT_EQ(woken, 40);
    ExFreePoolWithTag(shared, PoolTag("Test"));
}

TEST_F(Dispatcher, WaitForMultipleObjectsAnyAndAll) {
    RunOk([&] {
        // a is a notification event and b a synchronization event, so only a wait on b resets it.
        KEVENT a, b;
        KeInitializeEvent(&a, NotificationEvent, FALSE);
        KeInitializeEvent(&b, SynchronizationEvent, FALSE);
        DispatcherObject* both[] = {&a, &b};
        HANDLE setter;
        // The system thread sets b after 3 ms. Its handle is closed at once, and the thread still
        // runs to its end.
        ASSERT_EQ(Nt{PsCreateSystemThread(
                      &setter, 0, nullptr, nullptr, nullptr,
                      [](PVOID e) {
                          LARGE_INTEGER delay{.QuadPart = -3 * kMillisecond};
                          (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
                          KeSetEvent(static_cast<KEVENT*>(e), IO_NO_INCREMENT, FALSE);
                      },
                      &b)},
                  Nt{STATUS_SUCCESS});
        (void)ZwClose(setter);
        // Only b becomes set, so the wait-any returns index 1 at 3 ms, and b's Acquire resets it.
        EXPECT_EQ(Nt{KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE,
                                              nullptr, nullptr)},
                  Nt{STATUS_WAIT_1});
        EXPECT_EQ(KeQueryInterruptTime(), static_cast<ULONGLONG>(3 * kMillisecond));
        EXPECT_EQ(KeReadStateEvent(&b), 0) << "the wait took the synchronization event";

        KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
        LARGE_INTEGER timeout = Relative(kMillisecond);
        // With a still clear, the wait-all times out after 1 ms and takes nothing, so b stays
        // signalled.
        EXPECT_EQ(Nt{KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE,
                                              &timeout, nullptr)},
                  Nt{STATUS_TIMEOUT});
        EXPECT_EQ(KeReadStateEvent(&b), 1) << "a failed wait-all takes nothing";
        KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
        // Once both events are set the wait-all succeeds. Acquire resets b, while a, a
        // notification event, stays set.
        EXPECT_EQ(Nt{KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE,
                                              &timeout, nullptr)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(KeReadStateEvent(&b), 0);
    });
}

// The fixture thread acquires twice, so it must release twice. The other thread blocks until the
// second release at 2 ms (20000 units) and takes the mutex at that same instant, as the trace line
// shows.
TEST_F(Dispatcher, MutexIsRecursiveForItsOwnerAndExcludesOthers) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    std::vector<std::string> log;
    RunOk([&] {
        EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);  // again: the owner does not block on itself
        HANDLE handle;
        ASSERT_EQ(Nt{PsCreateSystemThread(
                      &handle, 0, nullptr, nullptr, nullptr,
                      [](PVOID context) {
                          auto* m = static_cast<KMUTEX*>(context);
                          (void)KeWaitForSingleObject(m, Executive, KernelMode, FALSE, nullptr);
                          DbgPrint("other got it at %llu",
                                   static_cast<unsigned long long>(KeQueryInterruptTime()));
                          KeReleaseMutex(m, FALSE);
                      },
                      &mutex)},
                  Nt{STATUS_SUCCESS});
        LARGE_INTEGER delay = Relative(kMillisecond);
        (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
        // The first release only brings the recursion count down to 1, so the mutex still reads as
        // held.
        KeReleaseMutex(&mutex, FALSE);
        EXPECT_EQ(KeReadStateMutex(&mutex), 0) << "still held once";
        (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
        log.push_back("released at " + std::to_string(KeQueryInterruptTime()));
        KeReleaseMutex(&mutex, FALSE);

        // To join, the thread object is taken from the handle and waited on until the thread ends.
        // The reference is dropped before the handle is closed, and a second close of the same
        // handle fails.
        PVOID object;
        ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(KeWaitForSingleObject(static_cast<KTHREAD*>(object), Executive, KernelMode, FALSE,
                                        nullptr),
                  STATUS_SUCCESS);
        ObDereferenceObject(object);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
        EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    });
    EXPECT_EQ(log, (std::vector<std::string>{"released at 20000"}));
    EXPECT_TRUE(platform::Trace::Current().Contains("other got it at 20000"));
}

// SetNextSystemThreadName names the thread created next. The thread runs at PASSIVE_LEVEL and ends
// itself; its exit status stays on the KTHREAD and is read after a wait on it.
TEST_F(Dispatcher, SystemThreadsCanEndThemselvesAndBeJoined) {
    RunOk([&] {
        HANDLE handle;
        platform::SetNextSystemThreadName("worker");
        ASSERT_EQ(PsCreateSystemThread(
                      &handle, 0, nullptr, nullptr, nullptr,
                      [](PVOID) {
                          EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
                          (void)PsTerminateSystemThread(STATUS_CANCELLED);
                      },
                      nullptr),
                  STATUS_SUCCESS);
        PVOID object;
        ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr),
                  STATUS_SUCCESS);
        auto* thread = static_cast<KTHREAD*>(object);
        EXPECT_EQ(thread->fiber->Name(), "worker");
        (void)KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(Nt{thread->exitStatus}, Nt{STATUS_CANCELLED});
        (void)ZwClose(handle);
    });
}

// A thread nothing joins is freed when it ends, unless a lock still names it: a later
// thread must not inherit the lock by taking its place, and the report names the one
// that ended holding it.
TEST_F(Dispatcher, AnUnjoinedThreadThatEndsHoldingLocksStaysTheirHolder) {
    // The mutex's debug name appears in the deadlock report next to the name of its holder.
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    mutex.SetDebugName("config");
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    auto takeBoth = [&] {
        (void)KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        return old;
    };
    std::vector<std::string> log;
    const RunOutcome outcome = Run([&] {
        LARGE_INTEGER delay = Relative(kMillisecond);
        // This is the count of scheduler objects before any detached thread exists.
        const std::size_t objects = scheduler_.Counts().objects;
        // tidy takes both locks and releases them; after the delay the count is back at the
        // baseline, so a detached thread that ended holding nothing was freed.
        scheduler_.SpawnDetached("tidy", [&] {
            const KIRQL old = takeBoth();
            KeReleaseSpinLock(&lock, old);
            KeReleaseMutex(&mutex, FALSE);
        });
        (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
        EXPECT_EQ(scheduler_.Counts().objects, objects) << "a thread that let go was kept";

        // leaver ends holding both locks. The count stays one above the baseline because the locks
        // still name it.
        scheduler_.SpawnDetached("leaver", [&] { (void)takeBoth(); });
        (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
        EXPECT_EQ(scheduler_.Counts().objects, objects + 1) << "the holder was freed";
        // Short threads after it, which could be given the freed one's place.
        for (int i = 0; i < 4; ++i) {
            // Each of four short threads polls the mutex with a zero time-out and then reads the
            // spin lock's description. The refused poll and the lock still naming leaver show that
            // no new thread took leaver's place as holder.
            scheduler_.SpawnDetached("next", [&] {
                LARGE_INTEGER poll{};
                log.push_back(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll) ==
                                      STATUS_TIMEOUT
                                  ? "refused"
                                  : "taken");
                log.push_back(lock.Describe());
            });
        }
        (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
        (void)KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    });
    // The fixture thread's last wait has no time-out and is on a mutex whose holder has ended, so
    // it cannot finish. The run therefore ends in deadlock, and the report names leaver and the
    // config mutex.
    EXPECT_EQ(outcome.end, RunEnd::kDeadlock) << outcome;
    EXPECT_NE(outcome.report.find("kernel mutex held by 'leaver' 'config'"), std::string::npos)
        << outcome;
    // The four threads logged two entries each, checked pair by pair: the poll's result, then the
    // lock's description.
    for (std::size_t i = 0; i + 1 < log.size(); i += 2) {
        EXPECT_EQ(log[i], "refused");
        EXPECT_EQ(log[i + 1], "spin lock held by 'leaver'");
    }
    EXPECT_EQ(log.size(), 8u);
}

// The kernel keeps both the request and its withdrawal, in order, each with its set flag. Each
// call returns the resolution in effect afterward, which is 10000 while the request stands.
TEST_F(Dispatcher, TimerResolutionRequestsAreRecorded) {
    RunOk([&] {
        EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 10000u);
        EXPECT_EQ(ExSetTimerResolution(10000, FALSE), 156250u);
    });
    ASSERT_EQ(kernel_.TimerResolutionRequests().size(), 2u);
    EXPECT_TRUE(kernel_.TimerResolutionRequests()[0].set);
    EXPECT_FALSE(kernel_.TimerResolutionRequests()[1].set);
}

}  // namespace
}  // namespace platform::testing
