/*
 * Builds the device's kernel streaming filter factory and its filters from the USB audio
 * function's topology. CreateOrBind makes the one factory at the first start and has it Rebind at
 * later ones. Bind turns a Topology into a FactoryBinding that holds pin descriptors, framing,
 * per-pin instance counts and references on the USB device and function. Serve points the filter
 * descriptor at that binding and takes the function's status callback. Status changes go through
 * OnStatus to every filter's ControlChangeSink under the factory's spin lock, and each filter
 * raises the control-change events they concern.
 */
#include "driver/ks/filter_factory.h"

#include <cstring>

#include "driver/ks/audio_device.h"
#include "driver/ks/filter_properties.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/usb_device.h"
#include "platform/kernel/interlocked.h"
#include "platform/ks/ks_stream.h"
#include "platform/registry/registry_types.h"

// The count of four is also written into CategoriesCount in Serve, and WriteInterfaceValues walks
// the same list.
const GUID kFilterCategories[4] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE,
                                   KSCATEGORY_AUDIOCONTROL};

namespace {

constexpr ULONG kRenderPinFlags =
    KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_HYPERCRITICAL_PROCESSING |
    KSPIN_FLAG_ASYNCHRONOUS_PROCESSING | KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL;
constexpr ULONG kCapturePinFlags = kRenderPinFlags | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY;

// Each pin descriptor points at both entries, hence InterfacesCount 2 in Bind.
constexpr KSPIN_INTERFACE kPinInterfaces[2] = {
    {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0},
    {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_LOOPED_STREAMING, 0},
};

// Every pin starts from this framing: eight frames of 8 KB of system memory.
constexpr KSALLOCATOR_FRAMING_EX kFramingTemplate = {
    1,
    0,
    {1, 1, 0},
    0,
    {{KSMEMORY_TYPE_KERNEL_NONPAGED,
      GUID_NULL,
      0,
      0,
      KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY | KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY,
      8,
      FILE_LONG_ALIGNMENT,
      0,
      {0, 0xFFFFFFFF, 1},
      {{8192, 8192, 1}, 0, 0}}}};

// The KS proxy every interface of the filter names.
constexpr WCHAR kProxyClsid[] = u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}";
// The product string: a length byte, a type byte and UTF-16 text, zero-padded.
constexpr ULONG kStringBufferBytes = 254;
// The two header bytes are not part of the name: 254 - 2 = 252 bytes of text.
constexpr ULONG kFriendlyNameBytes = kStringBufferBytes - 2;

const NodeAutomationTemplates kNodeTemplates = {
    .mute = &kMuteNodeAutomation, .volume = &kVolumeNodeAutomation, .mux = &kMuxNodeAutomation};

}  // namespace

