/*
 * Serves the user-mode clock calls from the kernel's virtual clock and its timer resolution. Each
 * process keeps a multiset holding one entry per successful timeBeginPeriod, and each begin or end
 * passes a set or clear request for that period to Kernel::SetTimerResolution. ReleaseTimerPeriods
 * clears whatever a process still holds. User-mode deadlines are rounded up to the current tick,
 * timeGetTime truncates now down to it, and the performance counter reads virtual time unrounded.
 */
#include "platform/win32/timer_resolution.h"

#include <set>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/kernel.h"
#include "platform/object/object_manager.h"
#include "platform/win32/last_error.h"
#include "platform/win32/library.h"

namespace platform {
namespace {

// The key of each process's periods among its statics.
constexpr char kPeriodsKey = 0;

// A multiset so that two timeBeginPeriod(1) calls need two timeEndPeriod(1); it is stored among
// the process's statics under the address of kPeriodsKey.
std::multiset<UINT>& PeriodsOf(Process& process) {
    return ProcessStaticOf<std::multiset<UINT>>(process, &kPeriodsKey);
}

VirtualTime Now() {
    return Kernel::Current().scheduler().Now();
}

}  // namespace

VirtualTime ClockTick() {
    return static_cast<VirtualTime>(Kernel::Current().TimerResolution());
}

VirtualTime UserWakeTime(VirtualTime due) {
    if (due == kNever) return kNever;
    const VirtualTime tick = ClockTick();
    // With tick 156'250, a due of 10'000 gives (10'000 + 156'249) / 156'250 = 1, waking at
    // 156'250; a due already on a tick stays where it is.
    return (due + tick - 1) / tick * tick;
}

VirtualTime UserDeadlineAfter(DWORD milliseconds) {
    if (milliseconds == INFINITE) return kNever;
    // Not rounded, so a zero time-out polls instead of waiting for the next tick.
    if (milliseconds == 0) return Now();
    return UserWakeTime(Now() + VirtualTime{milliseconds} * kMillisecond);
}

void ReleaseTimerPeriods(Process& process) {
    std::multiset<UINT>& periods = PeriodsOf(process);
    for (UINT period : periods) {
        (void)Kernel::Current().SetTimerResolution(period * static_cast<ULONG>(kMillisecond),
                                                   false);
    }
    periods.clear();
}

}  // namespace platform

DWORD timeGetTime() {
    const platform::VirtualTime tick = platform::ClockTick();
    // Truncates to the last tick before converting: at 412'500 with tick 156'250 this gives
    // 312'500, read as 31 ms until the next tick passes.
    return static_cast<DWORD>(platform::Now() / tick * tick / platform::kMillisecond);
}

MMRESULT timeBeginPeriod(UINT periodMs) {
    // The longest period Windows reports it can give (timeGetDevCaps' wPeriodMax).
    constexpr UINT kLongestPeriodMs = 1'000'000;
    if (periodMs == 0 || periodMs > kLongestPeriodMs) return TIMERR_NOCANDO;
    platform::PeriodsOf(platform::CurrentProcess()).insert(periodMs);
    (void)platform::Kernel::Current().SetTimerResolution(
        periodMs * static_cast<ULONG>(platform::kMillisecond), true);
    return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT periodMs) {
    std::multiset<UINT>& periods = platform::PeriodsOf(platform::CurrentProcess());
    auto it = periods.find(periodMs);
    if (it == periods.end()) return TIMERR_NOCANDO;
    // Erases one entry only, so a period begun twice is still held after one end.
    periods.erase(it);
    (void)platform::Kernel::Current().SetTimerResolution(
        periodMs * static_cast<ULONG>(platform::kMillisecond), false);
    return TIMERR_NOERROR;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (count == nullptr) return platform::FailWithError(ERROR_INVALID_PARAMETER);
    count->QuadPart = platform::Now();
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (frequency == nullptr) return platform::FailWithError(ERROR_INVALID_PARAMETER);
    frequency->QuadPart = platform::kSecond;
    return TRUE;
}
