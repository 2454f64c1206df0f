/*
 * Builds the model of the audio function from the device's configuration copy and takes it down
 * again. Build finds the AudioControl interface and requires a class 2.0 header. It then creates a
 * StreamingInterface for each AudioStreaming interface numbered after the control interface, and
 * finally the AudioControlInterface with its entities. Initialise runs Teardown on any failure;
 * the destructor runs it again, which is harmless because Teardown empties the list and nulls each
 * pointer. Beside the model it keeps spin-locked stream records for each direction and follows the
 * DAC unit's volume by its changeRefreshes count.
 */
#include "driver/usb/audio_function.h"

#include "driver/usb/audio_control_interface.h"
#include "driver/usb/audio_entity.h"
#include "driver/usb/configuration_lookup.h"
#include "driver/usb/streaming_interface.h"
#include "driver/usb/usb_device.h"
#include "platform/usb/usb_audio.h"

namespace {

// bcdADC of the only release accepted, 2.00 in BCD.
constexpr USHORT kAudioClassRelease = 0x0200;
// bcdADC ends at byte 4, wTotalLength at byte 7.
constexpr UCHAR kHeaderFieldsEnd = 8;

StreamingInterface* StreamingAt(LIST_ENTRY* entry) {
    return CONTAINING_RECORD(entry, StreamingInterface, link);
}

}  // namespace

