#include "driver/usb/data_endpoint.h"

#include <algorithm>
#include <cstring>

#include "driver/usb/configuration_lookup.h"
#include "driver/usb/usb_device.h"
#include "driver/usb/usb_stream.h"
#include "platform/io/cancel.h"
#include "platform/io/irp.h"
#include "platform/usb/usb_audio.h"

namespace {

// The first completion after a start is expected no sooner than this (100-ns units).
constexpr ULONGLONG kFirstCompletionDelay = 1253;

bool DeviceGone(NTSTATUS status) {
    return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE;
}

bool Retires(NTSTATUS status) {
    return status == STATUS_CANCELLED || DeviceGone(status);
}

// Packets in one millisecond: eight microframes at high speed divided by the pipe's
// period, one frame at full speed. 0 when the interval gives no whole packet count.
ULONG PacketsPerMillisecond(bool highSpeed, UCHAR interval) {
    if (highSpeed) return interval >= 1 && interval <= 4 ? 8u >> (interval - 1) : 0;
    return interval == 1 ? 1 : 0;
}

}  // namespace

NTSTATUS DataEndpoint::Create(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                              const USBD_PIPE_INFORMATION& pipe, DataEndpoint** endpoint) {
    *endpoint = nullptr;
    auto* made = new (NonPagedPool, kObjectTag)
        DataEndpoint(device, interfaceNumber, alternateSetting, pipe);
    if (made == nullptr) return STATUS_NO_MEMORY;
    const NTSTATUS status = made->Initialise();
    if (!NT_SUCCESS(status)) {
        made->Destroy();
        return status;
    }
    *endpoint = made;
    return STATUS_SUCCESS;
}

DataEndpoint::DataEndpoint(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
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

DataEndpoint::~DataEndpoint() {
    device_->Release();
}

NTSTATUS DataEndpoint::Initialise() {
    highSpeed_ = device_->IsHighSpeed();
    packetsPerTransfer_ = PacketsPerMillisecond(highSpeed_, pipe_.Interval);
    // Every transfer covers one millisecond in whole packets; other periods cannot be
    // streamed that way.
    if (packetsPerTransfer_ == 0) return STATUS_NOT_SUPPORTED;

    USB_CONFIGURATION_DESCRIPTOR* configuration = nullptr;
    if (NT_SUCCESS(device_->ConfigurationDescriptor(&configuration))) {
        USB_ENDPOINT_DESCRIPTOR* endpoint = nullptr;
        if (NT_SUCCESS(FindEndpointByAddress(configuration, interfaceNumber_, alternateSetting_,
                                             pipe_.EndpointAddress, &endpoint))) {
            syncType_ = (endpoint->bmAttributes >> 2) & 3;
        }
        UCHAR* general = nullptr;
        if (NT_SUCCESS(FindClassEndpointDescriptor(configuration, interfaceNumber_,
                                                   alternateSetting_, pipe_.EndpointAddress,
                                                   &general)) &&
            general[0] >= 4) {
            classAttributes_ = general[3];
        }
    }
    // The sampling-frequency control is taken as present whatever the descriptor says;
    // pitch control is never used.
    classAttributes_ = static_cast<UCHAR>((classAttributes_ | 1) & ~2);
    samplingFrequencyPresent = 1;

    UCHAR frequency[3] = {};
    if (NT_SUCCESS(device_->ClassEndpointRequest(
            usb_audio::GET_CUR, usb_audio::CS_SAM_FREQ_CONTROL << 8, pipe_.EndpointAddress,
            frequency, RequestDirection::kDeviceToHost))) {
        currentFrequency = frequency[0] | frequency[1] << 8 | frequency[2] << 16;
    }
    return AllocateTransfers(kMaxTransfers);
}

NTSTATUS DataEndpoint::SendSamplingFrequency(ULONG rate) {
    UCHAR bytes[3] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8),
                      static_cast<UCHAR>(rate >> 16)};
    const NTSTATUS status = device_->ClassEndpointRequest(
        usb_audio::SET_CUR, usb_audio::CS_SAM_FREQ_CONTROL << 8, pipe_.EndpointAddress, bytes,
        RequestDirection::kHostToDevice);
    if (NT_SUCCESS(status)) currentFrequency = rate;
    return status;
}

void DataEndpoint::Destroy() {
    FreeTransfers(&free_);
    FreeTransfers(&inFlight_);
    FreeTransfers(&ready_);
    delete this;
}

void DataEndpoint::Lock() {
    (void)KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, nullptr);
}

