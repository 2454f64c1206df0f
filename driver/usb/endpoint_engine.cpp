#include "driver/usb/endpoint_engine.h"

#include "driver/usb/usb_device.h"
#include "platform/io/cancel.h"
#include "platform/io/irp.h"

EndpointEngine::EndpointEngine(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                               const USBD_PIPE_INFORMATION& pipe, LONG runningState)
    : device_(device),
      interfaceNumber_(interfaceNumber),
      alternateSetting_(alternateSetting),
      pipe_(pipe),
      runningState_(runningState) {
    device_->AddRef();
    InitializeListHead(&link);
    KeInitializeMutex(&mutex_, 0);
    KeInitializeEvent(&idle_, NotificationEvent, TRUE);
}

EndpointEngine::~EndpointEngine() {
    device_->Release();
}

void EndpointEngine::Destroy() {
    Unpark();
    FreeTransfers(&free_);
    FreeTransfers(&ready_);
    // What is left is marked in flight: the engine is stopped, so none of it is out.
    while (transferCount_ > 0) {
        transfers_[--transferCount_]->Destroy();
        transfers_[transferCount_] = nullptr;
    }
    delete this;
}

NTSTATUS EndpointEngine::AddTransfer(ULONG packets) {
    IsoTransfer* transfer = nullptr;
    const NTSTATUS status =
        IsoTransfer::Create(device_, this, packets, pipe_.MaximumPacketSize, IsIn(), &transfer);
    if (!NT_SUCCESS(status)) return status;
    transfers_[transferCount_++] = transfer;
    free_.Append(transfer);
    return STATUS_SUCCESS;
}

void EndpointEngine::FreeTransfers(TransferList* list) {
    while (IsoTransfer* transfer = list->TakeOldest()) {
        for (ULONG i = 0; i < transferCount_; ++i) {
            if (transfers_[i] != transfer) continue;
            transfers_[i] = transfers_[--transferCount_];
            transfers_[transferCount_] = nullptr;
            break;
        }
        transfer->Destroy();
    }
}

void EndpointEngine::Send(IsoTransfer* transfer) {
    // The host writes each packet's status as it handles it; one still marked untouched
    // when the transfer comes back never reached the device.
    USBD_ISO_PACKET_DESCRIPTOR* packets = transfer->Packets();
    for (ULONG k = 0; k < transfer->packets; ++k) {
        packets[k].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
    }
    transfer->inFlight = true;
    Resubmit(transfer);
}

void EndpointEngine::SendCounted(IsoTransfer* transfer) {
    // Counted before the idle event is reset: a completion that brings the count to 0
    // meanwhile cannot signal idle over this transfer.
    const bool idle = InterlockedIncrement(&pending_) == 1;
    KeResetEvent(&idle_);
    // With nothing on the wire (the first transfer, or after the ring ran dry) ASAP
    // would follow the pipe's last transfer, whose frames may be long gone: the stack
    // would drop every packet of the frames passed, up to a second of them. The
    // transfer starts at the next frame instead.
    ULONG frame = 0;
    if (idle && NT_SUCCESS(device_->CurrentFrameNumber(&frame))) {
        transfer->StartAt(frame + kIdleStartLeadFrames);
    }
    Send(transfer);
}

void EndpointEngine::SendReady() {
    // One processor at a time sends the ready list, oldest first, so the wire gets the
    // transfers in the order they were readied; one that finds another at it leaves its
    // transfers to that one, which looks again before it lets go.
    for (;;) {
        if (InterlockedCompareExchange(&submitting_, 1, 0) != 0) return;
        // The list says when it gave its last transfer, which spares a look that would
        // find it empty; one readied meanwhile is seen by the look below.
        bool more = true;
        while (more && state_ == runningState_ && !IsDeviceGone()) {
            IsoTransfer* transfer = ready_.TakeOldest(&more);
            if (transfer == nullptr) break;
            SendCounted(transfer);
        }
        InterlockedExchange(&submitting_, 0);
        if (ready_.IsEmpty() || state_ != runningState_ || IsDeviceGone()) return;
    }
}

bool EndpointEngine::ClaimSending() {
    // Only an empty list can be skipped; a transfer on it was filled earlier.
    if (!ready_.IsEmpty() || IsDeviceGone()) return false;
    if (InterlockedCompareExchange(&submitting_, 1, 0) != 0) return false;
    // Emptied by a sender that has just let go, or filled meanwhile: either way the
    // list is looked at again under the claim.
    if (ready_.IsEmpty()) return true;
    InterlockedExchange(&submitting_, 0);
    return false;
}

void EndpointEngine::SendClaimed(IsoTransfer* transfer) {
    if (state_ == runningState_ && !IsDeviceGone()) {
        SendCounted(transfer);
    } else {
        ready_.PutBackOldest(transfer);
    }
    InterlockedExchange(&submitting_, 0);
    if (!ready_.IsEmpty() && state_ == runningState_ && !IsDeviceGone()) SendReady();
}

void EndpointEngine::Resubmit(IsoTransfer* transfer) {
    // Whatever the submission says, the completion routine runs and settles the transfer.
    InterlockedExchange(&transfer->submitting, 1);
    (void)device_->SubmitUrbAsync(transfer->urb, transfer->irp, &EndpointEngine::OnComplete,
                                  transfer);
    // A transfer on the wire takes at least a (micro)frame: its completion comes after
    // this, on the bus's side, and is no refusal. A refused transfer has been settled
    // by now, and may even be on its way again, sent by a fill inside its completion.
    InterlockedCompareExchange(&transfer->submitting, 0, 1);
}

bool EndpointEngine::Ends(const IsoTransfer* transfer, NTSTATUS status) const {
    if (NT_SUCCESS(status)) return false;
    const USBD_STATUS urbStatus = transfer->urb->UrbHeader.Status;
    return MeansDeviceGone(status, urbStatus) || MeansRequestRefused(urbStatus) ||
           transfer->submitting != 0 || (status == STATUS_CANCELLED && state_ != runningState_);
}

void EndpointEngine::NoteDeviceGone(const IsoTransfer* transfer, NTSTATUS status) {
    if (MeansDeviceGone(status, transfer->urb->UrbHeader.Status) && MarkDeviceGone()) {
        device_->ReportDeviceGone();
    }
}

void EndpointEngine::CountOff() {
    if (InterlockedDecrement(&pending_) == 0) KeSetEvent(&idle_, 0, FALSE);
}

void EndpointEngine::Retire(IsoTransfer* transfer, TransferList* to) {
    transfer->inFlight = false;
    to->Append(transfer);
    CountOff();
}

void EndpointEngine::AbortAndWait() {
    // The cancels below reach every transfer still out, whatever the abort says.
    (void)device_->AbortPipe(pipe_.PipeHandle);
    for (ULONG i = 0; i < transferCount_; ++i) {
        if (transfers_[i]->inFlight) IoCancelIrp(transfers_[i]->irp);
    }
    (void)KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
}

NTSTATUS EndpointEngine::OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* transfer = static_cast<IsoTransfer*>(context);
    static_cast<EndpointEngine*>(transfer->engine)->Complete(transfer, irp->IoStatus.Status);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
