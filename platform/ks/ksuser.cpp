/*
 * Makes a kernel-streaming pin instance by opening a file relative to the filter's handle. The
 * name of that file is the pin string, a backslash, then the connection request and its data
 * format packed into characters. The open's NT status comes back as a Win32 error.
 */
#include "platform/ks/ksuser.h"

#include <cstring>
#include <string>

#include "platform/win32/files.h"

DWORD KsCreatePin(HANDLE filterHandle, const KSPIN_CONNECT* connect, DWORD,
                  HANDLE* connectionHandle) {
    *connectionHandle = INVALID_HANDLE_VALUE;
    if (connect == nullptr) return ERROR_INVALID_PARAMETER;
    const auto* format = reinterpret_cast<const KSDATAFORMAT*>(connect + 1);
    ULONG formatSize;
    // memcpy reads FormatSize without assuming the format that follows the request is aligned.
    std::memcpy(&formatSize, &format->FormatSize, sizeof formatSize);
    // The request travels as the name of the pin's file: raw bytes, two to a character.
    const std::size_t bytes = sizeof(KSPIN_CONNECT) + formatSize;
    const auto* source = reinterpret_cast<const unsigned char*>(connect);
    std::u16string name = std::u16string(KSSTRING_Pin) + u"\\";
    // Each character carries two bytes, low byte first; an odd final byte gets a zero high byte,
    // so 5 bytes make 3 characters.
    for (std::size_t i = 0; i < bytes; i += 2) {
        const unsigned high = i + 1 < bytes ? source[i + 1] : 0;
        name.push_back(static_cast<char16_t>(source[i] | (high << 8)));
    }
    const NTSTATUS status =
        platform::CreateFileRelative(filterHandle, name, FILE_FLAG_OVERLAPPED, connectionHandle);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : RtlNtStatusToDosError(status);
}