void DataEndpoint::Unlock() {
    KeReleaseMutex(&mutex_, FALSE);
}

NTSTATUS DataEndpoint::AllocateTransfers(ULONG count) {
    for (ULONG i = 0; i < count && transferCount_ < kMaxTransfers; ++i) {
        IsoTransfer* transfer = nullptr;
        const NTSTATUS status = IsoTransfer::Create(
            device_, this, packetsPerTransfer_, pipe_.MaximumPacketSize, IsCapture(), &transfer);
        if (!NT_SUCCESS(status)) {
            FreeTransfers(&free_);
            return status;
        }
        transfers_[transferCount_++] = transfer;
        free_.Append(transfer);
    }
    return STATUS_SUCCESS;
}

void DataEndpoint::FreeTransfers(TransferList* list) {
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

NTSTATUS DataEndpoint::SetFormat(ULONG rate, ULONG channels, ULONG bits, ULONG transferCount) {
    Lock();
    rate_ = rate;
    bytesPerFrame_ = (bits / 8) * channels;
    bytesPerMillisecond_ = bytesPerFrame_ * rate / 1000;
    const ULONG n = packetsPerTransfer_;
    integerFrames_ = (rate / 1000) / n;
    fractionFrames_ =
        static_cast<ULONG>((static_cast<ULONGLONG>(rate - integerFrames_ * n * 1000) * 65536) / n);
    accumulator_ = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (transferCount != 0) {
        FreeTransfers(&free_);
        status = AllocateTransfers(transferCount < kMaxTransfers ? transferCount : kMaxTransfers);
    }
    Unlock();
    return status;
}

void DataEndpoint::ApplyFeedback(ULONG integerFrames, ULONG fractionFrames) {
    if (integerFrames * bytesPerFrame_ > pipe_.MaximumPacketSize) return;
    // The device's value is believed only within a quarter of the nominal frames per
    // packet: 0, or a value far off, would empty (silently stalling playback) or
    // overfill every packet. The last good value stays.
    const ULONGLONG nominal = static_cast<ULONGLONG>(rate_) * (kFractionUnit / 1000) /
                              (packetsPerTransfer_ != 0 ? packetsPerTransfer_ : 1);
    const ULONGLONG value = static_cast<ULONGLONG>(integerFrames) * kFractionUnit + fractionFrames;
    if (nominal == 0 || value < nominal - nominal / 4 || value > nominal + nominal / 4) return;
    // Fill reads the pair under the ring lock; change it under the same lock so no
    // packet is sized from half of each.
    if (stream != nullptr) {
        KIRQL irql;
        KeAcquireSpinLock(stream->RingLock(), &irql);
        integerFrames_ = integerFrames;
        fractionFrames_ = fractionFrames;
        KeReleaseSpinLock(stream->RingLock(), irql);
    } else {
        integerFrames_ = integerFrames;
        fractionFrames_ = fractionFrames;
    }
}

void DataEndpoint::PrepareData(IsoTransfer* transfer) {
    transfer->PrepareUrb(pipe_.PipeHandle, transfer->bufferSize);
    if (!transfer->in) return;
    // The last packet's slot is whatever of the buffer remains.
    transfer->byteCount = 0;
}

ULONG DataEndpoint::FramesForOneTransfer() const {
    const ULONG n = packetsPerTransfer_;
    const ULONGLONG fraction = static_cast<ULONGLONG>(n) * fractionFrames_ + accumulator_;
    return static_cast<ULONG>(fraction / kFractionUnit) + n * integerFrames_;
}

void DataEndpoint::PackFromRing(IsoTransfer* transfer) {
    StreamRing& ring = stream->Ring();
    USBD_ISO_PACKET_DESCRIPTOR* packets = transfer->Packets();
    ULONG offset = 0;
    transfer->byteCount = 0;
    transfer->fillOrder = ++fills_;
    for (ULONG k = 0; k < packetsPerTransfer_; ++k) {
        const ULONG t = accumulator_ + fractionFrames_;
        accumulator_ = t % kFractionUnit;
        ULONG requested = (t / kFractionUnit + integerFrames_) * bytesPerFrame_ + carry_;
        if (requested > pipe_.MaximumPacketSize) {
            carry_ = requested - pipe_.MaximumPacketSize;
            requested = pipe_.MaximumPacketSize;
        } else {
            carry_ = 0;
        }
        if (k > 0) offset += packets[k - 1].Length;
        packets[k].Offset = offset;
        const ULONG frames = ring.ReadDevice(transfer->buffer + offset, requested / bytesPerFrame_);
        packets[k].Length = frames * bytesPerFrame_;
        // What the packet could not take is owed to the next one.
        carry_ += requested - packets[k].Length;
        transfer->byteCount += packets[k].Length;
    }
}

void DataEndpoint::Fill() {
    if (IsCapture() || stream == nullptr || bytesPerFrame_ == 0 || IsDeviceGone()) return;
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(stream->RingLock(), &irql);
        const bool enough = stream->Ring().FramesAvailable() >= FramesForOneTransfer();
        KeReleaseSpinLock(stream->RingLock(), irql);
        if (!enough) return;
        IsoTransfer* transfer = free_.TakeOldest();
        if (transfer == nullptr) return;

        PrepareData(transfer);
        KeAcquireSpinLock(stream->RingLock(), &irql);
        PackFromRing(transfer);
        KeReleaseSpinLock(stream->RingLock(), irql);
        transfer->urb->UrbIsochronousTransfer.TransferBufferLength = transfer->byteCount;
        // Behind every transfer filled earlier: a start may still be sending those.
        ready_.Append(transfer);
        if (CurrentState() == State::kRunning) SubmitReady();
    }
}

