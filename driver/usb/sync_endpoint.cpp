/*
 * Runs the isochronous transfers of a synchronisation endpoint, which move between the free_ and
 * ready_ lists. Start and Stop hold the engine's mutex. An IN endpoint keeps its transfers
 * circulating while it runs, decoding each packet as feedback for the linked data endpoint. An OUT
 * endpoint sends only the rate word that SetRate builds. A transfer goes back to free_ once the
 * engine stops or Ends judges its status final.
 */
#include "driver/usb/sync_endpoint.h"

#include "driver/usb/data_endpoint.h"
#include "driver/usb/usb_device.h"

NTSTATUS SyncEndpoint::Create(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                              const USBD_PIPE_INFORMATION& pipe, SyncEndpoint** endpoint) {
    return Finish(new (NonPagedPool, kObjectTag)
                      SyncEndpoint(device, interfaceNumber, alternateSetting, pipe),
                  endpoint);
}

SyncEndpoint::SyncEndpoint(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                           const USBD_PIPE_INFORMATION& pipe)
    : EndpointEngine(device, interfaceNumber, alternateSetting, pipe, 1) {}

NTSTATUS SyncEndpoint::Initialise() {
    highSpeed_ = device_->IsHighSpeed();
    // A high-speed IN endpoint gets 8 packets per transfer, and every other case gets 1. The first
    // AddTransfer failure is returned as it is.
    const ULONG packets = IsIn() && highSpeed_ ? 8 : 1;
    for (ULONG i = 0; i < kTransfers; ++i) {
        const NTSTATUS status = AddTransfer(packets);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

void SyncEndpoint::Prepare(IsoTransfer* transfer) {
    // Prepare clears skip, so Start must set skip after calling Prepare.
    transfer->PrepareUrb(pipe_.PipeHandle,
                         transfer->in ? transfer->bufferSize : transfer->bytesToSend);
    transfer->skip = false;
    if (transfer->in) return;
    USBD_ISO_PACKET_DESCRIPTOR* packets = transfer->Packets();
    ULONG left = transfer->bytesToSend;
    ULONG offset = 0;
    // Splits the OUT bytes into maxPacket pieces. For example, 10 bytes with a maxPacket of 4 over
    // 3 packets give lengths 4, 4 and 2 at offsets 0, 4 and 8. Packets past the data get length 0.
    for (ULONG k = 0; k < transfer->packets; ++k) {
        const ULONG length = left < transfer->maxPacket ? left : transfer->maxPacket;
        packets[k].Offset = offset;
        packets[k].Length = length;
        offset += length;
        left -= length;
    }
}

void SyncEndpoint::SetRate(const StreamFormat& format) {
    if (IsIn()) return;
    IsoTransfer* transfer = free_.TakeOldest();
    // With no free transfer, the rate is not sent at all.
    if (transfer == nullptr) return;
    const RateWord word = FramesPerMillisecondWord(format.rate, highSpeed_);
    // The word is stored least significant byte first and cut at bufferSize.
    for (ULONG i = 0; i < word.bytes && i < transfer->bufferSize; ++i) {
        transfer->buffer[i] = static_cast<UCHAR>(word.value >> (8 * i));
    }
    transfer->bytesToSend = word.bytes < transfer->bufferSize ? word.bytes : transfer->bufferSize;
    Prepare(transfer);
    // A stopped engine keeps the transfer in ready_ until Start's SendReady sends it.
    if (IsRunning()) {
        SendCounted(transfer);
    } else {
        ready_.Append(transfer);
    }
}

NTSTATUS SyncEndpoint::Start() {
    platform::KernelMutexGuard guard(Mutex());
    if (IsRunning()) return STATUS_SUCCESS;
    // Set before any send, so a completion that arrives early sees the engine running.
    SetState(1);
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
    // As for the data endpoint: running from here on, whatever the reset's outcome.
    (void)device_->ResetPipe(pipe_.PipeHandle);
    SendReady();
    return STATUS_SUCCESS;
}

NTSTATUS SyncEndpoint::Stop() {
    platform::KernelMutexGuard guard(Mutex());
    if (IsRunning()) {
        SetState(0);
        AbortAndWait();
    } else {
        // Not running, so transfers still waiting in ready_, such as an unsent rate word, go
        // straight back to free_ with nothing aborted.
        SetState(0);
        while (IsoTransfer* transfer = ready_.TakeOldest()) free_.Append(transfer);
    }
    return STATUS_SUCCESS;
}

void SyncEndpoint::Evaluate(IsoTransfer* transfer) {
    _URB_ISOCH_TRANSFER& iso = transfer->urb->UrbIsochronousTransfer;
    USBD_ISO_PACKET_DESCRIPTOR* packets = transfer->Packets();
    transfer->byteCount = 0;
    // byteCount is summed before skip is checked, so a skipped transfer still reports its size.
    for (ULONG k = 0; k < iso.NumberOfPackets; ++k) transfer->byteCount += packets[k].Length;
    if (transfer->skip) return;
    for (ULONG k = 0; k < iso.NumberOfPackets; ++k) {
        FramesPerPacket feedback;
        if (packets[k].Length == 0 || !DecodeFeedback(transfer->buffer + packets[k].Offset,
                                                      packets[k].Length, highSpeed_, &feedback)) {
            continue;
        }
        if (linked_ != nullptr) linked_->ApplyFeedback(feedback);
    }
}

void SyncEndpoint::Complete(IsoTransfer* transfer, NTSTATUS status) {
    NoteDeviceGone(transfer, status);
    // An OUT transfer is never resubmitted. After its one send it returns to free_.
    if (!IsIn() || !IsRunning() || Ends(transfer, status)) {
        Retire(transfer, &free_);
        return;
    }
    // A status that is failed but not final skips evaluation, yet the whole buffer is still
    // resubmitted.
    if (NT_SUCCESS(status)) Evaluate(transfer);
    transfer->bytesToSend = transfer->bufferSize;
    Prepare(transfer);
    Resubmit(transfer);
}
