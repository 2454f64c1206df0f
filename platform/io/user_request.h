// The kernel side of I/O from user mode: files opened on devices and the requests
// sent for them. The Win32 calls (CreateFile, DeviceIoControl, CloseHandle, CancelIo)
// are built on these.
//
// A File is one open of a device: it holds the FILE_OBJECT its driver sees. It is
// created by IRP_MJ_CREATE; when its last handle closes the driver gets
// IRP_MJ_CLEANUP, and when its last reference goes (the handle's, and one for each
// request still pending on it) IRP_MJ_CLOSE. A close that becomes due while a request
// completes is sent from a thread of its own, as completion may run at DISPATCH_LEVEL.
//
// Buffers of device-control requests follow the code's method. METHOD_BUFFERED: the
// driver sees one system buffer holding the input and takes the output, of which
// IoStatus.Information bytes go back to the caller. METHOD_NEITHER: the driver sees
// the caller's input (Type3InputBuffer) and an output buffer (UserBuffer) with the
// caller's bytes, followed by a guard region; at completion the guard is checked, so
// a driver that wrote past OutputBufferLength is caught by the verifier, and the
// buffer's bytes go back to the caller.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "platform/io/device_object.h"
#include "platform/io/irp.h"
#include "platform/object/object.h"

namespace platform {

class File final : public Object {
  public:
    const char* TypeName() const override { return "File"; }

    FILE_OBJECT& FileObject() { return fileObject_; }
    static File& From(FILE_OBJECT* fileObject);
    // Opened without FILE_FLAG_OVERLAPPED: every request is waited for.
    bool Synchronous() const { return (fileObject_.Flags & FO_SYNCHRONOUS_IO) != 0; }
    // Where requests for the file go: the top of the device's stack.
    PDEVICE_OBJECT Target() const;
    std::size_t PendingRequests() const { return pending_.size(); }
    // The I/O manager's record of the requests in flight for the file.
    void TrackPending(IRP* irp, bool pending) {
        if (pending) {
            pending_.insert(irp);
        } else {
            pending_.erase(irp);
        }
    }

  protected:
    void OnLastHandleClosed() override;
    void OnLastReference() override;

  private:
    friend struct UserRequest;
    friend NTSTATUS IoOpenFile(std::u16string_view, File*, bool, Ref<File>*);
    friend void IoCancelFileRequests(File&, PVOID);
    File(PDEVICE_OBJECT device, std::u16string fileName, File* related, bool synchronous);
    ~File() override;
    void SendClose();

    FILE_OBJECT fileObject_{};
    std::u16string fileName_;
    Ref<File> related_;
    std::set<IRP*> pending_;
    bool created_ = false;  // the driver accepted IRP_MJ_CREATE
};

// PASSIVE_LEVEL, in a thread. Opens what `path` names in the namespace ("\??\X",
// "\Device\X", with a file name after the device's). With `related`, the path is the
// file name within the related file's device instead (a pin created on a filter).
// STATUS_OBJECT_NAME_NOT_FOUND when the path names no device; otherwise what the
// driver answers IRP_MJ_CREATE with.
[[nodiscard]] NTSTATUS IoOpenFile(std::u16string_view path, File* related, bool synchronous,
                                  Ref<File>* file);

// Runs once when a request ends: its status and IoStatus.Information (bytes).
using UserCompletion = std::function<void(NTSTATUS status, ULONG_PTR information)>;

// PASSIVE_LEVEL, in a thread. Sends IRP_MJ_DEVICE_CONTROL (or the internal one) for
// the file. For a synchronous file, or when `wait` is set, returns once the request
// has ended; otherwise it may return STATUS_PENDING and `done` runs later, at the
// IRQL of whoever completes it. `done` runs in every case but a failure to build the
// request (STATUS_INSUFFICIENT_RESOURCES).
NTSTATUS IoSendDeviceControl(File& file, ULONG ioControlCode, const void* input, ULONG inputLength,
                             void* output, ULONG outputLength, bool wait, UserCompletion done);
// PASSIVE_LEVEL. IRP_MJ_READ or IRP_MJ_WRITE for the file, buffered; as above.
NTSTATUS IoSendReadWrite(File& file, UCHAR majorFunction, void* buffer, ULONG length, bool wait,
                         UserCompletion done);
// Cancels the requests pending on the file that `thread` sent, or every one when it is
// null.
void IoCancelFileRequests(File& file, PVOID thread = nullptr);

// Called by IoCompleteRequest when a user-mode request reaches its top.
void FinishUserRequest(IRP* irp);

}  // namespace platform