void DataEndpoint::Submit(IsoTransfer* transfer) {
    // The host writes each packet's status as it handles it; one still marked untouched
    // when the transfer comes back never reached the device.
    USBD_ISO_PACKET_DESCRIPTOR* packets = transfer->Packets();
    for (ULONG k = 0; k < packetsPerTransfer_; ++k) {
        packets[k].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
    }
    inFlight_.Append(transfer);
    (void)device_->SubmitUrbAsync(transfer->urb, transfer->irp, &DataEndpoint::OnComplete,
                                  transfer);
}

void DataEndpoint::SubmitReady() {
    // One processor at a time sends the ready list, oldest first, so the wire gets the
    // frames in the order they were filled; one that finds another at it leaves its
    // transfers to that one, which looks again before it lets go.
    for (;;) {
        if (InterlockedCompareExchange(&submitting_, 1, 0) != 0) return;
        while (CurrentState() == State::kRunning && !IsDeviceGone()) {
            IsoTransfer* transfer = ready_.TakeOldest();
            if (transfer == nullptr) break;
            // Counted before the idle event is reset: a completion that brings the
            // count to 0 meanwhile cannot signal idle over this transfer.
            InterlockedIncrement(&pending_);
            KeResetEvent(&idle_);
            Submit(transfer);
        }
        InterlockedExchange(&submitting_, 0);
        if (ready_.IsEmpty() || CurrentState() != State::kRunning || IsDeviceGone()) return;
    }
}

