// User-mode events and waits on handles, on the machine's virtual time. A wait can
// be on any object a handle names that can be waited on: events, waitable timers,
// threads, processes. Named events live under "\BaseNamedObjects". Time-outs and Sleep
// end on the machine's clock tick (timer_resolution.h).
#pragma once

#include "platform/win32/win32_types.h"

// An event; manual reset or automatic, initially set or not. Creating a name that
// exists opens the existing event and sets ERROR_ALREADY_EXISTS.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// WAIT_OBJECT_0 (+ index), WAIT_TIMEOUT, or WAIT_FAILED with the last error set
// (ERROR_INVALID_HANDLE for a handle the process does not hold).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
// Lets at least `milliseconds` of virtual time pass for the calling thread: up to the
// first clock tick at or after that.
void Sleep(DWORD milliseconds);
// As Sleep; no asynchronous procedure calls are queued to threads here, so an
// alertable sleep always runs its full time and gives 0.
DWORD SleepEx(DWORD milliseconds, BOOL alertable);

// Closes any handle of the calling process; ERROR_INVALID_HANDLE for one it does not
// hold (closed already, or another process's).
BOOL CloseHandle(HANDLE handle);
