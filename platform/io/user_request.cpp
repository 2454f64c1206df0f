/*
 * Carries user-mode requests on an open device file down the driver stack. IoOpenFile resolves a
 * path to a device and sends IRP_MJ_CREATE. IoSendDeviceControl and IoSendReadWrite build a
 * UserRequest with a system or guarded buffer and hand it to Send, which allocates the IRP, calls
 * the top of the stack and, when waiting, blocks on the request's event. When the IRP completes,
 * FinishUserRequest runs UserRequest::Finish, which copies output back, runs the callback, drops
 * the file reference and either wakes the waiter or deletes the request. A File reports its
 * opening and closing to the I/O manager; its last handle sends IRP_MJ_CLEANUP and its last
 * reference IRP_MJ_CLOSE.
 */
#include "platform/io/user_request.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "platform/io/call_driver.h"
#include "platform/io/cancel.h"
#include "platform/io/io_manager.h"
#include "platform/kernel/verifier.h"
#include "platform/object/object_manager.h"
#include "platform/object/system_thread.h"

namespace platform {
namespace {

// Bytes behind a METHOD_NEITHER output buffer that a driver must leave alone.
constexpr ULONG kGuardBytes = 32;
constexpr std::uint8_t kGuardFill = 0xFD;

// Set while a finished request lets go of its file, so a close that becomes due
// there is sent from a thread of its own.
thread_local bool tInCompletion = false;

// The create disposition; SendOwn shifts it into the top byte of Parameters.Create.Options.
constexpr ULONG FILE_OPEN = 1;

// The top two bits of an NTSTATUS are its severity: 0xC0000001 >> 30 is 3, an error, while a
// warning such as 0x80000005 gives 2 and still has its output copied back.
bool IsError(NTSTATUS status) {
    return (static_cast<ULONG>(status) >> 30) == 3;
}

// Sending waits on an event, so it needs a current fiber, PASSIVE_LEVEL and an I/O manager;
// elsewhere a cleanup is skipped and a close moves to a thread of its own.
bool CanSendHere() {
    Kernel* kernel = Kernel::CurrentOrNull();
    return kernel != nullptr && kernel->scheduler().CurrentFiber() != nullptr &&
           KeGetCurrentIrql() == PASSIVE_LEVEL && IoManager::CurrentOrNull() != nullptr;
}

// 255 gives "0xFF".
std::string Hex(ULONG value) {
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << value;
    return text.str();
}

}  // namespace

// One request's state from Send to Finish. Finish deletes it when nobody waits; otherwise Send
// deletes it after the wait.
struct UserRequest {
    File* file = nullptr;
    bool referenced = true;  // holds a reference on the file until it ends
    UCHAR major = 0;
    ULONG method = METHOD_BUFFERED;
    ULONG code = 0;
    void* systemBuffer = nullptr;
    std::uint8_t* guarded = nullptr;  // METHOD_NEITHER output, with its guard behind it
    void* userOutput = nullptr;
    ULONG outputLength = 0;
    bool copyBack = false;  // the system buffer's output goes back to userOutput
    UserCompletion done;
    // Set by Send before IoCallDriver, since Finish may run inside that call.
    bool waiting = false;
    // Set by Finish, so Send skips the wait when the driver completed the IRP before returning.
    bool ended = false;
    KEVENT finished;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;

    ~UserRequest() {
        if (systemBuffer != nullptr) ExFreePoolWithTag(systemBuffer, kIoBufferPoolTag);
        if (guarded != nullptr) ExFreePoolWithTag(guarded, kIoBufferPoolTag);
    }

    // Every guard byte that no longer holds the fill is reported on its own.
    void CheckGuard() const {
        for (ULONG i = 0; i < kGuardBytes; ++i) {
            if (guarded[outputLength + i] != kGuardFill) {
                VerifierViolation(Violation::kIoMisuse,
                                  "a driver wrote past the output buffer of METHOD_NEITHER "
                                  "request " +
                                      Hex(code) + ": OutputBufferLength " +
                                      std::to_string(outputLength) + ", byte " +
                                      std::to_string(outputLength + i) + " written");
            }
        }
    }

