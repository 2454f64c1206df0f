// AudioFilterFactory: the device's one KS filter factory, made at start. Its filter
// descriptor is filled at run time from the topology of the audio function (pins,
// nodes, connections, component id); the dispatch and automation tables, categories,
// pin interfaces and framing are fixed. It lives until the framework frees the
// device's object bag. AudioFilter: one opened filter, with its control-change sink
// on the factory's list.
#pragma once

#include "driver/usb/topology.h"
#include "platform/kernel/list_entry.h"
#include "platform/kernel/ref_object.h"
#include "platform/kernel/spin_lock.h"
#include "platform/ks/ks.h"
#include "platform/ks/ks_framing.h"

class AudioDevice;
class AudioFilter;
class UsbDevice;
class AudioFunction;

// The four categories the filter is published under, in registration order.
extern const GUID kFilterCategories[4];

// Which enabled control-change events a change on the device concerns: with matchPin,
// only those of pin `pinId`; with matchUnit, only those of the nodes of unit `unitId`
// (every control node of a unit: the device names the unit, not the control); with
// neither, every one.
struct ControlChangeMatch {
    bool matchPin = false;
    ULONG pinId = 0xFFFFFFFF;
    bool matchUnit = false;
    UCHAR unitId = 0;
    const Topology* topology = nullptr;
};

// What a node's control-change event entry carries behind it: the pin it concerns
// (0xFFFFFFFF for none) and its node.
struct ControlChangeEntryData {
    ULONG pinId;
    ULONG nodeId;
};

// Told of every control change on the device; runs at up to DISPATCH_LEVEL and must
// not wait.
using ControlChangeCallback = void (*)(PVOID context, const ControlChangeMatch& match);

struct ControlChangeSink {
    LIST_ENTRY link;
    LIST_ENTRY* list;
    ControlChangeCallback callback;  // none until the filter has something to tell
    PVOID context;                   // the AudioFilter
};

class AudioFilterFactory : public KernelObject {
  public:
    // Makes, publishes and bags the factory of `device`, which has started its USB
    // side. PASSIVE_LEVEL.
    static NTSTATUS CreateFor(AudioDevice* device);
    // The bag's free callback.
    static void ReleaseFromBag(PVOID object);
    // The factory behind a KS filter factory or filter (their Context), or null.
    static AudioFilterFactory* FromKsFactory(PKSFILTERFACTORY factory) {
        return factory != nullptr ? static_cast<AudioFilterFactory*>(factory->Context) : nullptr;
    }

    AudioDevice* Device() const { return device_; }
    UsbDevice* Usb() const { return usbDevice_; }
    AudioFunction* Function() const { return function_; }
    const Topology& GetTopology() const { return topology_; }
    const KSFILTER_DESCRIPTOR& Descriptor() const { return descriptor_; }
    DEVICE_POWER_STATE PowerState() const { return powerState_; }

    // Links and unlinks a sink under the factory's spin lock.
    void AddSink(ControlChangeSink* sink);
    void RemoveSink(ControlChangeSink* sink);

  protected:
    ~AudioFilterFactory() override;

  private:
    AudioFilterFactory() = default;
    NTSTATUS Initialise(AudioDevice* device);
    NTSTATUS FillDescriptor();
    void WriteInterfaceValues();
    static void Power(PKSFILTERFACTORY factory, DEVICE_POWER_STATE state);
    static void OnStatus(PVOID context, ULONG kind, UCHAR originator, PVOID callerContext);

    PKSDEVICE ksDevice_ = nullptr;
    PKSFILTERFACTORY ksFactory_ = nullptr;
    AudioDevice* device_ = nullptr;  // one reference
    KSFILTER_DESCRIPTOR descriptor_ = {};
    DEVICE_POWER_STATE powerState_ = PowerDeviceD0;
    UsbDevice* usbDevice_ = nullptr;     // one reference
    AudioFunction* function_ = nullptr;  // one reference
    Topology topology_;
    KSPIN_DESCRIPTOR_EX* pins_ = nullptr;        // kBufferTag, one per topology pin
    KSALLOCATOR_FRAMING_EX* framing_ = nullptr;  // each pin's own copy of the template
    bool statusRegistered_ = false;
    // The control-change sinks (ControlChangeSink::link), under sinkLock_, which may be
    // taken at DISPATCH_LEVEL.
    LIST_ENTRY sinks_;
    ULONG sinkCount_ = 0;
    KSPIN_LOCK sinkLock_;
    KIRQL sinkIrql_ = PASSIVE_LEVEL;
};

class AudioFilter : public KernelObject {
  public:
    // KSFILTER_DISPATCH.Create. PASSIVE_LEVEL.
    static NTSTATUS Create(PKSFILTER filter, PIRP irp);
    static void ReleaseFromBag(PVOID object);
    // The AudioFilter a request is addressed to, or null.
    static AudioFilter* FromIrp(PIRP irp);

    PKSFILTER KsFilter() const { return ksFilter_; }
    // The sink's callback: signals the filter's control-change events `match` accepts.
    // Up to DISPATCH_LEVEL.
    static void SignalControlChange(PVOID context, const ControlChangeMatch& match);
    AudioDevice* Device() const { return device_; }
    UsbDevice* Usb() const { return usbDevice_; }
    AudioFunction* Function() const { return function_; }
    AudioFilterFactory* Factory() const { return factory_; }

  protected:
    ~AudioFilter() override;

  private:
    AudioFilter() = default;
    NTSTATUS Initialise(PKSFILTER filter);

    PKSFILTER ksFilter_ = nullptr;
    AudioDevice* device_ = nullptr;      // one reference
    UsbDevice* usbDevice_ = nullptr;     // one reference
    AudioFunction* function_ = nullptr;  // one reference
    AudioFilterFactory* factory_ = nullptr;
    ControlChangeSink* sink_ = nullptr;  // kObjectTag
};
