// The device's status words, handed to the entities they name and to the status
// callback.
#include "driver/usb/audio_control_interface.h"
#include "driver/usb/audio_entity.h"
#include "driver/usb/audio_function.h"

namespace {

// bStatusType bits 3..0: where the word comes from.
constexpr UCHAR kFromControlInterface = 0;
constexpr UCHAR kFromStreamingInterface = 1;
constexpr UCHAR kFromStreamingEndpoint = 2;

// Marks the entity `originator` names as changed and says what kind it is.
ULONG NoteEntityChange(AudioFunction* function, UCHAR statusType, UCHAR originator) {
    // An originator of 0 is reported as the control interface itself; no entity is looked up or
    // marked.
    if (originator == 0) return kStatusControlInterface;
    AudioControlInterface* control = function->ControlInterface();
    // With no control interface, or no entity with this ID, the word is reported as kStatusOther
    // and marks nothing.
    AudioEntity* entity = control != nullptr ? control->FindEntity(originator) : nullptr;
    if (entity == nullptr) return kStatusOther;
    switch (entity->Subtype()) {
        case usb_audio::INPUT_TERMINAL:
        case usb_audio::OUTPUT_TERMINAL:
            // The whole bStatusType byte is kept, so the pending bit and the origin bits both stay
            // in pendingStatus.
            entity->pendingStatus = statusType;
            return kStatusTerminal;
        case usb_audio::SELECTOR_UNIT:
        case usb_audio::FEATURE_UNIT:
            entity->pendingStatus = statusType;
            return kStatusUnit;
        // Entities other than terminals, selector units and feature units are reported as
        // kStatusOther and keep their pendingStatus unchanged.
        default:
            return kStatusOther;
    }
}

}  // namespace

void DispatchStatusWords(AudioFunction* function, ULONG count, const UCHAR* words,
                         PVOID callerContext) {
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR statusType = words[2 * i];
        const UCHAR originator = words[2 * i + 1];
        // Words without the pending bit are dropped: no entity is marked and no callback is made.
        if ((statusType & kStatusPending) == 0) continue;
        ULONG kind = kStatusOther;
        // The low four bits pick the origin; any value other than 0, 1 or 2 skips the word,
        // callback included.
        switch (statusType & 0x0F) {
            case kFromControlInterface:
                kind = NoteEntityChange(function, statusType, originator);
                break;
            case kFromStreamingInterface:
                kind = kStatusStreamingInterface;
                break;
            case kFromStreamingEndpoint:
                kind = kStatusStreamingEndpoint;
                break;
            default:
                continue;
        }
        // Each surviving word makes one call, in buffer order, with callerContext passed through
        // as given; with no callback set, entities are still marked.
        if (function->statusCallback != nullptr) {
            function->statusCallback(function->statusContext, kind, originator, callerContext);
        }
    }
}
