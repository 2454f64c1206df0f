/*
 * Reads and writes lastError on the kernel's current thread, so each thread sees only its own;
 * FailWithStatus first converts its status with RtlNtStatusToDosError.
 */
#include "platform/win32/last_error.h"

#include "platform/kernel/kernel.h"

DWORD GetLastError() {
    return platform::Kernel::Current().CurrentThread().lastError;
}

void SetLastError(DWORD error) {
    platform::Kernel::Current().CurrentThread().lastError = error;
}

BOOL platform::FailWithStatus(NTSTATUS status) {
    SetLastError(RtlNtStatusToDosError(status));
    return FALSE;
}

BOOL platform::FailWithError(DWORD error) {
    SetLastError(error);
    return FALSE;
}
