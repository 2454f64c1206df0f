// Files on devices, from user mode: open a device by its path, send it requests,
// close it. "\\.\NAME" and "\\?\NAME" paths name "\??\NAME" in the namespace (a
// device's symbolic link or a device interface's); what follows the link's name
// reaches the driver as the file object's FileName.
//
// A file opened with FILE_FLAG_OVERLAPPED takes OVERLAPPED requests: the call gives
// FALSE with ERROR_IO_PENDING while the driver holds the request, and the
// OVERLAPPED's event is set when it ends (GetOverlappedResult reads the outcome). A
// file opened without it waits for every request.
#pragma once

#include <string_view>

#include "platform/win32/win32_types.h"

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

// INVALID_HANDLE_VALUE with the last error set on failure: ERROR_FILE_NOT_FOUND when
// the path names no device, otherwise the error the driver's answer maps to.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES attributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES attributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

// IRP_MJ_DEVICE_CONTROL. FALSE with ERROR_MORE_DATA (and the bytes the driver gave in
// *bytesReturned) for STATUS_BUFFER_OVERFLOW; ERROR_IO_PENDING for a pending request.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     LPOVERLAPPED overlapped);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);
// The outcome of an overlapped request: ERROR_IO_INCOMPLETE while it runs unless
// `wait`, which waits for its event.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);
// Cancels the requests pending on the file; each ends with ERROR_OPERATION_ABORTED.
BOOL CancelIo(HANDLE file);

namespace platform {
class File;
// The file a handle of the calling process names, or null.
File* FileOfHandle(HANDLE handle);
// Opens `fileName` within the device `related` is open on (a pin created on a
// filter: the name carries the request), as a handle of the calling process.
[[nodiscard]] NTSTATUS CreateFileRelative(HANDLE related, std::u16string_view fileName,
                                          DWORD flagsAndAttributes, HANDLE* handle);
}  // namespace platform
