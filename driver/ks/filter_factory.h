// AudioFilterFactory: the device's one KS filter factory, made at its first start. Its
// filter descriptor is filled at run time from the topology of the audio function
// (pins, nodes, connections, component id); the dispatch and automation tables,
// categories, pin interfaces and framing are fixed. It lives until the framework frees
// the device's object bag. Every later start (a stop and start for a rebalance) binds
// it, and the filters open on it, to that start's audio function: one factory for the
// device's life, whose filters always reach the function that runs. AudioFilter: one
// opened filter, with its control-change sink on the factory's list.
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

// What the factory serves one start of the device with: the topology of that start's
// audio function and the pin descriptors laid over it, with a reference on the
// function and its USB device.
struct FactoryBinding : PoolObject {
    FactoryBinding() = default;
    FactoryBinding(const FactoryBinding&) = delete;
    FactoryBinding& operator=(const FactoryBinding&) = delete;
    ~FactoryBinding();

    UsbDevice* usb = nullptr;           // one reference
    AudioFunction* function = nullptr;  // one reference
    Topology topology;
    KSPIN_DESCRIPTOR_EX* pins = nullptr;        // kBufferTag, one per topology pin
    KSALLOCATOR_FRAMING_EX* framing = nullptr;  // each pin's own copy of the template
    LONG* pinInstances = nullptr;               // kBufferTag, open pins per pin id
};

class AudioFilterFactory : public KernelObject {
  public:
    // Makes, publishes and bags the factory of `device`, which has started its USB
    // side; a device that has its factory binds it to the new side instead.
    // PASSIVE_LEVEL, under the device mutex (the framework's, around Start).
    static NTSTATUS CreateOrBind(AudioDevice* device);
    // The bag's free callback.
    static void ReleaseFromBag(PVOID object);
    // The factory behind a KS filter factory or filter (their Context), or null.
    static AudioFilterFactory* FromKsFactory(PKSFILTERFACTORY factory) {
        return factory != nullptr ? static_cast<AudioFilterFactory*>(factory->Context) : nullptr;
    }

    AudioDevice* Device() const { return device_; }
    UsbDevice* Usb() const { return binding_->usb; }
    AudioFunction* Function() const { return binding_->function; }
    const Topology& GetTopology() const { return binding_->topology; }
    const KSFILTER_DESCRIPTOR& Descriptor() const { return descriptor_; }
    DEVICE_POWER_STATE PowerState() const { return powerState_; }

    // Links and unlinks a sink under the factory's spin lock.
    void AddSink(ControlChangeSink* sink);
    void RemoveSink(ControlChangeSink* sink);

    // Counts the pins of `pinId` open on the factory's filters, for the instance-count
    // property: a count of its own, read without walking the filters (which would
    // take the device mutex under a filter's control mutex). Any IRQL.
    void PinOpened(ULONG pinId);
    void PinClosed(ULONG pinId);
    ULONG PinInstances(ULONG pinId) const;

  protected:
    ~AudioFilterFactory() override;

  private:
    AudioFilterFactory() = default;
    NTSTATUS Initialise(AudioDevice* device);
    // A binding to the device's current USB side; null and a status when it fails.
    NTSTATUS Bind(FactoryBinding** binding);
    // Serves `binding` from now on: the descriptor over it, the status callback of its
    // function; gives back the binding it replaces.
    FactoryBinding* Serve(FactoryBinding* binding);
    // Under the device mutex, at a start after a stop: serves the new USB side and moves
    // every open filter to it, under the filters' control mutexes.
    NTSTATUS Rebind();
    void WriteInterfaceValues();
    static void Power(PKSFILTERFACTORY factory, DEVICE_POWER_STATE state);
    static void OnStatus(PVOID context, ULONG kind, UCHAR originator, PVOID callerContext);

    PKSDEVICE ksDevice_ = nullptr;
    PKSFILTERFACTORY ksFactory_ = nullptr;
    AudioDevice* device_ = nullptr;  // one reference
    KSFILTER_DESCRIPTOR descriptor_ = {};
    DEVICE_POWER_STATE powerState_ = PowerDeviceD0;
    // Owned; replaced only under the device mutex and every filter's control mutex, so
    // handlers (under their filter's) and power callbacks (under the device's) read it
    // without more.
    FactoryBinding* binding_ = nullptr;
    // The control-change sinks (ControlChangeSink::link), under sinkLock_, which may be
    // taken at DISPATCH_LEVEL.
    LIST_ENTRY sinks_;
    ULONG sinkCount_ = 0;
    KSPIN_LOCK sinkLock_;
    KIRQL sinkIrql_ = PASSIVE_LEVEL;
};

class AudioFilter : public KernelObject {
  public:
    // KSFILTER_DISPATCH.Create. PASSIVE_LEVEL, under the filter's control mutex.
    static NTSTATUS Create(PKSFILTER filter, PIRP irp);
    static void ReleaseFromBag(PVOID object);
    // The AudioFilter a request is addressed to, or null.
    static AudioFilter* FromIrp(PIRP irp);

    PKSFILTER KsFilter() const { return ksFilter_; }
    // Moves the filter to a new start's USB side. Under the filter's control mutex.
    void Rebind(UsbDevice* usb, AudioFunction* function);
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
