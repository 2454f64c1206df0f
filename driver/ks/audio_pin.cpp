#include "driver/ks/audio_pin.h"

#include <algorithm>
#include <cstring>

#include "driver/ks/audio_device.h"
#include "driver/ks/filter_factory.h"
#include "driver/ks/pin_format.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/data_endpoint.h"
#include "driver/usb/data_range.h"
#include "driver/usb/iso_transfer.h"
#include "driver/usb/stream_format.h"
#include "driver/usb/stream_ring.h"
#include "driver/usb/usb_device.h"
#include "driver/usb/usb_stream.h"
#include "platform/kernel/dispatcher.h"

namespace {

// Client frames are 10 ms long, two to an allocator.
constexpr ULONG kFrameMilliseconds = 10;
constexpr ULONG kAllocatorFrames = 2;
// The system timer runs at 1 ms while any pin exists (100-ns units).
constexpr ULONG kTimerResolution = 10000;
// Interface priorities the pin claims with: compressed formats preempt PCM.
constexpr ULONG kPcmFormatKind = 2;
constexpr ULONG kCompressedFormatKind = 3;
// What a render position holds back for the data between the completion count and
// the DAC (the device's FIFO and the transfers ahead of it), in milliseconds.
constexpr ULONG kRenderLagMilliseconds = 12;

// The bytes of `bytes` that make whole client frames of `align` bytes: a ring takes
// whole frames only, so what lies past the last one can never be played or filled.
ULONG WholeFrames(ULONG bytes, ULONG align) {
    return align != 0 ? bytes - bytes % align : 0;
}

bool Rights(const DRMRIGHTS& rights) {
    return rights.CopyProtect != 0 || rights.DigitalOutputDisable != 0;
}

// The filter descriptor's pin `id`.
const KSPIN_DESCRIPTOR_EX& PinDescriptorAt(const KSFILTER_DESCRIPTOR& filter, ULONG id) {
    return *reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(
        reinterpret_cast<const UCHAR*>(filter.PinDescriptors) + id * filter.PinDescriptorSize);
}

}  // namespace

// --- creation and destruction ----------------------------------------------------------

