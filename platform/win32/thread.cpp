/*
 * Controls threads through the scheduler's fibers. ThreadOf resolves a handle, or the
 * current-thread pseudo-handle, to a KTHREAD that has a fiber. Each call then asks the kernel
 * scheduler to suspend, resume, reprioritize or change the boost of that fiber. BasePriorityOf and
 * LevelOf translate between THREAD_PRIORITY_* levels and base priorities. Affinity is only checked
 * against kProcessorMask and stored on the KTHREAD; the scheduler does not use it.
 */
#include "platform/win32/thread.h"

#include "platform/kernel/kernel.h"
#include "platform/object/object_manager.h"
#include "platform/object/system_thread.h"
#include "platform/win32/last_error.h"

namespace platform {
namespace {

// GetCurrentProcess and GetCurrentThread hand out these values. ThreadOf and
// GetProcessAffinityMask recognise them before looking in the handle table.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

// The thread a handle of the calling process names, or null with ERROR_INVALID_HANDLE.
KTHREAD* ThreadOf(HANDLE handle) {
    KTHREAD* thread = handle == kCurrentThread
                          ? Kernel::Current().CurrentThread().thread
                          : CurrentProcess().Handles().LookupAs<KTHREAD>(handle);
    // A KTHREAD without a fiber cannot be scheduled, so it is treated like an unknown handle.
    if (thread == nullptr || thread->fiber == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return thread;
}

Scheduler& Threads() {
    return Kernel::Current().scheduler();
}

// A level's base priority in the normal priority class; -1 for no level.
int BasePriorityOf(int level) {
    switch (level) {
        case THREAD_PRIORITY_IDLE:
            return 1;
        case THREAD_PRIORITY_TIME_CRITICAL:
            return kHighestDynamicPriority;
        case THREAD_PRIORITY_LOWEST:
        case THREAD_PRIORITY_BELOW_NORMAL:
        case THREAD_PRIORITY_NORMAL:
        case THREAD_PRIORITY_ABOVE_NORMAL:
        case THREAD_PRIORITY_HIGHEST:
            // The five middle levels are offsets from normal: with normal at 8, HIGHEST (2) gives
            // 10 and LOWEST (-2) gives 6.
            return kNormalPriority + level;
        default:
            return -1;
    }
}

int LevelOf(int basePriority) {
    // Reverses BasePriorityOf. Anything at or below 1 reads as idle and anything at the top reads
    // as time-critical; base 6 gives 6 - 8 = -2, THREAD_PRIORITY_LOWEST.
    if (basePriority <= 1) return THREAD_PRIORITY_IDLE;
    if (basePriority >= kHighestDynamicPriority) return THREAD_PRIORITY_TIME_CRITICAL;
    return basePriority - kNormalPriority;
}

}  // namespace
}  // namespace platform

HANDLE GetCurrentThread() {
    return platform::kCurrentThread;
}

HANDLE GetCurrentProcess() {
    return platform::kCurrentProcess;
}

DWORD SuspendThread(HANDLE handle) {
    KTHREAD* thread = platform::ThreadOf(handle);
    // (DWORD)-1 is the error return, with the last error already set by ThreadOf.
    if (thread == nullptr) return static_cast<DWORD>(-1);
    // The count is checked before suspending, so a thread at 127 is refused instead of being
    // pushed past the limit.
    if (thread->fiber->SuspendCount() >= MAXIMUM_SUSPEND_COUNT) {
        SetLastError(ERROR_SIGNAL_REFUSED);
        return static_cast<DWORD>(-1);
    }
    // The scheduler returns the count before this suspension, which is what SuspendThread gives
    // back.
    return platform::Threads().Suspend(*thread->fiber);
}

DWORD ResumeThread(HANDLE handle) {
    KTHREAD* thread = platform::ThreadOf(handle);
    if (thread == nullptr) return static_cast<DWORD>(-1);
    return platform::Threads().Resume(*thread->fiber);
}

BOOL SetThreadPriority(HANDLE handle, int level) {
    KTHREAD* thread = platform::ThreadOf(handle);
    if (thread == nullptr) return FALSE;
    const int base = platform::BasePriorityOf(level);
    if (base < 0) return platform::FailWithError(ERROR_INVALID_PARAMETER);
    platform::Threads().SetPriority(*thread->fiber, base);
    return TRUE;
}

int GetThreadPriority(HANDLE handle) {
    KTHREAD* thread = platform::ThreadOf(handle);
    if (thread == nullptr) return THREAD_PRIORITY_ERROR_RETURN;
    return platform::LevelOf(thread->fiber->BasePriority());
}

BOOL SetThreadPriorityBoost(HANDLE handle, BOOL disable) {
    KTHREAD* thread = platform::ThreadOf(handle);
    if (thread == nullptr) return FALSE;
    // The API passes "disable" but the scheduler takes "enabled", hence the inversion;
    // GetThreadPriorityBoost inverts it back.
    platform::Threads().SetPriorityBoost(*thread->fiber, disable == FALSE);
    return TRUE;
}

BOOL GetThreadPriorityBoost(HANDLE handle, BOOL* disable) {
    KTHREAD* thread = platform::ThreadOf(handle);
    if (thread == nullptr) return FALSE;
    if (disable == nullptr) return platform::FailWithError(ERROR_INVALID_PARAMETER);
    *disable = platform::Threads().PriorityBoost(*thread->fiber) ? FALSE : TRUE;
    return TRUE;
}

DWORD_PTR SetThreadAffinityMask(HANDLE handle, DWORD_PTR mask) {
    KTHREAD* thread = platform::ThreadOf(handle);
    if (thread == nullptr) return 0;
    // An empty mask, or one with a bit outside 0x3 such as 0x4, is refused.
    if (mask == 0 || (mask & ~platform::kProcessorMask) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // An affinityMask of 0 means none was ever set, so the full mask 0x3 is reported as the
    // previous one.
    const DWORD_PTR previous =
        thread->affinityMask != 0 ? thread->affinityMask : platform::kProcessorMask;
    thread->affinityMask = mask;
    return previous;
}

BOOL GetProcessAffinityMask(HANDLE process, DWORD_PTR* processMask, DWORD_PTR* systemMask) {
    // Only the current-process pseudo-handle or a Process handle held by the caller is accepted.
    if (process != platform::kCurrentProcess &&
        platform::CurrentProcess().Handles().LookupAs<platform::Process>(process) == nullptr) {
        return platform::FailWithError(ERROR_INVALID_HANDLE);
    }
    if (processMask == nullptr || systemMask == nullptr) {
        return platform::FailWithError(ERROR_INVALID_PARAMETER);
    }
    *processMask = platform::kProcessorMask;
    *systemMask = platform::kProcessorMask;
    return TRUE;
}
