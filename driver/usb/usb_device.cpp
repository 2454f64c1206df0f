/*
 * Wraps one USB device that sits below this driver. It sends URBs to the lower device object,
 * reads the device, configuration and string descriptors, selects the configuration and alternate
 * settings, queries the USBDI bus interfaces for the frame number and bus speed, and reports
 * device loss through a callback. Every waited-for request goes SubmitUrbSync →
 * AllocateRequestPacket → SendAndWait; OnSyncComplete signals the waiter and calls
 * ReportDeviceGone when the statuses mean the device left. Start has to succeed before
 * SelectInterface, FindInterfaceInformation or ConfigurationDescriptor return anything, because
 * they read the configuration copy and the interface table that Start builds. After SetRemoved no
 * request packet is handed out, so every later waited-for request fails.
 */
#include "driver/usb/usb_device.h"

#include <cstring>
#include <new>

#include "platform/usb/usbd_helpers.h"

namespace {

// What the device-gone callback is told: the device went away, no further detail.
constexpr ULONG kDeviceGoneReason = 1;
constexpr ULONG kDeviceGoneDetail = 0;

// Every pipe may carry transfers of any size; the streaming engine sizes its own.
constexpr ULONG kUnlimitedTransferSize = 0xFFFFFFFF;

constexpr USHORT kDefaultLanguage = USB_LANGID_ENGLISH_US;
// String descriptor 0 is read whole in one go: the largest that fits a byte length.
constexpr ULONG kLanguageDescriptorBytes = 254;

// Buffers come zeroed from non-paged pool under kBufferTag, so a per-tag leak count covers them.
// FreeBuffer accepts null, so failure paths can free without checking first.
PVOID AllocateBuffer(SIZE_T bytes) {
    return ExAllocatePoolZero(NonPagedPool, bytes, kBufferTag);
}
void FreeBuffer(PVOID block) {
    if (block != nullptr) ExFreePoolWithTag(block, kBufferTag);
}

// Points the next stack location at the URB as an internal device control, which is where the
// lower driver looks for it. The caller sets the completion routine separately.
void FillUrbLocation(PIRP irp, URB* urb) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
}

}  // namespace

// Descriptors and bus tables start zeroed, so reading them before Start or a bus query yields
// zeros rather than garbage.
UsbDevice::UsbDevice(PDEVICE_OBJECT lowerDevice) : lower_(lowerDevice) {
    std::memset(&deviceDescriptor_, 0, sizeof deviceDescriptor_);
    std::memset(&busV0_, 0, sizeof busV0_);
    std::memset(&busV1_, 0, sizeof busV1_);
    // Until the device lists its own, strings are asked for in the default language.
    languages_[0] = {2, kDefaultLanguage};
    languageCount_ = 1;
}

// Frees the configuration copies and drops any bus interface references still held.
UsbDevice::~UsbDevice() {
    FreeConfiguration();
    ReleaseBusInterfaces();
}

// The out pointer is cleared before allocating, so a caller that gets a failure never holds a
// stale object. The null check relies on the pool form of new returning null on failure.
NTSTATUS UsbDevice::Create(PDEVICE_OBJECT lowerDevice, UsbDevice** device) {
    if (lowerDevice == nullptr || device == nullptr) return STATUS_INVALID_PARAMETER;
    *device = nullptr;
    auto* created = new (NonPagedPool, kObjectTag) UsbDevice(lowerDevice);
    if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *device = created;
    return STATUS_SUCCESS;
}

// --- request packets ---

