#include "driver/usb/audio_entity.h"

#include "driver/usb/clock_source.h"
#include "driver/usb/feature_unit.h"
#include "driver/usb/selector_unit.h"
#include "driver/usb/terminal.h"
#include "driver/usb/usb_device.h"

namespace {

template <typename Entity>
NTSTATUS Make(UsbDevice* device, AudioControlInterface* owner, UCHAR controlInterface,
              UCHAR* descriptor, AudioEntity** entity) {
    auto* made = new (NonPagedPool, kObjectTag) Entity(device, owner, controlInterface, descriptor);
    if (made == nullptr) return STATUS_NO_MEMORY;
    *entity = made;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS AudioEntity::Create(UsbDevice* device, AudioControlInterface* owner,
                             UCHAR controlInterface, UCHAR* descriptor, AudioEntity** entity) {
    *entity = nullptr;
    const UCHAR length = descriptor[0];
    // Every kind reads its ID at byte 3; a descriptor too short for what its kind reads
    // is left out rather than read past its end.
    switch (length < 4 ? 0 : descriptor[2]) {
        case usb_audio::INPUT_TERMINAL:
            if (length < InputTerminal::kMinimumLength) return STATUS_INVALID_PARAMETER;
            return Make<InputTerminal>(device, owner, controlInterface, descriptor, entity);
        case usb_audio::OUTPUT_TERMINAL:
            if (length < OutputTerminal::kMinimumLength) return STATUS_INVALID_PARAMETER;
            return Make<OutputTerminal>(device, owner, controlInterface, descriptor, entity);
        case usb_audio::SELECTOR_UNIT:
            if (length < 5 || !SelectorUnit::Fits(descriptor)) return STATUS_INVALID_PARAMETER;
            return Make<SelectorUnit>(device, owner, controlInterface, descriptor, entity);
        case usb_audio::FEATURE_UNIT:
            if (!FeatureUnit::Fits(descriptor)) return STATUS_INVALID_PARAMETER;
            return Make<FeatureUnit>(device, owner, controlInterface, descriptor, entity);
        case usb_audio::CLOCK_SOURCE:
            if (length < ClockSource::kMinimumLength) return STATUS_INVALID_PARAMETER;
            return Make<ClockSource>(device, owner, controlInterface, descriptor, entity);
        default:
            return STATUS_NOT_SUPPORTED;
    }
}

AudioEntity::AudioEntity(UsbDevice* device, AudioControlInterface* owner, UCHAR controlInterface,
                         UCHAR* descriptor)
    : device_(device), owner_(owner), controlInterface_(controlInterface), descriptor_(descriptor) {
    device_->AddRef();
    InitializeListHead(&link);
}

AudioEntity::~AudioEntity() {
    device_->Release();
}

USHORT Terminal::TerminalType() {
    UCHAR* d = Descriptor();
    const USHORT type = static_cast<USHORT>(d[4] | d[5] << 8);
    if (type != usb_audio::LINE_CONNECTOR) return type;
    d[4] = static_cast<UCHAR>(usb_audio::MICROPHONE & 0xFF);
    d[5] = static_cast<UCHAR>(usb_audio::MICROPHONE >> 8);
    return usb_audio::MICROPHONE;
}

void Terminal::NoteDigitalInterface() {
    const UCHAR* d = Descriptor();
    const USHORT type = static_cast<USHORT>(d[4] | d[5] << 8);
    digitalInterface_ =
        type == usb_audio::DIGITAL_AUDIO_INTERFACE || type == usb_audio::SPDIF_INTERFACE;
}

InputTerminal::InputTerminal(UsbDevice* device, AudioControlInterface* owner,
                             UCHAR controlInterface, UCHAR* descriptor)
    : Terminal(device, owner, controlInterface, descriptor) {
    NoteDigitalInterface();
}

OutputTerminal::OutputTerminal(UsbDevice* device, AudioControlInterface* owner,
                               UCHAR controlInterface, UCHAR* descriptor)
    : Terminal(device, owner, controlInterface, descriptor) {
    NoteDigitalInterface();
}

bool OutputTerminal::SourceId(ULONG index, UCHAR* id) const {
    if (index != 0) return false;
    *id = Descriptor()[7];
    return true;
}

SelectorUnit::SelectorUnit(UsbDevice* device, AudioControlInterface* owner, UCHAR controlInterface,
                           UCHAR* descriptor)
    : AudioEntity(device, owner, controlInterface, descriptor) {}

bool SelectorUnit::SourceId(ULONG index, UCHAR* id) const {
    if (index >= InputCount()) return false;
    *id = Descriptor()[5 + index];
    return true;
}

FeatureUnit::FeatureUnit(UsbDevice* device, AudioControlInterface* owner, UCHAR controlInterface,
                         UCHAR* descriptor)
    : AudioEntity(device, owner, controlInterface, descriptor) {}

ULONG FeatureUnit::Controls(ULONG channel) const {
    if (channel >= ControlChannels()) return 0;
    const UCHAR* c = Descriptor() + 5 + 4 * channel;
    return c[0] | c[1] << 8 | c[2] << 16 | static_cast<ULONG>(c[3]) << 24;
}

bool FeatureUnit::SourceId(ULONG index, UCHAR* id) const {
    if (index != 0) return false;
    *id = SourceUnit();
    return true;
}
