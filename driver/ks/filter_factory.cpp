#include "driver/ks/filter_factory.h"

#include <cstring>

#include "driver/ks/audio_device.h"
#include "driver/ks/filter_properties.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/usb_device.h"
#include "platform/ks/ks_stream.h"
#include "platform/registry/registry_types.h"

const GUID kFilterCategories[4] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE,
                                   KSCATEGORY_AUDIOCONTROL};

namespace {

constexpr ULONG kRenderPinFlags =
    KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_HYPERCRITICAL_PROCESSING |
    KSPIN_FLAG_ASYNCHRONOUS_PROCESSING | KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL;
constexpr ULONG kCapturePinFlags = kRenderPinFlags | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY;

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
constexpr ULONG kFriendlyNameBytes = kStringBufferBytes - 2;

const NodeAutomationTemplates kNodeTemplates = {
    .mute = &kMuteNodeAutomation, .volume = &kVolumeNodeAutomation, .mux = &kMuxNodeAutomation};

}  // namespace

NTSTATUS AudioFilterFactory::CreateFor(AudioDevice* device) {
    auto* factory = new (NonPagedPool, kBufferTag) AudioFilterFactory();
    if (factory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = factory->Initialise(device);
    if (NT_SUCCESS(status)) {
        factory->WriteInterfaceValues();
        PKSDEVICE ksDevice = device->KsDevice();
        KsAcquireDevice(ksDevice);
        status =
            KsCreateFilterFactory(ksDevice->FunctionalDeviceObject, &factory->descriptor_,
                                  kGlobalReference, nullptr, 0, Power, Power, &factory->ksFactory_);
        if (NT_SUCCESS(status)) {
            factory->ksFactory_->Context = factory;
            status = KsAddItemToObjectBag(ksDevice->Bag, factory, ReleaseFromBag);
            if (NT_SUCCESS(status)) factory->AddRef();
        }
        KsReleaseDevice(ksDevice);
    }
    factory->Release();
    return status;
}

void AudioFilterFactory::ReleaseFromBag(PVOID object) {
    static_cast<AudioFilterFactory*>(object)->Release();
}

NTSTATUS AudioFilterFactory::Initialise(AudioDevice* device) {
    InitializeListHead(&sinks_);
    KeInitializeSpinLock(&sinkLock_);
    ksDevice_ = device->KsDevice();
    device_ = device;
    device_->AddRef();
    usbDevice_ = device->GetUsbDevice();
    usbDevice_->AddRef();
    function_ = device->GetAudioFunction();
    function_->AddRef();
    powerState_ = PowerDeviceD0;
    NTSTATUS status = topology_.Build(function_, kNodeTemplates);
    if (NT_SUCCESS(status)) status = FillDescriptor();
    if (!NT_SUCCESS(status)) return status;  // the destructor drops the references
    function_->statusContext = this;
    function_->statusCallback = OnStatus;
    statusRegistered_ = true;
    return STATUS_SUCCESS;
}

NTSTATUS AudioFilterFactory::FillDescriptor() {
    const ULONG pinCount = topology_.PinCount();
    if (pinCount != 0) {
        pins_ = static_cast<KSPIN_DESCRIPTOR_EX*>(
            ExAllocatePoolZero(NonPagedPool, pinCount * sizeof(KSPIN_DESCRIPTOR_EX), kBufferTag));
        framing_ = static_cast<KSALLOCATOR_FRAMING_EX*>(ExAllocatePoolZero(
            NonPagedPool, pinCount * sizeof(KSALLOCATOR_FRAMING_EX), kBufferTag));
        if (pins_ == nullptr || framing_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG id = 0; id < pinCount; ++id) {
        const TopologyPin& pin = *topology_.Pins()[id];
        KSPIN_DESCRIPTOR_EX& d = pins_[id];
        framing_[id] = kFramingTemplate;
        d.PinDescriptor.InterfacesCount = 2;
        d.PinDescriptor.Interfaces = kPinInterfaces;
        d.PinDescriptor.DataRangesCount = pin.ranges.Count();
        d.PinDescriptor.DataRanges = pin.ranges.Pointers();
        d.PinDescriptor.DataFlow = pin.dataFlow;
        d.PinDescriptor.Communication = pin.communication;
        d.PinDescriptor.Category = &pin.category;
        d.PinDescriptor.Name = &pin.name;
        d.AllocatorFraming = &framing_[id];
        if (pin.streaming) {
            d.Dispatch = &kStreamingPinDispatch;
            d.AutomationTable = &kStreamingPinAutomation;
            d.Flags = pin.dataFlow == KSPIN_DATAFLOW_IN ? kRenderPinFlags : kCapturePinFlags;
            d.InstancesPossible = 1;
            d.IntersectHandler = IntersectDataRange;
        }
    }
    descriptor_.Dispatch = &kFilterDispatch;
    descriptor_.AutomationTable = &kFilterAutomation;
    descriptor_.Version = KSFILTER_DESCRIPTOR_VERSION;
    descriptor_.PinDescriptorsCount = pinCount;
    descriptor_.PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX);
    descriptor_.PinDescriptors = pins_;
    descriptor_.CategoriesCount = 4;
    descriptor_.Categories = kFilterCategories;
    descriptor_.NodeDescriptorsCount = topology_.NodeCount();
    descriptor_.NodeDescriptorSize = sizeof(KSNODE_DESCRIPTOR);
    descriptor_.NodeDescriptors = topology_.NodeDescriptors();
    descriptor_.ConnectionsCount = topology_.ConnectionCount();
    descriptor_.Connections = topology_.Connections();
    descriptor_.ComponentId = &topology_.ComponentId();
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
    const UCHAR index = usbDevice_->DeviceDescriptor().iProduct;
    if (index == 0) return;
    auto* buffer =
        static_cast<UCHAR*>(ExAllocatePoolZero(NonPagedPool, kStringBufferBytes, kBufferTag));
    if (buffer == nullptr) return;
    buffer[0] = kStringBufferBytes;
    if (NT_SUCCESS(usbDevice_->ReadStringDescriptor(index, device_->StringLanguage(), buffer))) {
        for (const GUID& category : kFilterCategories) {
            (void)device_->WriteInterfaceParameter(kGlobalReference, category, u"FriendlyName",
                                                   REG_SZ, buffer + 2, kFriendlyNameBytes);
        }
    }
    ExFreePoolWithTag(buffer, kBufferTag);
}

AudioFilterFactory::~AudioFilterFactory() {
    if (statusRegistered_ && function_->statusContext == this) {
        function_->statusCallback = nullptr;
        function_->statusContext = nullptr;
    }
    if (framing_ != nullptr) ExFreePoolWithTag(framing_, kBufferTag);
    if (pins_ != nullptr) ExFreePoolWithTag(pins_, kBufferTag);
    if (function_ != nullptr) function_->Release();
    if (usbDevice_ != nullptr) usbDevice_->Release();
    if (device_ != nullptr) device_->Release();
}

void AudioFilterFactory::Power(PKSFILTERFACTORY ksFactory, DEVICE_POWER_STATE state) {
    AudioFilterFactory* factory = FromKsFactory(ksFactory);
    if (factory == nullptr || state == factory->powerState_) return;
    const bool sleeping = factory->powerState_ != PowerDeviceD0;
    const bool lowState = state >= PowerDeviceD1 && state <= PowerDeviceD3;
    if ((!sleeping && lowState) || (sleeping && state == PowerDeviceD0)) {
        (void)factory->function_->SetPowerState(static_cast<ULONG>(state));
        factory->powerState_ = state;
    }
}

// Up to DISPATCH_LEVEL: hands the change to every filter's sink.
void AudioFilterFactory::OnStatus(PVOID context, ULONG kind, UCHAR originator, PVOID) {
    auto* factory = static_cast<AudioFilterFactory*>(context);
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&factory->sinkLock_);
    for (LIST_ENTRY* entry = factory->sinks_.Flink; entry != &factory->sinks_;
         entry = entry->Flink) {
        auto* sink = CONTAINING_RECORD(entry, ControlChangeSink, link);
        if (sink->callback != nullptr) sink->callback(sink->context, kind, originator);
    }
    KeReleaseSpinLock(&factory->sinkLock_, irql);
}

