// Named file mappings backed by the paging file: memory that several processes of the
// machine share by name ("\BaseNamedObjects\NAME"). A mapping is a section object of a
// fixed size, zeroed when created; a view is the section's memory as one process maps
// it, and keeps the section alive until it is unmapped or the process ends. The name
// goes with the section's last handle, as on Windows, even while views remain.
#pragma once

#include "platform/win32/win32_types.h"

// Protections and view accesses.
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD FILE_MAP_COPY = 0x0001;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// With `file` INVALID_HANDLE_VALUE, a section of `sizeLow` (+ `sizeHigh` << 32) bytes in
// the paging file; other files are not supported (ERROR_INVALID_HANDLE). A size of 0
// is ERROR_INVALID_PARAMETER. When the name exists already: a handle to the existing
// section, whatever its size, with ERROR_ALREADY_EXISTS as the last error (and null
// with ERROR_INVALID_HANDLE when the name belongs to another kind of object).
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD sizeHigh, DWORD sizeLow, LPCSTR name);
// A handle to the section of that name; null with ERROR_FILE_NOT_FOUND when there is
// none.
HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
// Maps `bytes` of the section from `offset` (0: all of it from the offset). Null with
// ERROR_ACCESS_DENIED when the range does not lie within the section or the handle
// grants less than asked, ERROR_INVALID_HANDLE for a handle that is no section.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes);
// Unmaps a view the calling process mapped; FALSE with ERROR_INVALID_ADDRESS otherwise.
BOOL UnmapViewOfFile(LPCVOID address);
