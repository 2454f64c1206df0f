// The clocks a user-mode program reads and the grain its waits wake on.
//
// The machine's clock interrupt fires every 15.625 ms unless some process asks for a
// finer period with timeBeginPeriod (or a driver with ExSetTimerResolution): the finest
// period asked for and still held is in effect for every process. A user-mode wait's
// time-out and Sleep end at the first clock tick at or after their due time, as on
// Windows, so a program that forgets to ask for 1 ms sleeps 15.625 ms for Sleep(1).
// Kernel waits (KeWaitFor..., KeDelayExecutionThread) keep their exact due times.
//
// A process's periods are its own: they are withdrawn when it ends, as Windows does.
#pragma once

#include "platform/sched/virtual_time.h"
#include "platform/win32/win32_types.h"

using MMRESULT = UINT;
inline constexpr MMRESULT TIMERR_NOERROR = 0;
inline constexpr MMRESULT TIMERR_NOCANDO = 97;

// Milliseconds since the machine booted, advancing at each clock tick.
DWORD timeGetTime();
// Asks for a clock period of `periodMs` (1 or more) while the process holds it;
// TIMERR_NOCANDO for 0.
MMRESULT timeBeginPeriod(UINT periodMs);
// Withdraws one request of `periodMs`; TIMERR_NOCANDO when the process holds none.
MMRESULT timeEndPeriod(UINT periodMs);

// The performance counter runs at 10 MHz on virtual time, so it reads in 100-ns units.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

namespace platform {

class Process;

// The clock period in effect, in 100-ns units.
VirtualTime ClockTick();
// When a user-mode wait due at `due` wakes: the first clock tick at or after it (kNever
// stays kNever).
VirtualTime UserWakeTime(VirtualTime due);
// The due time of a user-mode time-out of `milliseconds` from now: now for 0, kNever
// for INFINITE, otherwise on the clock's grain.
VirtualTime UserDeadlineAfter(DWORD milliseconds);
// Withdraws every period `process` still holds (it is ending).
void ReleaseTimerPeriods(Process& process);

}  // namespace platform
