// Access tokens: what a process may do. Each process has one token, its user's: an
// elevated token (an administrator's, started elevated) or a standard one. A token
// holds privileges, each enabled or not; a program enables the ones it needs
// (AdjustTokenPrivileges) through a handle opened with the right to adjust them.
// InitiateSystemShutdown needs the shutdown privilege enabled and is recorded by the
// machine's session (session.h).
#pragma once

#include "platform/win32/win32_types.h"

struct LUID {
    DWORD LowPart;
    LONG HighPart;
    friend bool operator==(const LUID&, const LUID&) = default;
};
struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];  // PrivilegeCount of them
};
struct TOKEN_ELEVATION {
    DWORD TokenIsElevated;
};
enum TOKEN_INFORMATION_CLASS { TokenElevation = 20 };

inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;
inline constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;
inline constexpr const char* SE_SHUTDOWN_NAME = "SeShutdownPrivilege";
inline constexpr const char* SE_LOAD_DRIVER_NAME = "SeLoadDriverPrivilege";

// A handle of the token of `process` (GetCurrentProcess() for the caller's own) with
// `access`.
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
// The LUID of a privilege by name on the local machine (a null or empty system name);
// ERROR_NO_SUCH_PRIVILEGE for a name Windows does not have.
BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, LUID* luid);
// Enables or disables the privileges of `newState` (or disables all). Needs
// TOKEN_ADJUST_PRIVILEGES (ERROR_ACCESS_DENIED). Succeeds also when the token lacks
// some of them: the last error is then ERROR_NOT_ALL_ASSIGNED, else ERROR_SUCCESS. The
// previous state of what changed goes to `previousState` when given.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, TOKEN_PRIVILEGES* newState,
                           DWORD bufferLength, TOKEN_PRIVILEGES* previousState,
                           DWORD* returnLength);
// TokenElevation only; needs TOKEN_QUERY.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information,
                         DWORD length, DWORD* returnLength);

// Asks the local machine (a null or empty name) to shut down after `timeoutSeconds`;
// needs the caller's shutdown privilege enabled (ERROR_PRIVILEGE_NOT_HELD). The machine
// records the request; ERROR_BAD_NETPATH for another machine.
BOOL InitiateSystemShutdownA(LPSTR machineName, LPSTR message, DWORD timeoutSeconds,
                             BOOL forceAppsClosed, BOOL rebootAfterShutdown);

namespace platform {
class Process;
// Whether the token of `process` has the privilege `name` enabled.
bool PrivilegeEnabled(Process& process, const char* name);
}  // namespace platform
