/*
 * Drives one USB HID interface as a collection device in a WDM stack. AddDevice attaches an
 * extension above the bus device. IRP_MN_START_DEVICE reads the device, configuration and report
 * descriptors, selects the interface and starts one reusable interrupt IRP that keeps reading
 * input reports. Each completed transfer copies the report into the queue of every open handle and
 * fills that handle's waiting reads; lists change under the extension's spin lock, and IRPs
 * complete only after it is released. Writes go out as HID SET_REPORT class requests, and two
 * IOCTLs return the collection information and the report descriptor. Surprise removal and removal
 * cancel the interrupt IRP and fail waiting reads; removal then waits on interruptIdle before
 * freeing the IRP and deleting the device.
 */
#include "platform/hid/hid_class.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/hid/hid_ioctl.h"
#include "platform/hid/report_descriptor.h"
#include "platform/io/build_request.h"
#include "platform/io/cancel.h"
#include "platform/io/device_interface.h"
#include "platform/io/wdm.h"
#include "platform/usb/usb_hid.h"
#include "platform/usb/usbd_helpers.h"

namespace platform::hid {
namespace {

// Each queue slot and the interrupt buffer have this size. Start refuses a layout whose inputBytes
// exceeds it, so the copies into a slot stay in bounds.
constexpr ULONG kMaxReportBytes = 64;  // a full-speed interrupt packet

// What one open handle of the collection has: its own queue of input reports, each
// input-length bytes with the ID byte in front, which every report the device sends
// joins (the oldest gives way when it is full), and its reads waiting for one. A report
// that comes while no handle is open reaches no queue. It lives from the create to the
// close, in the file object's FsContext.
struct HandleQueue {
    LIST_ENTRY link;   // in the extension's handle list
    LIST_ENTRY reads;  // reads waiting for a report
    // A ring of slots. queueHead is the oldest report, and the next free slot is (queueHead +
    // queueCount) % kQueuedReports. For example, with 4 slots, head 3 and count 2, the reports sit
    // in slots 3 and 0 and the next one goes to slot 1.
    UCHAR queue[kQueuedReports][kMaxReportBytes];
    ULONG queueHead;
    ULONG queueCount;
};

// The FDO's extension, built in place by AddDevice and destroyed on IRP_MN_REMOVE_DEVICE. The lock
// is taken around every change to handles, the handle queues and their read lists, and around
// setting removed.
struct Extension {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    UNICODE_STRING link;
    KSPIN_LOCK lock;
    LIST_ENTRY handles;  // HandleQueue of every open handle, under lock
    // Allocated by Start and reused for every interrupt transfer. It is freed only on removal,
    // after interruptIdle is set.
    PIRP interruptIrp;
    URB interruptUrb;
    // Holds the report without its ID byte, so a transfer asks for at most inputBytes - 1 bytes.
    UCHAR interruptBuffer[kMaxReportBytes];
    USBD_PIPE_HANDLE pipe;
    KEVENT interruptIdle;  // set while no interrupt transfer is in flight
    // Set by Leave. After that, reads and creates are refused and the interrupt IRP is not posted
    // again.
    bool removed;
    // Turns a repeated start request into a no-op.
    bool started;
    UCHAR interfaceNumber;
    CollectionInformation info;
    // Freed on removal. info.descriptorSize is the number of bytes actually read into it.
    UCHAR* reportDescriptor;  // pool
    // inputBytes and outputBytes count the leading ID byte: reads copy inputBytes per report, and
    // writes must be outputBytes long.
    ReportLayout layout;
};

Extension& Of(PDEVICE_OBJECT device) {
    return *static_cast<Extension*>(device->DeviceExtension);
}

// Returns the status so a dispatch routine can complete and return in one statement. The IRP must
// not be touched after this call.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// PASSIVE_LEVEL. One URB to the device, waited for.
NTSTATUS SubmitAndWait(Extension& extension, URB* urb) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    // With the internal flag TRUE, this builds an IRP_MJ_INTERNAL_DEVICE_CONTROL request. The I/O
    // manager frees it on completion, sets done and fills status.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, extension.lower,
                                             nullptr, 0, nullptr, 0, TRUE, &done, &status);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // For IOCTL_INTERNAL_USB_SUBMIT_URB, the USB stack takes the URB from Argument1 of the next
    // stack location.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS result = IoCallDriver(extension.lower, irp);
    // Only a pending call leaves its result to arrive later in status. Any other return value is
    // already final.
    if (result == STATUS_PENDING) {
        (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        result = status.Status;
    }
    return result;
}

// Builds a control descriptor URB and then overwrites its function, so one helper reads either
// from the device or from the interface. On return *length holds the bytes actually transferred,
// which callers compare with what they asked for.
NTSTATUS GetDescriptor(Extension& extension, USHORT function, UCHAR type, USHORT index,
                       void* buffer, ULONG* length) {
    URB urb{};
    // index fills the language ID argument, which becomes the request's wIndex. For the interface
    // function, that carries the interface number.
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, index,
                                 buffer, nullptr, *length, nullptr);
    urb.UrbHeader.Function = function;
    const NTSTATUS status = SubmitAndWait(extension, &urb);
    *length = urb.UrbControlDescriptorRequest.TransferBufferLength;
    return status;
}

