#include "driver/usb/stream_format.h"

#include "driver/usb/audio_function.h"
#include "driver/usb/data_endpoint.h"
#include "driver/usb/streaming_interface.h"
#include "driver/usb/sync_endpoint.h"
#include "driver/usb/usb_device.h"
#include "driver/usb/usb_stream.h"
#include "platform/usb/usb_audio.h"

namespace {

constexpr ULONG kSamplingFrequencySelector = 1;

// Selects `alternate` with the stream's hold on the engines let go first: the
// selection destroys them.
NTSTATUS Select(StreamingInterface* interface, UsbStream* stream, UCHAR alternate) {
    if (stream != nullptr) stream->DetachEndpoints();
    return interface->SelectAlternateSetting(alternate);
}

// Takes the interface from its owner: the owner's engines stop and go, the interface
// drops to the zero-bandwidth setting, and the owner keeps everything else (its
// setting, format and running flag) to come back to.
void Preempt(StreamingInterface* interface, UsbStream* stream, ULONG priority) {
    UsbStream* owner = interface->owner;
    owner->StopEngines();
    (void)Select(interface, owner, 0);
    // Only one stream waits. One already waiting is dropped rather than resumed by the
    // release below: resumed, it would be streaming on engines this claim is about to
    // destroy.
    interface->waiting = nullptr;
    (void)ReleaseInterface(interface, owner);
    interface->waiting = owner;
    interface->owner = stream;
    interface->ownerPriority = priority;
}

// A resume that fails leaves the stream as a failed claim leaves it: without its
// interface and engines, and stopped. Its pin's stop and close then find nothing to
// undo, and its next start fails instead of running a stream that moves nothing. The
// failure is the waiting stream's own: the release that resumed it has succeeded.
void Resume(StreamingInterface* interface, UsbStream* waiting) {
    // The stream stops waiting before its claim: a claim that fails releases the
    // interface, and that release must not resume the same stream again (and again,
    // while the device is gone), nor make it the owner behind the failed claim's back.
    interface->waiting = nullptr;
    if (!NT_SUCCESS(ClaimInterface(waiting, interface->InterfaceNumber(),
                                   waiting->AlternateSetting(), waiting->Priority(),
                                   waiting->RateHint(), true))) {
        return;
    }
    if (NT_SUCCESS(waiting->RestoreEngines())) return;
    (void)Select(interface, waiting, 0);
    (void)ReleaseInterface(interface, waiting);
    waiting->LeaveInterface();
}

}  // namespace

NTSTATUS ClaimInterface(UsbStream* stream, UCHAR interfaceNumber, UCHAR alternateSetting,
                        ULONG priority, ULONG rateHint, bool force) {
    StreamingInterface* interface = stream->Function()->FindStreamingInterface(interfaceNumber);
    if (interface == nullptr) return STATUS_DEVICE_CONFIGURATION_ERROR;
    InterfaceLock lock(interface);

    NTSTATUS arbitration = STATUS_SUCCESS;
    if (interface->owner == nullptr || interface->owner == stream) {
        interface->owner = stream;
        interface->ownerPriority = priority;
    } else if (priority <= interface->ownerPriority) {
        arbitration = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        Preempt(interface, stream, priority);
    }

    if (interface == stream->Interface()) {
        if (!NT_SUCCESS(arbitration)) return arbitration;
        const UCHAR previous = stream->AlternateSetting();
        if (alternateSetting != previous || force) {
            (void)Select(interface, stream, 0);
            const NTSTATUS status = Select(interface, stream, alternateSetting);
            if (!NT_SUCCESS(status)) {
                (void)Select(interface, stream, previous);
                stream->AttachEndpoints(interface);
                (void)ReleaseInterface(interface, stream);
                stream->LeaveInterface();
                return status;
            }
        }
    } else {
        if (!NT_SUCCESS(arbitration)) return arbitration;
        const NTSTATUS status = Select(interface, stream, alternateSetting);
        if (!NT_SUCCESS(status)) {
            (void)ReleaseInterface(interface, stream);
            // The selection let go of the engines of the interface the stream still
            // owns; it takes them back.
            if (StreamingInterface* old = stream->Interface()) {
                InterfaceLock oldLock(old);
                if (old->owner == stream) stream->AttachEndpoints(old);
            }
            return status;
        }
        if (StreamingInterface* old = stream->Interface()) {
            InterfaceLock oldLock(old);
            if (old->waiting == stream) old->waiting = nullptr;
            // A stream that only waited there leaves the interface, and its engines, to
            // their owner.
            if (old->owner == stream) {
                (void)Select(old, stream, 0);
                (void)ReleaseInterface(old, stream);
            }
        }
    }
    stream->TakeInterface(interface, priority, rateHint);
    return STATUS_SUCCESS;
}

