#include "driver/usb/sync_endpoint.h"

#include <cstring>

#include "driver/usb/data_endpoint.h"
#include "driver/usb/usb_device.h"
#include "platform/io/cancel.h"
#include "platform/io/irp.h"

namespace {

bool Retires(NTSTATUS status) {
    return status == STATUS_CANCELLED || status == STATUS_DEVICE_NOT_CONNECTED ||
           status == STATUS_NO_SUCH_DEVICE;
}

}  // namespace

NTSTATUS SyncEndpoint::Create(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                              const USBD_PIPE_INFORMATION& pipe, SyncEndpoint** endpoint) {
    *endpoint = nullptr;
    auto* made = new (NonPagedPool, kObjectTag)
        SyncEndpoint(device, interfaceNumber, alternateSetting, pipe);
    if (made == nullptr) return STATUS_NO_MEMORY;
    const NTSTATUS status = made->Initialise();
    if (!NT_SUCCESS(status)) {
        made->Destroy();
        return status;
    }
    *endpoint = made;
    return STATUS_SUCCESS;
}

SyncEndpoint::SyncEndpoint(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                           const USBD_PIPE_INFORMATION& pipe)
    : device_(device),
      interfaceNumber_(interfaceNumber),
      alternateSetting_(alternateSetting),
      pipe_(pipe) {
    device_->AddRef();
    InitializeListHead(&link);
    KeInitializeMutex(&mutex_, 0);
    KeInitializeEvent(&idle_, NotificationEvent, TRUE);
}

SyncEndpoint::~SyncEndpoint() {
    device_->Release();
}

NTSTATUS SyncEndpoint::Initialise() {
    highSpeed_ = device_->IsHighSpeed();
    const ULONG packets = IsIn() && highSpeed_ ? 8 : 1;
    for (ULONG i = 0; i < kTransfers; ++i) {
        IsoTransfer* transfer = nullptr;
        const NTSTATUS status =
            IsoTransfer::Create(device_, this, packets, pipe_.MaximumPacketSize, IsIn(), &transfer);
        if (!NT_SUCCESS(status)) return status;
        transfers_[transferCount_++] = transfer;
        free_.Append(transfer);
    }
    return STATUS_SUCCESS;
}

void SyncEndpoint::Destroy() {
    FreeTransfers(&free_);
    FreeTransfers(&inFlight_);
    FreeTransfers(&ready_);
    delete this;
}

void SyncEndpoint::FreeTransfers(TransferList* list) {
    while (IsoTransfer* transfer = list->TakeOldest()) transfer->Destroy();
}

void SyncEndpoint::Lock() {
    (void)KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, nullptr);
}

void SyncEndpoint::Unlock() {
    KeReleaseMutex(&mutex_, FALSE);
}

void SyncEndpoint::Prepare(IsoTransfer* transfer) {
    transfer->PrepareUrb(pipe_.PipeHandle,
                         transfer->in ? transfer->bufferSize : transfer->bytesToSend);
    transfer->skip = false;
    if (transfer->in) return;
    USBD_ISO_PACKET_DESCRIPTOR* packets = transfer->Packets();
    ULONG left = transfer->bytesToSend;
    ULONG offset = 0;
    for (ULONG k = 0; k < transfer->packets; ++k) {
        const ULONG length = left < transfer->maxPacket ? left : transfer->maxPacket;
        packets[k].Offset = offset;
        packets[k].Length = length;
        offset += length;
        left -= length;
    }
}

void SyncEndpoint::Submit(IsoTransfer* transfer) {
    inFlight_.Append(transfer);
    (void)device_->SubmitUrbAsync(transfer->urb, transfer->irp, &SyncEndpoint::OnComplete,
                                  transfer);
}

void SyncEndpoint::SetRate(ULONG rate, ULONG channels, ULONG bits) {
    if (IsIn()) return;
    IsoTransfer* transfer = free_.TakeOldest();
    if (transfer == nullptr) return;
    // Frames per millisecond: 16.16 in four bytes at high speed, 10.14 in three at full.
    const ULONG one = highSpeed_ ? 65536 : 16384;
    const ULONG value = (rate / 1000) * one + ((rate % 1000) * one) / 1000;
    const ULONG bytes = highSpeed_ ? 4 : 3;
    for (ULONG i = 0; i < bytes && i < transfer->bufferSize; ++i) {
        transfer->buffer[i] = static_cast<UCHAR>(value >> (8 * i));
    }
    transfer->bytesToSend = bytes < transfer->bufferSize ? bytes : transfer->bufferSize;
    Prepare(transfer);
    if (IsRunning()) {
        KeResetEvent(&idle_);
        InterlockedIncrement(&pending_);
        Submit(transfer);
    } else {
        ready_.Append(transfer);
    }
}

