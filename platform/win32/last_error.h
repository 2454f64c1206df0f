// Each thread's last Win32 error, kept in its thread context.
#pragma once

#include "platform/core/status.h"

DWORD GetLastError();
void SetLastError(DWORD error);

namespace platform {
// Sets the last error from a failed status and gives FALSE, for `return Fail(s);`.
BOOL FailWithStatus(NTSTATUS status);
BOOL FailWithError(DWORD error);
}  // namespace platform
