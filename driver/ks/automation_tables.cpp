// The automation tables of the filter, its streaming pins and its nodes, and the
// streaming pins' dispatch. The node properties, the node events and the vendor set
// are served by their own handlers as they join; until then their items answer
// STATUS_NOT_IMPLEMENTED, so clients see every item the tables publish.
#include "driver/ks/audio_pin.h"
#include "driver/ks/filter_factory.h"
#include "driver/ks/filter_properties.h"
#include "driver/ks/pin_properties.h"

namespace {

// Placeholder get, set and support handler for the items whose real handler is not yet attached.
// It zeroes Information so the request carries no output bytes back.
NTSTATUS NotImplemented(PIRP irp, PKSIDENTIFIER, PVOID) {
    irp->IoStatus.Information = 0;
    return STATUS_NOT_IMPLEMENTED;
}
// The add handler of the node control-change event until a real one joins. It zeroes Information
// and fails every add.
NTSTATUS NotImplementedEventAdd(PIRP irp, PKSEVENTDATA, PKSEVENT_ENTRY) {
    irp->IoStatus.Information = 0;
    return STATUS_NOT_IMPLEMENTED;
}
// Remove handler for the control-change event item. It unlinks the entry from whatever list holds
// it through its ListEntry.
void UnlinkEvent(PFILE_OBJECT, PKSEVENT_ENTRY entry) {
    RemoveEntryList(&entry->ListEntry);
}

// Builds a property item from the six fields given and leaves every other member zero.
constexpr KSPROPERTY_ITEM Item(ULONG id, PFNKSHANDLER get, PFNKSHANDLER set, ULONG minProperty,
                               ULONG minData, PFNKSHANDLER support) {
    KSPROPERTY_ITEM item = {};
    item.PropertyId = id;
    item.GetPropertyHandler = get;
    item.SetPropertyHandler = set;
    item.MinProperty = minProperty;
    item.MinData = minData;
    item.SupportHandler = support;
    return item;
}

// kNone leaves an item without that operation. kLater publishes the operation but routes it to
// NotImplemented.
constexpr PFNKSHANDLER kNone = nullptr;
constexpr PFNKSHANDLER kLater = NotImplemented;

const KSPROPERTY_ITEM kFilterPinItems[] = {
    Item(KSPROPERTY_PIN_NAME, GetPinName, kNone, 32, 0, PinNameSupport),
    Item(KSPROPERTY_PIN_GLOBALCINSTANCES, GetGlobalInstances, kNone, 32, 8, kNone),
};
const KSPROPERTY_ITEM kFilterAudioItems[] = {
    Item(KSPROPERTY_AUDIO_COPY_PROTECTION, GetCopyProtection, SetCopyProtection, 24, 8, kNone),
    Item(KSPROPERTY_AUDIO_LATENCY, GetFilterLatency, kNone, 24, 16, kNone),
};
const KSPROPERTY_ITEM kVendorItems[] = {
    Item(KSPROPERTY_VENDORCONTROL_IDENTIFY, kLater, kNone, 32, 0, kNone),
    Item(KSPROPERTY_VENDORCONTROL_STREAM_STATUS, kLater, kLater, 72, 0, kNone),
    Item(KSPROPERTY_VENDORCONTROL_USB_REQUEST, kLater, kLater, 48, 0, kNone),
};
const KSPROPERTY_ITEM kFilterJackItems[] = {
    Item(KSPROPERTY_JACK_DESCRIPTION, GetJackDescription, kNone, 32, 0, JackSupport),
    Item(KSPROPERTY_JACK_DESCRIPTION2, GetJackDescription2, kNone, 32, 0, JackSupport),
};
// Each set's item count must equal the length of its item array, for example 2 for kFilterPinItems
// and 3 for kVendorItems. No set carries fast I/O items.
const KSPROPERTY_SET kFilterSets[] = {
    {&KSPROPSETID_Pin, 2, kFilterPinItems, 0, nullptr},
    {&KSPROPSETID_Audio, 2, kFilterAudioItems, 0, nullptr},
    {&KSPROPSETID_VendorControl, 3, kVendorItems, 0, nullptr},
    {&KSPROPSETID_Jack, 2, kFilterJackItems, 0, nullptr},
};

const KSPROPERTY_ITEM kPinAudioItems[] = {
    Item(KSPROPERTY_AUDIO_LATENCY, GetPinLatency, kNone, 24, 16, kNone),
    Item(KSPROPERTY_AUDIO_POSITION, GetPinPosition, SetPinPosition, 24, 16, kNone),
    Item(KSPROPERTY_AUDIO_POSITIONEX, GetPinPositionEx, kNone, 24, 40, kNone),
    Item(KSPROPERTY_AUDIO_SAMPLING_RATE, GetPinSamplingRate, SetPinSamplingRate, 32, 4,
         PinSamplingRateSupport),
    Item(KSPROPERTY_AUDIO_DYNAMIC_SAMPLING_RATE, GetPinDynamicSamplingRate,
         SetPinDynamicSamplingRate, 32, 4, PinSamplingRateSupport),
};
const KSPROPERTY_ITEM kPinDrmItems[] = {
    Item(KSPROPERTY_DRMAUDIOSTREAM_CONTENTID, kNone, SetPinDrmContentId, 88, 16, kNone),
};
const KSPROPERTY_ITEM kPinJackItems[] = {
    Item(KSPROPERTY_JACK_DESCRIPTION, GetPinJackDescription, kNone, 32, 0, PinJackSupport),
    Item(KSPROPERTY_JACK_DESCRIPTION2, GetPinJackDescription2, kNone, 32, 0, PinJackSupport),
};
// Streaming pins publish latency, position, sampling rate and jack items, plus a set-only DRM
// content ID.
const KSPROPERTY_SET kPinSets[] = {
    {&KSPROPSETID_Audio, 5, kPinAudioItems, 0, nullptr},
    {&KSPROPSETID_DrmAudioStream, 1, kPinDrmItems, 0, nullptr},
    {&KSPROPSETID_Jack, 2, kPinJackItems, 0, nullptr},
};

// Every node table: its one property and the control-change event.
const KSEVENT_ITEM kControlChangeItems[] = {
    {KSEVENT_CONTROL_CHANGE, sizeof(KSE_NODE), 8, NotImplementedEventAdd, UnlinkEvent, nullptr}};
// One event set shared by all three node tables.
const KSEVENT_SET kNodeEventSets[] = {{&KSEVENTSETID_AudioControlChange, 1, kControlChangeItems}};

const KSPROPERTY_ITEM kVolumeItems[] = {
    Item(KSPROPERTY_AUDIO_VOLUMELEVEL, kLater, kLater, 40, 4, kLater)};
const KSPROPERTY_ITEM kMuteItems[] = {Item(KSPROPERTY_AUDIO_MUTE, kLater, kLater, 40, 4, kLater)};
const KSPROPERTY_ITEM kMuxItems[] = {
    Item(KSPROPERTY_AUDIO_MUX_SOURCE, kLater, kLater, 32, 4, kLater)};
const KSPROPERTY_SET kVolumeSets[] = {{&KSPROPSETID_Audio, 1, kVolumeItems, 0, nullptr}};
const KSPROPERTY_SET kMuteSets[] = {{&KSPROPSETID_Audio, 1, kMuteItems, 0, nullptr}};
const KSPROPERTY_SET kMuxSets[] = {{&KSPROPSETID_Audio, 1, kMuxItems, 0, nullptr}};

// Assembles an automation table with no method sets. The item sizes are still filled in so each
// array can be stepped through.
constexpr KSAUTOMATION_TABLE Table(ULONG propertySets, const KSPROPERTY_SET* sets, ULONG eventSets,
                                   const KSEVENT_SET* events) {
    return {propertySets, sizeof(KSPROPERTY_ITEM), sets,  0, sizeof(KSMETHOD_ITEM), nullptr,
            eventSets,    sizeof(KSEVENT_ITEM),    events};
}

}  // namespace

