/*
 * Makes the object for each class-specific AudioControl descriptor and supplies what all entities
 * share. Create checks the length that the kind named in byte 2 needs, then builds the object
 * through Make; a selector then reads its current input. Each entity holds a device reference for
 * its lifetime and sends class requests addressed by its ID. It follows source chains through its
 * owner to find a channel cluster, and on a power change it either restores its cache or acts on a
 * pending status change.
 */
#include "driver/usb/audio_entity.h"

#include "driver/usb/audio_control_interface.h"
#include "driver/usb/clock_source.h"
#include "driver/usb/feature_unit.h"
#include "driver/usb/selector_unit.h"
#include "driver/usb/terminal.h"
#include "driver/usb/usb_device.h"

namespace {

// Allocates the concrete entity from nonpaged pool and returns it through the base pointer; when
// the pool has nothing, *entity is not touched, so after Create's reset it stays null.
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
    // bLength; when it is under 4 the switch sees 0 in place of byte 2.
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
        case usb_audio::SELECTOR_UNIT: {
            // Checking for length 5 first means Fits gets a descriptor that reaches at least byte
            // 4.
            if (length < 5 || !SelectorUnit::Fits(descriptor)) return STATUS_INVALID_PARAMETER;
            const NTSTATUS status =
                Make<SelectorUnit>(device, owner, controlInterface, descriptor, entity);
            if (NT_SUCCESS(status)) {
                auto* selector = static_cast<SelectorUnit*>(*entity);
                // Only a selector that was made reads its current input; a failed allocation
                // returns before any request is sent.
                selector->currentInput = selector->ReadInput();
            }
            return status;
        }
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

// The descriptor is kept as a pointer into the caller's copy, so that copy must outlive the
// entity. link starts as an empty list, so it is valid before it is inserted.
AudioEntity::AudioEntity(UsbDevice* device, AudioControlInterface* owner, UCHAR controlInterface,
                         UCHAR* descriptor)
    : device_(device), owner_(owner), controlInterface_(controlInterface), descriptor_(descriptor) {
    device_->AddRef();
    InitializeListHead(&link);
}

AudioEntity::~AudioEntity() {
    device_->Release();
}

bool AudioEntity::Cluster(ChannelCluster* cluster) {
    UCHAR source = 0;
    return ClusterSource(&source) && ClusterOf(source, cluster);
}

// Example: an output terminal whose source is feature unit 10, whose source is input terminal 1.
// Step 0 finds 10 and takes its source 1; step 1 finds the input terminal and returns its Cluster.
// A clock source, an unknown ID, an entity with no source, or a null owner (zero steps) gives
// false.
bool AudioEntity::ClusterOf(UCHAR id, ChannelCluster* cluster) const {
    // A chain that visits more entities than there are has come round again.
    const ULONG steps = owner_ == nullptr ? 0 : owner_->EntityCount();
    for (ULONG step = 0; step < steps; ++step) {
        AudioEntity* source = owner_->FindEntity(id);
        if (source == nullptr || source->Subtype() == usb_audio::CLOCK_SOURCE) return false;
        if (source->Subtype() == usb_audio::INPUT_TERMINAL) return source->Cluster(cluster);
        if (!source->ClusterSource(&id)) return false;
    }
    return false;
}

NTSTATUS AudioEntity::ControlRequest(UCHAR request, USHORT value, void* data, ULONG length,
                                     RequestDirection direction, ULONG* transferred) const {
    ULONG ignored = 0;
    // wIndex carries the entity ID in the high byte and the interface number in the low one: ID 10
    // on interface 0 gives 0x0A00. A null transferred is replaced by a local.
    return device_->ClassInterfaceRequest(
        request, value, static_cast<USHORT>(Id() << 8 | controlInterface_), data, length,
        transferred != nullptr ? transferred : &ignored, direction);
}

NTSTATUS AudioEntity::SetControl(ULONG, ULONG, ULONG, const void*, ULONG, ULONG) {
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS AudioEntity::GetControl(ULONG, ULONG, ULONG, void*, ULONG, ULONG*) {
    return STATUS_INVALID_DEVICE_REQUEST;
}

// powerState is written only after the work, so the first move from kPowerUnknown to kFullPower
// also restores the device.
void AudioEntity::PowerTransition(ULONG state) {
    if (state == powerState) return;
    if (state == kFullPower) {
        RestoreDevice();
    } else {
        RefreshIfPending();
    }
    powerState = state;
}

void AudioEntity::RefreshIfPending() {
    // The plain read skips the interlocked exchange when nothing is pending. Of several callers
    // that race past it, only the one whose exchange still sees the bit refreshes, and the count
    // rises only after Refresh returns.
    if ((pendingStatus & kStatusPending) == 0) return;
    // Taken before the reads: a change the device reports during them is pending again
    // afterwards, and read at the next use.
    if ((InterlockedExchange(&pendingStatus, 0) & kStatusPending) == 0) return;
    Refresh();
    InterlockedIncrement(&changeRefreshes);
}
