// The filter's own properties. "Pin" is the topology's terminal whose pin id the
// request's KSP_PIN names. Each handler reports what it produced (or the size it
// needs) in IoStatus.Information.
#include "driver/ks/filter_properties.h"

#include <cstring>

#include "driver/ks/audio_device.h"
#include "driver/ks/filter_factory.h"
#include "driver/usb/terminal.h"
#include "driver/usb/usb_device.h"
#include "platform/usb/usb_audio.h"

namespace {

// A pin name's string descriptor: the length byte and what it counts, plus room for
// the terminating zero a full-length descriptor lacks.
constexpr ULONG kNameBufferBytes = 130;

constexpr ULONG kJackDescriptionBytes = 36;
constexpr ULONG kJackDescription2Bytes = 16;
constexpr ULONG kLatencyEntries = 5;

static_assert(sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION) == kJackDescriptionBytes);
static_assert(sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION2) == kJackDescription2Bytes);

constexpr ULONG kFrontLeftRight = 3;
constexpr ULONG kConnType3Point5mm = 1;
constexpr ULONG kGeoLocFront = 2;

struct KSAUDIO_COPY_PROTECTION {
    BOOL fCopyrighted;
    BOOL fOriginal;
};

ULONG OutputLength(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

const Topology* TopologyOf(PIRP irp) {
    AudioFilter* filter = AudioFilter::FromIrp(irp);
    return filter != nullptr ? &filter->Factory()->GetTopology() : nullptr;
}

// The pin of a KSP_PIN request, or null.
const TopologyPin* PinOf(PIRP irp, PKSIDENTIFIER request) {
    const Topology* topology = TopologyOf(irp);
    const ULONG id = reinterpret_cast<const KSP_PIN*>(request)->PinId;
    return topology != nullptr && id < topology->PinCount() ? topology->Pins()[id] : nullptr;
}

NTSTATUS Done(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Information = information;
    return status;
}

// A basic-support answer: the whole description when it fits, else its access flags.
NTSTATUS Describe(PIRP irp, PVOID data, ULONG valueType) {
    const ULONG length = OutputLength(irp);
    constexpr ULONG kAccess = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET;
    if (length >= sizeof(KSPROPERTY_DESCRIPTION)) {
        const KSPROPERTY_DESCRIPTION description = {
            kAccess, sizeof(KSPROPERTY_DESCRIPTION), {KSPROPTYPESETID_General, valueType, 0}, 0, 0};
        std::memcpy(data, &description, sizeof description);
        return Done(irp, STATUS_SUCCESS, sizeof description);
    }
    if (length >= sizeof(ULONG)) {
        std::memcpy(data, &kAccess, sizeof kAccess);
        return Done(irp, STATUS_SUCCESS, sizeof kAccess);
    }
    return Done(irp, STATUS_INVALID_PARAMETER, 0);
}

// The first terminal on a digital audio or S/PDIF interface, or null.
const TopologyPin* DigitalPin(PIRP irp) {
    const Topology* topology = TopologyOf(irp);
    if (topology == nullptr) return nullptr;
    for (ULONG id = 0; id < topology->PinCount(); ++id) {
        const TopologyPin* pin = topology->Pins()[id];
        if (pin->terminalType == usb_audio::DIGITAL_AUDIO_INTERFACE ||
            pin->terminalType == usb_audio::SPDIF_INTERFACE) {
            return pin;
        }
    }
    return nullptr;
}

// The copy-protection states a digital terminal keeps.
enum CopyState : ULONG { kUnprotected = 0, kFirstGeneration = 1, kCopy = 2 };

template <typename Record>
NTSTATUS JackAnswer(PIRP irp, PKSIDENTIFIER request, PVOID data, const Record& record) {
    constexpr ULONG kBytes = sizeof(KSMULTIPLE_ITEM) + sizeof(Record);
    if (PinOf(irp, request) == nullptr) return Done(irp, STATUS_INVALID_PARAMETER, kBytes);
    const ULONG length = OutputLength(irp);
    if (length == 0) return Done(irp, STATUS_BUFFER_OVERFLOW, kBytes);
    if (length < kBytes) return Done(irp, STATUS_BUFFER_TOO_SMALL, 0);
    const KSMULTIPLE_ITEM header = {kBytes, 1};
    std::memcpy(data, &header, sizeof header);
    std::memcpy(static_cast<UCHAR*>(data) + sizeof header, &record, sizeof record);
    return Done(irp, STATUS_SUCCESS, kBytes);
}

}  // namespace

NTSTATUS GetPinName(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const ULONG length = OutputLength(irp);
    const TopologyPin* pin = PinOf(irp, request);
    if (pin == nullptr) return Done(irp, STATUS_INVALID_PARAMETER, length);
    if (pin->nameStringIndex == 0) return Done(irp, STATUS_NOT_FOUND, 0);
    AudioFilter* filter = AudioFilter::FromIrp(irp);
    UCHAR buffer[kNameBufferBytes + sizeof(WCHAR)] = {};
    buffer[0] = kNameBufferBytes;
    const NTSTATUS read = filter->Usb()->ReadStringDescriptor(
        pin->nameStringIndex, filter->Device()->StringLanguage(), buffer);
    // A name that could not be read is no name: the buffer holds nothing of it.
    if (!NT_SUCCESS(read)) return Done(irp, read, 0);
    // The length byte is the device's: a legal string of more than 64 characters is
    // longer than what was read. The name is what the buffer holds, its zero included.
    const ULONG required = buffer[0] < kNameBufferBytes ? buffer[0] : kNameBufferBytes;
    if (required == 0) return Done(irp, STATUS_INVALID_PARAMETER, 0);
    if (length < required) return Done(irp, STATUS_BUFFER_OVERFLOW, required);
    // The text after the two header bytes and its zero: as many bytes as the
    // descriptor's length.
    std::memcpy(data, buffer + 2, required);
    return Done(irp, STATUS_SUCCESS, required);
}