NTSTATUS AudioPin::Create(PKSPIN pin, PIRP) {
    auto* filter = static_cast<AudioFilter*>(pin->Context);
    if (filter == nullptr || !filter->Device()->IsReady()) return STATUS_DEVICE_NOT_CONNECTED;
    auto* object = new (NonPagedPool, kBufferTag) AudioPin();
    if (object == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = object->Initialise(pin);
    if (NT_SUCCESS(status)) {
        // The framework holds the filter's control mutex around Create, which the bag
        // needs.
        status = KsAddItemToObjectBag(pin->Bag, object, ReleaseFromBag);
        if (NT_SUCCESS(status)) {
            object->AddRef();
            pin->Context = object;
            filter->Factory()->PinOpened(pin->Id);
            object->counted_ = true;
        }
    }
    object->Release();
    return status;
}

void AudioPin::ReleaseFromBag(PVOID object) {
    static_cast<AudioPin*>(object)->Release();
}

AudioPin* AudioPin::FromIrp(PIRP irp) {
    PKSPIN pin = KsGetPinFromIrp(irp);
    // Until Create succeeds the Context is the filter's.
    if (pin == nullptr || pin->Context == nullptr ||
        static_cast<AudioFilter*>(KsPinGetParentFilter(pin)->Context) == pin->Context) {
        return nullptr;
    }
    return static_cast<AudioPin*>(pin->Context);
}

NTSTATUS AudioPin::Initialise(PKSPIN pin) {
    ksPin_ = pin;
    filter_ = static_cast<AudioFilter*>(pin->Context);
    filter_->AddRef();
    pinId_ = pin->Id;
    state_ = KSSTATE_STOP;
    capture_ = pin->DataFlow == KSPIN_DATAFLOW_OUT;
    powerState_ = PowerDeviceD0;
    processingEnabled_ = 1;
    function_ = filter_->Function();
    (void)filter_->Device()->AddStream();
    addedStream_ = true;
    KeInitializeSpinLock(&lock_);
    frameMilliseconds_ = kFrameMilliseconds;
    (void)ExSetTimerResolution(kTimerResolution, TRUE);
    timerResolution_ = true;

    NTSTATUS status = UsbStream::Create(function_, OnTransfer, this, &stream_);
    if (!NT_SUCCESS(status)) {
        stream_ = nullptr;
        return status;
    }
    status = ApplyFormat(*pin->ConnectionFormat);
    if (!NT_SUCCESS(status)) return status;
    KsPinRegisterPowerCallbacks(pin, Power, Power);
    return STATUS_SUCCESS;
}

// The last reference goes with the pin's bag, which the framework frees under the
// filter's control mutex at the pin's close: the rights are undone under it.
AudioPin::~AudioPin() {
    if (ksPin_ != nullptr && Rights(drmRights_)) (void)ApplyDrm(DRMRIGHTS{}, drmRights_);
    // Down one step at a time, so the stream is paused, stopped and flushed in order.
    while (state_ != KSSTATE_STOP) {
        const KSSTATE from = state_;
        const auto to = static_cast<KSSTATE>(from - 1);
        if (!NT_SUCCESS(Step(to, from))) state_ = to;
    }
    if (timerResolution_) (void)ExSetTimerResolution(kTimerResolution, FALSE);
    if (stream_ != nullptr) {
        CloseStreamInterface(stream_);
        stream_->Release();
    }
    if (counted_) filter_->Factory()->PinClosed(pinId_);
    if (addedStream_) (void)filter_->Device()->ReleaseStream();
    if (filter_ != nullptr) filter_->Release();
}

// --- formats -------------------------------------------------------------------------

NTSTATUS AudioPin::SetDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, PVOID,
                                 const KSDATARANGE* dataRange, const void*) {
    const KSDATAFORMAT& format = *pin->ConnectionFormat;
    auto fits = [](const GUID& range, const GUID& wanted) {
        return range == GUID_NULL || range == wanted;
    };
    if (dataRange == nullptr || !fits(dataRange->MajorFormat, format.MajorFormat) ||
        !fits(dataRange->SubFormat, format.SubFormat) ||
        !fits(dataRange->Specifier, format.Specifier)) {
        return STATUS_NO_MATCH;
    }
    if (oldFormat != nullptr) {
        AudioPin* self = static_cast<AudioPin*>(pin->Context);
        return self->ApplyFormat(format);
    }
    // Before Create: only whether the pin could take it.
    return ValidatePinFormat(*KsPinGetParentFilter(pin)->Descriptor, pin->Id,
                             pin->DataFlow == KSPIN_DATAFLOW_OUT, format);
}

NTSTATUS AudioPin::ApplyFormat(const KSDATAFORMAT& format) {
    // A render pin processes in PAUSE: a new format would swap the ring and the engines
    // under a running Process.
    if (state_ != KSSTATE_STOP && state_ != KSSTATE_ACQUIRE) return STATUS_INVALID_DEVICE_REQUEST;
    const NTSTATUS valid =
        ValidatePinFormat(*KsPinGetParentFilter(ksPin_)->Descriptor, pinId_, capture_, format);
    if (!NT_SUCCESS(valid)) return valid;
    WAVEFORMATEX wave;
    if (!ReadWaveFormat(format, &wave)) return STATUS_INVALID_PARAMETER;
    ULONG bits = 0;
    if (!ChooseBitResolution(ksPin_->Descriptor->PinDescriptor, format, &bits)) {
        return STATUS_INVALID_PARAMETER;
    }
    GUID subFormat;
    const bool pcm =
        EffectiveSubFormat(format, &subFormat) && subFormat == KSDATAFORMAT_SUBTYPE_PCM;
    NTSTATUS status = ConfigureStream(format, wave, bits, pcm);
    if (!NT_SUCCESS(status)) return status;
    status = EditFraming(wave);
    if (!NT_SUCCESS(status)) return status;
    channels_ = wave.nChannels;
    bits_ = wave.wBitsPerSample;
    rate_ = wave.nSamplesPerSec;
    nonPcm_ = !pcm;
    ForgetLoop();
    return STATUS_SUCCESS;
}

