/*
 * Represents one USB audio streaming interface. For a given alternate setting it reads the
 * class-specific general descriptor and reports the terminal link, a format tag, the channel count
 * and the format type descriptor that follows it. Selecting an alternate setting rebuilds two
 * lists of endpoint engines, one for data endpoints and one for sync endpoints, from the device's
 * pipes. The object holds a reference on the device from construction until destruction.
 */
#include "driver/usb/streaming_interface.h"

#include "driver/usb/configuration_lookup.h"
#include "driver/usb/data_endpoint.h"
#include "driver/usb/sync_endpoint.h"
#include "driver/usb/usb_device.h"
#include "driver/usb/wire_values.h"
#include "platform/usb/usb_audio.h"

namespace {

// The fields read from the AS interface descriptor end at bNrChannels (byte 10), and
// those read from the format type descriptor at bBitResolution (byte 5).
constexpr UCHAR kGeneralFieldsEnd = 11;
// Minimum bLength a format type descriptor must have before byte 5 can be read.
constexpr UCHAR kFormatTypeFieldsEnd = 6;

constexpr USHORT kFormatTagPcm = 0x0001;
constexpr USHORT kFormatTagIec61937 = 0x2001;

// Endpoints that name a synchronisation type, or a synchronising endpoint in the
// 9-byte form, carry data; the rest are the feedback or rate endpoints.
bool IsDataEndpoint(const USB_ENDPOINT_DESCRIPTOR& endpoint) {
    // A nonzero synchronisation type marks a data endpoint. Otherwise bLength is checked first, so
    // bSynchAddress is only read from a descriptor long enough to hold the 9-byte form.
    if (SynchronisationType(endpoint.bmAttributes) != 0) return true;
    if (endpoint.bLength < sizeof(USB_AUDIO_ENDPOINT_DESCRIPTOR)) return false;
    return reinterpret_cast<const USB_AUDIO_ENDPOINT_DESCRIPTOR&>(endpoint).bSynchAddress != 0;
}

template <typename Engine>
void DestroyList(LIST_ENTRY* head, ULONG* count) {
    // Each entry is unlinked before its engine is destroyed through the embedded link. The count
    // is only reset after the whole list is empty.
    while (!IsListEmpty(head)) {
        LIST_ENTRY* entry = RemoveHeadList(head);
        CONTAINING_RECORD(entry, Engine, link)->Destroy();
    }
    *count = 0;
}

}  // namespace

