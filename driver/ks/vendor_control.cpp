// The vendor control property set: one buffer serves as the request and, for a get, as
// the answer (a client passes it as both). Every field is read from the request the
// framework copied and checked against the request's and the answer's lengths before
// it is used: a client's lengths are not trusted to agree with each other.
//
// Layout (little-endian):
//   0   KSPROPERTY (set, id, flags)
//   24  identify answer: 0, then 9 at 28
//   24  USB request: URB function (1), bRequest (1), wValue (2), wIndex (2), 6 unused,
//       36 data length and 40 the data of a set
//   32  stream status answer: running, channels, rate (Hz), bits; 48 to 55 untouched;
//       56 the same four again
#include "driver/ks/vendor_control.h"

#include <cstring>

#include "driver/ks/filter_factory.h"
#include "driver/ks/filter_properties.h"
#include "driver/usb/audio_control_interface.h"
#include "driver/usb/audio_entity.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/configuration_lookup.h"
#include "driver/usb/streaming_interface.h"
#include "driver/usb/usb_device.h"

namespace {

constexpr ULONG kHeaderBytes = sizeof(KSPROPERTY);
// Request bytes each item needs after the header.
constexpr ULONG kIdentifyExtra = 8;
constexpr ULONG kStreamStatusExtra = 48;
constexpr ULONG kUsbRequestExtra = 20;

constexpr ULONG kIdentifyAt = 24;
constexpr ULONG kIdentifyAnswer[2] = {0, 9};
constexpr ULONG kStatusFirstAt = 32;
constexpr ULONG kStatusSecondAt = 56;
constexpr ULONG kStatusBytes = sizeof(StreamStatusRecord);
constexpr ULONG kUsbFunctionAt = 24;
constexpr ULONG kUsbRequestAt = 25;
constexpr ULONG kUsbValueAt = 26;
constexpr ULONG kUsbIndexAt = 28;
constexpr ULONG kUsbLengthAt = 36;
constexpr ULONG kUsbDataAt = 40;

static_assert(kStatusBytes == 16);

struct Lengths {
    ULONG input;
    ULONG output;
};

Lengths LengthsOf(PIRP irp) {
    const IO_STACK_LOCATION& location = *IoGetCurrentIrpStackLocation(irp);
    return {location.Parameters.DeviceIoControl.InputBufferLength,
            location.Parameters.DeviceIoControl.OutputBufferLength};
}

bool HasExtra(const Lengths& lengths, ULONG extra) {
    return lengths.input >= kHeaderBytes && lengths.input - kHeaderBytes >= extra;
}

NTSTATUS Done(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Information = information;
    return status;
}

USHORT Word(const UCHAR* bytes, ULONG at) {
    return static_cast<USHORT>(bytes[at] | bytes[at + 1] << 8);
}

struct UsbRequestFields {
    USHORT function;
    UCHAR request;
    USHORT value;
    USHORT index;
};

UsbRequestFields UsbFieldsOf(const UCHAR* request) {
    return {request[kUsbFunctionAt], request[kUsbRequestAt], Word(request, kUsbValueAt),
            Word(request, kUsbIndexAt)};
}

// Whether `endpointAddress` is an endpoint of `interfaceNumber` in any of its alternate
// settings.
bool InterfaceHasEndpoint(USB_CONFIGURATION_DESCRIPTOR* configuration, UCHAR interfaceNumber,
                          UCHAR endpointAddress) {
    constexpr ULONG kAlternateSettings = 256;  // bAlternateSetting is a byte
    for (ULONG alternate = 0; alternate < kAlternateSettings; ++alternate) {
        USB_ENDPOINT_DESCRIPTOR* endpoint = nullptr;
        if (NT_SUCCESS(FindEndpointByAddress(configuration, interfaceNumber,
                                             static_cast<UCHAR>(alternate), endpointAddress,
                                             &endpoint))) {
            return true;
        }
    }
    return false;
}

// Whether a request goes to the audio function and nowhere else: to its AudioControl
// interface (the interface itself, wIndex high byte 0, or one of its entities), to one
// of its streaming interfaces, or to an endpoint of one of those. Any process may open
// the filter; none reaches the device as a whole, another function (the HID interface)
// or an entity the function does not have through it.
bool InsideAudioFunction(AudioFilter* filter, const UsbRequestFields& fields) {
    AudioFunction* function = filter->Function();
    AudioControlInterface* control = function->ControlInterface();
    const auto target = static_cast<UCHAR>(fields.index & 0xFF);
    const auto entity = static_cast<UCHAR>(fields.index >> 8);
    switch (fields.function) {
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_VENDOR_INTERFACE:
            if (control != nullptr && target == control->InterfaceNumber()) {
                return entity == 0 || control->FindEntity(entity) != nullptr;
            }
            return entity == 0 && function->FindStreamingInterface(target) != nullptr;
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_VENDOR_ENDPOINT: {
            USB_CONFIGURATION_DESCRIPTOR* configuration = nullptr;
            if (entity != 0 ||
                !NT_SUCCESS(filter->Usb()->ConfigurationDescriptor(&configuration))) {
                return false;
            }
            if (control != nullptr &&
                InterfaceHasEndpoint(configuration, control->InterfaceNumber(), target)) {
                return true;
            }
            for (ULONG i = 0; i < function->StreamingInterfaceCount(); ++i) {
                const StreamingInterface* streaming = function->StreamingInterfaceByIndex(i);
                if (InterfaceHasEndpoint(configuration, streaming->InterfaceNumber(), target)) {
                    return true;
                }
            }
            return false;
        }
        default:
            return false;
    }
}

// Sends one class or vendor control request for a client and waits for the device, at
// most as long as for the driver's own class requests: a device that never answers
// holds neither the caller nor the filter's control mutex for good.
NTSTATUS SendUsbRequest(PIRP irp, const UsbRequestFields& fields, PVOID data, ULONG length,
                        RequestDirection direction, ULONG* transferred) {
    AudioFilter* filter = AudioFilter::FromIrp(irp);
    if (filter == nullptr || filter->Usb() == nullptr || filter->Function() == nullptr) {
        return STATUS_DEVICE_NOT_READY;
    }
    if (!InsideAudioFunction(filter, fields)) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status =
        filter->Usb()->ControlRequest(fields.function, fields.request, fields.value, fields.index,
                                      data, length, transferred, direction, kRequestTimeout);
    // A class request that set something on one of the function's entities changed what
    // the driver keeps of it: the entity reads itself again at its next use, and the
    // DAC's volume pair follows.
    if (NT_SUCCESS(status) && direction == RequestDirection::kHostToDevice &&
        fields.function == URB_FUNCTION_CLASS_INTERFACE && (fields.index >> 8) != 0) {
        AudioControlInterface* control = filter->Function()->ControlInterface();
        if (AudioEntity* entity = control->FindEntity(static_cast<UCHAR>(fields.index >> 8))) {
            entity->MarkChanged();
            filter->Function()->FollowDacVolume();
        }
    }
    return status;
}

NTSTATUS GetIdentify(PIRP irp, const Lengths& lengths, UCHAR* answer) {
    if (!HasExtra(lengths, kIdentifyExtra)) return Done(irp, STATUS_INVALID_PARAMETER, 0);
    if (lengths.output < kIdentifyAt + sizeof kIdentifyAnswer) {
        return Done(irp, STATUS_BUFFER_TOO_SMALL, kIdentifyAt + sizeof kIdentifyAnswer);
    }
    std::memcpy(answer + kIdentifyAt, kIdentifyAnswer, sizeof kIdentifyAnswer);
    return Done(irp, STATUS_SUCCESS, lengths.output);
}

NTSTATUS GetStreamStatus(PIRP irp, const Lengths& lengths, UCHAR* answer) {
    if (!HasExtra(lengths, kStreamStatusExtra)) return Done(irp, STATUS_INVALID_PARAMETER, 0);
    if (lengths.output < kStatusSecondAt + kStatusBytes) {
        return Done(irp, STATUS_BUFFER_TOO_SMALL, kStatusSecondAt + kStatusBytes);
    }
    AudioFilter* filter = AudioFilter::FromIrp(irp);
    if (filter == nullptr || filter->Function() == nullptr) {
        return Done(irp, STATUS_DEVICE_NOT_READY, 0);
    }
    const StreamStatusRecord record = filter->Function()->StreamStatus(false);
    std::memcpy(answer + kStatusFirstAt, &record, kStatusBytes);
    std::memcpy(answer + kStatusSecondAt, &record, kStatusBytes);
    return Done(irp, STATUS_SUCCESS, lengths.output);
}

// The device's answer lands at the start of the buffer, as much as the buffer holds.
NTSTATUS GetUsbRequest(PIRP irp, const Lengths& lengths, const UCHAR* request, UCHAR* answer) {
    if (!HasExtra(lengths, kUsbRequestExtra)) return Done(irp, STATUS_INVALID_PARAMETER, 0);
    ULONG received = 0;
    const NTSTATUS status = SendUsbRequest(irp, UsbFieldsOf(request), answer, lengths.output,
                                           RequestDirection::kDeviceToHost, &received);
    return Done(irp, status, received);
}

// The data to send is what follows offset 40 of the request; a length that runs past
// the request's end is refused rather than read beyond it.
NTSTATUS SetUsbRequest(PIRP irp, const Lengths& lengths, const UCHAR* request) {
    if (!HasExtra(lengths, kUsbRequestExtra)) return Done(irp, STATUS_INVALID_PARAMETER, 0);
    ULONG length = 0;
    std::memcpy(&length, request + kUsbLengthAt, sizeof length);
    const ULONG present = lengths.input > kUsbDataAt ? lengths.input - kUsbDataAt : 0;
    if (length > present) return Done(irp, STATUS_INVALID_PARAMETER, 0);
    ULONG sent = 0;
    const NTSTATUS status =
        SendUsbRequest(irp, UsbFieldsOf(request), const_cast<UCHAR*>(request) + kUsbDataAt, length,
                       RequestDirection::kHostToDevice, &sent);
    return Done(irp, status, 0);
}

}  // namespace

NTSTATUS GetVendorControl(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const Lengths lengths = LengthsOf(irp);
    const auto* bytes = reinterpret_cast<const UCHAR*>(request);
    auto* answer = static_cast<UCHAR*>(data);
    switch (request->Id) {
        case KSPROPERTY_VENDORCONTROL_IDENTIFY:
            return GetIdentify(irp, lengths, answer);
        case KSPROPERTY_VENDORCONTROL_STREAM_STATUS:
            return GetStreamStatus(irp, lengths, answer);
        case KSPROPERTY_VENDORCONTROL_USB_REQUEST:
            return GetUsbRequest(irp, lengths, bytes, answer);
        default:
            return Done(irp, STATUS_INVALID_PARAMETER, lengths.output);
    }
}

NTSTATUS SetVendorControl(PIRP irp, PKSIDENTIFIER request, PVOID) {
    const Lengths lengths = LengthsOf(irp);
    if (request->Id == KSPROPERTY_VENDORCONTROL_USB_REQUEST) {
        return SetUsbRequest(irp, lengths, reinterpret_cast<const UCHAR*>(request));
    }
    return Done(irp, STATUS_INVALID_PARAMETER, 0);
}