// --- input reports ---

void PostInterruptRead(Extension& extension);

// Null once IRP_MJ_CLOSE has cleared FsContext.
HandleQueue* QueueOf(FILE_OBJECT* file) {
    return static_cast<HandleQueue*>(file->FsContext);
}

// Under the extension's lock: moves the handle's queued reports into its waiting reads;
// gives the reads to complete (outside the lock).
void TakeQueued(Extension& extension, HandleQueue& handle, LIST_ENTRY* finished) {
    // Pairs reports with reads, oldest first, until either runs out. With three reports and one
    // read, the oldest report fills the read and two stay queued.
    while (handle.queueCount > 0 && !IsListEmpty(&handle.reads)) {
        LIST_ENTRY* entry = RemoveHeadList(&handle.reads);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        // A null return means a cancellation already took the cancel routine, and CancelRead will
        // call RemoveEntryList on this entry. The entry is already off the list, so self-linking
        // it makes that later removal touch nothing else.
        if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
            // Being cancelled: its cancel routine removes it; keep it listed for that.
            InitializeListHead(entry);
            continue;
        }
        // DispatchRead made sure the buffer holds inputBytes. The copy includes the zero ID byte
        // at the front of the slot.
        std::memcpy(irp->AssociatedIrp.SystemBuffer, handle.queue[handle.queueHead],
                    extension.layout.inputBytes);
        handle.queueHead = (handle.queueHead + 1) % kQueuedReports;
        --handle.queueCount;
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = extension.layout.inputBytes;
        // The read's status is filled in here, under the lock; the caller calls IoCompleteRequest
        // only after releasing it.
        InsertTailList(finished, entry);
    }
}

// Under the extension's lock: moves every waiting read of `handle` to `finished`.
void TakeReads(HandleQueue& handle, LIST_ENTRY* finished) {
    // Reads whose cancel routine is already gone stay in place for CancelRead to remove. next is
    // saved first because moving an entry rewrites its Flink.
    LIST_ENTRY* entry = handle.reads.Flink;
    while (entry != &handle.reads) {
        LIST_ENTRY* next = entry->Flink;
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
            RemoveEntryList(entry);
            InsertTailList(finished, entry);
        }
        entry = next;
    }
}

// Fails every waiting read of the handle `file` (of every handle when null).
void FailReads(Extension& extension, FILE_OBJECT* file, NTSTATUS status) {
    // Collects the reads under the lock and completes them afterwards, so no IRP completes while
    // the spin lock is held.
    LIST_ENTRY finished;
    InitializeListHead(&finished);
    KIRQL old;
    KeAcquireSpinLock(&extension.lock, &old);
    if (file != nullptr) {
        // A file with no queue has no reads to fail.
        if (HandleQueue* handle = QueueOf(file)) TakeReads(*handle, &finished);
    } else {
        for (LIST_ENTRY* e = extension.handles.Flink; e != &extension.handles; e = e->Flink) {
            TakeReads(*CONTAINING_RECORD(e, HandleQueue, link), &finished);
        }
    }
    KeReleaseSpinLock(&extension.lock, old);
    while (!IsListEmpty(&finished)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&finished), IRP, Tail.Overlay.ListEntry);
        (void)Complete(irp, status, 0);
    }
}