void AudioFilterFactory::AddSink(ControlChangeSink* sink) {
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&sinkLock_);
    InsertTailList(&sinks_, &sink->link);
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
    NTSTATUS status = object->Initialise(filter);
    if (NT_SUCCESS(status)) {
        KsFilterAcquireControl(filter);
        status = KsAddItemToObjectBag(filter->Bag, object, ReleaseFromBag);
        KsFilterReleaseControl(filter);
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
        return STATUS_DEVICE_NOT_READY;
    }
    usbDevice_ = device->GetUsbDevice();
    usbDevice_->AddRef();
    function_ = device->GetAudioFunction();
    function_->AddRef();
    sink_ = static_cast<ControlChangeSink*>(
        ExAllocatePoolZero(NonPagedPool, sizeof(ControlChangeSink), kObjectTag));
    if (sink_ == nullptr) return STATUS_NO_MEMORY;
    sink_->context = this;
    factory_->AddSink(sink_);
    return STATUS_SUCCESS;
}

AudioFilter::~AudioFilter() {
    if (sink_ != nullptr) {
        factory_->RemoveSink(sink_);
        ExFreePoolWithTag(sink_, kObjectTag);
    }
    if (function_ != nullptr) function_->Release();
    if (usbDevice_ != nullptr) usbDevice_->Release();
    if (device_ != nullptr) device_->Release();
}