NTSTATUS AudioFunction::Create(AudioFunction** function) {
    *function = new (NonPagedPool, kObjectTag) AudioFunction();
    return *function != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Lists and locks are ready from construction, so Teardown in the destructor works even when
// Initialise never ran.
AudioFunction::AudioFunction() {
    InitializeListHead(&streams);
    InitializeListHead(&streamingInterfaces_);
    KeInitializeSpinLock(&streamLock);
    KeInitializeSpinLock(&statusRecordLock);
}

// A stop (running 0) leaves the format fields as they were, so the record keeps the last format
// the stream ran with.
void AudioFunction::RecordStreamStatus(bool capture, ULONG running, ULONG channels, ULONG rateHz,
                                       ULONG bits) {
    KIRQL irql;
    KeAcquireSpinLock(&statusRecordLock, &irql);
    StreamStatusRecord& record = capture ? captureStatus : playbackStatus;
    record.running = running;
    if (running != 0) {
        record.format[0] = channels;
        record.format[1] = rateHz;
        record.format[2] = bits;
    }
    KeReleaseSpinLock(&statusRecordLock, irql);
}

StreamStatusRecord AudioFunction::StreamStatus(bool capture) {
    KIRQL irql;
    KeAcquireSpinLock(&statusRecordLock, &irql);
    const StreamStatusRecord record = capture ? captureStatus : playbackStatus;
    KeReleaseSpinLock(&statusRecordLock, irql);
    return record;
}

// Both levels are read before the count is compared, because the first GetControl may refresh a
// pending unit and raise changeRefreshes. With the count at 0 and a change pending, the read
// refreshes it to 1; 1 differs from 0, so volume takes the new levels. Any failed read leaves
// volume and the count as they were.
void AudioFunction::FollowDacVolume() {
    AudioEntity* unit =
        controlInterface_ != nullptr ? controlInterface_->FindEntity(kDacFeatureUnitId) : nullptr;
    if (unit == nullptr || unit->Subtype() != usb_audio::FEATURE_UNIT) return;
    LONG level[2] = {};
    // The first read refreshes a unit with a change pending.
    for (ULONG channel = 1; channel <= 2; ++channel) {
        ULONG returned = 0;
        if (!NT_SUCCESS(unit->GetControl(kControlCurrent, usb_audio::FU_VOLUME_CONTROL, channel,
                                         &level[channel - 1], sizeof(LONG), &returned))) {
            return;
        }
    }
    const LONG refreshes = unit->changeRefreshes;
    if (refreshes == volumeFollowedRefreshes) return;
    volumeFollowedRefreshes = refreshes;
    volume[0] = level[0];
    volume[1] = level[1];
}

AudioFunction::~AudioFunction() {
    Teardown();
}

NTSTATUS AudioFunction::Initialise(UsbDevice* device) {
    const NTSTATUS status = Build(device);
    if (!NT_SUCCESS(status)) Teardown();
    return status;
}

// The device reference is taken before anything can fail, so the Release in Teardown always has a
// reference to give back.
NTSTATUS AudioFunction::Build(UsbDevice* device) {
    device_ = device;
    device_->AddRef();
    volume[0] = volume[1] = 0;
    volumeFollowedRefreshes = 0;
    playbackStatus = {};
    captureStatus = {};

    USB_CONFIGURATION_DESCRIPTOR* configuration = nullptr;
    NTSTATUS status = device_->ConfigurationDescriptor(&configuration);
    if (!NT_SUCCESS(status)) return status;

    const USB_INTERFACE_DESCRIPTOR* control = FindInterfaceDescriptor(
        configuration, -1, -1, USB_DEVICE_CLASS_AUDIO, usb_audio::AUDIOCONTROL, -1);
    if (control == nullptr) return STATUS_UNSUCCESSFUL;
    const UCHAR controlNumber = control->bInterfaceNumber;

    UCHAR* header = nullptr;
    status = FindClassInterfaceDescriptor(configuration, controlNumber, 0, &header);
    if (!NT_SUCCESS(status)) return status;
    if (header[0] < kHeaderFieldsEnd) return STATUS_UNSUCCESSFUL;
    // bcdADC is little-endian at bytes 3 and 4; a class 1.0 header (0x0100) ends the build with
    // STATUS_NOT_SUPPORTED.
    if ((header[3] | header[4] << 8) != kAudioClassRelease) return STATUS_NOT_SUPPORTED;

    // Streaming interfaces are only looked for directly after the AudioControl one.
    for (ULONG k = 1; k < configuration->bNumInterfaces && controlNumber + k <= 0xFF; ++k) {
        const USB_INTERFACE_DESCRIPTOR* candidate = FindInterfaceDescriptor(
            configuration, static_cast<LONG>(controlNumber + k), 0, -1, -1, -1);
        if (candidate == nullptr || candidate->bInterfaceClass != USB_DEVICE_CLASS_AUDIO ||
            candidate->bInterfaceSubClass != usb_audio::AUDIOSTREAMING) {
            continue;
        }
        StreamingInterface* streaming = nullptr;
        status = StreamingInterface::Create(device_, candidate->bInterfaceNumber, &streaming);
        if (!NT_SUCCESS(status)) return status;
        InsertTailList(&streamingInterfaces_, &streaming->link);
        ++streamingCount_;
    }

    status = AudioControlInterface::Create(device_, controlNumber, &controlInterface_);
    if (!NT_SUCCESS(status)) return status;
    status = FindClassInterfaceDescriptor(configuration, controlNumber, 0, &header);
    if (!NT_SUCCESS(status)) return status;
    // ParseEntities reports nothing back, so entities it could not make do not fail the build.
    controlInterface_->ParseEntities(header);
    return STATUS_SUCCESS;
}

// Streams first, then the streaming interfaces with their engines, then the entities,
// and the device last: each holds on to the ones after it.
void AudioFunction::Teardown() {
    // Each StreamingInterface gives up the list's reference; the count and pointers are reset, so
    // a second Teardown does nothing.
    while (!IsListEmpty(&streamingInterfaces_)) {
        StreamingAt(RemoveHeadList(&streamingInterfaces_))->Release();
    }
    streamingCount_ = 0;
    if (controlInterface_ != nullptr) controlInterface_->Release();
    controlInterface_ = nullptr;
    if (device_ != nullptr) device_->Release();
    device_ = nullptr;
}

StreamingInterface* AudioFunction::FindStreamingInterface(UCHAR interfaceNumber) const {
    for (LIST_ENTRY* e = streamingInterfaces_.Flink; e != &streamingInterfaces_; e = e->Flink) {
        if (StreamingAt(e)->InterfaceNumber() == interfaceNumber) return StreamingAt(e);
    }
    return nullptr;
}

// The index counts down once per entry; an index at or past the count gives null.
StreamingInterface* AudioFunction::StreamingInterfaceByIndex(ULONG index) const {
    for (LIST_ENTRY* e = streamingInterfaces_.Flink; e != &streamingInterfaces_; e = e->Flink) {
        if (index-- == 0) return StreamingAt(e);
    }
    return nullptr;
}