NTSTATUS PinNameSupport(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    if (PinOf(irp, request) == nullptr) return Done(irp, STATUS_INVALID_PARAMETER, 0);
    return Describe(irp, data, VT_LPWSTR);
}

NTSTATUS GetGlobalInstances(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const ULONG length = OutputLength(irp);
    PKSFILTER filter = KsGetFilterFromIrp(irp);
    PKSFILTERFACTORY factory = filter != nullptr ? KsFilterGetParentFilterFactory(filter) : nullptr;
    if (PinOf(irp, request) == nullptr || factory == nullptr) {
        return Done(irp, STATUS_INVALID_PARAMETER, length);
    }
    if (length < sizeof(KSPIN_CINSTANCES)) {
        return Done(irp, STATUS_BUFFER_TOO_SMALL, sizeof(KSPIN_CINSTANCES));
    }
    // The handler runs under this filter's control mutex: walking the other filters
    // would take the device mutex after it, against the framework's order, and this
    // filter's mutex again. Every filter of the factory shares its descriptor, and the
    // factory counts the pins open on them.
    const ULONG id = reinterpret_cast<const KSP_PIN*>(request)->PinId;
    const AudioFilterFactory* audioFactory = AudioFilter::FromIrp(irp)->Factory();
    const KSPIN_CINSTANCES instances = {filter->Descriptor->PinDescriptors[id].InstancesPossible,
                                        audioFactory->PinInstances(id)};
    std::memcpy(data, &instances, sizeof instances);
    return Done(irp, STATUS_SUCCESS, sizeof instances);
}

NTSTATUS GetCopyProtection(PIRP irp, PKSIDENTIFIER, PVOID data) {
    constexpr ULONG kBytes = sizeof(KSAUDIO_COPY_PROTECTION);
    const TopologyPin* pin = DigitalPin(irp);
    if (pin == nullptr) return Done(irp, STATUS_INVALID_PARAMETER, kBytes);
    if (OutputLength(irp) < kBytes) return Done(irp, STATUS_BUFFER_TOO_SMALL, kBytes);
    if (pin->dataFlow == KSPIN_DATAFLOW_IN) return Done(irp, STATUS_INVALID_DEVICE_REQUEST, kBytes);
    ULONG state = 0;
    const NTSTATUS status = pin->terminal->GetDigitalValue(&state);
    if (!NT_SUCCESS(status)) return Done(irp, status, kBytes);
    KSAUDIO_COPY_PROTECTION answer = {state != kUnprotected, state != kCopy};
    std::memcpy(data, &answer, sizeof answer);
    return Done(irp, STATUS_SUCCESS, kBytes);
}

NTSTATUS SetCopyProtection(PIRP irp, PKSIDENTIFIER, PVOID data) {
    const ULONG length = OutputLength(irp);
    const TopologyPin* pin = DigitalPin(irp);
    if (pin == nullptr) return Done(irp, STATUS_INVALID_PARAMETER, length);
    if (length < sizeof(KSAUDIO_COPY_PROTECTION)) {
        return Done(irp, STATUS_INVALID_PARAMETER, length);
    }
    if (pin->dataFlow == KSPIN_DATAFLOW_IN) {
        return Done(irp, STATUS_INVALID_DEVICE_REQUEST, length);
    }
    KSAUDIO_COPY_PROTECTION wanted;
    std::memcpy(&wanted, data, sizeof wanted);
    const ULONG state = !wanted.fCopyrighted ? kUnprotected
                        : wanted.fOriginal   ? kFirstGeneration
                                             : kCopy;
    return Done(irp, pin->terminal->SetDigitalValue(state), length);
}

NTSTATUS GetFilterLatency(PIRP irp, PKSIDENTIFIER, PVOID data) {
    const Topology* topology = TopologyOf(irp);
    bool streaming = false;
    for (ULONG id = 0; topology != nullptr && id < topology->PinCount(); ++id) {
        streaming = streaming || topology->Pins()[id]->terminalType == usb_audio::USB_STREAMING;
    }
    if (!streaming) return Done(irp, STATUS_INVALID_PARAMETER, 0);
    const ULONG length = OutputLength(irp);
    if (length < sizeof(KSTIME)) return Done(irp, STATUS_BUFFER_TOO_SMALL, sizeof(KSTIME));
    const ULONG entries = length >= kLatencyEntries * sizeof(KSTIME) ? kLatencyEntries : 1;
    const KSTIME none = {0, 1, 1};
    for (ULONG i = 0; i < entries; ++i) {
        std::memcpy(static_cast<UCHAR*>(data) + i * sizeof(KSTIME), &none, sizeof none);
    }
    return Done(irp, STATUS_SUCCESS, entries * sizeof(KSTIME));
}

NTSTATUS GetJackDescription(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSJACK_DESCRIPTION jack = {kFrontLeftRight, 0, kConnType3Point5mm, kGeoLocFront, 0, 0, 1};
    return JackAnswer(irp, request, data, jack);
}

NTSTATUS GetJackDescription2(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    return JackAnswer(irp, request, data, KSJACK_DESCRIPTION2{0, 0});
}

NTSTATUS JackSupport(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    if (PinOf(irp, request) == nullptr) return Done(irp, STATUS_INVALID_PARAMETER, 0);
    return Describe(irp, data, VT_ILLEGAL);
}
