#include "driver/usb/data_endpoint.h"

#include <algorithm>
#include <cstring>

#include "driver/usb/configuration_lookup.h"
#include "driver/usb/usb_device.h"
#include "platform/io/irp.h"
#include "platform/usb/usb_audio.h"

namespace {

// The first completion after a start is expected no sooner than this (100-ns units).
constexpr ULONGLONG kFirstCompletionDelay = 1253;

// Packets in one millisecond: eight microframes at high speed divided by the pipe's
// period, 0 when the interval gives no whole packet count; at full speed one, as the
// stack serves a full-speed isochronous endpoint every frame whatever its bInterval.
ULONG PacketsPerMillisecond(bool highSpeed, UCHAR interval) {
    if (highSpeed) return interval >= 1 && interval <= 4 ? 8u >> (interval - 1) : 0;
    return 1;
}

}  // namespace

NTSTATUS DataEndpoint::Create(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                              const USBD_PIPE_INFORMATION& pipe, DataEndpoint** endpoint) {
    return Finish(new (NonPagedPool, kObjectTag)
                      DataEndpoint(device, interfaceNumber, alternateSetting, pipe),
                  endpoint);
}

DataEndpoint::DataEndpoint(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                           const USBD_PIPE_INFORMATION& pipe)
    : EndpointEngine(device, interfaceNumber, alternateSetting, pipe,
                     static_cast<LONG>(State::kRunning)) {}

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
            syncType_ = ::SynchronisationType(endpoint->bmAttributes);
        }
        UCHAR* general = nullptr;
        if (NT_SUCCESS(FindClassEndpointDescriptor(configuration, interfaceNumber_,
                                                   alternateSetting_, pipe_.EndpointAddress,
                                                   &general)) &&
            general[0] >= 4) {
            classAttributes_ = general[3];
        }
    }
    classAttributes_ = EngineClassAttributes(classAttributes_);
    samplingFrequencyPresent = 1;

    UCHAR frequency[3] = {};
    if (NT_SUCCESS(device_->ClassEndpointRequest(
            usb_audio::GET_CUR, usb_audio::CS_SAM_FREQ_CONTROL << 8, pipe_.EndpointAddress,
            frequency, RequestDirection::kDeviceToHost))) {
        currentFrequency = LoadSamplingFrequency(frequency);
    }
    return AllocateTransfers(kMaxTransfers);
}

NTSTATUS DataEndpoint::SendSamplingFrequency(ULONG rate) {
    UCHAR bytes[3];
    StoreSamplingFrequency(bytes, rate);
    const NTSTATUS status = device_->ClassEndpointRequest(
        usb_audio::SET_CUR, usb_audio::CS_SAM_FREQ_CONTROL << 8, pipe_.EndpointAddress, bytes,
        RequestDirection::kHostToDevice);
    if (NT_SUCCESS(status)) currentFrequency = rate;
    return status;
}