NTSTATUS AudioFilterFactory::CreateOrBind(AudioDevice* device) {
    PKSDEVICE ksDevice = device->KsDevice();
    // The device's factories are the framework's children of it: one, once made.
    if (AudioFilterFactory* factory =
            FromKsFactory(static_cast<PKSFILTERFACTORY>(KsGetFirstChild(ksDevice)))) {
        // A restart keeps the published factory and only rebuilds its binding from the device's
        // current USB objects.
        return factory->Rebind();
    }
    auto* factory = new (NonPagedPool, kBufferTag) AudioFilterFactory();
    if (factory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = factory->Initialise(device);
    if (NT_SUCCESS(status)) {
        // Written before the factory is bagged or published; none of its failures reach status.
        factory->WriteInterfaceValues();
        // The bag holds the factory before the framework's factory points at it: a
        // factory that cannot be bagged is never published, and one the framework
        // refuses leaves the bag again. The framework holds the device mutex around
        // Start, which both need.
        status = KsAddItemToObjectBag(ksDevice->Bag, factory, ReleaseFromBag);
        if (NT_SUCCESS(status)) {
            factory->AddRef();  // the bag's
            status = KsCreateFilterFactory(ksDevice->FunctionalDeviceObject, &factory->descriptor_,
                                           kGlobalReference, nullptr, 0, Power, Power,
                                           &factory->ksFactory_);
            if (NT_SUCCESS(status)) {
                // Filters created from this factory start with this Context, which
                // AudioFilter::Initialise reads as their factory.
                factory->ksFactory_->Context = factory;
            } else {
                (void)KsRemoveItemFromObjectBag(ksDevice->Bag, factory, TRUE);
            }
        }
    }
    // Drops CreateOrBind's own reference; when bagging worked, the bag's reference keeps the
    // factory.
    factory->Release();
    return status;
}

void AudioFilterFactory::ReleaseFromBag(PVOID object) {
    static_cast<AudioFilterFactory*>(object)->Release();
}

NTSTATUS AudioFilterFactory::Initialise(AudioDevice* device) {
    // The sink list and its lock must exist before Serve installs OnStatus, which walks them.
    InitializeListHead(&sinks_);
    KeInitializeSpinLock(&sinkLock_);
    ksDevice_ = device->KsDevice();
    device_ = device;
    // Held until the destructor, which drops it also when Bind fails here.
    device_->AddRef();
    powerState_ = PowerDeviceD0;
    FactoryBinding* binding = nullptr;
    const NTSTATUS status = Bind(&binding);
    if (!NT_SUCCESS(status)) return status;  // the destructor drops the device
    (void)Serve(binding);
    return STATUS_SUCCESS;
}

// On failure *result stays null and the partial binding is deleted; its destructor frees whichever
// arrays and references it already took.
NTSTATUS AudioFilterFactory::Bind(FactoryBinding** result) {
    *result = nullptr;
    auto* binding = new (NonPagedPool, kBufferTag) FactoryBinding();
    if (binding == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    binding->usb = device_->GetUsbDevice();
    binding->usb->AddRef();
    binding->function = device_->GetAudioFunction();
    binding->function->AddRef();
    // Build's status is checked together with the allocations; a topology with no pins allocates
    // no arrays and still succeeds.
    NTSTATUS status = binding->topology.Build(binding->function, kNodeTemplates);
    const ULONG pinCount = binding->topology.PinCount();
    if (NT_SUCCESS(status) && pinCount != 0) {
        binding->pins = static_cast<KSPIN_DESCRIPTOR_EX*>(
            ExAllocatePoolZero(NonPagedPool, pinCount * sizeof(KSPIN_DESCRIPTOR_EX), kBufferTag));
        binding->framing = static_cast<KSALLOCATOR_FRAMING_EX*>(ExAllocatePoolZero(
            NonPagedPool, pinCount * sizeof(KSALLOCATOR_FRAMING_EX), kBufferTag));
        binding->pinInstances = static_cast<LONG*>(
            ExAllocatePoolZero(NonPagedPool, pinCount * sizeof(LONG), kBufferTag));
        if (binding->pins == nullptr || binding->framing == nullptr ||
            binding->pinInstances == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (!NT_SUCCESS(status)) {
        delete binding;
        return status;
    }
    // Each pin gets its own copy of the framing template, and its descriptor points into the
    // binding's array.
    for (ULONG id = 0; id < pinCount; ++id) {
        const TopologyPin& pin = *binding->topology.Pins()[id];
        KSPIN_DESCRIPTOR_EX& d = binding->pins[id];
        binding->framing[id] = kFramingTemplate;
        d.PinDescriptor.InterfacesCount = 2;
        d.PinDescriptor.Interfaces = kPinInterfaces;
        d.PinDescriptor.DataRangesCount = pin.ranges.Count();
        d.PinDescriptor.DataRanges = pin.ranges.Pointers();
        d.PinDescriptor.DataFlow = pin.dataFlow;
        d.PinDescriptor.Communication = pin.communication;
        // Category and name point into the topology's pin, so the binding has to outlive any
        // descriptor that uses it.
        d.PinDescriptor.Category = &pin.category;
        d.PinDescriptor.Name = &pin.name;
        d.AllocatorFraming = &binding->framing[id];
        // Non-streaming pins keep the zeroed dispatch, flags and InstancesPossible that
        // ExAllocatePoolZero left.
        if (pin.streaming) {
            d.Dispatch = &kStreamingPinDispatch;
            d.AutomationTable = &kStreamingPinAutomation;
            // A pin whose data flows in is a render pin; any other flow gets the capture flags,
            // which process only in the run state.
            d.Flags = pin.dataFlow == KSPIN_DATAFLOW_IN ? kRenderPinFlags : kCapturePinFlags;
            d.InstancesPossible = 1;
            d.IntersectHandler = IntersectDataRange;
        }
    }
    *result = binding;
    return STATUS_SUCCESS;
}

// Returns the binding it replaces for the caller to delete; with null it only detaches the old
// one, as the destructor does.
FactoryBinding* AudioFilterFactory::Serve(FactoryBinding* binding) {
    FactoryBinding* old = binding_;
    // The old function's callback is cleared only while it still names this factory, so a function
    // whose status goes elsewhere keeps its callback.
    if (old != nullptr && old->function->statusContext == this) {
        old->function->statusCallback = nullptr;
        old->function->statusContext = nullptr;
    }
    binding_ = binding;
    if (binding == nullptr) return old;
    const Topology& topology = binding->topology;
    descriptor_.Dispatch = &kFilterDispatch;
    descriptor_.AutomationTable = &kFilterAutomation;
    descriptor_.Version = KSFILTER_DESCRIPTOR_VERSION;
    descriptor_.PinDescriptorsCount = topology.PinCount();
    descriptor_.PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX);
    descriptor_.PinDescriptors = binding->pins;
    descriptor_.CategoriesCount = 4;
    descriptor_.Categories = kFilterCategories;
    descriptor_.NodeDescriptorsCount = topology.NodeCount();
    descriptor_.NodeDescriptorSize = sizeof(KSNODE_DESCRIPTOR);
    descriptor_.NodeDescriptors = topology.NodeDescriptors();
    descriptor_.ConnectionsCount = topology.ConnectionCount();
    descriptor_.Connections = topology.Connections();
    descriptor_.ComponentId = &topology.ComponentId();
    // The callback goes in last, once binding_ and the descriptor are in place for OnStatus to
    // read.
    binding->function->statusContext = this;
    binding->function->statusCallback = OnStatus;
    return old;
}

NTSTATUS AudioFilterFactory::Rebind() {
    FactoryBinding* binding = nullptr;
    const NTSTATUS status = Bind(&binding);
    if (!NT_SUCCESS(status)) return status;  // the filters stay where they were
    // Handlers read the binding under their filter's control mutex: with every one held
    // here, none reads it meanwhile. No pin is open: the stop waited for every stream.
    for (PVOID child = KsGetFirstChild(ksFactory_); child != nullptr;
         child = KsGetNextSibling(child)) {
        KsFilterAcquireControl(static_cast<PKSFILTER>(child));
    }
    FactoryBinding* old = Serve(binding);
    // The restarted device is at full power, so Power's comparisons start again from D0.
    powerState_ = PowerDeviceD0;
    for (PVOID child = KsGetFirstChild(ksFactory_); child != nullptr;
         child = KsGetNextSibling(child)) {
        auto* filter = static_cast<PKSFILTER>(child);
        // A filter whose Create failed keeps the factory's context until it goes.
        if (filter->Context != this) {
            // Each filter moves to the new USB device and function before its control mutex is
            // released.
            static_cast<AudioFilter*>(filter->Context)->Rebind(binding->usb, binding->function);
        }
        KsFilterReleaseControl(filter);
    }
    // Deleted only after every filter has let go of the old objects and released its mutex.
    delete old;
    return STATUS_SUCCESS;
}

// The interface keys the installation made get the link, the proxy and the product's
// name. Nothing here fails the factory.
void AudioFilterFactory::WriteInterfaceValues() {
    for (const GUID& category : kFilterCategories) {
        (void)device_->WriteInterfaceSymbolicLink(kGlobalReference, category);
        (void)device_->WriteInterfaceParameter(kGlobalReference, category, u"CLSID", REG_SZ,
                                               kProxyClsid, sizeof kProxyClsid);
    }
    // A product string index of zero means the device has no product string, and no name is
    // written.
    const UCHAR index = Usb()->DeviceDescriptor().iProduct;
    if (index == 0) return;
    // Room for a terminator after the longest string a descriptor can carry.
    auto* buffer = static_cast<UCHAR*>(
        ExAllocatePoolZero(NonPagedPool, kStringBufferBytes + sizeof(WCHAR), kBufferTag));
    if (buffer == nullptr) return;
    buffer[0] = kStringBufferBytes;
    if (NT_SUCCESS(Usb()->ReadStringDescriptor(index, device_->StringLanguage(), buffer))) {
        // A string that fills the value's 252 bytes gets its terminator after them: a
        // REG_SZ ends in one.
        const bool full =
            buffer[kStringBufferBytes - 2] != 0 || buffer[kStringBufferBytes - 1] != 0;
        const ULONG bytes = kFriendlyNameBytes + (full ? sizeof(WCHAR) : 0);
        for (const GUID& category : kFilterCategories) {
            (void)device_->WriteInterfaceParameter(kGlobalReference, category, u"FriendlyName",
                                                   REG_SZ, buffer + 2, bytes);
        }
    }
    ExFreePoolWithTag(buffer, kBufferTag);
}

AudioFilterFactory::~AudioFilterFactory() {
    // Serve(nullptr) detaches the status callback before the binding it returns is freed.
    delete Serve(nullptr);
    if (device_ != nullptr) device_->Release();
}

FactoryBinding::~FactoryBinding() {
    if (pinInstances != nullptr) ExFreePoolWithTag(pinInstances, kBufferTag);
    if (framing != nullptr) ExFreePoolWithTag(framing, kBufferTag);
    if (pins != nullptr) ExFreePoolWithTag(pins, kBufferTag);
    if (function != nullptr) function->Release();
    if (usb != nullptr) usb->Release();
}

void AudioFilterFactory::PinOpened(ULONG pinId) {
    // Ids outside the current binding's pins are ignored; counts live in the binding, so a Rebind
    // starts every pin at zero.
    if (pinId < binding_->topology.PinCount()) {
        (void)InterlockedIncrement(&binding_->pinInstances[pinId]);
    }
}

void AudioFilterFactory::PinClosed(ULONG pinId) {
    if (pinId < binding_->topology.PinCount()) {
        (void)InterlockedDecrement(&binding_->pinInstances[pinId]);
    }
}

ULONG AudioFilterFactory::PinInstances(ULONG pinId) const {
    if (pinId >= binding_->topology.PinCount()) return 0;
    return static_cast<ULONG>(binding_->pinInstances[pinId]);
}

void AudioFilterFactory::Power(PKSFILTERFACTORY ksFactory, DEVICE_POWER_STATE state) {
    AudioFilterFactory* factory = FromKsFactory(ksFactory);
    // A state equal to the current one changes nothing.
    if (factory == nullptr || state == factory->powerState_) return;
    const bool sleeping = factory->powerState_ != PowerDeviceD0;
    const bool lowState = state >= PowerDeviceD1 && state <= PowerDeviceD3;
    // Moves only between D0 and D1 to D3: D0 to D3 sets D3, then D3 to D2 is ignored and
    // powerState_ stays D3, and D3 to D0 wakes the function.
    if ((!sleeping && lowState) || (sleeping && state == PowerDeviceD0)) {
        (void)factory->Function()->SetPowerState(static_cast<ULONG>(state));
        factory->powerState_ = state;
    }
}

// Up to DISPATCH_LEVEL: works out which events the change concerns and hands that to
// every filter's sink. A change of something the filter does not show (an entity
// without a pin or node, a streaming interface or endpoint) concerns nobody.
void AudioFilterFactory::OnStatus(PVOID context, ULONG kind, UCHAR originator, PVOID) {
    auto* factory = static_cast<AudioFilterFactory*>(context);
    const Topology& topology = factory->GetTopology();
    ControlChangeMatch match;
    match.topology = &topology;
    switch (kind) {
        case kStatusTerminal: {
            ULONG id = 0;
            while (id < topology.PinCount() && topology.Pins()[id]->terminalId != originator) ++id;
            // An originator that matches no pin's terminal ends here, with no event raised.
            if (id == topology.PinCount()) return;
            match.matchPin = true;
            match.pinId = id;
            break;
        }
        case kStatusUnit: {
            ULONG id = 0;
            while (id < topology.NodeCount() &&
                   !(topology.Node(id)->unitNode && topology.Node(id)->unitId == originator)) {
                ++id;
            }
            if (id == topology.NodeCount()) return;
            match.matchUnit = true;
            match.unitId = originator;
            break;
        }
        // A control-interface change sets neither match, so ConcernsEntry lets every entry
        // through.
        case kStatusControlInterface:
            break;
        default:
            return;
    }
    // The lock keeps sinks from being added or removed while the list is walked, and the callbacks
    // run at DISPATCH_LEVEL.
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&factory->sinkLock_);
    for (LIST_ENTRY* entry = factory->sinks_.Flink; entry != &factory->sinks_;
         entry = entry->Flink) {
        auto* sink = CONTAINING_RECORD(entry, ControlChangeSink, link);
        if (sink->callback != nullptr) sink->callback(sink->context, match);
    }
    KeReleaseSpinLock(&factory->sinkLock_, irql);
}

void AudioFilterFactory::AddSink(ControlChangeSink* sink) {
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&sinkLock_);
    InsertTailList(&sinks_, &sink->link);
    // list records membership, so RemoveSink does nothing for a sink that was never added or is
    // already removed.
    sink->list = &sinks_;
    ++sinkCount_;
    KeReleaseSpinLock(&sinkLock_, irql);
}

void AudioFilterFactory::RemoveSink(ControlChangeSink* sink) {
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&sinkLock_);
    if (sink->list == &sinks_) {
        RemoveEntryList(&sink->link);
        sink->list = nullptr;
        --sinkCount_;
    }
    KeReleaseSpinLock(&sinkLock_, irql);
}

