/*
 * Answers the streaming pins' property requests. Each handler finds the AudioPin the IRP is
 * addressed to and checks the output length. It then copies a record into the data buffer, or
 * reads a value from it and hands that to the pin. Answer serves the fixed-size gets, Describe the
 * basic-support replies, and JackAnswer the jack records. Done sets only IoStatus.Information and
 * returns the status it is given, so every handler returns what it stores.
 */
#include "driver/ks/pin_properties.h"

#include <cstring>

#include "driver/ks/audio_pin.h"
#include "driver/usb/stream_format.h"
#include "driver/usb/usb_stream.h"
#include "platform/kernel/dispatcher.h"

namespace {

// The only control selector GetPinSamplingRate asks the stream's clock for.
constexpr ULONG kSamplingFrequencySelector = 1;
// The pin's one jack: front left and right on an optical connector, pale green.
constexpr ULONG kFrontLeftRight = 3;
constexpr ULONG kPaleGreen = 0x00B3C98C;
constexpr ULONG kConnTypeOptical = 5;
constexpr ULONG kGeoLocFront = 2;

// Sizes are judged from the output buffer alone, so the sets also check their incoming value
// against this length.
ULONG OutputLength(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

// Records the byte count; the status itself goes back to the caller unchanged.
NTSTATUS Done(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Information = information;
    return status;
}

// A byte copy, so `data` needs no particular alignment for Record.
template <typename Record>
void Put(PVOID data, const Record& record) {
    std::memcpy(data, &record, sizeof record);
}

// A get of a fixed-size record: too short a buffer is told the size.
template <typename Record, typename Make>
NTSTATUS Answer(PIRP irp, PVOID data, Make make) {
    AudioPin* pin = AudioPin::FromIrp(irp);
    if (pin == nullptr) return Done(irp, STATUS_INVALID_PARAMETER, 0);
    // On a short buffer, Information carries the size the record needs, so the caller can ask
    // again with enough room.
    if (OutputLength(irp) < sizeof(Record)) {
        return Done(irp, STATUS_BUFFER_TOO_SMALL, sizeof(Record));
    }
    Put(data, make(*pin));
    return Done(irp, STATUS_SUCCESS, sizeof(Record));
}

// A basic-support answer: the whole description when it fits, else its access flags.
NTSTATUS Describe(PIRP irp, PVOID data, ULONG access, ULONG valueType) {
    const ULONG length = OutputLength(irp);
    // A full description is written with no member lists (count and reserved both 0).
    if (length >= sizeof(KSPROPERTY_DESCRIPTION)) {
        const KSPROPERTY_DESCRIPTION description = {
            access, sizeof(KSPROPERTY_DESCRIPTION), {KSPROPTYPESETID_General, valueType, 0}, 0, 0};
        Put(data, description);
        return Done(irp, STATUS_SUCCESS, sizeof description);
    }
    // Between 4 bytes and a full description, only the access flags fit: the test's 8-byte buffer
    // gets 4 bytes back.
    if (length >= sizeof(ULONG)) {
        Put(data, access);
        return Done(irp, STATUS_SUCCESS, sizeof access);
    }
    return Done(irp, STATUS_INVALID_PARAMETER, 0);
}

template <typename Record>
NTSTATUS JackAnswer(PIRP irp, PVOID data, const Record& record) {
    // The answer is one KSMULTIPLE_ITEM with Count 1, whose Size covers the header and the record
    // together.
    constexpr ULONG kBytes = sizeof(KSMULTIPLE_ITEM) + sizeof(Record);
    if (AudioPin::FromIrp(irp) == nullptr) return Done(irp, STATUS_INVALID_PARAMETER, 0);
    const ULONG length = OutputLength(irp);
    // A zero-length buffer is a size query and learns the full size. A nonzero but short buffer
    // gets no size back.
    if (length == 0) return Done(irp, STATUS_BUFFER_OVERFLOW, kBytes);
    if (length < kBytes) return Done(irp, STATUS_BUFFER_TOO_SMALL, 0);
    Put(data, KSMULTIPLE_ITEM{kBytes, 1});
    // The record follows the 8-byte header directly, which is where the test reads the jack
    // description from.
    std::memcpy(static_cast<UCHAR*>(data) + sizeof(KSMULTIPLE_ITEM), &record, sizeof record);
    return Done(irp, STATUS_SUCCESS, kBytes);
}

}  // namespace

NTSTATUS GetPinLatency(PIRP irp, PKSIDENTIFIER, PVOID data) {
    // Reports a latency of zero: Time 0 over a ratio of 1/1.
    return Answer<KSTIME>(irp, data, [](AudioPin&) { return KSTIME{0, 1, 1}; });
}

NTSTATUS GetPinPosition(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return Answer<KSAUDIO_POSITION>(irp, data, [](AudioPin& pin) { return pin.Position(); });
}

NTSTATUS SetPinPosition(PIRP irp, PKSIDENTIFIER, PVOID data) {
    AudioPin* pin = AudioPin::FromIrp(irp);
    const ULONG length = OutputLength(irp);
    if (pin == nullptr || length < sizeof(KSAUDIO_POSITION)) {
        return Done(irp, STATUS_INVALID_PARAMETER, 0);
    }
    KSAUDIO_POSITION position;
    std::memcpy(&position, data, sizeof position);
    pin->SetPosition(position);
    // Information is the whole output length, not just sizeof(KSAUDIO_POSITION).
    return Done(irp, STATUS_SUCCESS, length);
}

NTSTATUS GetPinPositionEx(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return Answer<KSAUDIO_POSITIONEX>(irp, data, [](AudioPin& pin) {
        KSAUDIO_POSITIONEX answer = {};
        // The two counter reads bracket the position read, so the caller can bound when it was
        // sampled. Only the first read fills TimerFrequency.
        answer.TimeStamp1 = KeQueryPerformanceCounter(&answer.TimerFrequency);
        answer.Position = pin.Position();
        answer.TimeStamp2 = KeQueryPerformanceCounter(nullptr);
        return answer;
    });
}

NTSTATUS GetPinSamplingRate(PIRP irp, PKSIDENTIFIER, PVOID data) {
    AudioPin* pin = AudioPin::FromIrp(irp);
    if (pin == nullptr) return Done(irp, STATUS_INVALID_PARAMETER, 0);
    if (OutputLength(irp) < sizeof(ULONG)) return Done(irp, STATUS_BUFFER_TOO_SMALL, 0);
    ULONG rate = 0;
    // The rate is read from the device's clock through the stream, not taken from the pin's
    // format. A failed read passes its status back with no bytes.
    const NTSTATUS status = GetSamplingFrequency(pin->Stream(), kSamplingFrequencySelector, &rate);
    if (!NT_SUCCESS(status)) return Done(irp, status, 0);
    Put(data, rate);
    return Done(irp, STATUS_SUCCESS, sizeof rate);
}

NTSTATUS SetPinSamplingRate(PIRP irp, PKSIDENTIFIER, PVOID data) {
    AudioPin* pin = AudioPin::FromIrp(irp);
    const ULONG length = OutputLength(irp);
    if (pin == nullptr || length < sizeof(ULONG)) return Done(irp, STATUS_INVALID_PARAMETER, 0);
    ULONG rate;
    std::memcpy(&rate, data, sizeof rate);
    // Information is the output length whatever SetSamplingRate returns, and the pin alone decides
    // which rates it accepts.
    return Done(irp, pin->SetSamplingRate(rate), length);
}

// The stream's frequency control has only the sampling-frequency selector: a dynamic
// rate is never served.
NTSTATUS GetPinDynamicSamplingRate(PIRP irp, PKSIDENTIFIER, PVOID) {
    AudioPin* pin = AudioPin::FromIrp(irp);
    if (pin == nullptr) return Done(irp, STATUS_INVALID_PARAMETER, 0);
    // Get and set both fail. They return STATUS_INVALID_DEVICE_REQUEST when the stream has no data
    // endpoint, and STATUS_INVALID_PARAMETER otherwise.
    return Done(
        irp,
        pin->Stream()->Data() == nullptr ? STATUS_INVALID_DEVICE_REQUEST : STATUS_INVALID_PARAMETER,
        0);
}

NTSTATUS SetPinDynamicSamplingRate(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    return GetPinDynamicSamplingRate(irp, request, data);
}

NTSTATUS PinSamplingRateSupport(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    constexpr ULONG kAccess =
        KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
    if (AudioPin::FromIrp(irp) == nullptr) return Done(irp, STATUS_INVALID_PARAMETER, 0);
    // Both rate properties advertise get, set and basic support, typed as a 32-bit unsigned value
    // for the rate and a boolean for the dynamic rate.
    if (request->Id == KSPROPERTY_AUDIO_SAMPLING_RATE) return Describe(irp, data, kAccess, VT_UI4);
    if (request->Id == KSPROPERTY_AUDIO_DYNAMIC_SAMPLING_RATE) {
        return Describe(irp, data, kAccess, VT_BOOL);
    }
    return Done(irp, STATUS_INVALID_PARAMETER, 0);
}

NTSTATUS SetPinDrmContentId(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    AudioPin* pin = AudioPin::FromIrp(irp);
    const ULONG length = OutputLength(irp);
    if (pin == nullptr) return Done(irp, STATUS_INVALID_PARAMETER, 0);
    // Rights are the protected path's to give, never a user program's.
    if (irp->RequestorMode != KernelMode) return Done(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    // Only the content-id property with at least a full KSDRMAUDIOSTREAM_CONTENTID is read.
    if (request->Id != KSPROPERTY_DRMAUDIOSTREAM_CONTENTID ||
        length < sizeof(KSDRMAUDIOSTREAM_CONTENTID)) {
        return Done(irp, STATUS_INVALID_PARAMETER, 0);
    }
    // Only a sink pin, or one that is both sink and source, takes rights; any other communication
    // type is refused before the data is read.
    const ULONG communication = pin->KsPin()->Communication;
    if (communication != KSPIN_COMMUNICATION_SINK && communication != KSPIN_COMMUNICATION_BOTH) {
        return Done(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    KSDRMAUDIOSTREAM_CONTENTID content;
    std::memcpy(&content, data, sizeof content);
    const NTSTATUS status = pin->SetDrmRights(content.DrmRights);
    // A failed SetDrmRights reports zero bytes, and a success reports the whole output length.
    return Done(irp, status, NT_SUCCESS(status) ? length : 0);
}

NTSTATUS GetPinJackDescription(PIRP irp, PKSIDENTIFIER, PVOID data) {
    const KSJACK_DESCRIPTION jack = {
        kFrontLeftRight, kPaleGreen, kConnTypeOptical, kGeoLocFront, 0, 0, 1};
    return JackAnswer(irp, data, jack);
}

NTSTATUS GetPinJackDescription2(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return JackAnswer(irp, data, KSJACK_DESCRIPTION2{0, 0});
}

NTSTATUS PinJackSupport(PIRP irp, PKSIDENTIFIER, PVOID data) {
    if (AudioPin::FromIrp(irp) == nullptr) return Done(irp, STATUS_INVALID_PARAMETER, 0);
    // Jack properties are get-only and carry no value type, so the description is sent with
    // VT_ILLEGAL.
    return Describe(irp, data, KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET, VT_ILLEGAL);
}
