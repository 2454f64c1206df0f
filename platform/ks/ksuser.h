// The user side of kernel streaming: what a client calls to make a pin instance on a
// filter it opened. States, resets and stream data then go to the pin's handle as
// DeviceIoControl requests (IOCTL_KS_PROPERTY, IOCTL_KS_RESET_STATE,
// IOCTL_KS_WRITE_STREAM, IOCTL_KS_READ_STREAM).
#pragma once

#include "platform/ks/ks_connect.h"
#include "platform/win32/win32_types.h"

// Creates a pin on `filterHandle` from `connect`, which a KSDATAFORMAT (FormatSize
// bytes) follows in memory. The pin's handle takes overlapped requests. Gives
// ERROR_SUCCESS, or the Win32 error of the driver's answer (*connectionHandle is then
// INVALID_HANDLE_VALUE).
DWORD KsCreatePin(HANDLE filterHandle, const KSPIN_CONNECT* connect, DWORD desiredAccess,
                  HANDLE* connectionHandle);
