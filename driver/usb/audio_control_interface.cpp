/*
 * Owns the audio entities found in an AudioControl interface's class-specific descriptors and
 * finds them by id or by position. Create allocates the object from non-paged pool. The
 * constructor takes a device reference, which the destructor drops after releasing each entity.
 * ParseEntities fills the list in descriptor order and then initialises each entity, so the
 * lookups find nothing before it runs.
 */
#include "driver/usb/audio_control_interface.h"

#include <algorithm>

#include "driver/usb/audio_entity.h"
#include "driver/usb/usb_device.h"

namespace {

AudioEntity* EntityAt(LIST_ENTRY* entry) {
    return CONTAINING_RECORD(entry, AudioEntity, link);
}

}  // namespace

NTSTATUS AudioControlInterface::Create(UsbDevice* device, UCHAR interfaceNumber,
                                       AudioControlInterface** controlInterface) {
    *controlInterface =
        new (NonPagedPool, kObjectTag) AudioControlInterface(device, interfaceNumber);
    // If the allocation fails, the out pointer is left holding null and STATUS_NO_MEMORY is
    // returned.
    return *controlInterface != nullptr ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

AudioControlInterface::AudioControlInterface(UsbDevice* device, UCHAR interfaceNumber)
    : device_(device), interfaceNumber_(interfaceNumber) {
    device_->AddRef();
    InitializeListHead(&entities_);
}

AudioControlInterface::~AudioControlInterface() {
    while (!IsListEmpty(&entities_)) EntityAt(RemoveHeadList(&entities_))->Release();
    entityCount_ = 0;
    device_->Release();
}

void AudioControlInterface::ParseEntities(UCHAR* header) {
    USB_CONFIGURATION_DESCRIPTOR* configuration = nullptr;
    // Without the configuration copy there is no end to bound the walk, so nothing is parsed and
    // the list stays empty.
    if (!NT_SUCCESS(device_->ConfigurationDescriptor(&configuration))) return;
    const UCHAR* copyEnd =
        reinterpret_cast<const UCHAR*>(configuration) + configuration->wTotalLength;
    // The header's own total may claim more than the copy holds.
    const std::size_t total = header[6] | header[7] << 8;
    // end is the nearer of the two limits. If the header claims 60 bytes but the copy ends 40
    // bytes past header, the walk stops at header + 40.
    const UCHAR* end = header + std::min<std::size_t>(total, copyEnd - header);

    UCHAR* d = header + header[0];
    while (end - d >= 4) {
        const UCHAR length = d[0];
        // A length of 0 or 1 would never move on.
        if (length < 2 || length > end - d) break;
        if (d[1] == usb_audio::CS_INTERFACE) {
            AudioEntity* entity = nullptr;
            if (NT_SUCCESS(AudioEntity::Create(device_, this, interfaceNumber_, d, &entity))) {
                InsertTailList(&entities_, &entity->link);
                ++entityCount_;
            }
        }
        d += length;
    }
    for (LIST_ENTRY* e = entities_.Flink; e != &entities_; e = e->Flink) {
        // A unit that could not set itself up answers its controls with
        // STATUS_NOT_SUPPORTED; the rest of the function still works.
        (void)EntityAt(e)->Initialise();
    }
}

AudioEntity* AudioControlInterface::FindEntity(UCHAR id) const {
    for (LIST_ENTRY* e = entities_.Flink; e != &entities_; e = e->Flink) {
        if (EntityAt(e)->Id() == id) return EntityAt(e);
    }
    return nullptr;
}

AudioEntity* AudioControlInterface::UnitByIndex(ULONG index) const {
    for (LIST_ENTRY* e = entities_.Flink; e != &entities_; e = e->Flink) {
        if (!EntityAt(e)->IsUnit()) continue;
        // index counts down over units only, so index 0 gives the first unit in list order, and
        // other entities do not use up the index.
        if (index-- == 0) return EntityAt(e);
    }
    return nullptr;
}

AudioEntity* AudioControlInterface::EntityByIndex(ULONG index) const {
    for (LIST_ENTRY* e = entities_.Flink; e != &entities_; e = e->Flink) {
        if (index-- == 0) return EntityAt(e);
    }
    return nullptr;
}