// Filter and streaming pins publish properties only. The four and three must match the lengths of
// kFilterSets and kPinSets.
const KSAUTOMATION_TABLE kFilterAutomation = Table(4, kFilterSets, 0, nullptr);
const KSAUTOMATION_TABLE kStreamingPinAutomation = Table(3, kPinSets, 0, nullptr);
// Each node table has its one property set plus the shared control-change event set.
const KSAUTOMATION_TABLE kVolumeNodeAutomation = Table(1, kVolumeSets, 1, kNodeEventSets);
const KSAUTOMATION_TABLE kMuteNodeAutomation = Table(1, kMuteSets, 1, kNodeEventSets);
const KSAUTOMATION_TABLE kMuxNodeAutomation = Table(1, kMuxSets, 1, kNodeEventSets);

// Only these five pin dispatch routines are set; every other member is zero.
const KSPIN_DISPATCH kStreamingPinDispatch = {
    .Create = AudioPin::Create,
    .Process = AudioPin::Process,
    .Reset = AudioPin::Reset,
    .SetDataFormat = AudioPin::SetDataFormat,
    .SetDeviceState = AudioPin::SetDeviceState,
};

// The filter dispatch sets only Create.
const KSFILTER_DISPATCH kFilterDispatch = {AudioFilter::Create, nullptr, nullptr, nullptr};
