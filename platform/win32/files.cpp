/*
 * Maps Win32 file calls from user mode onto the simulated I/O manager. CreateFileA and CreateFileW
 * accept only "\\.\" and "\\?\" device paths. They refuse administrators-only devices to
 * unelevated processes, then open through IoOpenFile and insert the file into the caller's handle
 * table. DeviceIoControl, ReadFile and WriteFile each wrap one Io* send in a lambda and give it to
 * Request. Request either waits for the request to end, or, for an OVERLAPPED on an overlapped
 * file, keeps status and byte count in Internal and InternalHigh and sets the OVERLAPPED's event
 * from the completion callback. GetOverlappedResult reads those fields afterwards, and CancelIo
 * cancels only the calling thread's requests.
 */
#include "platform/win32/files.h"

#include <string>

#include "platform/core/utf16.h"
#include "platform/io/io_manager.h"
#include "platform/io/user_request.h"
#include "platform/object/object_manager.h"
#include "platform/object/system_thread.h"
#include "platform/win32/last_error.h"
#include "platform/win32/sync.h"

namespace platform {
namespace {

// "\\.\X" and "\\?\X" name "\??\X"; nothing else names a device.
bool DevicePath(std::u16string_view path, std::u16string* name) {
    if (path.size() < 5 || path.substr(0, 2) != u"\\\\" || (path[2] != u'.' && path[2] != u'?') ||
        path[3] != u'\\') {
        return false;
    }
    *name = u"\\??\\" + std::u16string(path.substr(4));
    return true;
}

HANDLE Open(std::u16string_view path, DWORD flagsAndAttributes) {
    std::u16string name;
    // Any other path, ordinary file paths among them, fails here without reaching IoOpenFile.
    if (!DevicePath(path, &name)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // A device only administrators may open refuses everyone else before its driver
    // hears of the open, as the object manager's access check does.
    if (PDEVICE_OBJECT device = DeviceOf(ObjectManager::Current().Resolve(name).object);
        device != nullptr && IoManager::Current().AdministratorsOnly(device) &&
        !CurrentProcess().Elevated()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    Ref<File> file;
    // The file is synchronous unless FILE_FLAG_OVERLAPPED is given, and no related file is passed.
    const NTSTATUS status =
        IoOpenFile(name, nullptr, (flagsAndAttributes & FILE_FLAG_OVERLAPPED) == 0, &file);
    if (!NT_SUCCESS(status)) {
        SetLastError(RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    // Success clears the last error, so a stale value from an earlier call does not remain.
    SetLastError(ERROR_SUCCESS);
    return CurrentProcess().Handles().Insert(*file);
}

// The event an OVERLAPPED names, kept alive until its request ends.
struct OverlappedEvent {
    // Copied into the completion lambda, so the event object outlives its handle until the request
    // ends.
    Ref<Object> object;
    KEVENT* event = nullptr;
};
// A null handle, an unknown handle, or an object whose waitable is not a KEVENT all give an empty
// result, and the request then ends with no event to set.
OverlappedEvent EventOf(HANDLE handle) {
    OverlappedEvent result;
    if (handle == nullptr) return result;
    Object* object = CurrentProcess().Handles().Lookup(handle);
    if (object == nullptr) return result;
    result.event = dynamic_cast<KEVENT*>(object->AsWaitable());
    if (result.event != nullptr) result.object = Ref<Object>(object);
    return result;
}

using Issue = std::function<NTSTATUS(File&, bool wait, UserCompletion)>;

// One request, synchronous or overlapped, with the outcome reported as Win32 does. With
// an OVERLAPPED on an overlapped file the caller's byte count is written only when the
// request succeeds at once: Windows leaves it meaningless until completion otherwise,
// and the count of a request that failed (ERROR_MORE_DATA among them) or pends is the
// OVERLAPPED's, for GetOverlappedResult to give.
BOOL Request(HANDLE handle, LPDWORD bytes, LPOVERLAPPED overlapped, const Issue& issue) {
    // The handle is checked before anything else, so a bad handle leaves *bytes and the OVERLAPPED
    // untouched.
    File* file = FileOfHandle(handle);
    if (file == nullptr) return FailWithError(ERROR_INVALID_HANDLE);
    // Starting as STATUS_PENDING lets the waiting path tell whether the completion ever ran.
    NTSTATUS final = STATUS_PENDING;
    ULONG_PTR information = 0;
    // An OVERLAPPED given for a synchronous file takes the waiting path below and is never
    // written.
    if (overlapped != nullptr && !file->Synchronous()) {
        OverlappedEvent event = EventOf(overlapped->hEvent);
        // Clearing the event before issuing keeps a signal left from an earlier request from
        // looking like this one's completion.
        if (event.event != nullptr) KeClearEvent(event.event);
        // Marked pending before issuing, because the completion can run inside `issue` and
        // overwrite it, and GetOverlappedResult treats this value as "still running".
        overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_PENDING));
        overlapped->InternalHigh = 0;
        const NTSTATUS returned =
            issue(*file, false, [overlapped, event](NTSTATUS status, ULONG_PTR info) {
                overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(status));
                overlapped->InternalHigh = info;
                if (event.event != nullptr) KeSetEvent(event.event, IO_NO_INCREMENT, FALSE);
            });
        // The caller's byte count is not written; GetOverlappedResult gives it later.
        if (returned == STATUS_PENDING) return FailWithError(ERROR_IO_PENDING);
        // Internal still pending here means the completion never ran, so the request was never
        // sent and the returned status is the only outcome.
        if (returned == STATUS_INSUFFICIENT_RESOURCES &&
            overlapped->Internal == static_cast<ULONG>(STATUS_PENDING)) {
            return FailWithStatus(returned);
        }
        // Otherwise the completion has already run, and Internal holds the driver's outcome. A
        // STATUS_BUFFER_OVERFLOW, for example, returns FALSE here without touching *bytes.
        final = static_cast<NTSTATUS>(static_cast<ULONG>(overlapped->Internal));
        if (!NT_SUCCESS(final)) return FailWithStatus(final);
        information = overlapped->InternalHigh;
    } else {
        // Zeroed first, so a request that was never sent reports 0 bytes.
        if (bytes != nullptr) *bytes = 0;
        const NTSTATUS returned = issue(*file, true, [&](NTSTATUS status, ULONG_PTR info) {
            final = status;
            information = info;
        });
        if (final == STATUS_PENDING) final = returned;  // the request was never sent
    }
    // On the waiting path this runs before the status check, so a failure such as
    // STATUS_BUFFER_OVERFLOW still hands back the driver's byte count.
    if (bytes != nullptr) *bytes = static_cast<DWORD>(information);
    if (!NT_SUCCESS(final)) return FailWithStatus(final);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

File* FileOfHandle(HANDLE handle) {
    return CurrentProcess().Handles().LookupAs<File>(handle);
}

// A `related` that is not a file gives STATUS_INVALID_HANDLE with *handle left
// INVALID_HANDLE_VALUE; no last error is set on any path.
NTSTATUS CreateFileRelative(HANDLE related, std::u16string_view fileName, DWORD flagsAndAttributes,
                            HANDLE* handle) {
    *handle = INVALID_HANDLE_VALUE;
    File* relatedFile = FileOfHandle(related);
    if (relatedFile == nullptr) return STATUS_INVALID_HANDLE;
    Ref<File> file;
    const NTSTATUS status =
        IoOpenFile(fileName, relatedFile, (flagsAndAttributes & FILE_FLAG_OVERLAPPED) == 0, &file);
    if (NT_SUCCESS(status)) *handle = CurrentProcess().Handles().Insert(*file);
    return status;
}

}  // namespace platform

// Access, sharing, disposition, attributes and template are not used; only the path and
// FILE_FLAG_OVERLAPPED matter.
HANDLE CreateFileA(LPCSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD,
                   DWORD flagsAndAttributes, HANDLE) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return platform::Open(platform::Utf8ToUtf16(fileName), flagsAndAttributes);
}

HANDLE CreateFileW(LPCWSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD,
                   DWORD flagsAndAttributes, HANDLE) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return platform::Open(fileName, flagsAndAttributes);
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     LPOVERLAPPED overlapped) {
    // The lambda captures the arguments by reference, and Request calls it only before it returns.
    return platform::Request(device, bytesReturned, overlapped,
                             [&](platform::File& file, bool wait, platform::UserCompletion done) {
                                 return platform::IoSendDeviceControl(
                                     file, ioControlCode, inBuffer, inBufferSize, outBuffer,
                                     outBufferSize, wait, std::move(done));
                             });
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped) {
    return platform::Request(file, bytesRead, overlapped,
                             [&](platform::File& f, bool wait, platform::UserCompletion done) {
                                 return platform::IoSendReadWrite(
                                     f, IRP_MJ_READ, buffer, bytesToRead, wait, std::move(done));
                             });
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
    return platform::Request(file, bytesWritten, overlapped,
                             [&](platform::File& f, bool wait, platform::UserCompletion done) {
                                 return platform::IoSendReadWrite(
                                     f, IRP_MJ_WRITE, const_cast<void*>(buffer), bytesToWrite, wait,
                                     std::move(done));
                             });
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred,
                         BOOL wait) {
    if (platform::FileOfHandle(file) == nullptr)
        return platform::FailWithError(ERROR_INVALID_HANDLE);
    if (overlapped == nullptr) return platform::FailWithError(ERROR_INVALID_PARAMETER);
    // STATUS_PENDING is the mark Request leaves until the completion writes the outcome.
    if (overlapped->Internal == static_cast<ULONG>(STATUS_PENDING)) {
        if (!wait) return platform::FailWithError(ERROR_IO_INCOMPLETE);
        // On a failed wait, FALSE comes back with whatever last error the wait set.
        if (WaitForSingleObject(overlapped->hEvent, INFINITE) != WAIT_OBJECT_0) return FALSE;
    }
    // Written even when the request failed, so ERROR_MORE_DATA arrives with the bytes the driver
    // gave.
    if (bytesTransferred != nullptr)
        *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
    const auto status = static_cast<NTSTATUS>(static_cast<ULONG>(overlapped->Internal));
    if (!NT_SUCCESS(status)) return platform::FailWithStatus(status);
    return TRUE;
}

BOOL CancelIo(HANDLE file) {
    platform::File* opened = platform::FileOfHandle(file);
    if (opened == nullptr) return platform::FailWithError(ERROR_INVALID_HANDLE);
    // Only the calling thread's requests, as on Windows; another thread's go on.
    platform::IoCancelFileRequests(*opened, KeGetCurrentThread());
    return TRUE;
}
