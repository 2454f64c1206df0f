// The Win32 types and constants the user-mode calls share.
#pragma once

#include "platform/core/status.h"
#include "platform/core/types.h"

using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

// The state of one overlapped request: Internal holds its NTSTATUS (STATUS_PENDING
// while it runs), InternalHigh the bytes it transferred; hEvent is set when it ends.
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

// A window, as the calls that take one name it (no windows exist yet).
struct HWND__;
using HWND = HWND__*;

// A loaded library, and an export taken from one (cast to its own type to be called).
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE__*;
using FARPROC = void (*)();
