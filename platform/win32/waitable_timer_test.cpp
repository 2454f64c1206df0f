// Waitable timers: relative and absolute due times, once and periodic, manual and
// automatic reset, cancelled; all firing on the clock tick.
#include "platform/win32/waitable_timer.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/win32/user_process_test_fixture.h"
#include "platform/win32/windows.h"

namespace platform {
namespace {

using WaitableTimerTest = testing::UserProcessTest;

constexpr VirtualTime kDefaultTick = 156'250;

// When each of the first `count` waits on `timer` was satisfied.
std::vector<VirtualTime> Firings(HANDLE timer, int count) {
    std::vector<VirtualTime> times;
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(WaitForSingleObject(timer, INFINITE), WAIT_OBJECT_0);
        times.push_back(Machine::Current()->Now());
    }
    return times;
}

TEST_F(WaitableTimerTest, APeriodicTimerFiresOnTheTickAfterEachDueTime) {
    const struct {
        UINT periodMs;  // the process's timer period, 0 for none
        std::vector<VirtualTime> firings;
    } cases[] = {
        // Due at 5 ms, then every 10 ms.
        {1, {5 * kMillisecond, 15 * kMillisecond, 25 * kMillisecond}},
        // The same timer on 15.625 ms ticks: 5 → 15.625, 15 → 15.625 (already signalled
        // when the wait comes back, so at once), 25 → 31.25.
        {0, {kDefaultTick, kDefaultTick, 2 * kDefaultTick}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.periodMs);
        Machine machine;
        Process& process = machine.NewProcess("timed.exe");
        const RunOutcome outcome = machine.RunIn(process, [&] {
            if (c.periodMs != 0) timeBeginPeriod(c.periodMs);
            const HANDLE timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
            ASSERT_NE(timer, nullptr);
            LARGE_INTEGER due{.QuadPart = -5 * kMillisecond};
            ASSERT_TRUE(SetWaitableTimer(timer, &due, 10, nullptr, nullptr, FALSE));
            EXPECT_EQ(Firings(timer, 3), c.firings);
            EXPECT_TRUE(CancelWaitableTimer(timer));
            EXPECT_EQ(WaitForSingleObject(timer, 100), WAIT_TIMEOUT);  // no more firings
            CloseHandle(timer);
        });
        EXPECT_TRUE(outcome.Ok()) << outcome;
    }
}

TEST_F(WaitableTimerTest, ResetKindsAbsoluteTimesAndWhatSettingDoes) {
    In([&] {
        timeBeginPeriod(1);
        const HANDLE manual = CreateWaitableTimerA(nullptr, TRUE, nullptr);
        const HANDLE automatic = CreateWaitableTimerW(nullptr, FALSE, nullptr);
        // Absolute: a system time, 3 ms after now.
        LARGE_INTEGER due{.QuadPart = Kernel::kBootSystemTime + machine_.Now() + 3 * kMillisecond};
        ASSERT_TRUE(SetWaitableTimer(manual, &due, 0, nullptr, nullptr, FALSE));
        ASSERT_TRUE(SetWaitableTimer(automatic, &due, 0, nullptr, nullptr, FALSE));
        const HANDLE both[] = {manual, automatic};
        EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(machine_.Now(), 3 * kMillisecond);
        // A manual-reset timer stays signalled; an automatic one let one wait through.
        EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
        // Setting it again clears the signal; a time already past fires at once.
        LARGE_INTEGER past{.QuadPart = Kernel::kBootSystemTime};
        ASSERT_TRUE(SetWaitableTimer(manual, &due, 0, nullptr, nullptr, FALSE));
        EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
        LARGE_INTEGER later{.QuadPart = -2 * kMillisecond};
        ASSERT_TRUE(SetWaitableTimer(manual, &later, 0, nullptr, nullptr, FALSE));
        EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
        ASSERT_TRUE(SetWaitableTimer(automatic, &past, 0, nullptr, nullptr, FALSE));
        EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
        EXPECT_EQ(machine_.Now(), 3 * kMillisecond);

        // What is refused.
        const struct {
            HANDLE timer;
            LONG period;
            PTIMERAPCROUTINE routine;
            DWORD error;
        } refused[] = {
            {nullptr, 0, nullptr, ERROR_INVALID_HANDLE},
            {manual, -1, nullptr, ERROR_INVALID_PARAMETER},
            {manual, 0, [](LPVOID, DWORD, DWORD) {}, ERROR_NOT_SUPPORTED},
        };
        for (const auto& r : refused) {
            EXPECT_FALSE(SetWaitableTimer(r.timer, &later, r.period, r.routine, nullptr, FALSE));
            EXPECT_EQ(GetLastError(), r.error);
        }
        EXPECT_EQ(CreateWaitableTimerA(nullptr, FALSE, "named"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
        CloseHandle(manual);
        CloseHandle(automatic);
        timeEndPeriod(1);
    });
}

}  // namespace
}  // namespace platform
