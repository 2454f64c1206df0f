#include "driver/usb/status_endpoint.h"

#include "driver/usb/audio_control_interface.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/usb_device.h"

namespace {

// Two bytes per word: {bStatusType, bOriginator}.
constexpr ULONG kStatusWordBytes = 2;
// Room for a few words per transfer, whatever the endpoint's packet size says.
constexpr ULONG kMinimumBufferBytes = 8;
// How long Stop waits for the cancelled transfer before it cancels it again: 10 ms,
// relative, in 100-ns units.
constexpr LONGLONG kRecancelInterval = -100'000;

}  // namespace

StatusEndpoint::StatusEndpoint() {
    KeInitializeEvent(&idle_, NotificationEvent, TRUE);
}

NTSTATUS StatusEndpoint::Start(UsbDevice* device, AudioFunction* function) {
    if (irp_ != nullptr) return STATUS_SUCCESS;
    AudioControlInterface* control = function->ControlInterface();
    if (control == nullptr) return STATUS_SUCCESS;
    const USBD_INTERFACE_INFORMATION* information = nullptr;
    if (!NT_SUCCESS(
            device->FindInterfaceInformation(control->InterfaceNumber(), 0, &information))) {
        return STATUS_SUCCESS;
    }
    const USBD_PIPE_INFORMATION* pipe = nullptr;
    for (ULONG i = 0; i < information->NumberOfPipes; ++i) {
        const USBD_PIPE_INFORMATION& candidate = information->Pipes[i];
        if (candidate.PipeType == UsbdPipeTypeInterrupt &&
            (candidate.EndpointAddress & 0x80) != 0) {
            pipe = &candidate;
            break;
        }
    }
    if (pipe == nullptr) return STATUS_SUCCESS;

    bufferBytes_ = pipe->MaximumPacketSize;
    if (bufferBytes_ < kMinimumBufferBytes) bufferBytes_ = kMinimumBufferBytes;
    buffer_ = static_cast<UCHAR*>(ExAllocatePoolZero(NonPagedPool, bufferBytes_, kBufferTag));
    if (buffer_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = device->AllocateRequestPacket(&irp_);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer_, kBufferTag);
        buffer_ = nullptr;
        return status;
    }
    device_ = device;
    function_ = function;
    pipe_ = pipe->PipeHandle;
    stopping_ = 0;
    Submit();
    return STATUS_SUCCESS;
}

// Any IRQL up to DISPATCH_LEVEL.
void StatusEndpoint::Submit() {
    UsbBuildInterruptOrBulkTransferRequest(
        &urb_, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe_, buffer_, nullptr, bufferBytes_,
        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    KeClearEvent(&idle_);
    (void)device_->SubmitUrbAsync(&urb_, irp_, OnComplete, this);
}

// DISPATCH_LEVEL.
NTSTATUS StatusEndpoint::OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* reader = static_cast<StatusEndpoint*>(context);
    const bool ok = NT_SUCCESS(irp->IoStatus.Status);
    if (ok) {
        ULONG received = reader->urb_.UrbBulkOrInterruptTransfer.TransferBufferLength;
        if (received > reader->bufferBytes_) received = reader->bufferBytes_;
        ++reader->completions_;
        // A trailing odd byte is half a word: no word at all.
        DispatchStatusWords(reader->function_, received / kStatusWordBytes, reader->buffer_,
                            nullptr);
    }
    if (ok && reader->stopping_ == 0) {
        reader->Submit();
    } else {
        KeSetEvent(&reader->idle_, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;  // the packet is ours, sent again
}

void StatusEndpoint::Stop() {
    if (irp_ == nullptr) return;
    (void)InterlockedExchange(&stopping_, 1);
    // A completion that read the flag just before it was set sends the transfer again,
    // and sending it clears the mark the cancel left on it: a device with nothing to say
    // would then hold it, and this wait, for good. So the transfer is cancelled again
    // each interval until it is back; the completion after the flag never resends it.
    LARGE_INTEGER interval;
    interval.QuadPart = kRecancelInterval;
    do {
        (void)IoCancelIrp(irp_);
    } while (KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, &interval) ==
             STATUS_TIMEOUT);
    IoFreeIrp(irp_);
    irp_ = nullptr;
    ExFreePoolWithTag(buffer_, kBufferTag);
    buffer_ = nullptr;
    device_ = nullptr;
    function_ = nullptr;
}
