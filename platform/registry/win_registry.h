// The Win32 view of the registry: HKEY handles, the predefined roots and the Reg*
// functions user-mode code calls, with the Windows size-probe rules and error codes.
//
// Who calls decides what is seen (Registry::Caller): HKEY_CURRENT_USER is the
// caller's hive under HKEY_USERS; a 32-bit caller on the 64-bit machine sees
// HKLM\SOFTWARE\<name> at HKLM\SOFTWARE\Wow6432Node\<name> (Classes and Policies
// are shared, Classes\CLSID is redirected to Classes\Wow6432Node\CLSID), unless a
// call asks for a view with KEY_WOW64_64KEY or KEY_WOW64_32KEY; a caller without
// administrator rights opens keys under HKEY_LOCAL_MACHINE for reading only.
// HKEY_CLASSES_ROOT merges the caller's classes (HKCU\Software\Classes) over
// HKLM\SOFTWARE\Classes: a path the user's classes hold opens there, any other in the
// machine's classes, where new keys are made. The merge is by path: a key opened
// through HKEY_CLASSES_ROOT and the keys below it are the one hive's.
//
// The A functions convert names and string data (REG_SZ, REG_EXPAND_SZ,
// REG_MULTI_SZ) between the machine's ANSI code page, UTF-8 here, and the UTF-16
// the registry holds; sizes they report are of the converted bytes.
#pragma once

#include "platform/core/status.h"
#include "platform/core/types.h"
#include "platform/registry/registry_types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using REGSAM = ACCESS_MASK;
using LPCSTR = const char*;
using LPSTR = char*;
using LPCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(ULONG_PTR{0x80000000});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(ULONG_PTR{0x80000001});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(ULONG_PTR{0x80000002});
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(ULONG_PTR{0x80000003});

// Opens `subKey` below `key` (null or empty: `key` itself again).
// ERROR_FILE_NOT_FOUND when a key of the path is missing, ERROR_INVALID_HANDLE for a
// key that is not open, ERROR_ACCESS_DENIED for rights the caller may not have.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
// Opens or creates `subKey` and every missing key above it; `disposition`
// (optional) receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                        REGSAM desired, void* securityAttributes, PHKEY result, DWORD* disposition);
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                        REGSAM desired, void* securityAttributes, PHKEY result, DWORD* disposition);
// Size probe: with null `data`, `*dataSize` receives the size. A `*dataSize` too small
// gives ERROR_MORE_DATA with the size needed, and `data` is left alone. Strings are
// counted as stored, with their terminator. ERROR_FILE_NOT_FOUND for a missing value.
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* dataSize);
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* dataSize);
LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataSize);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataSize);
LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName);
// Deletes `subKey`, which must have no subkeys (ERROR_ACCESS_DENIED otherwise).
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey);
// The name of subkey `index` in enumeration order. `*nameChars` is the buffer's size
// in characters with room for the terminator, and receives the name's length
// without it; a buffer too small gives ERROR_MORE_DATA; an index past the last
// subkey gives ERROR_NO_MORE_ITEMS. Keys have no class here: an empty one.
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, DWORD* nameChars, DWORD* reserved,
                      LPSTR keyClass, DWORD* classChars, FILETIME* lastWriteTime);
// Closing a predefined key succeeds and does nothing.
LSTATUS RegCloseKey(HKEY key);

namespace platform {

// The Win32 error a registry NTSTATUS becomes.
DWORD RegistryErrorFromStatus(NTSTATUS status);

}  // namespace platform