NTSTATUS ReleaseInterface(StreamingInterface* interface, UsbStream* stream) {
    InterfaceLock lock(interface);
    if (interface->owner != stream) return STATUS_INVALID_DEVICE_REQUEST;
    interface->owner = nullptr;
    interface->ownerPriority = 0;
    if (UsbStream* waiting = interface->waiting) Resume(interface, waiting);
    return STATUS_SUCCESS;
}

void CloseStreamInterface(UsbStream* stream) {
    StreamingInterface* interface = stream->Interface();
    if (interface == nullptr) return;
    InterfaceLock lock(interface);
    if (!NT_SUCCESS(ClaimInterface(stream, interface->InterfaceNumber(), stream->AlternateSetting(),
                                   stream->Priority(), stream->RateHint(), false))) {
        if (interface->waiting == stream) interface->waiting = nullptr;
    } else {
        (void)Select(interface, stream, 0);
        if (interface->waiting == stream) interface->waiting = nullptr;
        (void)ReleaseInterface(interface, stream);
    }
    stream->LeaveInterface();
}

NTSTATUS QuerySamplingFrequency(UsbStream* stream) {
    if (stream->Data() == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (stream->Data()->samplingFrequencyPresent == 0) return STATUS_NOT_SUPPORTED;
    return STATUS_SUCCESS;
}

NTSTATUS GetSamplingFrequency(UsbStream* stream, ULONG selector, ULONG* rate) {
    const NTSTATUS status = QuerySamplingFrequency(stream);
    if (!NT_SUCCESS(status)) return status;
    if (selector != kSamplingFrequencySelector) return STATUS_INVALID_PARAMETER;
    *rate = stream->Data()->currentFrequency;
    return STATUS_SUCCESS;
}

NTSTATUS SetSamplingFrequency(UsbStream* stream, ULONG selector, ULONG rate) {
    NTSTATUS status = QuerySamplingFrequency(stream);
    if (!NT_SUCCESS(status)) return status;
    if (selector != kSamplingFrequencySelector) return STATUS_INVALID_PARAMETER;
    return stream->Data()->SendSamplingFrequency(rate);
}

NTSTATUS SetStreamFormat(UsbStream* stream, UCHAR interfaceNumber, UCHAR alternateSetting,
                         ULONG priority, ULONG rate, ULONG channels, ULONG hostBits, bool rateHint,
                         bool capture, ULONG transferCount) {
    // Samples that are not whole bytes cannot be streamed; refused before anything is
    // claimed, selected or sent, so nothing stays claimed for them.
    if (hostBits % 8 != 0) return STATUS_NOT_SUPPORTED;
    if (StreamingInterface* interface =
            stream->Function()->FindStreamingInterface(interfaceNumber)) {
        const UCHAR* format = interface->FormatTypeDescriptor(alternateSetting);
        if (format != nullptr && format[5] % 8 != 0 &&
            (format[3] == usb_audio::FORMAT_TYPE_I || format[3] == usb_audio::FORMAT_TYPE_III)) {
            return STATUS_NOT_SUPPORTED;
        }
    }
    NTSTATUS status = ClaimInterface(stream, interfaceNumber, alternateSetting, priority,
                                     rateHint ? rate : 0, false);
    if (!NT_SUCCESS(status)) return status;
    if (stream->Data() != nullptr && stream->Data()->samplingFrequencyPresent != 0) {
        status = SetSamplingFrequency(stream, kSamplingFrequencySelector, rate);
        if (!NT_SUCCESS(status)) return status;
    }
    return stream->Configure(rate, channels, hostBits, capture, transferCount);
}
