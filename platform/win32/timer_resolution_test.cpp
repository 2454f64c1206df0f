// The clock tick user-mode waits wake on: 15.625 ms until a process asks for finer,
// the finest period held by any process in effect, withdrawn with its process; kernel
// waits keep their exact due times; the clocks a program reads.
#include "platform/win32/timer_resolution.h"

#include <gtest/gtest.h>

#include "platform/kernel/dispatcher.h"
#include "platform/win32/user_process_test_fixture.h"
#include "platform/win32/windows.h"

namespace platform {
namespace {

using TimerResolutionTest = testing::UserProcessTest;

// 15.625 ms: the clock's default period.
constexpr VirtualTime kDefaultTick = 156'250;

TEST_F(TimerResolutionTest, SleepsAndTimeOutsEndOnTheClockTick) {
    const struct {
        UINT periodMs;  // 0: none asked for
        DWORD sleepMs;
        VirtualTime takes;
    } cases[] = {
        {0, 1, kDefaultTick},       // the program that forgot timeBeginPeriod(1)
        {1, 1, kMillisecond},       // the one that did not
        {0, 16, 2 * kDefaultTick},  // just past one tick: the next
        {0, 0, 0},                  // gives up the rest of its turn only
        {5, 7, 10 * kMillisecond},  // 5 ms ticks: the second
        {20, 1, kDefaultTick},      // coarser than the default: the default stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "period " << c.periodMs << ", Sleep(" << c.sleepMs << ")");
        Machine machine;  // from time 0: a tick of every period
        Process& process = machine.NewProcess("sleeper.exe");
        const RunOutcome outcome = machine.RunIn(process, [&] {
            if (c.periodMs != 0) {
                EXPECT_EQ(timeBeginPeriod(c.periodMs), TIMERR_NOERROR);
            }
            Sleep(c.sleepMs);
            EXPECT_EQ(machine.Now(), c.takes);
        });
        EXPECT_TRUE(outcome.Ok()) << outcome;
    }
}

TEST_F(TimerResolutionTest, APeriodHoldsForEveryProcessUntilItsProcessLetsGoOrEnds) {
    Process& asker = machine_.NewProcess("asker.exe");
    auto sleepOne = [&] {
        VirtualTime took = 0;
        In([&] {
            const VirtualTime start = machine_.Now();
            Sleep(1);
            took = machine_.Now() - start;
        });
        return took;
    };
    InProcess(asker, [] {
        EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
        EXPECT_EQ(timeEndPeriod(1), TIMERR_NOCANDO);  // held by nobody
        EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
        EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    });
    EXPECT_EQ(sleepOne(), kMillisecond);  // another process's request serves this one
    In([] { EXPECT_EQ(timeEndPeriod(1), TIMERR_NOCANDO); });  // not this process's to end
    InProcess(asker, [] { EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR); });
    EXPECT_EQ(sleepOne(), kMillisecond);      // one request of two still held
    InProcess(asker, [&] { asker.End(0); });  // its ending withdraws the other
    EXPECT_EQ(machine_.kernel().TimerResolution(), kDefaultTick);
    const VirtualTime took = sleepOne();
    EXPECT_GT(took, kMillisecond);
    EXPECT_LE(took, kDefaultTick);
}

TEST_F(TimerResolutionTest, WaitTimeOutsRoundUpButKernelWaitsKeepTheirTimes) {
    In([&] {
        const HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        VirtualTime start = machine_.Now();
        EXPECT_EQ(WaitForSingleObject(never, 20), WAIT_TIMEOUT);
        EXPECT_EQ(machine_.Now() - start, 2 * kDefaultTick);
        start = machine_.Now();
        EXPECT_EQ(WaitForSingleObject(never, 0), WAIT_TIMEOUT);  // a poll waits not at all
        EXPECT_EQ(machine_.Now(), start);

        start = machine_.Now();
        LARGE_INTEGER interval{.QuadPart = -kMillisecond};
        EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
        EXPECT_EQ(machine_.Now() - start, kMillisecond);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        start = machine_.Now();
        LARGE_INTEGER timeout{.QuadPart = -3 * kMillisecond};
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout),
                  STATUS_TIMEOUT);
        EXPECT_EQ(machine_.Now() - start, 3 * kMillisecond);
        CloseHandle(never);
    });
}

TEST_F(TimerResolutionTest, ClocksReadVirtualTime) {
    In([&] {
        Sleep(20);  // wakes at 31.25 ms
        ASSERT_EQ(machine_.Now(), 2 * kDefaultTick);
        LARGE_INTEGER frequency{}, count{};
        ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
        ASSERT_TRUE(QueryPerformanceCounter(&count));
        EXPECT_EQ(frequency.QuadPart, 10'000'000);
        EXPECT_EQ(count.QuadPart, 2 * kDefaultTick);
        EXPECT_EQ(timeGetTime(), 31u);  // whole milliseconds at the last tick
        LARGE_INTEGER interval{.QuadPart = -10 * kMillisecond};
        (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);  // 41.25 ms, between ticks
        EXPECT_EQ(timeGetTime(), 31u);  // the tick counter has not moved
        ASSERT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
        EXPECT_EQ(timeGetTime(), 41u);
        timeEndPeriod(1);
    });
}

}  // namespace
}  // namespace platform