    void Finish(IRP* irp) {
        status = irp->IoStatus.Status;
        information = irp->IoStatus.Information;
        // Untracked first, so IoCancelFileRequests never picks up an IRP that has finished.
        file->TrackPending(irp, false);
        if (guarded != nullptr) {
            CheckGuard();
            // The whole outputLength goes back, whatever Information says.
            std::memcpy(userOutput, guarded, outputLength);
        }
        if (copyBack && !IsError(status)) {
            if (information > outputLength) {
                VerifierViolation(Violation::kIoMisuse,
                                  "a driver reported " + std::to_string(information) +
                                      " bytes for the " + std::to_string(outputLength) +
                                      "-byte output buffer of request " + Hex(code));
            }
            // Only the reported bytes go back: a 64-byte buffer with Information 4 copies 4 bytes.
            if (information > 0) std::memcpy(userOutput, systemBuffer, information);
        }
        ReleaseIrp(irp);
        // Set before the event is signalled, so a Send that returns from IoCallDriver after this
        // point does not wait.
        ended = true;
        if (done) done(status, information);
        if (referenced) {
            // A last reference dropped here must not send IRP_MJ_CLOSE from inside this
            // completion; OnLastReference sees the flag and spawns a thread for it.
            tInCompletion = true;
            file->Dereference();
            tInCompletion = false;
        }
        if (waiting) {
            KeSetEvent(&finished, IO_NO_INCREMENT, FALSE);
        } else {
            // Nobody waits, so this is the request's last use.
            delete this;
        }
    }
};

namespace {

// Sends the request's IRP, built by `fill` in the location for the target. Gives
// what the driver returned, or the request's final status when it was waited for.
NTSTATUS Send(UserRequest* request, bool wait,
              const std::function<void(IO_STACK_LOCATION&, IRP&)>& fill) {
    File& file = *request->file;
    PDEVICE_OBJECT target = file.Target();
    IRP* irp = IoAllocateIrp(target->StackSize, FALSE);
    // The request and the file reference NewRequest took are dropped; the destructor frees any
    // buffers.
    if (irp == nullptr) {
        if (request->referenced) file.Dereference();
        delete request;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->Bookkeeping.threaded = true;
    // Lets FinishUserRequest find the request from the IRP.
    irp->Bookkeeping.user = request;
    irp->RequestorMode = UserMode;
    irp->IoStatus.Status = STATUS_PENDING;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    IO_STACK_LOCATION* location = IoGetNextIrpStackLocation(irp);
    location->MajorFunction = request->major;
    location->FileObject = &file.FileObject();
    fill(*location, *irp);
    request->waiting = wait;
    KeInitializeEvent(&request->finished, NotificationEvent, FALSE);
    // Tracked before the call, so the IRP can be cancelled while the driver holds it.
    file.TrackPending(irp, true);
    const NTSTATUS returned = IoCallDriver(target, irp);
    // Without a wait the request may already be deleted; the driver's own return, such as
    // STATUS_PENDING, is the answer.
    if (!wait) return returned;
    if (!request->ended) {
        (void)KeWaitForSingleObject(&request->finished, Executive, UserMode, FALSE, nullptr);
    }
    const NTSTATUS status = request->status;
    delete request;
    return status;
}

// The reference taken here is dropped by Finish, or by the caller on a failed allocation.
UserRequest* NewRequest(File& file, UCHAR major, bool referenced) {
    auto* request = new UserRequest;
    request->file = &file;
    request->major = major;
    request->referenced = referenced;
    if (referenced) file.Reference();
    return request;
}

// A request the I/O manager sends for the file itself (create, cleanup, close).
NTSTATUS SendOwn(File& file, UCHAR major, bool referenced) {
    // Own requests are always waited for. A close passes false: OnLastReference sends it once the
    // file has no references left to take.
    return Send(NewRequest(file, major, referenced), true, [&](IO_STACK_LOCATION& location, IRP&) {
        if (major == IRP_MJ_CREATE) location.Parameters.Create.Options = FILE_OPEN << 24;
    });
}

}  // namespace

// FileName points into fileName_, so the string must not change afterwards; its Length is in
// bytes, 5 characters giving 10.
File::File(PDEVICE_OBJECT device, std::u16string fileName, File* related, bool synchronous)
    : fileName_(std::move(fileName)), related_(related) {
    fileObject_.Type = IO_TYPE_FILE;
    fileObject_.Size = sizeof(FILE_OBJECT);
    fileObject_.DeviceObject = device;
    fileObject_.RelatedFileObject = related ? &related->fileObject_ : nullptr;
    fileObject_.Flags = synchronous ? FO_SYNCHRONOUS_IO : 0;
    fileObject_.FileName.Buffer = fileName_.data();
    fileObject_.FileName.Length = static_cast<USHORT>(fileName_.size() * sizeof(WCHAR));
    fileObject_.FileName.MaximumLength = fileObject_.FileName.Length;
    IoManager::Current().FileOpened(device);
}

File::~File() {
    // The I/O manager may already be gone when a file is freed late.
    if (IoManager* io = IoManager::CurrentOrNull()) io->FileClosed(fileObject_.DeviceObject);
}

File& File::From(FILE_OBJECT* fileObject) {
    // Valid only for a FILE_OBJECT embedded in a File.
    return *reinterpret_cast<File*>(reinterpret_cast<char*>(fileObject) -
                                    offsetof(File, fileObject_));
}

PDEVICE_OBJECT File::Target() const {
    // Requests go to the topmost device attached over the opened one.
    return IoGetAttachedDevice(fileObject_.DeviceObject);
}

void File::OnLastHandleClosed() {
    // Only a file whose create succeeded gets a cleanup.
    if (created_ && CanSendHere()) (void)SendOwn(*this, IRP_MJ_CLEANUP, true);
}

void File::OnLastReference() {
    // A file whose create failed, or one outliving the kernel or I/O manager, is freed without a
    // close.
    if (!created_ || Kernel::CurrentOrNull() == nullptr || IoManager::CurrentOrNull() == nullptr) {
        delete this;
        return;
    }
    if (!tInCompletion && CanSendHere()) {
        SendClose();
        delete this;
        return;
    }
    // The detached thread keeps the File alive until its close has been sent.
    Kernel::Current().scheduler().SpawnDetached("file close", [this] {
        SendClose();
        delete this;
    });
}

void File::SendClose() {
    (void)SendOwn(*this, IRP_MJ_CLOSE, false);
}

NTSTATUS IoOpenFile(std::u16string_view path, File* related, bool synchronous, Ref<File>* file) {
    file->Reset();
    PDEVICE_OBJECT device = nullptr;
    std::u16string fileName;
    // A related open reuses the related file's device and keeps the path as the file name;
    // otherwise the object manager's unresolved remainder becomes it.
    if (related != nullptr) {
        device = related->FileObject().DeviceObject;
        fileName = std::u16string(path);
    } else {
        ObjectManager::Resolved resolved = ObjectManager::Current().Resolve(path);
        device = DeviceOf(resolved.object);
        fileName = std::move(resolved.remainder);
    }
    if (device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    // If the create fails, `opened` drops the only reference and, with created_ false, the File is
    // deleted without a close.
    Ref<File> opened =
        Ref<File>::Adopt(new File(device, std::move(fileName), related, synchronous));
    const NTSTATUS status = SendOwn(*opened, IRP_MJ_CREATE, true);
    if (!NT_SUCCESS(status)) return status;
    opened->created_ = true;
    *file = std::move(opened);
    return status;
}

NTSTATUS IoSendDeviceControl(File& file, ULONG ioControlCode, const void* input, ULONG inputLength,
                             void* output, ULONG outputLength, bool wait, UserCompletion done) {
    const UCHAR major = IRP_MJ_DEVICE_CONTROL;
    UserRequest* request = NewRequest(file, major, true);
    request->code = ioControlCode;
    request->method = METHOD_FROM_CTL_CODE(ioControlCode);
    request->userOutput = output;
    // A null output buffer counts as zero output bytes.
    request->outputLength = output != nullptr ? outputLength : 0;
    request->done = std::move(done);
    // METHOD_NEITHER hands the driver the raw input pointer and a guarded copy of the output,
    // checked when the request finishes.
    if (request->method == METHOD_NEITHER) {
        if (request->outputLength > 0) {
            request->guarded = static_cast<std::uint8_t*>(ExAllocatePoolWithTag(
                NonPagedPoolNx, request->outputLength + kGuardBytes, kIoBufferPoolTag));
            if (request->guarded == nullptr) {
                delete request;
                // Deleting the request does not drop its file reference, so it is dropped here.
                file.Dereference();
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            std::memcpy(request->guarded, output, request->outputLength);
            std::memset(request->guarded + request->outputLength, kGuardFill, kGuardBytes);
        }
    } else {
        // One zeroed buffer serves both directions: 8 bytes in and 64 out allocate 64, the first 8
        // holding the input.
        const ULONG bytes = std::max(inputLength, request->outputLength);
        if (bytes > 0) {
            request->systemBuffer = ExAllocatePoolZero(NonPagedPoolNx, bytes, kIoBufferPoolTag);
            if (request->systemBuffer == nullptr) {
                delete request;
                file.Dereference();
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            if (input != nullptr && inputLength > 0) {
                std::memcpy(request->systemBuffer, input, inputLength);
            }
        }
        request->copyBack = request->outputLength > 0;
    }
    // A synchronous file is always waited for.
    return Send(request, wait || file.Synchronous(), [&](IO_STACK_LOCATION& location, IRP& irp) {
        location.Parameters.DeviceIoControl.IoControlCode = ioControlCode;
        location.Parameters.DeviceIoControl.InputBufferLength = inputLength;
        location.Parameters.DeviceIoControl.OutputBufferLength = request->outputLength;
        if (request->method == METHOD_NEITHER) {
            location.Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
            irp.UserBuffer = request->guarded;
        } else {
            irp.AssociatedIrp.SystemBuffer = request->systemBuffer;
            irp.UserBuffer = output;
        }
    });
}

NTSTATUS IoSendReadWrite(File& file, UCHAR majorFunction, void* buffer, ULONG length, bool wait,
                         UserCompletion done) {
    UserRequest* request = NewRequest(file, majorFunction, true);
    request->done = std::move(done);
    // Without DO_BUFFERED_IO the driver gets only the caller's buffer through UserBuffer, and
    // SystemBuffer stays null.
    const bool buffered = (file.Target()->Flags & DO_BUFFERED_IO) != 0;
    if (buffered && length > 0) {
        request->systemBuffer = ExAllocatePoolZero(NonPagedPoolNx, length, kIoBufferPoolTag);
        if (request->systemBuffer == nullptr) {
            delete request;
            file.Dereference();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (majorFunction == IRP_MJ_WRITE) std::memcpy(request->systemBuffer, buffer, length);
        request->userOutput = buffer;
        request->outputLength = length;
        request->copyBack = majorFunction == IRP_MJ_READ;
    }
    return Send(request, wait || file.Synchronous(), [&](IO_STACK_LOCATION& location, IRP& irp) {
        location.Parameters.Read.Length = length;  // Write's shares the layout
        irp.AssociatedIrp.SystemBuffer = request->systemBuffer;
        irp.UserBuffer = buffer;
    });
}

void IoCancelFileRequests(File& file, PVOID thread) {
    // A copy, because a cancel can finish an IRP and remove it from pending_ while this loop runs;
    // the count check skips any IRP that finished meanwhile. A null thread cancels them all.
    const std::set<IRP*> pending = file.pending_;
    for (IRP* irp : pending) {
        if (thread != nullptr && irp->Tail.Overlay.Thread != thread) continue;
        if (file.pending_.count(irp) != 0) IoCancelIrp(irp);
    }
}

// The completion path for IRPs that Send built.
void FinishUserRequest(IRP* irp) {
    irp->Bookkeeping.user->Finish(irp);
}

}  // namespace platform