NTSTATUS AudioPin::ConfigureStream(const KSDATAFORMAT& format, const WAVEFORMATEX& wave, ULONG bits,
                                   bool pcm) {
    const KSPIN_DESCRIPTOR& pin = ksPin_->Descriptor->PinDescriptor;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
        const KSDATARANGE& range = *pin.DataRanges[i];
        if (range.FormatSize < sizeof(DataRangeEntry) || !RangeAccepts(range, format, false)) {
            continue;
        }
        const auto& entry = reinterpret_cast<const DataRangeEntry&>(range);
        if (entry.bitResolution != bits) continue;
        status = SetStreamFormat(stream_, entry.interfaceNumber, entry.alternateSetting,
                                 pcm ? kPcmFormatKind : kCompressedFormatKind, wave.nSamplesPerSec,
                                 wave.nChannels, wave.wBitsPerSample, true, capture_,
                                 DataEndpoint::kMaxTransfers);
        if (NT_SUCCESS(status)) return status;
    }
    return status;
}

// The pin's own framing asks for two frames of 10 ms of the format.
NTSTATUS AudioPin::EditFraming(const WAVEFORMATEX& wave) {
    NTSTATUS status = KsEdit(ksPin_, &ksPin_->Descriptor, kBufferTag);
    if (!NT_SUCCESS(status)) return status;
    auto* descriptor = const_cast<KSPIN_DESCRIPTOR_EX*>(ksPin_->Descriptor);
    status = KsEdit(ksPin_, &descriptor->AllocatorFraming, kBufferTag);
    if (!NT_SUCCESS(status)) return status;
    auto* framing = const_cast<KSALLOCATOR_FRAMING_EX*>(descriptor->AllocatorFraming);
    KS_FRAMING_ITEM& item = framing->FramingItem[0];
    const ULONG bytesPerSample = wave.wBitsPerSample / 8;
    const ULONG frameBytes =
        bytesPerSample * frameMilliseconds_ * wave.nChannels * wave.nSamplesPerSec / 1000;
    item.Frames = kAllocatorFrames;
    item.PhysicalRange = {0, 0xFFFFFFFF, 1};
    item.FramingRange.Range = {frameBytes, frameBytes, bytesPerSample * wave.nChannels};
    return STATUS_SUCCESS;
}

// --- states ----------------------------------------------------------------------------

NTSTATUS AudioPin::SetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from) {
    return static_cast<AudioPin*>(pin->Context)->Step(to, from);
}

NTSTATUS AudioPin::Step(KSSTATE to, KSSTATE from) {
    if (to == from) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    switch (from) {
        case KSSTATE_STOP:
            if (to != KSSTATE_ACQUIRE) return STATUS_INVALID_DEVICE_REQUEST;
            if (!NT_SUCCESS(KsPinGetReferenceClockInterface(ksPin_, &clock_))) clock_ = nullptr;
            break;
        case KSSTATE_ACQUIRE:
            if (to == KSSTATE_STOP) {
                (void)StopStream();
                Flush();
                ForgetLoop();
                if (clock_ != nullptr) clock_->Release();
                clock_ = nullptr;
            } else if (to == KSSTATE_RUN) {
                if (!filter_->Device()->IsReady()) return STATUS_DEVICE_NOT_CONNECTED;
                status = StartStream();
                if (!NT_SUCCESS(status)) return status;
            }
            break;
        case KSSTATE_PAUSE:
            if (to == KSSTATE_STOP) return STATUS_INVALID_DEVICE_REQUEST;
            if (to == KSSTATE_ACQUIRE) {
                (void)StopStream();
                Flush();
            } else {
                if (!filter_->Device()->IsReady() || powerState_ != PowerDeviceD0) {
                    return STATUS_DEVICE_NOT_CONNECTED;
                }
                status = StartStream();
                if (!NT_SUCCESS(status)) return status;
            }
            break;
        case KSSTATE_RUN:
            if (to != KSSTATE_PAUSE) return STATUS_INVALID_DEVICE_REQUEST;
            (void)PauseStream();
            Flush();
            break;
    }
    state_ = to;
    return status;
}