// The interrupt IRP's completion routine, which can run at DISPATCH_LEVEL. It only uses the spin
// lock and never waits.
NTSTATUS OnInterruptComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    Extension& extension = *static_cast<Extension*>(context);
    // Clamps the length so the copy after the ID byte fits the report. With inputBytes 9, at most
    // 8 bytes are copied, into slot bytes 1 to 8.
    const ULONG received =
        std::min<ULONG>(extension.interruptUrb.UrbBulkOrInterruptTransfer.TransferBufferLength,
                        extension.layout.inputBytes - 1);
    LIST_ENTRY finished;
    InitializeListHead(&finished);
    KIRQL old;
    KeAcquireSpinLock(&extension.lock, &old);
    // ok decides whether to post the next transfer. A failed or cancelled transfer ends the chain,
    // and so does a device marked removed; removed is read under the same lock Leave sets it
    // under.
    const bool ok = NT_SUCCESS(irp->IoStatus.Status) && !extension.removed;
    // Even after removal, a successful report still reaches the open handles' queues.
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        for (LIST_ENTRY* e = extension.handles.Flink; e != &extension.handles; e = e->Flink) {
            HandleQueue& handle = *CONTAINING_RECORD(e, HandleQueue, link);
            // With the queue full and head 2, head becomes 3 and the count drops by one. The new
            // report then lands in the old slot 2, overwriting the oldest report.
            if (handle.queueCount == kQueuedReports) {  // full: the oldest gives way
                handle.queueHead = (handle.queueHead + 1) % kQueuedReports;
                --handle.queueCount;
            }
            UCHAR* slot = handle.queue[(handle.queueHead + handle.queueCount) % kQueuedReports];
            // Zeroing first makes a short transfer read as a zero-padded report of full inputBytes
            // length.
            std::memset(slot, 0, kMaxReportBytes);
            slot[0] = 0;  // the report ID byte: this device uses none
            std::memcpy(slot + 1, extension.interruptBuffer, received);
            ++handle.queueCount;
            // Each handle gets its own copy, so every open handle sees every report.
            TakeQueued(extension, handle, &finished);
        }
    }
    KeReleaseSpinLock(&extension.lock, old);
    while (!IsListEmpty(&finished)) {
        PIRP read = CONTAINING_RECORD(RemoveHeadList(&finished), IRP, Tail.Overlay.ListEntry);
        IoCompleteRequest(read, IO_NO_INCREMENT);
    }
    // Reposting from the completion routine chains the transfers one after another. When the chain
    // ends, interruptIdle is set so the remove path may free the IRP.
    if (ok) {
        PostInterruptRead(extension);
    } else {
        KeSetEvent(&extension.interruptIdle, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;  // the packet is ours, used again
}

void PostInterruptRead(Extension& extension) {
    PIRP irp = extension.interruptIrp;
    // Resets the IRP left from the previous transfer so it can be sent again. The next stack
    // location is then filled by hand, as there is no caller location to copy.
    IoReuseIrp(irp, STATUS_SUCCESS);
    UsbBuildInterruptOrBulkTransferRequest(
        &extension.interruptUrb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), extension.pipe,
        extension.interruptBuffer, nullptr, extension.layout.inputBytes - 1,
        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &extension.interruptUrb;
    // The routine runs on success, error and cancel alike, so a cancelled transfer still reaches
    // the branch that sets interruptIdle.
    IoSetCompletionRoutine(irp, OnInterruptComplete, &extension, TRUE, TRUE, TRUE);
    // Cleared before the call, because the completion routine may run and set it again before
    // IoCallDriver returns.
    KeClearEvent(&extension.interruptIdle);
    (void)IoCallDriver(extension.lower, irp);
}

// --- start and removal ---

NTSTATUS ReadDescriptorsAndSelect(Extension& extension) {
    USB_DEVICE_DESCRIPTOR device{};
    ULONG length = sizeof device;
    NTSTATUS status = GetDescriptor(extension, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                                    USB_DEVICE_DESCRIPTOR_TYPE, 0, &device, &length);
    if (!NT_SUCCESS(status)) return status;
    // A short device descriptor is refused rather than read from zero-filled fields.
    if (length < sizeof device) return STATUS_DEVICE_DATA_ERROR;
    extension.info.vendorId = device.idVendor;
    extension.info.productId = device.idProduct;
    extension.info.versionNumber = device.bcdDevice;

    // The configuration is read twice: first only its header, to learn wTotalLength, then the
    // whole of it with its interface, class and endpoint descriptors.
    USB_CONFIGURATION_DESCRIPTOR head{};
    length = sizeof head;
    status = GetDescriptor(extension, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                           USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, &head, &length);
    if (!NT_SUCCESS(status)) return status;
    // A wTotalLength below the header size could not contain the header it starts with.
    if (length < sizeof head || head.wTotalLength < sizeof head) return STATUS_DEVICE_DATA_ERROR;
    auto* configuration =
        static_cast<UCHAR*>(ExAllocatePoolZero(NonPagedPoolNx, head.wTotalLength, kPoolTag));
    if (configuration == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    length = head.wTotalLength;
    status = GetDescriptor(extension, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                           USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, configuration, &length);
    auto* config = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(configuration);
    USB_INTERFACE_DESCRIPTOR* interface = nullptr;
    USHORT reportLength = 0;
    // Only a complete read is searched, so the interface search and the HID descriptor walk see
    // all wTotalLength bytes.
    if (NT_SUCCESS(status) && length == head.wTotalLength) {
        // A null result, meaning no matching interface, falls through to the error path below.
        interface = USBD_ParseConfigurationDescriptorEx(config, length, config, -1, 0, 3, -1, -1);
    }
    if (interface != nullptr) {
        // The HID descriptor follows its interface: bLength, type, bcdHID, country,
        // count, then (type, length) of each class descriptor.
        const UCHAR* at = reinterpret_cast<UCHAR*>(interface) + interface->bLength;
        const UCHAR* end = configuration + length;
        // Nine bytes must fit before end. For example, with HID_REPORT_DESCRIPTOR_TYPE at index 6
        // and bytes 0x3F, 0x00 at 7 and 8, reportLength is 63.
        if (at + 9 <= end && at[0] >= 9 && at[1] == HID_HID_DESCRIPTOR_TYPE &&
            at[6] == HID_REPORT_DESCRIPTOR_TYPE) {
            reportLength = static_cast<USHORT>(at[7] | at[8] << 8);
        }
    }
    // A failed read keeps its own status. A readable configuration without a usable interface or
    // report length becomes STATUS_DEVICE_DATA_ERROR.
    if (interface == nullptr || reportLength == 0) {
        ExFreePoolWithTag(configuration, kPoolTag);
        return NT_SUCCESS(status) ? STATUS_DEVICE_DATA_ERROR : status;
    }
    extension.interfaceNumber = interface->bInterfaceNumber;

    // From here on, failures only set status, so the configuration buffer is freed once at the
    // end. reportDescriptor stays in the extension even on failure and is freed on removal.
    extension.reportDescriptor =
        static_cast<UCHAR*>(ExAllocatePoolZero(NonPagedPoolNx, reportLength, kPoolTag));
    if (extension.reportDescriptor == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) {
        length = reportLength;
        status = GetDescriptor(extension, URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE,
                               HID_REPORT_DESCRIPTOR_TYPE, extension.interfaceNumber,
                               extension.reportDescriptor, &length);
        // Records what was actually received, which may be less than reportLength.
        // IOCTL_HID_GET_COLLECTION_DESCRIPTOR returns exactly this many bytes.
        extension.info.descriptorSize = length;
    }
    // At least 2 bytes leaves room for one data byte after the ID byte. At most kMaxReportBytes
    // keeps a report within a queue slot.
    if (NT_SUCCESS(status) &&
        (!ParseReportDescriptor({extension.reportDescriptor, length}, &extension.layout) ||
         extension.layout.inputBytes < 2 || extension.layout.inputBytes > kMaxReportBytes)) {
        status = STATUS_DEVICE_DATA_ERROR;
    }
    if (NT_SUCCESS(status)) {
        // The list ends with a null entry. After the select URB is built, Interface points at the
        // chosen interface's pipe information.
        USBD_INTERFACE_LIST_ENTRY list[] = {{interface, nullptr}, {nullptr, nullptr}};
        URB* select = USBD_CreateConfigurationRequestEx(config, list);
        if (select == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            status = SubmitAndWait(extension, select);
            const USBD_INTERFACE_INFORMATION* info = list[0].Interface;
            extension.pipe = nullptr;
            // Takes the first interrupt pipe whose endpoint address has the IN bit 0x80 set.
            for (ULONG i = 0; NT_SUCCESS(status) && i < info->NumberOfPipes; ++i) {
                if (info->Pipes[i].PipeType == UsbdPipeTypeInterrupt &&
                    (info->Pipes[i].EndpointAddress & 0x80) != 0) {
                    extension.pipe = info->Pipes[i].PipeHandle;
                    break;
                }
            }
            if (NT_SUCCESS(status) && extension.pipe == nullptr) status = STATUS_DEVICE_DATA_ERROR;
            // Freed only after the pipe handle is copied out, since list[0].Interface points into
            // this URB.
            ExFreePool(select);
        }
    }
    ExFreePoolWithTag(configuration, kPoolTag);
    return status;
}

NTSTATUS Start(Extension& extension) {
    // A repeated start returns success without rereading descriptors or posting a second transfer.
    if (extension.started) return STATUS_SUCCESS;
    NTSTATUS status = ReadDescriptorsAndSelect(extension);
    if (!NT_SUCCESS(status)) return status;
    // The interrupt IRP gets one stack location more than the device below reports.
    extension.interruptIrp =
        IoAllocateIrp(static_cast<CHAR>(extension.lower->StackSize + 1), FALSE);
    if (extension.interruptIrp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // started is set before the interface is enabled, so a create that follows the enabling is
    // accepted.
    extension.started = true;
    PostInterruptRead(extension);
    (void)IoSetDeviceInterfaceState(&extension.link, TRUE);
    return STATUS_SUCCESS;
}

// The device is leaving: no more reads, the interrupt transfer ends.
void Leave(Extension& extension) {
    KIRQL old;
    KeAcquireSpinLock(&extension.lock, &old);
    // Set under the lock, so that a read queued after this point is refused and the interrupt
    // completion sees the removal.
    extension.removed = true;
    KeReleaseSpinLock(&extension.lock, old);
    (void)IoSetDeviceInterfaceState(&extension.link, FALSE);
    // If the cancel ends the transfer with a failure status, the completion routine sets
    // interruptIdle instead of reposting. If the transfer completes successfully anyway, removed
    // still stops the repost.
    if (extension.interruptIrp != nullptr) IoCancelIrp(extension.interruptIrp);
    // Fails every handle's reads, but the handles and their queues remain until each is closed.
    FailReads(extension, nullptr, STATUS_DEVICE_NOT_CONNECTED);
}

NTSTATUS OnLowerDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<KEVENT*>(context), IO_NO_INCREMENT, FALSE);
    // Stops completion here, so the dispatch routine can finish the IRP itself after the wait.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// PASSIVE_LEVEL. Passes the request down and waits until the devices below are done.
NTSTATUS PassDownAndWait(Extension& extension, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Copying, unlike skipping, leaves a stack location for this driver, so OnLowerDone is called.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, OnLowerDone, &done, TRUE, TRUE, TRUE);
    // Waiting only on STATUS_PENDING is enough: any other return means the completion routine has
    // already run.
    if (IoCallDriver(extension.lower, irp) == STATUS_PENDING) {
        (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
}

NTSTATUS PassDown(Extension& extension, PIRP irp) {
    // Gives the lower driver this driver's stack location. After the call, the IRP is no longer
    // this driver's to touch.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(extension.lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo = nullptr;
    const NTSTATUS status =
        IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    // The extension holds a kernel event, an object with a constructor of its own.
    Extension& extension = *new (fdo->DeviceExtension) Extension{};
    extension.self = fdo;
    // Every request this driver passes on or builds goes to lower.
    extension.lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    KeInitializeSpinLock(&extension.lock);
    InitializeListHead(&extension.handles);
    // Starts set, because no transfer is in flight before start. A removal of a device that never
    // started therefore does not block.
    KeInitializeEvent(&extension.interruptIdle, NotificationEvent, TRUE);
    (void)IoRegisterDeviceInterface(pdo, &kHidInterfaceGuid, nullptr, &extension.link);
    // With buffered I/O, reads and writes arrive in AssociatedIrp.SystemBuffer, which the handlers
    // use directly.
    fdo->Flags |= DO_BUFFERED_IO;
    // Clearing this flag lets the I/O manager send requests to the new device.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    Extension& extension = Of(device);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // The devices below must start first, so the request goes down and this driver starts
            // on the way back. OnLowerDone held the IRP, so it is completed here.
            NTSTATUS status = PassDownAndWait(extension, irp);
            if (NT_SUCCESS(status)) status = Start(extension);
            return Complete(irp, status, 0);
        }
        case IRP_MN_SURPRISE_REMOVAL:
            Leave(extension);
            // Setting success before passing down tells the lower drivers that this driver accepts
            // the request.
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case IRP_MN_REMOVE_DEVICE: {
            // Leave runs here too, since removal can arrive without a surprise removal first.
            Leave(extension);
            (void)KeWaitForSingleObject(&extension.interruptIdle, Executive, KernelMode, FALSE,
                                        nullptr);
            // Freed only after interruptIdle is set, because the completion routine uses the IRP
            // and the extension until then.
            if (extension.interruptIrp != nullptr) IoFreeIrp(extension.interruptIrp);
            if (extension.reportDescriptor != nullptr)
                ExFreePoolWithTag(extension.reportDescriptor, kPoolTag);
            RtlFreeUnicodeString(&extension.link);
            irp->IoStatus.Status = STATUS_SUCCESS;
            // Passed down before detaching and deleting. The explicit destructor call matches the
            // placement new in AddDevice; the memory itself goes with IoDeleteDevice.
            const NTSTATUS status = PassDown(extension, irp);
            IoDetachDevice(extension.lower);
            extension.~Extension();
            IoDeleteDevice(device);
            return status;
        }
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            // Accepted and passed down; no state of this driver changes.
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    return PassDown(extension, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    // Power requests go down unchanged.
    return PassDown(Of(device), irp);
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp) {
    Extension& extension = Of(device);
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    FILE_OBJECT* file = location->FileObject;
    switch (location->MajorFunction) {
        case IRP_MJ_CREATE: {
            // A handle is refused before start and after removal, so every queue belongs to a
            // started device.
            if (extension.removed || !extension.started) {
                return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
            }
            auto* handle = static_cast<HandleQueue*>(
                ExAllocatePoolZero(NonPagedPool, sizeof(HandleQueue), kPoolTag));
            if (handle == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            InitializeListHead(&handle->reads);
            file->FsContext = handle;
            KIRQL old;
            KeAcquireSpinLock(&extension.lock, &old);
            // From this insert on, the handle receives every report, including those that arrive
            // before its first read.
            InsertTailList(&extension.handles, &handle->link);
            KeReleaseSpinLock(&extension.lock, old);
            break;
        }
        case IRP_MJ_CLEANUP:
            // Fails only this handle's waiting reads; its queue lives on until IRP_MJ_CLOSE.
            FailReads(extension, file, STATUS_CANCELLED);
            break;
        case IRP_MJ_CLOSE: {
            // The last reference is gone: no read of the handle is left, and its queue
            // goes with it.
            HandleQueue* handle = QueueOf(file);
            if (handle == nullptr) break;
            KIRQL old;
            KeAcquireSpinLock(&extension.lock, &old);
            RemoveEntryList(&handle->link);
            KeReleaseSpinLock(&extension.lock, old);
            file->FsContext = nullptr;
            ExFreePoolWithTag(handle, kPoolTag);
            break;
        }
        default:
            break;
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

void CancelRead(PDEVICE_OBJECT device, PIRP irp) {
    // Released first, so the cancel spin lock is not held while the extension lock is taken. The
    // entry is either still listed or self-linked by TakeQueued, so RemoveEntryList works either
    // way.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Extension& extension = Of(device);
    KIRQL old;
    KeAcquireSpinLock(&extension.lock, &old);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&extension.lock, old);
    (void)Complete(irp, STATUS_CANCELLED, 0);
}

NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp) {
    Extension& extension = Of(device);
    // A buffer shorter than one report is refused at once, since each completion copies inputBytes
    // bytes.
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length < extension.layout.inputBytes) {
        return Complete(irp, STATUS_INVALID_BUFFER_SIZE, 0);
    }
    LIST_ENTRY finished;
    InitializeListHead(&finished);
    KIRQL old;
    KeAcquireSpinLock(&extension.lock, &old);
    if (extension.removed) {
        KeReleaseSpinLock(&extension.lock, old);
        return Complete(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
    }
    HandleQueue& handle = *QueueOf(IoGetCurrentIrpStackLocation(irp)->FileObject);
    // Marked pending before any other path can complete it, because every path past this point
    // returns STATUS_PENDING.
    IoMarkIrpPending(irp);
    InsertTailList(&handle.reads, &irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, CancelRead);
    // The cancel routine is set only after the IRP is listed. If the IRP was already cancelled and
    // taking the routine back succeeds, no one else will complete it, so it is completed here. If
    // taking it back fails, CancelRead owns the IRP.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&extension.lock, old);
        (void)Complete(irp, STATUS_CANCELLED, 0);
        // Returned even though the IRP is already completed, to match IoMarkIrpPending above.
        return STATUS_PENDING;
    }
    // A report already queued satisfies the new read at once.
    TakeQueued(extension, handle, &finished);
    KeReleaseSpinLock(&extension.lock, old);
    while (!IsListEmpty(&finished)) {
        PIRP read = CONTAINING_RECORD(RemoveHeadList(&finished), IRP, Tail.Overlay.ListEntry);
        IoCompleteRequest(read, IO_NO_INCREMENT);
    }
    return STATUS_PENDING;
}

NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp) {
    Extension& extension = Of(device);
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    auto* report = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // A write must be exactly one output report with ID byte 0, and a device without output
    // reports refuses every write. With outputBytes 3, the buffer {0, a, b} is valid.
    if (extension.layout.outputBytes == 0 || length != extension.layout.outputBytes ||
        report[0] != 0) {
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    if (extension.removed) return Complete(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
    URB urb{};
    // A SET_REPORT class request to the interface. The report goes without its leading ID byte (a,
    // b in the example above), but success reports the full length, including that byte.
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE,
                          sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USBD_TRANSFER_DIRECTION_OUT,
                          0, HID_REQUEST_SET_REPORT, HidReportValue(HID_REPORT_TYPE_OUTPUT, 0),
                          extension.interfaceNumber, report + 1, nullptr, length - 1, nullptr);
    const NTSTATUS status = SubmitAndWait(extension, &urb);
    return Complete(irp, status, NT_SUCCESS(status) ? length : 0);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
    Extension& extension = Of(device);
    const auto& parameters = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
    void* out = irp->AssociatedIrp.SystemBuffer;
    switch (parameters.IoControlCode) {
        case IOCTL_HID_GET_COLLECTION_INFORMATION:
            if (parameters.OutputBufferLength < sizeof(CollectionInformation))
                return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
            std::memcpy(out, &extension.info, sizeof extension.info);
            return Complete(irp, STATUS_SUCCESS, sizeof extension.info);
        case IOCTL_HID_GET_COLLECTION_DESCRIPTOR:
            if (parameters.OutputBufferLength < extension.info.descriptorSize)
                return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
            // Returns the report descriptor exactly as read at start, descriptorSize bytes.
            std::memcpy(out, extension.reportDescriptor, extension.info.descriptorSize);
            return Complete(irp, STATUS_SUCCESS, extension.info.descriptorSize);
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING) {
    driverObject->DriverExtension->AddDevice = AddDevice;
    driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    // Create, cleanup and close share one routine, which tells them apart by major function.
    driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driverObject->MajorFunction[IRP_MJ_READ] = DispatchRead;
    driverObject->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    return STATUS_SUCCESS;
}

void Install(PnpManager& pnp, std::string hardwareId) {
    // Adds kImage with DriverEntry as its entry, then installs kService for hardwareId using that
    // image.
    pnp.AddDriverImage(kImage, &DriverEntry);
    pnp.InstallDriver(std::move(hardwareId), kService, kImage);
}

}  // namespace platform::hid
