// Threads from user mode beyond their start (process.h): suspension, the priority the
// scheduler runs them at, priority boosts and processor affinity. A thread is named by
// its handle or by GetCurrentThread's pseudo-handle.
//
// Priorities are those of a process of the normal priority class: the thread's level
// (THREAD_PRIORITY_*) gives its base priority from 1 (idle) through 8 (normal) to 15
// (time-critical); the scheduler runs a ready thread of higher priority first. Boosts
// are on for every thread CreateThread starts unless turned off: such a thread woken
// from a wait by an object runs a level higher for one turn, up to 15. (A program's
// first thread and the threads tests and tools run code on are not boosted.)
//
// The machine has two processors; affinity is checked and kept but, with every thread
// run by one scheduler, changes nothing of the order threads run in.
#pragma once

#include "platform/win32/win32_types.h"

inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// The most a thread's suspend count may reach.
inline constexpr DWORD MAXIMUM_SUSPEND_COUNT = 127;

// Pseudo-handles: the calling thread and process, valid only for the caller.
HANDLE GetCurrentThread();
HANDLE GetCurrentProcess();

// The previous suspend count, or (DWORD)-1 with the last error set
// (ERROR_INVALID_HANDLE; ERROR_SIGNAL_REFUSED past MAXIMUM_SUSPEND_COUNT).
DWORD SuspendThread(HANDLE thread);
DWORD ResumeThread(HANDLE thread);

// ERROR_INVALID_PARAMETER for a level that is none of THREAD_PRIORITY_*.
BOOL SetThreadPriority(HANDLE thread, int priority);
// The thread's level, or THREAD_PRIORITY_ERROR_RETURN.
int GetThreadPriority(HANDLE thread);
BOOL SetThreadPriorityBoost(HANDLE thread, BOOL disablePriorityBoost);
BOOL GetThreadPriorityBoost(HANDLE thread, BOOL* disablePriorityBoost);

// The previous mask, or 0 with ERROR_INVALID_PARAMETER for a mask that is empty or names
// a processor outside the process's mask.
DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR affinityMask);
BOOL GetProcessAffinityMask(HANDLE process, DWORD_PTR* processAffinityMask,
                            DWORD_PTR* systemAffinityMask);

namespace platform {
// The processors of every machine: two.
inline constexpr DWORD_PTR kProcessorMask = 0x3;
}  // namespace platform
