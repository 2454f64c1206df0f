// Threads from user mode: started suspended and resumed, run by priority, their boosts,
// affinity, exit codes and waits on their handles.
#include "platform/win32/thread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/user_process_test_fixture.h"
#include "platform/win32/windows.h"

namespace platform {
namespace {

using ThreadTest = testing::UserProcessTest;

// Passed to each WaitThenLog thread: the event it waits on, the log it appends to, and the name it
// logs.
struct Shared {
    HANDLE go;
    std::vector<std::string>* log;
    const char* name;
};

// Returns 7 so the tests can check that GetExitCodeThread reports the thread's return value.
DWORD WaitThenLog(LPVOID parameter) {
    auto& shared = *static_cast<Shared*>(parameter);
    WaitForSingleObject(shared.go, INFINITE);
    shared.log->push_back(shared.name);
    return 7;
}

// Three threads are released by one event at the same moment, so the scheduler's priority order
// alone decides who logs first.
TEST_F(ThreadTest, ATimeCriticalThreadRunsBeforeANormalOneReadyAtTheSameTime) {
    In([&] {
        std::vector<std::string> log;
        // Manual reset, so one SetEvent releases all three waiters.
        const HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        Shared normal{go, &log, "normal"}, critical{go, &log, "time-critical"},
            idle{go, &log, "idle"};
        // Started in this order; all three wait on one event.
        const HANDLE threads[] = {CreateThread(nullptr, 0, &WaitThenLog, &normal, 0, nullptr),
                                  CreateThread(nullptr, 0, &WaitThenLog, &idle, 0, nullptr),
                                  CreateThread(nullptr, 0, &WaitThenLog, &critical, 0, nullptr)};
        EXPECT_TRUE(SetThreadPriority(threads[1], THREAD_PRIORITY_IDLE));
        EXPECT_TRUE(SetThreadPriority(threads[2], THREAD_PRIORITY_TIME_CRITICAL));
        EXPECT_EQ(GetThreadPriority(threads[2]), THREAD_PRIORITY_TIME_CRITICAL);
        EXPECT_EQ(GetThreadPriority(threads[0]), THREAD_PRIORITY_NORMAL);
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
        // 3 is none of the THREAD_PRIORITY_* levels, so BasePriorityOf refuses it.
        EXPECT_FALSE(SetThreadPriority(threads[0], 3));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        // The new threads get to run up to their wait, so SetEvent wakes all three together.
        Sleep(1);  // all three are waiting
        SetEvent(go);
        EXPECT_EQ(WaitForMultipleObjects(3, threads, TRUE, INFINITE), WAIT_OBJECT_0);
        // Boosts raise each woken thread one level, idle 1 to 2 and normal 8 to 9, while
        // time-critical stays at 15. The order stays time-critical, normal, idle, even though
        // time-critical was started last.
        EXPECT_EQ(log, (std::vector<std::string>{"time-critical", "normal", "idle"}));
        for (HANDLE thread : threads) {
            DWORD code = 0;
            EXPECT_TRUE(GetExitCodeThread(thread, &code));
            EXPECT_EQ(code, 7u);
            CloseHandle(thread);
        }
        CloseHandle(go);
    });
}

TEST_F(ThreadTest, ASuspendedThreadStartsWhenItsCountComesBackToZero) {
    In([&] {
        std::vector<std::string> log;
        // Created already set, so once the thread is allowed to run it never blocks.
        const HANDLE go = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        Shared shared{go, &log, "ran"};
        const HANDLE thread =
            CreateThread(nullptr, 0, &WaitThenLog, &shared, CREATE_SUSPENDED, nullptr);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        // A thread that has never run still reports STILL_ACTIVE.
        EXPECT_EQ(code, STILL_ACTIVE);
        // A new suspended thread has a count of 1; suspending it again returns 1 and leaves 2.
        EXPECT_EQ(SuspendThread(thread), 1u);
        EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
        // Resuming returns the previous count of 2 and leaves 1, so the thread still does not run.
        EXPECT_EQ(ResumeThread(thread), 2u);
        EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);  // still 1
        EXPECT_TRUE(log.empty());
        // Returns 1 and leaves 0, and only now does the thread start.
        EXPECT_EQ(ResumeThread(thread), 1u);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(log, std::vector<std::string>{"ran"});
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, 7u);
        // A null handle is held by no process, so ResumeThread fails with (DWORD)-1.
        EXPECT_EQ(ResumeThread(nullptr), static_cast<DWORD>(-1));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        CloseHandle(thread);
        CloseHandle(go);
    });
}

TEST_F(ThreadTest, BoostsAndAffinityAreKeptAndChecked) {
    In([&] {
        const HANDLE thread = CreateThread(
            nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, nullptr);
        BOOL disabled = TRUE;
        ASSERT_TRUE(GetThreadPriorityBoost(thread, &disabled));
        // GetThreadPriorityBoost reports "disabled" as FALSE, so boosts are on for a new thread.
        EXPECT_FALSE(disabled);  // on for a new thread
        ASSERT_TRUE(SetThreadPriorityBoost(thread, TRUE));
        ASSERT_TRUE(GetThreadPriorityBoost(thread, &disabled));
        EXPECT_TRUE(disabled);
        ResumeThread(thread);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);

        DWORD_PTR processMask = 0, systemMask = 0;
        ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask));
        EXPECT_EQ(processMask, 0x3u);
        EXPECT_EQ(systemMask, 0x3u);
        // No mask was set on this thread before, so the previous mask is the full 0x3.
        EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), 0x2), 0x3u);
        // The previous mask is now 0x2, the one set by the call above.
        EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), processMask), 0x2u);
        // 0 is empty and 0x4 names a third processor; both are refused.
        for (DWORD_PTR refused : {DWORD_PTR{0}, DWORD_PTR{0x4}}) {
            // The last error is cleared first, so the check below sees only the error from this
            // call.
            SetLastError(0);
            EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), refused), 0u);
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        }
    });
}

}  // namespace
}  // namespace platform