NTSTATUS UsbDevice::AllocateRequestPacket(PIRP* irp) {
    if (irp == nullptr) return STATUS_INVALID_PARAMETER;
    *irp = nullptr;
    // After SetRemoved this refuses every new packet, so every waited-for request and bus query
    // made after removal fails here.
    if (IsRemoved()) return STATUS_UNSUCCESSFUL;
    // The packet gets one stack location more than the lower device's stack asks for.
    PIRP allocated = IoAllocateIrp(static_cast<CHAR>(lower_->StackSize + 1), FALSE);
    if (allocated == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *irp = allocated;
    return STATUS_SUCCESS;
}

// Runs at the IRQL of whoever completes the request, DISPATCH_LEVEL at most.
NTSTATUS UsbDevice::OnSyncComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* sync = static_cast<SyncContext*>(context);
    // Only a URB has a header status to inspect; QueryBusInterface sends no URB, so only the
    // packet status is checked for it.
    if (MeansDeviceGone(irp->IoStatus.Status,
                        sync->urb != nullptr ? sync->urb->UrbHeader.Status : USBD_STATUS_SUCCESS)) {
        sync->device->ReportDeviceGone();
    }
    // Setting the event after the callback means the waiting thread resumes only once the loss has
    // been reported.
    KeSetEvent(&sync->done, IO_NO_INCREMENT, FALSE);
    // The packet is ours: the waiting thread reads its status and frees it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// PASSIVE_LEVEL or APC_LEVEL.
NTSTATUS UsbDevice::SendAndWait(PIRP irp, const LARGE_INTEGER* timeout, const URB* urb) {
    // The context lives on this thread's stack. That works because this method returns only after
    // the completion routine has run: a non-pending call has already completed, and a pending one
    // is waited for.
    SyncContext sync{this, {}, urb};
    KeInitializeEvent(&sync.done, NotificationEvent, FALSE);
    // The routine is asked for on success, error and cancel alike, so the event is set whichever
    // way the packet ends.
    IoSetCompletionRoutine(irp, &OnSyncComplete, &sync, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(lower_, irp);
    if (status == STATUS_PENDING) {
        LARGE_INTEGER wait{};
        // A null timeout waits without limit; otherwise the caller's value goes to the wait
        // unchanged.
        if (timeout != nullptr) wait = *timeout;
        const NTSTATUS waited = KeWaitForSingleObject(&sync.done, Executive, KernelMode, FALSE,
                                                      timeout != nullptr ? &wait : nullptr);
        if (waited == STATUS_TIMEOUT) {
            // The packet must come back before it can be freed, whatever the bus does.
            IoCancelIrp(irp);
            (void)KeWaitForSingleObject(&sync.done, Executive, KernelMode, FALSE, nullptr);
            // Our own cancel says nothing the caller can act on; the time-out does.
            if (irp->IoStatus.Status == STATUS_CANCELLED) return STATUS_IO_TIMEOUT;
        }
        // When IoCallDriver does not return pending, its own status is returned as the result
        // instead.
        status = irp->IoStatus.Status;
    }
    return status;
}

// A timeout of 0 means wait without limit. The packet is freed here, after SendAndWait has seen it
// complete.
NTSTATUS UsbDevice::SubmitUrbSync(URB* urb, LONGLONG timeout) {
    if (urb == nullptr) return STATUS_INVALID_PARAMETER;
    PIRP irp = nullptr;
    const NTSTATUS allocated = AllocateRequestPacket(&irp);
    if (!NT_SUCCESS(allocated)) return allocated;
    FillUrbLocation(irp, urb);
    LARGE_INTEGER wait;
    wait.QuadPart = timeout;
    const NTSTATUS status = SendAndWait(irp, timeout != 0 ? &wait : nullptr, urb);
    IoFreeIrp(irp);
    return status;
}

NTSTATUS UsbDevice::SubmitUrbAsync(URB* urb, PIRP irp, PIO_COMPLETION_ROUTINE routine,
                                   PVOID context) {
    if (urb == nullptr || irp == nullptr || routine == nullptr) return STATUS_INVALID_PARAMETER;
    // IoReuseIrp re-initializes the caller's packet, so the URB location and completion routine
    // are filled after it. The packet needs enough stack locations for the lower device, as
    // AllocateRequestPacket gives.
    IoReuseIrp(irp, STATUS_SUCCESS);
    FillUrbLocation(irp, urb);
    IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);
    // The caller's routine owns the outcome; the status is whatever IoCallDriver returns, often
    // STATUS_PENDING.
    return IoCallDriver(lower_, irp);
}

// --- class requests ---

NTSTATUS UsbDevice::ClassRequest(RequestTarget target, UCHAR request, USHORT value, USHORT index,
                                 PVOID data, ULONG length, ULONG* transferred,
                                 RequestDirection direction, LONGLONG timeout) {
    // Interface targets get the class-interface function; every other target is sent as a
    // class-endpoint request.
    return ControlRequest(target == RequestTarget::kInterface ? URB_FUNCTION_CLASS_INTERFACE
                                                              : URB_FUNCTION_CLASS_ENDPOINT,
                          request, value, index, data, length, transferred, direction, timeout);
}

NTSTATUS UsbDevice::ControlRequest(USHORT function, UCHAR request, USHORT value, USHORT index,
                                   PVOID data, ULONG length, ULONG* transferred,
                                   RequestDirection direction, LONGLONG timeout) {
    // Cleared first so every failure path reports zero bytes moved.
    if (transferred != nullptr) *transferred = 0;
    // The request is waited for; above APC_LEVEL nothing may wait.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return STATUS_ACCESS_DENIED;
    if (length != 0 && data == nullptr) return STATUS_INVALID_PARAMETER;
    // Only class and vendor requests have a bmRequestType to build; wLength is 16 bits.
    if (UsbVendorOrClassRequestType(function, 0, 0) == 0 || length > kMaxControlLength) {
        return STATUS_INVALID_PARAMETER;
    }

    // The direction decides both the URB flags and whether the bounce buffer is copied in before
    // the send or out after it.
    const bool in = direction == RequestDirection::kDeviceToHost;
    // The bus gets a buffer of our own, so a caller's buffer never has to be
    // non-paged and never sees a half-finished transfer.
    PVOID bounce = nullptr;
    if (length != 0) {
        bounce = AllocateBuffer(length);
        if (bounce == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // Only OUT data is copied in; an IN bounce starts zeroed.
        if (!in) std::memcpy(bounce, data, length);
    }

    URB urb;
    // A device may answer an IN request with less than asked for (a range list read
    // with room to spare): without USBD_SHORT_TRANSFER_OK some host controllers fail it.
    UsbBuildVendorRequest(
        &urb, function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
        in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT, 0,
        request, value, index, bounce, nullptr, length, nullptr);
    const NTSTATUS status = SubmitUrbSync(&urb, timeout);
    if (NT_SUCCESS(status)) {
        // The bus reports what it moved; never more than the caller's buffer holds.
        ULONG moved = urb.UrbControlVendorClassRequest.TransferBufferLength;
        // For example, a caller asking 8 bytes gets at most 8 copied and reported, even if the bus
        // reports more.
        if (moved > length) moved = length;
        if (in && moved != 0) std::memcpy(data, bounce, moved);
        if (transferred != nullptr) *transferred = moved;
    }
    // The bounce buffer is freed whatever the outcome of the send.
    FreeBuffer(bounce);
    return status;
}

NTSTATUS UsbDevice::ClassInterfaceRequest(UCHAR request, USHORT value, USHORT index, PVOID data,
                                          ULONG length, ULONG* transferred,
                                          RequestDirection direction) {
    // Uses kRequestTimeout, so a device that stops answering fails the request rather than
    // blocking the thread.
    return ClassRequest(RequestTarget::kInterface, request, value, index, data, length, transferred,
                        direction, kRequestTimeout);
}

NTSTATUS UsbDevice::ClassEndpointRequest(UCHAR request, USHORT value, UCHAR endpointAddress,
                                         UCHAR (&data)[3], RequestDirection direction) {
    // The data is exactly three bytes, so the length is fixed at 3 and no byte count goes back to
    // the caller.
    return ClassRequest(RequestTarget::kEndpoint, request, value, endpointAddress, data,
                        sizeof data, nullptr, direction, kRequestTimeout);
}

// --- descriptors and configuration ---

NTSTATUS UsbDevice::ReadDescriptor(UCHAR type, UCHAR index, USHORT langId, PVOID buffer,
                                   ULONG length, ULONG* transferred) {
    URB urb;
    // The bus writes straight into the caller's buffer, with no bounce copy as ControlRequest
    // makes.
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, langId,
                                 buffer, nullptr, length, nullptr);
    // Sent with SubmitUrbSync's default timeout. The count reported is clamped to length, and it
    // is 0 on failure.
    const NTSTATUS status = SubmitUrbSync(&urb);
    if (transferred != nullptr) {
        const ULONG moved = urb.UrbControlDescriptorRequest.TransferBufferLength;
        *transferred = NT_SUCCESS(status) ? (moved < length ? moved : length) : 0;
    }
    return status;
}

NTSTATUS UsbDevice::Start() {
    ULONG moved = 0;
    // The device descriptor is read before the configuration; a failure there selects nothing.
    NTSTATUS status = ReadDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &deviceDescriptor_,
                                     sizeof deviceDescriptor_, &moved);
    if (!NT_SUCCESS(status)) return status;
    status = SelectConfiguration();
    // SelectConfiguration can fail after allocating part of the configuration state, so it is
    // freed here to leave none behind.
    if (!NT_SUCCESS(status)) FreeConfiguration();
    return status;
}