NTSTATUS DataEndpoint::AllocateTransfers(ULONG count) {
    for (ULONG i = 0; i < count && transferCount_ < kMaxTransfers; ++i) {
        const NTSTATUS status = AddTransfer(packetsPerTransfer_);
        if (!NT_SUCCESS(status)) {
            FreeTransfers(&free_);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS DataEndpoint::SetFormat(const StreamFormat& format, ULONG transferCount) {
    platform::KernelMutexGuard guard(Mutex());
    bytesPerFrame_ = format.DeviceBytesPerFrame();
    maxPacketFrames_ = bytesPerFrame_ != 0 ? pipe_.MaximumPacketSize / bytesPerFrame_ : 0;
    framesPerPacket_ = NominalFramesPerPacket(format.rate, packetsPerTransfer_);
    nominalFrames_ = framesPerPacket_.Value();
    accumulator_ = 0;
    fillOwed_ = 1;
    NTSTATUS status = STATUS_SUCCESS;
    if (transferCount != 0) {
        Unpark();
        FreeTransfers(&free_);
        status = AllocateTransfers(transferCount < kMaxTransfers ? transferCount : kMaxTransfers);
    }
    return status;
}

void DataEndpoint::ApplyFeedback(FramesPerPacket feedback) {
    // The device's value is believed only within a quarter of the nominal frames per
    // packet: 0, or a value far off, would empty (silently stalling playback) or
    // overfill every packet. The last good value stays.
    const ULONGLONG nominal = nominalFrames_;
    const ULONGLONG value = feedback.Value();
    if (nominal == 0 || value < nominal - nominal / 4 || value > nominal + nominal / 4) return;
    // A believable value whose whole frames a packet cannot hold (a device whose clock
    // runs fast, its buffer low) asks for all a packet holds. Left at the last value,
    // the packets would stay short of the device's rate and its buffer would never
    // fill again.
    if (feedback.integer * bytesPerFrame_ > pipe_.MaximumPacketSize) {
        feedback = {maxPacketFrames_, 0};
    }
    if (port_ != nullptr) {
        StreamPort::Held held(port_);
        framesPerPacket_ = feedback;
        // Fewer frames may now make a transfer.
        InterlockedExchange(&fillOwed_, 1);
    } else {
        framesPerPacket_ = feedback;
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
    const ULONGLONG fraction = static_cast<ULONGLONG>(n) * framesPerPacket_.fraction + accumulator_;
    return static_cast<ULONG>(fraction / kFractionUnit) + n * framesPerPacket_.integer;
}

void DataEndpoint::PackFromRing(IsoTransfer* transfer, StreamRing& ring) {
    USBD_ISO_PACKET_DESCRIPTOR* packets = transfer->Packets();
    transfer->fillOrder = ++fills_;
    // The sizing state lives in locals for the loop: written through `packets`, the
    // members would be stored and reloaded every packet.
    const ULONG n = packetsPerTransfer_;
    const ULONG integer = framesPerPacket_.integer;
    const ULONG fraction = framesPerPacket_.fraction;
    const ULONG frameBytes = bytesPerFrame_;
    const ULONG maxPacket = pipe_.MaximumPacketSize;
    ULONG accumulator = accumulator_;
    ULONG carry = carry_;
    ULONG offset = 0;
    ULONG packed = 0;  // frames
    // The packets lie back to back in the buffer, so their frames are the ring's next
    // frames in one piece: each packet is sized against what the ring still holds for
    // it, and the ring is read once for all of them.
    ULONG available = ring.FramesAvailable();
    if (fraction == 0 && carry == 0 && integer <= maxPacketFrames_ &&
        static_cast<ULONGLONG>(n) * integer <= available) {
        // Whole frames per packet, nothing owed and all of it in the ring (the steady
        // case at 48 kHz and its multiples): the sizing below would give every packet
        // the same, and the accumulator would not move.
        const ULONG length = integer * frameBytes;
        for (ULONG k = 0; k < n; ++k) {
            packets[k].Offset = offset;
            packets[k].Length = length;
            offset += length;
        }
        packed = n * integer;
    } else {
        for (ULONG k = 0; k < n; ++k) {
            // Both the accumulator and the fraction stay below one unit, so their sum
            // carries at most one whole frame.
            accumulator += fraction;
            ULONG nominal = integer;
            if (accumulator >= kFractionUnit) {
                accumulator -= kFractionUnit;
                ++nominal;
            }
            ULONG requested = nominal * frameBytes + carry;
            // Whole frames of the requested bytes. A division per packet would be the
            // costliest step of the fill; without a carry none is needed.
            ULONG wanted;
            if (requested > maxPacket) {
                carry = requested - maxPacket;
                requested = maxPacket;
                wanted = maxPacketFrames_;
            } else {
                wanted = carry == 0 ? nominal : requested / frameBytes;
                carry = 0;
            }
            const ULONG frames = wanted < available ? wanted : available;
            available -= frames;
            packed += frames;
            const ULONG length = frames * frameBytes;
            packets[k].Offset = offset;
            packets[k].Length = length;
            offset += length;
            // What the packet could not take is owed to the next one.
            carry += requested - length;
        }
    }
    accumulator_ = accumulator;
    carry_ = carry;
    transfer->byteCount = offset;
    (void)ring.ReadDevice(transfer->buffer, packed);
}

bool DataEndpoint::CanFill() const {
    return !IsCapture() && port_ != nullptr && bytesPerFrame_ != 0 && !IsDeviceGone();
}

DataEndpoint::Packed DataEndpoint::PackOne(StreamRing& ring) {
    Packed packed;
    if (ring.FramesAvailable() < FramesForOneTransfer()) {
        fillOwed_ = 0;
        return packed;
    }
    // A transfer is packed only whole, never short; the free list's lock is taken
    // inside the ring's (never the other way round). The parked one, else the one freed
    // last, is taken: its buffer, URB and IRP are the likeliest still in the cache, and
    // which free transfer carries the frames makes no difference to the wire.
    IsoTransfer* transfer = TakeFree();
    if (transfer == nullptr) {
        // The next completion fills; one that freed its transfer just now may have read
        // the word before this, and then the look below finds its transfer.
        InterlockedExchange(&fillOwed_, 1);
        transfer = TakeFree();
        if (transfer == nullptr) return packed;
    }
    PrepareData(transfer);
    PackFromRing(transfer, ring);
    transfer->urb->UrbIsochronousTransfer.TransferBufferLength = transfer->byteCount;
    // In line before the ring lock goes: a fill on another processor packs the next
    // frames only after this one is ready or claimed for sending, so the wire gets them
    // in order. A running engine with nothing waiting sends it straight away.
    packed.claimed = CurrentState() == State::kRunning && ClaimSending();
    if (!packed.claimed) ready_.Append(transfer);
    packed.transfer = transfer;
    // Whether another transfer's worth waits, while the lock is held anyway.
    packed.more = ring.FramesAvailable() >= FramesForOneTransfer();
    if (packed.more) {
        // The barrier orders the word before the free list's next look in Fill.
        InterlockedExchange(&fillOwed_, 1);
    } else {
        fillOwed_ = 0;
    }
    return packed;
}

void DataEndpoint::SendPacked(const Packed& packed) {
    if (packed.claimed) {
        SendClaimed(packed.transfer);
    } else if (CurrentState() == State::kRunning) {
        SendReady();
    }
}

void DataEndpoint::Fill() {
    if (!CanFill()) return;
    // Without a free transfer there is nothing to fill. Looked at without its lock: a
    // transfer freed meanwhile is as if freed just after this fill, and a completion
    // that frees one fills again itself.
    while (HasFree()) {
        Packed packed;
        {
            StreamPort::Held held(port_);
            packed = PackOne(held.Ring());
        }
        if (packed.transfer == nullptr) return;
        SendPacked(packed);
        if (!packed.more) return;
    }
}

ULONG DataEndpoint::WriteAndFill(const void* bytes, ULONG length) {
    ULONG taken;
    Packed packed;
    {
        StreamPort::Held held(port_);
        // Nothing to store: the stream's send after a store of its own.
        taken = length != 0 ? held.WriteHost(bytes, length) : 0;
        // Even without a free transfer the ring is looked at: what it now holds may be
        // owed to the next completion.
        if (CanFill()) packed = PackOne(held.Ring());
    }
    if (packed.transfer != nullptr) {
        SendPacked(packed);
        if (packed.more) Fill();
    }
    return taken;
}

NTSTATUS DataEndpoint::Start() {
    platform::KernelMutexGuard guard(Mutex());
    if (CurrentState() == State::kRunning) return STATUS_SUCCESS;
    if (IsDeviceGone()) return STATUS_DEVICE_NOT_CONNECTED;
    // The pipe is reset before the engine runs: nothing may be sent ahead of the reset.
    // The transfers go out on their own request packets whatever its outcome: a pipe
    // that cannot carry them says so in their completions.
    (void)device_->ResetPipe(pipe_.PipeHandle);
    lastCompletionTime_ = KeQueryInterruptTime() + kFirstCompletionDelay;
    fillOwed_ = 1;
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
    SetState(static_cast<LONG>(State::kRunning));
    SendReady();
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
    AbortAndWait();
    if (IsCapture()) {
        // 5 ms, relative, in 100-ns units.
        constexpr LONGLONG kCaptureSettle100ns = 50'000;
        LARGE_INTEGER settle;
        settle.QuadPart = -kCaptureSettle100ns;
        (void)KeDelayExecutionThread(KernelMode, FALSE, &settle);
    }
}

NTSTATUS DataEndpoint::Pause() {
    platform::KernelMutexGuard guard(Mutex());
    if (CurrentState() == State::kRunning) {
        SetState(static_cast<LONG>(State::kPaused));
        Abort();
    }
    return STATUS_SUCCESS;
}

NTSTATUS DataEndpoint::Stop() {
    platform::KernelMutexGuard guard(Mutex());
    if (CurrentState() == State::kRunning) {
        SetState(static_cast<LONG>(State::kStopped));
        Abort();
    } else {
        SetState(static_cast<LONG>(State::kStopped));
    }
    // Prepared playback data is dropped.
    Unpark();
    while (IsoTransfer* transfer = ready_.TakeOldest()) free_.Append(transfer);
    SetBytesCompleted(0);
    framesDropped_ = 0;
    packetsLost_ = 0;
    accumulator_ = 0;
    carry_ = 0;
    fillOwed_ = 1;
    lastCompletionTime_ = KeQueryInterruptTime();
    return STATUS_SUCCESS;
}

void DataEndpoint::RetirePaused(IsoTransfer* transfer, NTSTATUS status) {
    // What went out is gone, whether the transfer completed after the pause began or its
    // cancel caught it on the wire: sent again on the restart it would be heard twice.
    // Only the packets after the last one sent wait for the restart.
    const ULONG sent = NT_SUCCESS(status) ? transfer->byteCount : DropSentPackets(transfer);
    // What went out counts as played, as the pin's clones are let go of for it: a
    // transfer that failed on the wire took its bytes out of the ring for good, and a
    // position that left them out would never reach the written count again. Only a
    // device that is gone played nothing.
    if (!NT_SUCCESS(status) && !MeansDeviceGone(status, transfer->urb->UrbHeader.Status)) {
        CountCompleted(sent);
    }
    if (sent != 0) {
        const ULONG unsent = NT_SUCCESS(status) ? 0 : transfer->byteCount;
        transfer->byteCount = sent;
        Notify(transfer);
        transfer->byteCount = unsent;
    }
    Retire(transfer, transfer->byteCount != 0 && !NT_SUCCESS(status) ? &ready_ : &free_);
}

ULONG DataEndpoint::DropSentPackets(IsoTransfer* transfer) {
    // The host handles packets in order: a cancel leaves the tail unsent. Those move to
    // the front, and the packets after them are left empty. Unsent packets before the
    // last one sent (frames that had gone by) are lost with it.
    USBD_ISO_PACKET_DESCRIPTOR* packets = transfer->Packets();
    const ULONG n = packetsPerTransfer_;
    ULONG first = n;
    while (first > 0 && PacketNotSent(packets[first - 1].Status)) --first;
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
    if ((transfer->flags & IsoTransfer::kNotify) != 0 && port_ != nullptr) {
        port_->Complete(transfer);
    }
}

void DataEndpoint::StoreCaptured(IsoTransfer* transfer) {
    const _URB_ISOCH_TRANSFER& iso = transfer->urb->UrbIsochronousTransfer;
    const USBD_ISO_PACKET_DESCRIPTOR* packets = transfer->Packets();
    StreamPort::Held held(port_);
    // At full speed a transfer is the one packet of its frame.
    const ULONG count = highSpeed_ ? iso.NumberOfPackets : 1;
    for (ULONG k = 0; k < count; ++k) {
        if (highSpeed_ && USBD_ERROR(packets[k].Status)) continue;
        const ULONG frames = packets[k].Length / bytesPerFrame_;
        // A ring nobody empties cannot take more; what it refuses is counted, so a
        // capture that lost frames says so.
        framesDropped_ +=
            frames - held.Ring().WriteDevice(transfer->buffer + packets[k].Offset, frames);
    }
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
            CountCompleted(transfer->byteCount);
        } else if (status != STATUS_CANCELLED && !Ends(transfer, status)) {
            // A transfer that failed whole lost every packet of it.
            for (ULONG k = 0; k < iso.NumberOfPackets; ++k) InterlockedIncrement64(&packetsLost_);
        }
    } else if (NT_SUCCESS(status)) {
        CountCompleted(transfer->byteCount);
    }
    lastCompletionTime_ = KeQueryInterruptTime();
    // The device went away: the engine sends nothing more (its fill would drain the
    // ring into transfers that fail at once), and the device's owner hears of it once.
    NoteDeviceGone(transfer, status);

    const State state = CurrentState();
    if (state == State::kPaused && !transfer->in) {
        RetirePaused(transfer, status);
        return;
    }
    // A playback transfer the stack refused while the engine runs (its pipe closed
    // under it) took its frames out of the ring for good: they are let go of as a
    // failed transfer's are, but the fill that sent it goes on with the ring, and one
    // from here would send again from inside this completion, without end.
    const bool refused = !transfer->in && state == State::kRunning && status != STATUS_CANCELLED &&
                         !IsDeviceGone() && Ends(transfer, status);
    // A transfer the stack cancelled while the engine runs (the hub has not yet said
    // the device is gone) goes round again: its next submission says what became of
    // the device.
    if (!refused && (Ends(transfer, status) || state != State::kRunning)) {
        Retire(transfer, &free_);
        return;
    }

    if (transfer->in) {
        if (NT_SUCCESS(status) && port_ != nullptr && bytesPerFrame_ != 0) {
            StoreCaptured(transfer);
            Notify(transfer);
        }
        PrepareData(transfer);
        Resubmit(transfer);
        return;
    }

    transfer->inFlight = false;
    // A transfer the wire failed took its bytes out of the ring for good, and the pin's
    // clones are let go of for them: they count as played, or the position would never
    // reach the written count again. (One failed with the device gone retired above, and
    // one the stack cancelled played nothing.)
    if (!NT_SUCCESS(status) && status != STATUS_CANCELLED) CountCompleted(transfer->byteCount);
    Notify(transfer);
    Park(transfer);
    // Counted off (a full barrier) before the word is read: see fillOwed_.
    CountOff();
    if (!refused && fillOwed_ != 0) Fill();
}

ULONGLONG DataEndpoint::BytesSinceCompletion(ULONGLONG now) const {
    if (CurrentState() != State::kRunning || port_ == nullptr || bytesPerFrame_ == 0) return 0;
    // The start puts the last completion a little ahead of now: nothing has moved yet.
    if (now <= lastCompletionTime_) return 0;
    constexpr ULONGLONG kTicksPerMillisecond = 10000;  // 100-ns units
    const ULONGLONG rate = port_->Format().rate;
    const ULONGLONG elapsed = now - lastCompletionTime_;
    const ULONGLONG frames =
        std::min<ULONGLONG>(elapsed * rate / 1000 / kTicksPerMillisecond, rate / 1000);
    return frames * bytesPerFrame_;
}