NTSTATUS StreamingInterface::Create(UsbDevice* device, UCHAR interfaceNumber,
                                    StreamingInterface** streamingInterface) {
    *streamingInterface =
        new (NonPagedPool, kObjectTag) StreamingInterface(device, interfaceNumber);
    // An allocation failure leaves the out pointer null and returns STATUS_NO_MEMORY, so callers
    // must check the status before using the pointer.
    return *streamingInterface != nullptr ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

StreamingInterface::StreamingInterface(UsbDevice* device, UCHAR interfaceNumber)
    : device_(device), interfaceNumber_(interfaceNumber) {
    // This reference is released in the destructor, after the engines created with this device
    // have been destroyed.
    device_->AddRef();
    InitializeListHead(&dataEndpoints);
    InitializeListHead(&syncEndpoints);
    InitializeListHead(&link);
    KeInitializeMutex(&mutex_, 0);
}

StreamingInterface::~StreamingInterface() {
    DestroyEndpoints();
    device_->Release();
}

// Returns a pointer into the device's configuration descriptor. It is null if any lookup fails or
// bLength is under 11, so callers can read bytes 3, 5, 6 to 9 and 10 without further checks.
const UCHAR* StreamingInterface::General(UCHAR alternateSetting) const {
    USB_CONFIGURATION_DESCRIPTOR* configuration = nullptr;
    if (!NT_SUCCESS(device_->ConfigurationDescriptor(&configuration))) return nullptr;
    UCHAR* general = nullptr;
    if (!NT_SUCCESS(FindClassInterfaceDescriptor(configuration, interfaceNumber_, alternateSetting,
                                                 &general))) {
        return nullptr;
    }
    return general[0] >= kGeneralFieldsEnd ? general : nullptr;
}

NTSTATUS StreamingInterface::TerminalLink(UCHAR alternateSetting, UCHAR* terminalId) const {
    const UCHAR* general = General(alternateSetting);
    if (general == nullptr) return STATUS_UNSUCCESSFUL;
    *terminalId = general[3];
    return STATUS_SUCCESS;
}

USHORT StreamingInterface::FormatTag(UCHAR alternateSetting, bool* hasGeneral) const {
    const UCHAR* general = General(alternateSetting);
    // Lets a caller tell a missing descriptor apart from an unrecognised format, since both return
    // 0.
    if (hasGeneral != nullptr) *hasGeneral = general != nullptr;
    if (general == nullptr) return 0;
    const UCHAR formatType = general[5];
    const ULONG formats = LoadLittleEndian32(general + 6);
    // The bitmap must match exactly. A bitmap with any extra bit set gives 0.
    if (formatType == usb_audio::FORMAT_TYPE_I && formats == 0x00000001) return kFormatTagPcm;
    if (formatType == usb_audio::FORMAT_TYPE_III && formats == 0x00001381) {
        return kFormatTagIec61937;
    }
    return 0;
}

const UCHAR* StreamingInterface::FormatTypeDescriptor(UCHAR alternateSetting) const {
    const UCHAR* general = General(alternateSetting);
    if (general == nullptr) return nullptr;
    USB_CONFIGURATION_DESCRIPTOR* configuration = nullptr;
    if (!NT_SUCCESS(device_->ConfigurationDescriptor(&configuration))) return nullptr;
    const UCHAR* end = reinterpret_cast<const UCHAR*>(configuration) + configuration->wTotalLength;
    const UCHAR* format = NextDescriptor(const_cast<UCHAR*>(general), end);
    // Rejects a descriptor shorter than 6 bytes or one whose bLength runs past the configuration
    // end. For example, bLength 8 with only 5 bytes left returns null.
    if (format == nullptr || format[0] < kFormatTypeFieldsEnd || format[0] > end - format) {
        return nullptr;
    }
    return format;
}

NTSTATUS StreamingInterface::ChannelCount(UCHAR alternateSetting, UCHAR* channels) const {
    const UCHAR* general = General(alternateSetting);
    if (general == nullptr) return STATUS_UNSUCCESSFUL;
    *channels = general[10];
    return STATUS_SUCCESS;
}

void StreamingInterface::DestroyEndpoints() {
    DestroyList<DataEndpoint>(&dataEndpoints, &dataEndpointCount);
    DestroyList<SyncEndpoint>(&syncEndpoints, &syncEndpointCount);
}

NTSTATUS StreamingInterface::SelectAlternateSetting(UCHAR alternateSetting) {
    // Old engines are destroyed first, so no engine outlives the previous setting's pipes. Both
    // counts drop to 0.
    DestroyEndpoints();
    if (!NT_SUCCESS(device_->SelectInterface(interfaceNumber_, alternateSetting))) {
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    // This is recorded as soon as the device accepts the setting, even if building the engines
    // fails later.
    currentAlternate_ = alternateSetting;
    const USBD_INTERFACE_INFORMATION* information = nullptr;
    if (!NT_SUCCESS(
            device_->FindInterfaceInformation(interfaceNumber_, alternateSetting, &information))) {
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    USB_CONFIGURATION_DESCRIPTOR* configuration = nullptr;
    NTSTATUS status = device_->ConfigurationDescriptor(&configuration);
    if (!NT_SUCCESS(status)) return STATUS_DEVICE_CONFIGURATION_ERROR;

    for (ULONG i = 0; i < information->NumberOfPipes; ++i) {
        USB_ENDPOINT_DESCRIPTOR* endpoint = nullptr;
        if (!NT_SUCCESS(FindEndpointDescriptor(configuration, interfaceNumber_, alternateSetting, i,
                                               &endpoint))) {
            // A pipe with no matching descriptor is skipped without creating an engine.
            continue;
        }
        const USBD_PIPE_INFORMATION& pipe = information->Pipes[i];
        if (IsDataEndpoint(*endpoint)) {
            DataEndpoint* engine = nullptr;
            status =
                DataEndpoint::Create(device_, interfaceNumber_, alternateSetting, pipe, &engine);
            // Stops at the first failure and leaves the error in status for the cleanup below.
            if (!NT_SUCCESS(status)) break;
            InsertTailList(&dataEndpoints, &engine->link);
            ++dataEndpointCount;
        } else {
            SyncEndpoint* engine = nullptr;
            status =
                SyncEndpoint::Create(device_, interfaceNumber_, alternateSetting, pipe, &engine);
            if (!NT_SUCCESS(status)) break;
            InsertTailList(&syncEndpoints, &engine->link);
            ++syncEndpointCount;
        }
    }
    // The alternate setting stays selected on the device; only the engines go.
    if (!NT_SUCCESS(status)) DestroyEndpoints();
    // With zero pipes, this returns the successful status from reading the configuration
    // descriptor.
    return status;
}