NTSTATUS AudioPin::StartStream() {
    if (stream_ == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const NTSTATUS status = stream_->Start();
    if (NT_SUCCESS(status)) RecordRunning(1);
    return status;
}

NTSTATUS AudioPin::StopStream() {
    if (stream_ == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const NTSTATUS status = stream_->Stop();
    if (NT_SUCCESS(status)) RecordRunning(0);
    return status;
}

NTSTATUS AudioPin::PauseStream() {
    if (stream_ == nullptr) return STATUS_SUCCESS;
    const NTSTATUS status = stream_->Pause();
    if (NT_SUCCESS(status)) RecordRunning(0);
    return status;
}

void AudioPin::RecordRunning(ULONG running) {
    function_->RecordStreamStatus(capture_, running, channels_, rate_, bits_);
}

void AudioPin::Flush() {
    KsPinAcquireProcessingMutex(ksPin_);
    DeleteClones();
    KsPinReleaseProcessingMutex(ksPin_);
}

void AudioPin::DeleteClones() {
    PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(ksPin_);
    while (clone != nullptr) {
        PKSSTREAM_POINTER next = KsStreamPointerGetNextClone(clone);
        if (capture_ && clone->StreamHeader != nullptr) clone->StreamHeader->DataUsed = 0;
        KsStreamPointerDelete(clone);
        clone = next;
    }
    pendingClone_ = nullptr;
}

// --- resets and power --------------------------------------------------------------------

void AudioPin::Reset(PKSPIN pin) {
    auto* self = static_cast<AudioPin*>(pin->Context);
    const ULONG resetState = pin->ResetState;
    if (resetState == KSRESET_BEGIN && self->processingEnabled_ != 0 &&
        self->state_ == KSSTATE_RUN) {
        // Down to STOP and back to PAUSE: the stream and every clone are flushed.
        static constexpr KSSTATE kPath[] = {KSSTATE_RUN,  KSSTATE_PAUSE,   KSSTATE_ACQUIRE,
                                            KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE};
        for (ULONG i = 1; i < sizeof kPath / sizeof kPath[0]; ++i) {
            (void)self->Step(kPath[i], kPath[i - 1]);
        }
    }
    self->processingEnabled_ = static_cast<LONG>(resetState);
    // The client still has the pin in RUN: at the reset's end the stream goes on from
    // where the flush left it, rather than staying paused under a running pin.
    if (resetState == KSRESET_END && pin->DeviceState == KSSTATE_RUN &&
        self->state_ == KSSTATE_PAUSE) {
        (void)self->Step(KSSTATE_RUN, KSSTATE_PAUSE);
    }
}

void AudioPin::Power(PKSPIN pin, DEVICE_POWER_STATE state) {
    auto* self = static_cast<AudioPin*>(pin->Context);
    if (state == self->powerState_) return;
    const bool lowState = state >= PowerDeviceD1 && state <= PowerDeviceD3;
    if (self->powerState_ == PowerDeviceD0 && lowState) {
        if (self->state_ == KSSTATE_RUN) {
            if (PKSGATE gate = KsPinGetAndGate(pin); gate != nullptr) {
                KsGateTurnInputOff(gate);
                self->gateOffForSleep_ = true;
            }
            (void)self->StopStream();
            // The framework holds the processing mutex around power callbacks.
            self->DeleteClones();
        }
        if (Rights(self->drmRights_)) (void)self->ApplyDrm(DRMRIGHTS{}, self->drmRights_);
        self->powerState_ = state;
    } else if (self->powerState_ != PowerDeviceD0 && state == PowerDeviceD0) {
        self->powerState_ = PowerDeviceD0;
        if (Rights(self->drmRights_)) (void)self->ApplyDrm(self->drmRights_, DRMRIGHTS{});
        // The gate closed at sleep opens again whatever the state went to meanwhile: a
        // pin paused or reset while the device slept processes again once it runs.
        const bool reopen = self->gateOffForSleep_;
        if (reopen) {
            if (PKSGATE gate = KsPinGetAndGate(pin); gate != nullptr) KsGateTurnInputOn(gate);
            self->gateOffForSleep_ = false;
        }
        if (self->state_ == KSSTATE_RUN) {
            (void)self->StartStream();
        } else if (self->state_ == KSSTATE_PAUSE && pin->DeviceState == KSSTATE_RUN) {
            // A reset that ended while the device slept could not start the stream.
            (void)self->Step(KSSTATE_RUN, KSSTATE_PAUSE);
        }
        if (reopen || self->state_ == KSSTATE_RUN) KsPinAttemptProcessing(pin, TRUE);
    }
}

// --- processing ------------------------------------------------------------------------

bool AudioPin::Looped() const {
    return ksPin_->ConnectionInterface.Set == KSINTERFACESETID_Standard &&
           ksPin_->ConnectionInterface.Id == KSINTERFACE_STANDARD_LOOPED_STREAMING;
}

NTSTATUS AudioPin::Process(PKSPIN pin) {
    auto* self = static_cast<AudioPin*>(pin->Context);
    if (self->processingEnabled_ == 0) return STATUS_PENDING;
    KIRQL irql;
    KeAcquireSpinLock(&self->lock_, &irql);
    PKSSTREAM_POINTER leading =
        KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
    bool stored = false;
    NTSTATUS status =
        self->capture_ ? self->ProcessCapture(leading) : self->ProcessRender(leading, &stored);
    if (status == STATUS_DEVICE_NOT_READY) status = STATUS_SUCCESS;
    if (NT_SUCCESS(status) && leading != nullptr && leading->StreamHeader != nullptr) {
        KsStreamPointerUnlock(leading, FALSE);
    }
    KeReleaseSpinLock(&self->lock_, irql);
    // What the ring took goes to the wire only now: a transfer the bus fails at once
    // completes in this thread, and its completion takes the pin lock.
    if (stored) self->stream_->Send();
    return status;
}

// Every client buffer gets a clone that the completions fill; the leading edge moves on.
NTSTATUS AudioPin::ProcessCapture(PKSSTREAM_POINTER leading) {
    const ULONG align = stream_->Ring().HostBytesPerFrame();
    while (leading != nullptr && leading->StreamHeader != nullptr) {
        PKSSTREAM_POINTER clone = pendingClone_;
        if (clone == nullptr) {
            const NTSTATUS cloned = KsStreamPointerClone(leading, nullptr, 0, &clone);
            if (!NT_SUCCESS(cloned)) {
                KsStreamPointerUnlock(leading, FALSE);
                return cloned;
            }
        }
        // Only whole frames are ever filled in: the leading edge leaves the buffer at
        // its last whole one, so its data ends there.
        const ULONG whole = WholeFrames(leading->OffsetOut.Remaining, align);
        stream_->AddQueuedBytes(whole);
        pendingClone_ = nullptr;
        const NTSTATUS advanced = KsStreamPointerAdvanceOffsets(leading, 0, whole, TRUE);
        if (!NT_SUCCESS(advanced)) return advanced;
    }
    return STATUS_PENDING;
}

// Client frames go into the ring as far as it takes them; a frame it took only part of
// stays the pending clone, and the next call goes on where the ring stopped. The ring
// takes whole frames only: bytes of a frame past its last whole one are passed over.
NTSTATUS AudioPin::ProcessRender(PKSSTREAM_POINTER leading, bool* stored) {
    const bool loopedPin = Looped();
    const ULONG align = stream_->Ring().HostBytesPerFrame();
    while (leading != nullptr && leading->StreamHeader != nullptr) {
        PKSSTREAM_POINTER clone = pendingClone_;
        const bool fresh = clone == nullptr;
        if (fresh) {
            const NTSTATUS cloned = KsStreamPointerClone(leading, nullptr, 0, &clone);
            if (!NT_SUCCESS(cloned)) {
                KsStreamPointerUnlock(leading, FALSE);
                return cloned;
            }
        }
        const KSSTREAM_HEADER& header = *leading->StreamHeader;
        if (loopedPin && (header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_LOOPEDDATA) != 0) {
            const ULONG loopBytes = WholeFrames(header.DataUsed, align);
            if (loopSize_ == 0) loopSize_ = loopBytes;
            // The loop goes on where the last clone of it stopped, across a pause too.
            if (loopOffset_ >= loopBytes) loopOffset_ = 0;
            // A clone counts the completions of what is written from the loop's offset.
            if (fresh && loopOffset_ != 0) {
                (void)KsStreamPointerAdvanceOffsets(clone, loopOffset_, 0, FALSE);
            }
            const ULONG wanted = loopBytes - loopOffset_;
            // An empty loop has nothing to play: writing it would spin here forever.
            if (wanted == 0) {
                pendingClone_ = clone;
                return STATUS_PENDING;
            }
            ULONG taken = 0;
            if (!NT_SUCCESS(stream_->Store(static_cast<UCHAR*>(header.Data) + loopOffset_, wanted,
                                           &taken))) {
                taken = 0;
            }
            if (taken != 0) *stored = true;
            if (taken == wanted) {
                pendingClone_ = nullptr;
                loopOffset_ = 0;  // the loop wraps
                continue;
            }
            pendingClone_ = clone;
            if (taken == 0) return STATUS_PENDING;
            loopOffset_ += taken;
            continue;
        }
        loopSize_ = 0;
        loopOffset_ = 0;
        const ULONG remaining = leading->OffsetIn.Remaining;
        const ULONG whole = WholeFrames(remaining, align);
        ULONG taken = 0;
        if (whole != 0 && !NT_SUCCESS(stream_->Store(leading->OffsetIn.Data, whole, &taken))) {
            taken = 0;
        }
        if (taken != 0) *stored = true;
        ULONG advance = taken;
        if (taken == whole) {
            pendingClone_ = nullptr;
            advance = remaining;
            // A frame without a whole client frame has nothing to wait for; with clones
            // ahead of it, the completion that ends them ends it as well.
            if (whole == 0 && fresh && KsPinGetFirstCloneStreamPointer(ksPin_) == clone) {
                KsStreamPointerDelete(clone);
            }
        } else {
            pendingClone_ = clone;
            if (taken == 0) return STATUS_PENDING;
        }
        const NTSTATUS advanced = KsStreamPointerAdvanceOffsets(leading, advance, 0, FALSE);
        if (!NT_SUCCESS(advanced)) return advanced;
    }
    return STATUS_PENDING;
}

// DISPATCH_LEVEL, from the data engine's completion.
void AudioPin::OnTransfer(PVOID context, ULONG, IsoTransfer* transfer, UsbStream*) {
    auto* self = static_cast<AudioPin*>(context);
    KIRQL irql;
    KeAcquireSpinLock(&self->lock_, &irql);
    // Closed while the clones are walked, so the framework does not process meanwhile.
    PKSGATE gate = KsPinGetAndGate(self->ksPin_);
    if (gate != nullptr) {
        KsGateTurnInputOff(gate);
        if (self->capture_) {
            self->CompleteCapture();
        } else {
            self->CompleteRender(transfer->byteCount);
        }
        KsGateTurnInputOn(gate);
    }
    KeReleaseSpinLock(&self->lock_, irql);
    KsPinAttemptProcessing(self->ksPin_, TRUE);
}

// A buffer is complete once its whole frames are filled; bytes past the last whole frame
// stay out of its DataUsed.
void AudioPin::CompleteCapture() {
    const ULONG align = stream_->Ring().HostBytesPerFrame();
    if (align == 0) return;
    PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(ksPin_);
    while (clone != nullptr) {
        PKSSTREAM_POINTER next = KsStreamPointerGetNextClone(clone);
        const ULONG whole = WholeFrames(clone->OffsetOut.Remaining, align);
        const ULONG frames = stream_->Read(clone->OffsetOut.Data, whole / align, true);
        const ULONG bytes = frames * align;
        if (bytes < whole) {
            if (bytes != 0) (void)KsStreamPointerAdvanceOffsets(clone, 0, bytes, FALSE);
            return;
        }
        KSSTREAM_HEADER& header = *clone->StreamHeader;
        header.PresentationTime.Numerator = 1;
        header.PresentationTime.Denominator = 1;
        if (clock_ != nullptr) {
            header.PresentationTime.Time = clock_->GetTime();
            header.OptionsFlags = KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
        } else {
            header.PresentationTime.Time = 0;
        }
        if (bytes != 0) (void)KsStreamPointerAdvanceOffsets(clone, 0, bytes, FALSE);
        KsStreamPointerDelete(clone);
        clone = next;
    }
}

// Completed bytes end the clones in order, each after its whole frames (the ring never
// had the rest); a clone with none ends as soon as those ahead of it have.
void AudioPin::CompleteRender(ULONG bytes) {
    const ULONG align = stream_->Ring().HostBytesPerFrame();
    PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(ksPin_);
    while (clone != nullptr) {
        PKSSTREAM_POINTER next = KsStreamPointerGetNextClone(clone);
        const ULONG whole = WholeFrames(clone->OffsetIn.Remaining, align);
        if (bytes < whole) {
            if (bytes != 0) (void)KsStreamPointerAdvanceOffsets(clone, bytes, 0, FALSE);
            return;
        }
        if (clone == pendingClone_) pendingClone_ = nullptr;
        KsStreamPointerDelete(clone);
        bytes -= whole;
        clone = next;
    }
}

// --- position --------------------------------------------------------------------------

KSAUDIO_POSITION AudioPin::Position() const {
    KSAUDIO_POSITION position = {};
    if (stream_ == nullptr) return position;
    const ULONGLONG write = stream_->HostBytesWritten();
    ULONGLONG played = 0;
    const ULONG deviceFrame = stream_->Ring().DeviceBytesPerFrame();
    if (deviceFrame != 0) {
        played = stream_->DeviceBytesMoved(KeQueryInterruptTime()) *
                 stream_->Ring().HostBytesPerFrame() / deviceFrame;
    }
    // Client bytes a millisecond, from the pin's own format.
    const ULONGLONG perMillisecond = ULONGLONG{channels_} * bits_ * rate_ / 8000;
    if (!capture_) {
        const ULONGLONG lag = kRenderLagMilliseconds * perMillisecond;
        if (played < lag) {
            played = 0;
        } else if (played < write) {
            played -= lag;
        }
    } else if (played <= perMillisecond) {
        played = 0;
    } else if (played < write) {
        played -= 2 * bits_;
    }
    position.WriteOffset = write;
    position.PlayOffset = std::min(played, write);
    if (Looped() && loopSize_ != 0) {
        position.PlayOffset %= loopSize_;
        position.WriteOffset %= loopSize_;
        if (nonPcm_ && state_ != KSSTATE_RUN) position = {};
    }
    return position;
}

void AudioPin::SetPosition(const KSAUDIO_POSITION& position) {
    stream_->SetHostBytesWritten(position.WriteOffset);
    const ULONG hostFrame = stream_->Ring().HostBytesPerFrame();
    if (hostFrame != 0) {
        stream_->SetDeviceBytesCompleted(position.PlayOffset *
                                         stream_->Ring().DeviceBytesPerFrame() / hostFrame);
    }
}

NTSTATUS AudioPin::SetSamplingRate(ULONG rate) {
    constexpr ULONG kSamplingFrequencySelector = 1;
    // The ring and the packets are sized for the pin's format: another rate on the
    // device's clock would play every frame at the wrong speed. A new rate comes with a
    // new format.
    if (rate != rate_) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = SetSamplingFrequency(stream_, kSamplingFrequencySelector, rate);
    if (NT_SUCCESS(status)) rate_ = rate;
    return status;
}

// --- DRM -------------------------------------------------------------------------------

NTSTATUS AudioPin::SetDrmRights(const DRMRIGHTS& rights) {
    NTSTATUS status = ApplyDrm(rights, drmRights_);
    if (!NT_SUCCESS(status)) {
        (void)ApplyDrm(drmRights_, rights);
    } else {
        drmRights_ = rights;
    }
    return status;
}

NTSTATUS AudioPin::ApplyDrm(const DRMRIGHTS& rights, const DRMRIGHTS& old) {
    if ((rights.DigitalOutputDisable != 0) == (old.DigitalOutputDisable != 0)) {
        return STATUS_SUCCESS;
    }
    const KSFILTER_DESCRIPTOR& filter = *KsPinGetParentFilter(ksPin_)->Descriptor;
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG id = 0; id < filter.PinDescriptorsCount; ++id) {
        const KSPIN_DESCRIPTOR& pin = PinDescriptorAt(filter, id).PinDescriptor;
        if (pin.DataFlow != KSPIN_DATAFLOW_OUT || pin.Communication != KSPIN_COMMUNICATION_BRIDGE ||
            pin.Category == nullptr ||
            (*pin.Category != KSNODETYPE_DIGITAL_AUDIO_INTERFACE &&
             *pin.Category != KSNODETYPE_SPDIF_INTERFACE)) {
            continue;
        }
        if (!ReachesFromPin(id)) continue;
        const NTSTATUS held = HoldDigitalOutputMute(id, rights.DigitalOutputDisable != 0);
        if (!NT_SUCCESS(held)) result = held;
    }
    return result;
}

// Walks the connections upstream from bridge pin `bridgePinId`: a pin follows its first
// incoming connection, a node every incoming one. The walk is bounded by the number of
// connections, so a looped topology cannot hold it.
bool AudioPin::ReachesFromPin(ULONG bridgePinId) const {
    const Topology& topology = filter_->Factory()->GetTopology();
    const ULONG count = topology.ConnectionCount();
    const KSTOPOLOGY_CONNECTION* connections = topology.Connections();
    // A small explicit stack of ends still to walk from: (node, pin).
    constexpr ULONG kMaxPending = 64;
    TopologyEnd pending[kMaxPending];
    ULONG depth = 0;
    pending[depth++] = {KSFILTER_NODE, bridgePinId};
    ULONG steps = 0;
    while (depth != 0 && steps++ <= count * count + 1) {
        const TopologyEnd end = pending[--depth];
        for (ULONG i = 0; i < count; ++i) {
            const KSTOPOLOGY_CONNECTION& c = connections[i];
            const bool intoPin =
                end.node == KSFILTER_NODE && c.ToNode == KSFILTER_NODE && c.ToNodePin == end.pin;
            const bool intoNode = end.node != KSFILTER_NODE && c.ToNode == end.node;
            if (!intoPin && !intoNode) continue;
            if (c.FromNode == KSFILTER_NODE && c.FromNodePin == pinId_) return true;
            if (depth < kMaxPending) pending[depth++] = {c.FromNode, c.FromNodePin};
            if (intoPin) break;  // a pin's first incoming connection only
        }
    }
    return false;
}

NTSTATUS AudioPin::HoldDigitalOutputMute(ULONG bridgePinId, bool on) const {
    const Topology& topology = filter_->Factory()->GetTopology();
    const ULONG count = topology.ConnectionCount();
    const KSTOPOLOGY_CONNECTION* connections = topology.Connections();
    // Upstream along first incoming connections until a mute node.
    ULONG node = KSFILTER_NODE;
    ULONG pin = bridgePinId;
    for (ULONG steps = 0; steps <= count; ++steps) {
        const KSTOPOLOGY_CONNECTION* into = nullptr;
        for (ULONG i = 0; i < count && into == nullptr; ++i) {
            const KSTOPOLOGY_CONNECTION& c = connections[i];
            if (node == KSFILTER_NODE ? (c.ToNode == KSFILTER_NODE && c.ToNodePin == pin)
                                      : c.ToNode == node) {
                into = &c;
            }
        }
        if (into == nullptr || into->FromNode == KSFILTER_NODE) return STATUS_SUCCESS;
        node = into->FromNode;
        const TopologyNode* found = topology.Node(node);
        if (found != nullptr && found->type == KSNODETYPE_MUTE) return HoldNodeMute(found, on);
    }
    return STATUS_SUCCESS;
}
