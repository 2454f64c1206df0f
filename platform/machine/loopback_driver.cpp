/*
 * A pass-through function driver that sits above a bus-supplied device and handles its requests.
 * AddDevice creates the function device, attaches it to the stack and registers an interface. Plug
 * and Play start allocates the per-device pool block and enables the interface, and removal frees
 * it. Device control echoes its input reversed, or parks requests on a per-device list until a
 * release, a cleanup of their file or a removal completes them. Each dispatch routine traces what
 * it receives, and Plug and Play and power requests always continue down to the lower device.
 */
#include "platform/machine/loopback_driver.h"

#include <algorithm>
#include <cstring>

#include "platform/io/pnp_manager.h"
#include "platform/io/wdm.h"

namespace platform::loopback {
namespace {

// Lives in the device object's extension, so it exists from AddDevice until IoDeleteDevice at
// remove.
struct Extension {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    UNICODE_STRING link;  // from IoRegisterDeviceInterface
    LIST_ENTRY held;      // IRPs held by IOCTL_LOOPBACK_HOLD
    void* state;          // per-device pool, from start to remove
    bool shutdownRegistered;
};

Extension& Of(PDEVICE_OBJECT device) {
    return *static_cast<Extension*>(device->DeviceExtension);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Completes the held requests (of `file` only, when given).
void CompleteHeld(Extension& extension, FILE_OBJECT* file, NTSTATUS status) {
    // Saves next before completing, because a completed IRP's list entry no longer links to the
    // rest of the list.
    LIST_ENTRY* entry = extension.held.Flink;
    while (entry != &extension.held) {
        LIST_ENTRY* next = entry->Flink;
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (file == nullptr || IoGetCurrentIrpStackLocation(irp)->FileObject == file) {
            RemoveEntryList(entry);
            ULONG_PTR bytes = 0;
            if (NT_SUCCESS(status)) {
                // Copies as much of "done" as the caller's output buffer holds: an output length
                // of 2 gives 2 bytes, "do", and 10 gives all 4.
                bytes = std::min<ULONG>(4, IoGetCurrentIrpStackLocation(irp)
                                               ->Parameters.DeviceIoControl.OutputBufferLength);
                std::memcpy(irp->AssociatedIrp.SystemBuffer, "done", bytes);
            }
            (void)Complete(irp, status, bytes);
        }
        entry = next;
    }
}

// Runs once per physical device that the driver is bound to, before any Plug and Play request
// arrives for it.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo = nullptr;
    const NTSTATUS status =
        IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    Extension& extension = Of(fdo);
    extension.self = fdo;
    // Stack position returned by the attach; PassDown sends every forwarded IRP here.
    extension.lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    InitializeListHead(&extension.held);
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, u"GLOBAL");
    (void)IoRegisterDeviceInterface(pdo, &kInterfaceGuid, &reference, &extension.link);
    // Clearing the initializing flag lets the I/O manager send requests to the new device.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Skipping the stack location hands the lower driver the same parameters without a completion
// routine, so this driver's work on the IRP ends here.
NTSTATUS PassDown(Extension& extension, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(extension.lower, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    Extension& extension = Of(device);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    DbgPrint("loopback: %s", PnpMinorName(minor));
    switch (minor) {
        case IRP_MN_START_DEVICE:
            // Keeps the existing block when start arrives again (after a stop), so only one
            // allocation is outstanding until remove.
            if (extension.state == nullptr) {
                extension.state = ExAllocatePoolZero(NonPagedPoolNx, 64, kPoolTag);
            }
            (void)IoSetDeviceInterfaceState(&extension.link, TRUE);
            extension.shutdownRegistered = NT_SUCCESS(IoRegisterShutdownNotification(device));
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case IRP_MN_SURPRISE_REMOVAL:
            CompleteHeld(extension, nullptr, STATUS_DEVICE_NOT_CONNECTED);
            (void)IoSetDeviceInterfaceState(&extension.link, FALSE);
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case IRP_MN_REMOVE_DEVICE: {
            CompleteHeld(extension, nullptr, STATUS_DEVICE_NOT_CONNECTED);
            (void)IoSetDeviceInterfaceState(&extension.link, FALSE);
            if (extension.shutdownRegistered) IoUnregisterShutdownNotification(device);
            if (extension.state != nullptr) ExFreePoolWithTag(extension.state, kPoolTag);
            RtlFreeUnicodeString(&extension.link);
            irp->IoStatus.Status = STATUS_SUCCESS;
            // The request goes down before the detach and delete, because the lower device must
            // still be reachable; the extension's fields are read before IoDeleteDevice frees
            // them.
            const NTSTATUS status = PassDown(extension, irp);
            IoDetachDevice(extension.lower);
            IoDeleteDevice(device);
            return status;
        }
        // These queries and their cancels are accepted as successful, with nothing to undo.
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    return PassDown(extension, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    if (location->MinorFunction == IRP_MN_SET_POWER &&
        location->Parameters.Power.Type == DevicePowerState) {
        // Device power states count from PowerDeviceD0 = 1, so subtracting 1 prints the D number:
        // PowerDeviceD3 prints D3.
        DbgPrint("loopback: IRP_MN_SET_POWER D%d",
                 static_cast<int>(location->Parameters.Power.State.DeviceState) - 1);
    }
    return PassDown(Of(device), irp);
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp) {
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    switch (location->MajorFunction) {
        case IRP_MJ_CREATE:
            DbgPrint("loopback: IRP_MJ_CREATE '%s'",
                     Utf16ToUtf8(View(location->FileObject->FileName)).c_str());
            break;
        case IRP_MJ_CLEANUP:
            DbgPrint("loopback: IRP_MJ_CLEANUP");
            CompleteHeld(Of(device), location->FileObject, STATUS_CANCELLED);
            break;
        case IRP_MJ_CLOSE:
            DbgPrint("loopback: IRP_MJ_CLOSE");
            break;
        // DriverEntry routes only create, cleanup, close and shutdown here, so the remaining case
        // is shutdown.
        default:
            DbgPrint("loopback: IRP_MJ_SHUTDOWN");
            break;
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
    Extension& extension = Of(device);
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    const auto& parameters = location->Parameters.DeviceIoControl;
    // Bytes echoed back: the smaller of the two buffers, so a reply never exceeds what the caller
    // can receive.
    const ULONG length = std::min(parameters.InputBufferLength, parameters.OutputBufferLength);
    switch (parameters.IoControlCode) {
        case IOCTL_LOOPBACK_ECHO_BUFFERED: {
            DbgPrint("loopback: IRP_MJ_DEVICE_CONTROL buffered");
            auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
            // Reverses the whole input in place but reports only length bytes: input "abc" with a
            // 2-byte output gives "cba" in the buffer and returns "cb".
            std::reverse(buffer, buffer + parameters.InputBufferLength);
            return Complete(irp, STATUS_SUCCESS, length);
        }
        case IOCTL_LOOPBACK_ECHO_NEITHER: {
            DbgPrint("loopback: IRP_MJ_DEVICE_CONTROL neither");
            auto* in = static_cast<const UCHAR*>(parameters.Type3InputBuffer);
            std::reverse_copy(in, in + length, static_cast<UCHAR*>(irp->UserBuffer));
            return Complete(irp, STATUS_SUCCESS, length);
        }
        case IOCTL_LOOPBACK_HOLD:
            DbgPrint("loopback: IRP_MJ_DEVICE_CONTROL hold");
            // Marked pending before being queued, so the dispatch routine's STATUS_PENDING matches
            // an IRP that CompleteHeld completes later.
            IoMarkIrpPending(irp);
            InsertTailList(&extension.held, &irp->Tail.Overlay.ListEntry);
            return STATUS_PENDING;
        case IOCTL_LOOPBACK_RELEASE:
            DbgPrint("loopback: IRP_MJ_DEVICE_CONTROL release");
            CompleteHeld(extension, nullptr, STATUS_SUCCESS);
            return Complete(irp, STATUS_SUCCESS, 0);
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

void Unload(PDRIVER_OBJECT) {
    DbgPrint("loopback: unload");
}

}  // namespace

// Only fills the dispatch table; devices arrive through AddDevice.
NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING) {
    driverObject->DriverExtension->AddDevice = AddDevice;
    driverObject->DriverUnload = Unload;
    driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driverObject->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchCreateClose;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    return STATUS_SUCCESS;
}

// The image must be in the driver table before the install that loads it by name.
void Install(PnpManager& pnp, std::string hardwareId) {
    pnp.AddDriverImage(kImage, &DriverEntry);
    pnp.InstallDriver(std::move(hardwareId), kService, kImage);
}

}  // namespace platform::loopback