NTSTATUS SyncEndpoint::Start() {
    Lock();
    if (IsRunning()) {
        Unlock();
        return STATUS_SUCCESS;
    }
    InterlockedExchange(&state_, 1);
    if (IsIn()) {
        while (IsoTransfer* transfer = free_.TakeOldest()) {
            transfer->bytesToSend = transfer->bufferSize;
            Prepare(transfer);
            // What a feedback transfer brings back first was measured before the
            // stream started.
            transfer->skip = true;
            ready_.Append(transfer);
        }
    }
    InterlockedExchange(&pending_, 0);
    KeResetEvent(&idle_);
    // As for the data endpoint: running from here on, whatever the reset's outcome.
    (void)device_->ResetPipe(pipe_.PipeHandle);
    while (IsoTransfer* transfer = ready_.TakeOldest()) {
        InterlockedIncrement(&pending_);
        Submit(transfer);
    }
    if (pending_ == 0) KeSetEvent(&idle_, 0, FALSE);
    Unlock();
    return STATUS_SUCCESS;
}

NTSTATUS SyncEndpoint::Stop() {
    Lock();
    if (IsRunning()) {
        InterlockedExchange(&state_, 0);
        (void)device_->AbortPipe(pipe_.PipeHandle);
        for (ULONG i = 0; i < transferCount_; ++i) {
            if (transfers_[i]->list == &inFlight_) IoCancelIrp(transfers_[i]->irp);
        }
        (void)KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
    } else {
        InterlockedExchange(&state_, 0);
        while (IsoTransfer* transfer = ready_.TakeOldest()) free_.Append(transfer);
    }
    Unlock();
    return STATUS_SUCCESS;
}

void SyncEndpoint::Retire(IsoTransfer* transfer) {
    inFlight_.Remove(transfer);
    free_.Append(transfer);
    if (InterlockedDecrement(&pending_) == 0) KeSetEvent(&idle_, 0, FALSE);
}

void SyncEndpoint::Evaluate(IsoTransfer* transfer) {
    _URB_ISOCH_TRANSFER& iso = transfer->urb->UrbIsochronousTransfer;
    USBD_ISO_PACKET_DESCRIPTOR* packets = transfer->Packets();
    transfer->byteCount = 0;
    for (ULONG k = 0; k < iso.NumberOfPackets; ++k) transfer->byteCount += packets[k].Length;
    if (transfer->skip) return;
    for (ULONG k = 0; k < iso.NumberOfPackets; ++k) {
        const ULONG length = packets[k].Length;
        if (length == 0) continue;
        const UCHAR* p = transfer->buffer + packets[k].Offset;
        ULONG integer = 0;
        ULONG fraction = 0;
        if (highSpeed_) {
            if (length < 4) continue;
            const ULONG value = p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24;
            integer = value >> 16;
            fraction = (value & 0xFFFF) * 1000;
        } else {
            if (length < 3) continue;
            const ULONG value = p[0] | p[1] << 8 | p[2] << 16;
            integer = value >> 14;
            fraction = (value & 0x3FFF) * 4000;
        }
        if (linked_ != nullptr) linked_->ApplyFeedback(integer, fraction);
    }
}

NTSTATUS SyncEndpoint::OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* transfer = static_cast<IsoTransfer*>(context);
    static_cast<SyncEndpoint*>(transfer->engine)->Complete(transfer, irp->IoStatus.Status);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void SyncEndpoint::Complete(IsoTransfer* transfer, NTSTATUS status) {
    if (!IsIn() || !IsRunning() || Retires(status)) {
        Retire(transfer);
        return;
    }
    if (NT_SUCCESS(status)) Evaluate(transfer);
    transfer->bytesToSend = transfer->bufferSize;
    Prepare(transfer);
    (void)device_->SubmitUrbAsync(transfer->urb, transfer->irp, &SyncEndpoint::OnComplete,
                                  transfer);
}