NTSTATUS UsbDevice::SelectConfiguration() {
    FreeConfiguration();

    // Two reads: the fixed head first to learn wTotalLength, then the whole configuration into a
    // buffer of exactly that size.
    USB_CONFIGURATION_DESCRIPTOR head{};
    ULONG moved = 0;
    NTSTATUS status =
        ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, &head, sizeof head, &moved);
    if (!NT_SUCCESS(status)) return status;
    // The head says how much follows; one too short to hold itself is not a configuration.
    if (moved < sizeof head || head.wTotalLength < sizeof head) return STATUS_UNSUCCESSFUL;

    const ULONG total = head.wTotalLength;
    configuration_ = static_cast<USB_CONFIGURATION_DESCRIPTOR*>(AllocateBuffer(total));
    if (configuration_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    status = ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, configuration_, total,
                            &configurationLength_);
    // On failure configuration_ stays allocated; Start or the next select frees it.
    if (!NT_SUCCESS(status)) return status;
    // Everything after this walks wTotalLength bytes of the copy; a device that
    // changed its answer between the two reads would send those walks past its end.
    if (configurationLength_ < sizeof head || configuration_->wTotalLength != total) {
        return STATUS_UNSUCCESSFUL;
    }

    // Alternate setting 0 of every interface, found by number.
    const ULONG wanted = configuration_->bNumInterfaces;
    // One entry more than wanted, left zeroed by AllocateBuffer, so the list ends with an entry
    // whose descriptor is null.
    auto* list = static_cast<USBD_INTERFACE_LIST_ENTRY*>(
        AllocateBuffer((wanted + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY)));
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG found = 0;
    // Interface numbers need not run 0, 1, 2. With bNumInterfaces 2 and interfaces numbered 0 and
    // 3, the scan finds 0, skips 1 and 2, finds 3 and stops.
    for (LONG number = 0; number <= 0xFF && found < wanted; ++number) {
        USB_INTERFACE_DESCRIPTOR* descriptor = USBD_ParseConfigurationDescriptorEx(
            configuration_, configurationLength_, configuration_, number, 0, -1, -1, -1);
        if (descriptor != nullptr) list[found++].InterfaceDescriptor = descriptor;
    }
    // Fewer interfaces found than the configuration declares also fails the select, with this
    // status.
    if (found < wanted) {
        FreeBuffer(list);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    URB* select = USBD_CreateConfigurationRequestEx(configuration_, list);
    if (select == nullptr) {
        FreeBuffer(list);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Only the first interface's pipes get the unlimited transfer size before the select.
    if (wanted != 0) {
        USBD_INTERFACE_INFORMATION* first = list[0].Interface;
        for (ULONG i = 0; i < first->NumberOfPipes; ++i) {
            first->Pipes[i].MaximumTransferSize = kUnlimitedTransferSize;
        }
    }
    status = SubmitUrbSync(select);
    if (NT_SUCCESS(status)) {
        configurationHandle_ = select->UrbSelectConfiguration.ConfigurationHandle;
        interfaces_ = static_cast<InterfaceEntry*>(
            AllocateBuffer((wanted != 0 ? wanted : 1) * sizeof(InterfaceEntry)));
        if (interfaces_ == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
        // interfaceCount_ grows with each copy made, so after a failed copy FreeConfiguration
        // frees exactly the copies that exist.
        for (ULONG i = 0; NT_SUCCESS(status) && i < wanted; ++i) {
            const USBD_INTERFACE_INFORMATION* returned = list[i].Interface;
            // The interface information returned lives inside the select URB, freed below, so each
            // one is copied into its own block.
            auto* copy = static_cast<USBD_INTERFACE_INFORMATION*>(AllocateBuffer(returned->Length));
            if (copy == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            std::memcpy(copy, returned, returned->Length);
            interfaces_[i] = {list[i].InterfaceDescriptor, copy};
            interfaceCount_ = i + 1;
        }
    }
    // The select URB was allocated by the USBD library, not with kBufferTag, so it goes back to
    // the pool untagged.
    ExFreePool(select);
    FreeBuffer(list);
    return status;
}

void UsbDevice::FreeConfiguration() {
    // Each field is reset after freeing, so calling this twice, as Start and the destructor can,
    // frees nothing twice.
    for (ULONG i = 0; i < interfaceCount_; ++i) FreeBuffer(interfaces_[i].information);
    FreeBuffer(interfaces_);
    interfaces_ = nullptr;
    interfaceCount_ = 0;
    FreeBuffer(configuration_);
    configuration_ = nullptr;
    configurationLength_ = 0;
    configurationHandle_ = nullptr;
}

void UsbDevice::Stop() {
    URB urb;
    std::memset(&urb, 0, sizeof urb);
    // A null configuration descriptor builds the select that deconfigures the device.
    UsbBuildSelectConfigurationRequest(&urb, sizeof(_URB_SELECT_CONFIGURATION), nullptr);
    // Stopping goes on whatever the device says: it may already be gone.
    (void)SubmitUrbSync(&urb);
    FreeConfiguration();
}

NTSTATUS UsbDevice::SelectInterface(UCHAR interfaceNumber, UCHAR alternateSetting) {
    // Needs the configuration copy from Start to find the alternate setting's descriptor.
    if (configuration_ == nullptr) return STATUS_INVALID_PARAMETER;
    USB_INTERFACE_DESCRIPTOR* descriptor =
        USBD_ParseConfigurationDescriptorEx(configuration_, configurationLength_, configuration_,
                                            interfaceNumber, alternateSetting, -1, -1, -1);
    if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;

    const ULONG pipes = descriptor->bNumEndpoints;
    // Both sizes follow the endpoint count of the chosen alternate setting; with 0 pipes they
    // cover only the fixed part.
    const auto urbBytes = static_cast<USHORT>(GET_SELECT_INTERFACE_REQUEST_SIZE(pipes));
    const auto infoBytes = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(pipes));
    // Both blocks up front: once the device has switched, the table must follow it.
    auto* urb = static_cast<URB*>(AllocateBuffer(urbBytes));
    auto* copy = static_cast<USBD_INTERFACE_INFORMATION*>(AllocateBuffer(infoBytes));
    if (urb == nullptr || copy == nullptr) {
        FreeBuffer(urb);
        FreeBuffer(copy);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildSelectInterfaceRequest(urb, urbBytes, configurationHandle_, interfaceNumber,
                                   alternateSetting);
    for (ULONG i = 0; i < pipes; ++i) {
        urb->UrbSelectInterface.Interface.Pipes[i].MaximumTransferSize = kUnlimitedTransferSize;
    }

    const NTSTATUS status = SubmitUrbSync(urb);
    if (NT_SUCCESS(status)) {
        std::memcpy(copy, &urb->UrbSelectInterface.Interface, infoBytes);
        copy->Length = infoBytes;
        // The count is clamped to the pipes the copy has room for, so readers of the table never
        // index past its end.
        if (copy->NumberOfPipes > pipes) copy->NumberOfPipes = pipes;
    } else {
        // On failure the entry still records the requested setting, but with no pipes, so a lookup
        // finds it and sees nothing to open.
        copy->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(0));
        copy->InterfaceNumber = interfaceNumber;
        copy->AlternateSetting = alternateSetting;
        copy->NumberOfPipes = 0;
    }
    FreeBuffer(urb);

    // The entry is replaced by interface number. An interface absent from the table keeps no
    // entry, and its copy is freed below.
    for (ULONG i = 0; i < interfaceCount_; ++i) {
        if (interfaces_[i].information->InterfaceNumber != interfaceNumber) continue;
        FreeBuffer(interfaces_[i].information);
        // The descriptor points into configuration_ and stays valid only until FreeConfiguration.
        interfaces_[i] = {descriptor, copy};
        copy = nullptr;
        break;
    }
    FreeBuffer(copy);
    return status;
}

NTSTATUS UsbDevice::FindInterfaceInformation(UCHAR interfaceNumber, UCHAR alternateSetting,
                                             const USBD_INTERFACE_INFORMATION** information) const {
    if (information == nullptr) return STATUS_INVALID_PARAMETER;
    *information = nullptr;
    // The table holds one entry per interface, for the setting last selected, so a lookup for any
    // other alternate setting returns STATUS_NOT_FOUND.
    for (ULONG i = 0; i < interfaceCount_; ++i) {
        const USBD_INTERFACE_INFORMATION* info = interfaces_[i].information;
        if (info->InterfaceNumber == interfaceNumber &&
            info->AlternateSetting == alternateSetting) {
            *information = info;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS UsbDevice::ConfigurationDescriptor(USB_CONFIGURATION_DESCRIPTOR** descriptor) const {
    if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;
    *descriptor = configuration_;
    // The pointer refers to this object's own copy and is valid until the next configuration
    // select or Stop.
    return configuration_ != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

const USB_DEVICE_DESCRIPTOR& UsbDevice::DeviceDescriptor() const {
    return deviceDescriptor_;
}

// --- pipes and the frame counter ---

NTSTATUS UsbDevice::PipeRequest(USHORT function, USBD_PIPE_HANDLE pipe) {
    // The request is waited for, so it is refused at DISPATCH_LEVEL and above.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return STATUS_ACCESS_DENIED;
    URB urb;
    UsbBuildPipeRequest(&urb, function, pipe);
    return SubmitUrbSync(&urb);
}

NTSTATUS UsbDevice::ResetPipe(USBD_PIPE_HANDLE pipe) {
    return PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe);
}

NTSTATUS UsbDevice::AbortPipe(USBD_PIPE_HANDLE pipe) {
    return PipeRequest(URB_FUNCTION_ABORT_PIPE, pipe);
}

NTSTATUS UsbDevice::CurrentFrameNumber(ULONG* frameNumber) {
    if (frameNumber == nullptr) return STATUS_INVALID_PARAMETER;
    // With a version 0 bus interface, the frame comes from its QueryBusTime and no request is
    // sent.
    if (hasBusV0_ && busV0_.QueryBusTime != nullptr) {
        return busV0_.QueryBusTime(busV0_.BusContext, frameNumber);
    }
    // Without the bus interface the frame is asked for by a request that is waited for.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return STATUS_ACCESS_DENIED;
    URB urb;
    UsbInitializeUrb(&urb, URB_FUNCTION_GET_CURRENT_FRAME_NUMBER,
                     sizeof(_URB_GET_CURRENT_FRAME_NUMBER));
    // A stack that answers without filling it in leaves an impossible frame.
    urb.UrbGetCurrentFrameNumber.FrameNumber = 0xFFFFFFFF;
    const NTSTATUS status = SubmitUrbSync(&urb);
    *frameNumber = urb.UrbGetCurrentFrameNumber.FrameNumber;
    return status;
}

// --- the bus interface ---

NTSTATUS UsbDevice::QueryBusInterface(USHORT version) {
    USHORT size;
    // The size and version go down with the query; any other version is refused before a packet is
    // allocated.
    if (version == USB_BUSIF_USBDI_VERSION_0) {
        size = sizeof(USB_BUS_INTERFACE_USBDI_V0);
    } else if (version == USB_BUSIF_USBDI_VERSION_1) {
        size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    PIRP irp = nullptr;
    const NTSTATUS allocated = AllocateRequestPacket(&irp);
    if (!NT_SUCCESS(allocated)) return allocated;

    // Filled into a table of our own first, so a failed query leaves the held one alone.
    USB_BUS_INTERFACE_USBDI_V1 table{};
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    next->Parameters.QueryInterface.Size = size;
    next->Parameters.QueryInterface.Version = version;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&table);
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    // A PnP request nobody below handles comes back with the status it went down with.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    (void)SendAndWait(irp, nullptr);
    // The outcome is read from the packet, where the lower driver leaves the query's answer, not
    // from SendAndWait.
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    if (!NT_SUCCESS(status)) return status;

    if (version == USB_BUSIF_USBDI_VERSION_0) {
        // The reference on an older table is dropped before it is overwritten, so repeated queries
        // hold one reference per version.
        if (hasBusV0_ && busV0_.InterfaceDereference != nullptr) {
            busV0_.InterfaceDereference(busV0_.BusContext);
        }
        std::memcpy(&busV0_, &table, sizeof busV0_);
        hasBusV0_ = true;
    } else {
        if (hasBusV1_ && busV1_.InterfaceDereference != nullptr) {
            busV1_.InterfaceDereference(busV1_.BusContext);
        }
        busV1_ = table;
        hasBusV1_ = true;
    }
    return status;
}

void UsbDevice::ReleaseBusInterfaces() {
    // A query hands out its table with a reference on it.
    if (hasBusV0_ && busV0_.InterfaceDereference != nullptr) {
        busV0_.InterfaceDereference(busV0_.BusContext);
    }
    if (hasBusV1_ && busV1_.InterfaceDereference != nullptr) {
        busV1_.InterfaceDereference(busV1_.BusContext);
    }
    // Cleared after the references are dropped, so a second release does nothing.
    hasBusV0_ = hasBusV1_ = false;
}

bool UsbDevice::IsHighSpeed() const {
    // Without a version 1 table the device counts as not high speed.
    return hasBusV1_ && busV1_.IsDeviceHighSpeed != nullptr &&
           busV1_.IsDeviceHighSpeed(busV1_.BusContext) != FALSE;
}

// --- strings ---

NTSTATUS UsbDevice::ReadLanguages() {
    UCHAR list[kLanguageDescriptorBytes] = {};
    ULONG moved = 0;
    const NTSTATUS status =
        ReadDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, list, sizeof list, &moved);
    if (!NT_SUCCESS(status)) return status;
    // The end is bounded by both the bytes moved and the descriptor's own length: with 6 bytes
    // moved and list[0] equal to 4, the end is 4, which gives one language at offsets 2 and 3.
    ULONG end = moved;
    if (end >= 2 && list[0] < end) end = list[0];
    ULONG count = 0;
    // Each ID is two little-endian bytes. Duplicates are skipped, and at most kMaxLanguages are
    // kept.
    for (ULONG offset = 2; offset + 2 <= end && count < kMaxLanguages; offset += 2) {
        const auto langId = static_cast<USHORT>(list[offset] | list[offset + 1] << 8);
        bool seen = false;
        for (ULONG i = 0; i < count; ++i) seen = seen || languages_[i].langId == langId;
        if (!seen) languages_[count++] = {2, langId};
    }
    // A device that lists nothing keeps the default language.
    if (count != 0) languageCount_ = count;
    return status;
}

NTSTATUS UsbDevice::ReadStringDescriptor(UCHAR index, USHORT langId, UCHAR* buffer) {
    if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
    // On entry the first byte gives the buffer's capacity in bytes.
    const ULONG size = buffer[0];
    // Not even the two bytes every answer needs.
    if (size < 2) return STATUS_BUFFER_TOO_SMALL;

    if (index == 0) {
        // The answer is built from the held list without asking the device. With two languages the
        // length is 6; a capacity of 4 cuts it to 4, which holds only the first ID.
        ULONG length = 2 + 2 * languageCount_;
        if (length > size) length = size;
        buffer[0] = static_cast<UCHAR>(length);
        buffer[1] = USB_STRING_DESCRIPTOR_TYPE;
        for (ULONG offset = 2; offset < length; ++offset) {
            const USHORT id = languages_[(offset - 2) / 2].langId;
            // Even offsets take an ID's low byte and odd offsets its high byte, as the device
            // sends them.
            buffer[offset] = static_cast<UCHAR>(offset % 2 == 0 ? id : id >> 8);
        }
        return STATUS_SUCCESS;
    }

    bool listed = false;
    for (ULONG i = 0; i < languageCount_; ++i) listed = listed || languages_[i].langId == langId;
    // A language the device did not list gets an empty descriptor and no request.
    if (!listed) {
        buffer[0] = 2;
        buffer[1] = USB_STRING_DESCRIPTOR_TYPE;
        return STATUS_NOT_SUPPORTED;
    }

    ULONG moved = 0;
    const NTSTATUS status =
        ReadDescriptor(USB_STRING_DESCRIPTOR_TYPE, index, langId, buffer, size, &moved);
    if (NT_SUCCESS(status)) {
        // The string ends where the device says, within what actually arrived.
        ULONG end = moved;
        // The end is whichever is smaller: the descriptor's own length or the bytes that arrived.
        if (moved >= 1 && buffer[0] < end) end = buffer[0];
        // When room remains, two zero bytes end the string. With capacity 20 and end 10, bytes 10
        // and 11 are zeroed.
        if (end + 2 <= size) {
            buffer[end] = 0;
            buffer[end + 1] = 0;
        }
    }
    return status;
}

ULONG UsbDevice::LanguageCount() const {
    return languageCount_;
}

const LanguageEntry* UsbDevice::Languages() const {
    return languages_;
}

// --- lifecycle flags ---

void UsbDevice::SetDeviceGoneCallback(DeviceGoneCallback callback, PVOID context) {
    deviceGoneContext_ = context;
    deviceGone_ = callback;
}

void UsbDevice::ReportDeviceGone() {
    // Called from OnSyncComplete, so the callback runs at the completing IRQL, up to
    // DISPATCH_LEVEL.
    if (deviceGone_ != nullptr)
        deviceGone_(kDeviceGoneReason, kDeviceGoneDetail, deviceGoneContext_);
}

void UsbDevice::SetRemoved() {
    // Set with an interlocked exchange; IsRemoved reads the flag with a plain load.
    InterlockedExchange(&removed_, 1);
}

bool UsbDevice::IsRemoved() const {
    return removed_ != 0;
}