// --- filters ---

NTSTATUS AudioFilter::Create(PKSFILTER filter, PIRP) {
    auto* object = new (NonPagedPool, kBufferTag) AudioFilter();
    if (object == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // If Initialise or bagging fails, the filter's Context stays the factory's, and Rebind skips
    // that filter.
    NTSTATUS status = object->Initialise(filter);
    if (NT_SUCCESS(status)) {
        // Under the control mutex the framework holds around Create.
        status = KsAddItemToObjectBag(filter->Bag, object, ReleaseFromBag);
        if (NT_SUCCESS(status)) {
            object->AddRef();
            filter->Context = object;
        }
    }
    object->Release();
    return status;
}

void AudioFilter::ReleaseFromBag(PVOID object) {
    static_cast<AudioFilter*>(object)->Release();
}

AudioFilter* AudioFilter::FromIrp(PIRP irp) {
    PKSFILTER filter = KsGetFilterFromIrp(irp);
    return filter != nullptr ? static_cast<AudioFilter*>(filter->Context) : nullptr;
}

NTSTATUS AudioFilter::Initialise(PKSFILTER filter) {
    ksFilter_ = filter;
    // Until Create sets it, the filter's Context is its factory's.
    factory_ = static_cast<AudioFilterFactory*>(filter->Context);
    auto* device = static_cast<AudioDevice*>(KsGetDevice(filter)->Context);
    device_ = device;
    device_->AddRef();
    // A stopped device has let its USB side go: there is nothing to open a filter on.
    if (device->GetUsbDevice() == nullptr || device->GetAudioFunction() == nullptr) {
        // Returns with only device_ held and no sink; the destructor releases what was taken.
        return STATUS_DEVICE_NOT_READY;
    }
    usbDevice_ = device->GetUsbDevice();
    usbDevice_->AddRef();
    function_ = device->GetAudioFunction();
    function_->AddRef();
    sink_ = static_cast<ControlChangeSink*>(
        ExAllocatePoolZero(NonPagedPool, sizeof(ControlChangeSink), kObjectTag));
    // The USB device and function already held are released by the destructor.
    if (sink_ == nullptr) return STATUS_NO_MEMORY;
    sink_->context = this;
    sink_->callback = SignalControlChange;
    // The sink is added last, once context and callback are set, because OnStatus may call it as
    // soon as it is on the list.
    factory_->AddSink(sink_);
    return STATUS_SUCCESS;
}

namespace {

// KsGenerateEvents' test of one entry, at DISPATCH_LEVEL.
BOOLEAN ConcernsEntry(PVOID context, PKSEVENT_ENTRY entry) {
    const auto& match = *static_cast<const ControlChangeMatch*>(context);
    // The per-entry data is taken to lie directly after the KSEVENT_ENTRY.
    const auto* data = reinterpret_cast<const ControlChangeEntryData*>(entry + 1);
    if (match.matchPin && data->pinId != match.pinId) return FALSE;
    if (match.matchUnit) {
        // For a unit change, the entry's node has to be a unit node of that unit; a node id the
        // topology does not know fails the entry.
        const TopologyNode* node = match.topology->Node(data->nodeId);
        if (node == nullptr || !node->unitNode || node->unitId != match.unitId) return FALSE;
    }
    return TRUE;
}

}  // namespace

void AudioFilter::SignalControlChange(PVOID context, const ControlChangeMatch& match) {
    auto* filter = static_cast<AudioFilter*>(context);
    // Raised only for control-change entries that ConcernsEntry accepts for this match.
    KsFilterGenerateEvents(filter->ksFilter_, &KSEVENTSETID_AudioControlChange,
                           KSEVENT_CONTROL_CHANGE, 0, nullptr, ConcernsEntry,
                           const_cast<ControlChangeMatch*>(&match));
}

void AudioFilter::Rebind(UsbDevice* usb, AudioFunction* function) {
    // New references are taken before the old ones drop, so passing the objects already held never
    // frees them in between.
    usb->AddRef();
    function->AddRef();
    if (function_ != nullptr) function_->Release();
    if (usbDevice_ != nullptr) usbDevice_->Release();
    usbDevice_ = usb;
    function_ = function;
}

AudioFilter::~AudioFilter() {
    if (sink_ != nullptr) {
        // Taken off the factory's list before it is freed, so OnStatus never calls into a filter
        // that is gone.
        factory_->RemoveSink(sink_);
        ExFreePoolWithTag(sink_, kObjectTag);
    }
    if (function_ != nullptr) function_->Release();
    if (usbDevice_ != nullptr) usbDevice_->Release();
    if (device_ != nullptr) device_->Release();
}
