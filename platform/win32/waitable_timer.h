// Waitable timers: kernel timers a user-mode program waits on by handle. A
// notification (manual-reset) timer stays signalled from its due time until it is set
// again; a synchronization (auto-reset) timer lets one wait through each time it fires.
// A periodic timer fires again every period after its first due time. Like every
// user-mode wait, a timer fires on the machine's clock tick at or after its due time
// (timer_resolution.h); the period counts from the due time, not from the tick.
#pragma once

#include "platform/win32/win32_types.h"

using PTIMERAPCROUTINE = void (*)(LPVOID argument, DWORD timerLowValue, DWORD timerHighValue);

// An unnamed timer, not set. Names are not offered: null with ERROR_NOT_SUPPORTED.
HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, LPCSTR name);
HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, LPCWSTR name);
// Sets the timer not signalled and arms it: `dueTime` negative is relative, in 100-ns
// units; positive is an absolute system time (a time already past fires it as it is
// set).
// `periodMs` 0 fires once. No completion routines are queued here: a routine gives
// ERROR_NOT_SUPPORTED. `resume` is accepted and has no effect.
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG periodMs,
                      PTIMERAPCROUTINE completionRoutine, LPVOID argument, BOOL resume);
// Disarms the timer; its signal state stays as it is.
BOOL CancelWaitableTimer(HANDLE timer);