NTSTATUS DataEndpoint::Start() {
    Lock();
    if (CurrentState() == State::kRunning) {
        Unlock();
        return STATUS_SUCCESS;
    }
    if (IsDeviceGone()) {
        Unlock();
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    // The pipe is reset before the engine runs: nothing may be sent ahead of the reset.
    // The transfers go out on their own request packets whatever its outcome: a pipe
    // that cannot carry them says so in their completions.
    (void)device_->ResetPipe(pipe_.PipeHandle);
    lastCompletionTime_ = KeQueryInterruptTime() + kFirstCompletionDelay;
    if (IsCapture()) {
        while (IsoTransfer* transfer = free_.TakeOldest()) {
            PrepareData(transfer);
            ready_.Append(transfer);
        }
    } else {
        PutReadyInFillOrder();
        // Transfers filled while stopped or paused keep their data; only the header
        // the stack wrote on the last round is made new.
        for (ULONG i = 0; i < transferCount_; ++i) {
            IsoTransfer* transfer = transfers_[i];
            if (transfer->list != &ready_) continue;
            _URB_ISOCH_TRANSFER& iso = transfer->urb->UrbIsochronousTransfer;
            iso.Hdr.Status = USBD_STATUS_SUCCESS;
            iso.PipeHandle = pipe_.PipeHandle;
            iso.TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
            iso.TransferBufferMDL = nullptr;
            iso.ErrorCount = 0;
        }
    }
    // Nothing is in flight here (a pause or stop waited for idle), so the pending count
    // is left as it is: a fill on another processor may count its transfers from the
    // moment the engine runs. Those it fills go behind the ready ones.
    InterlockedExchange(&state_, static_cast<LONG>(State::kRunning));
    SubmitReady();
    Unlock();
    return STATUS_SUCCESS;
}

void DataEndpoint::PutReadyInFillOrder() {
    // A pause's cancels hand transfers back after a pin may have filled newer ones
    // beside them; the wire must still get the frames in the ring's order. A fill that
    // runs meanwhile appends newer frames, which stay behind these.
    IsoTransfer* held[kMaxTransfers];
    ULONG count = 0;
    while (count < kMaxTransfers) {
        IsoTransfer* transfer = ready_.TakeOldest();
        if (transfer == nullptr) break;
        ULONG at = count++;
        for (; at > 0 && held[at - 1]->fillOrder > transfer->fillOrder; --at) {
            held[at] = held[at - 1];
        }
        held[at] = transfer;
    }
    while (count > 0) ready_.PutBackOldest(held[--count]);
}

void DataEndpoint::Abort() {
    // A failed abort is covered: every IRP still in flight is cancelled below.
    (void)device_->AbortPipe(pipe_.PipeHandle);
    if (!inFlight_.IsEmpty()) {
        for (ULONG i = 0; i < transferCount_; ++i) {
            if (transfers_[i]->list == &inFlight_) IoCancelIrp(transfers_[i]->irp);
        }
    }
    (void)KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
    if (IsCapture()) {
        LARGE_INTEGER settle;
        settle.QuadPart = -50'000;
        (void)KeDelayExecutionThread(KernelMode, FALSE, &settle);
    }
}

NTSTATUS DataEndpoint::Pause() {
    Lock();
    if (CurrentState() == State::kRunning) {
        InterlockedExchange(&state_, static_cast<LONG>(State::kPaused));
        Abort();
    }
    Unlock();
    return STATUS_SUCCESS;
}

NTSTATUS DataEndpoint::Stop() {
    Lock();
    if (CurrentState() == State::kRunning) {
        InterlockedExchange(&state_, static_cast<LONG>(State::kStopped));
        Abort();
    } else {
        InterlockedExchange(&state_, static_cast<LONG>(State::kStopped));
    }
    // Prepared playback data is dropped.
    while (IsoTransfer* transfer = ready_.TakeOldest()) free_.Append(transfer);
    bytesCompleted_ = 0;
    framesDropped_ = 0;
    packetsLost_ = 0;
    accumulator_ = 0;
    carry_ = 0;
    lastCompletionTime_ = KeQueryInterruptTime();
    Unlock();
    return STATUS_SUCCESS;
}

void DataEndpoint::Retire(IsoTransfer* transfer, TransferList* to) {
    inFlight_.Remove(transfer);
    to->Append(transfer);
    if (InterlockedDecrement(&pending_) == 0) KeSetEvent(&idle_, 0, FALSE);
}

void DataEndpoint::RetirePaused(IsoTransfer* transfer, NTSTATUS status) {
    // What reached the device is played, whether the transfer completed after the pause
    // began or its cancel caught it on the wire: sent again on the restart it would be
    // heard twice. Only the packets the host never handled wait for the restart.
    const ULONG sent = NT_SUCCESS(status) ? transfer->byteCount : DropSentPackets(transfer);
    // A cancel is no wire fault: what it let through counts as played, as a completed
    // transfer does (and as a failed one does not).
    if (status == STATUS_CANCELLED) bytesCompleted_ += sent;
    if (sent != 0) {
        const ULONG unsent = NT_SUCCESS(status) ? 0 : transfer->byteCount;
        transfer->byteCount = sent;
        Notify(transfer);
        transfer->byteCount = unsent;
    }
    Retire(transfer, transfer->byteCount != 0 && !NT_SUCCESS(status) ? &ready_ : &free_);
}

ULONG DataEndpoint::DropSentPackets(IsoTransfer* transfer) {
    // The host handles packets in order: the unsent ones are the tail. They move to the
    // front, and the packets after them are left empty.
    USBD_ISO_PACKET_DESCRIPTOR* packets = transfer->Packets();
    const ULONG n = packetsPerTransfer_;
    ULONG first = 0;
    while (first < n && packets[first].Status != USBD_STATUS_ISO_NOT_ACCESSED_BY_HW) ++first;
    if (first == 0) return 0;
    const ULONG sent = first < n ? packets[first].Offset : transfer->byteCount;
    const ULONG unsent = transfer->byteCount - sent;
    std::memmove(transfer->buffer, transfer->buffer + sent, unsent);
    ULONG offset = 0;
    for (ULONG k = 0; k < n; ++k) {
        const ULONG length = k + first < n ? packets[k + first].Length : 0;
        packets[k].Offset = offset;
        packets[k].Length = length;
        offset += length;
    }
    transfer->byteCount = unsent;
    transfer->urb->UrbIsochronousTransfer.TransferBufferLength = unsent;
    return sent;
}

void DataEndpoint::Notify(IsoTransfer* transfer) {
    if ((transfer->flags & IsoTransfer::kNotify) != 0 && stream != nullptr) {
        stream->Notify(transfer);
    }
}

NTSTATUS DataEndpoint::OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* transfer = static_cast<IsoTransfer*>(context);
    static_cast<DataEndpoint*>(transfer->engine)->Complete(transfer, irp->IoStatus.Status);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void DataEndpoint::Complete(IsoTransfer* transfer, NTSTATUS status) {
    _URB_ISOCH_TRANSFER& iso = transfer->urb->UrbIsochronousTransfer;
    USBD_ISO_PACKET_DESCRIPTOR* packets = transfer->Packets();
    if (transfer->in) {
        if (NT_SUCCESS(status)) {
            transfer->byteCount = 0;
            for (ULONG k = 0; k < iso.NumberOfPackets; ++k) {
                if (!USBD_ERROR(packets[k].Status)) {
                    transfer->byteCount += packets[k].Length;
                } else {
                    InterlockedIncrement64(&packetsLost_);
                }
            }
            bytesCompleted_ += transfer->byteCount;
        } else if (!Retires(status)) {
            // A transfer that failed whole lost every packet of it.
            for (ULONG k = 0; k < iso.NumberOfPackets; ++k) InterlockedIncrement64(&packetsLost_);
        }
    } else if (NT_SUCCESS(status)) {
        // Only what crossed the wire counts as played: a transfer that failed (at
        // once and without end, when the device is gone) played nothing.
        bytesCompleted_ += transfer->byteCount;
    }
    lastCompletionTime_ = KeQueryInterruptTime();
    // The device went away: the engine sends nothing more (its fill would drain the
    // ring into transfers that fail at once), and the device's owner hears of it once.
    if (DeviceGone(status) && InterlockedExchange(&gone_, 1) == 0) device_->ReportDeviceGone();

    const State state = CurrentState();
    if (state == State::kPaused && !transfer->in) {
        RetirePaused(transfer, status);
        return;
    }
    if (Retires(status) || state != State::kRunning) {
        Retire(transfer, &free_);
        return;
    }

    if (transfer->in) {
        if (NT_SUCCESS(status) && stream != nullptr && bytesPerFrame_ != 0) {
            StreamRing& ring = stream->Ring();
            KIRQL irql;
            KeAcquireSpinLock(stream->RingLock(), &irql);
            // At full speed a transfer is the one packet of its frame.
            const ULONG count = highSpeed_ ? iso.NumberOfPackets : 1;
            for (ULONG k = 0; k < count; ++k) {
                if (highSpeed_ && USBD_ERROR(packets[k].Status)) continue;
                const ULONG frames = packets[k].Length / bytesPerFrame_;
                // A ring nobody empties cannot take more; what it refuses is counted,
                // so a capture that lost frames says so.
                framesDropped_ +=
                    frames - ring.WriteDevice(transfer->buffer + packets[k].Offset, frames);
            }
            KeReleaseSpinLock(stream->RingLock(), irql);
            Notify(transfer);
        }
        PrepareData(transfer);
        (void)device_->SubmitUrbAsync(transfer->urb, transfer->irp, &DataEndpoint::OnComplete,
                                      transfer);
        return;
    }

    inFlight_.Remove(transfer);
    Notify(transfer);
    free_.Append(transfer);
    if (InterlockedDecrement(&pending_) == 0) KeSetEvent(&idle_, 0, FALSE);
    Fill();
}

ULONGLONG DataEndpoint::BytesSinceCompletion(ULONGLONG now) const {
    if (CurrentState() != State::kRunning || bytesPerFrame_ == 0) return 0;
    // The start puts the last completion a little ahead of now: nothing has moved yet.
    if (now <= lastCompletionTime_) return 0;
    constexpr ULONGLONG kTicksPerMillisecond = 10000;  // 100-ns units
    const ULONGLONG elapsed = now - lastCompletionTime_;
    const ULONGLONG frames =
        std::min<ULONGLONG>(elapsed * rate_ / 1000 / kTicksPerMillisecond, rate_ / 1000);
    return frames * bytesPerFrame_;
}
