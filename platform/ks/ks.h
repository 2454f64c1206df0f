// The kernel-streaming framework as a driver calls it: the device, its filter
// factories, their filters (and the pins of a filter, whose descriptors are here),
// object bags, the device and control mutexes, and events.
//
// A driver hands KsInitializeDriver a device descriptor; the framework becomes the
// driver's AddDevice and its create, close, device-control, PnP and power dispatch. It
// builds a KSDEVICE per device and calls the descriptor's dispatch as PnP moves the
// device. A driver makes filter factories (KsCreateFilterFactory); a client's create
// on a factory's reference string makes a filter, whose property and event requests
// the framework validates and dispatches through the automation tables (its own
// handlers for the Pin, Topology and General sets answer what the driver does not).
//
// Objects form a tree: device → filter factories → filters → pins. Each has a bag of
// items freed when it goes, and a Context the driver owns.
//
// Locks: the device mutex (KsAcquireDevice) guards the device's object bag and its
// list of factories and filters; a filter's control mutex guards its bag and is held
// around its property handlers. Both are kernel mutexes: PASSIVE_LEVEL only. Event
// lists have a spin lock: KsGenerateEvents runs up to DISPATCH_LEVEL.
#pragma once

#include <type_traits>

#include "platform/core/guid.h"
#include "platform/core/status.h"
#include "platform/core/types.h"
#include "platform/core/utf16.h"
#include "platform/io/device_object.h"
#include "platform/io/irp.h"
#include "platform/io/power.h"
#include "platform/ks/ks_automation.h"
#include "platform/ks/ks_connect.h"
#include "platform/ks/ks_event.h"
#include "platform/ks/ks_media.h"
#include "platform/ks/ks_property.h"
#include "platform/ks/ks_topology.h"
#include "platform/object/file_object.h"

struct KSDEVICE;
struct KSFILTERFACTORY;
struct KSFILTER;
struct KSPIN;
struct KSFILTER_DESCRIPTOR;
struct KSALLOCATOR_FRAMING_EX;
struct DEVICE_CAPABILITIES;
using PKSDEVICE = KSDEVICE*;
using PKSFILTERFACTORY = KSFILTERFACTORY*;
using PKSFILTER = KSFILTER*;
using PKSPIN = KSPIN*;

// An object's bag: items freed with the object.
using KSOBJECT_BAG = PVOID;
// Frees one bag item; none: ExFreePool.
using PFNKSFREE = void (*)(PVOID data);

// --- device -------------------------------------------------------------------

using PFNKSDEVICECREATE = NTSTATUS (*)(PKSDEVICE device);
using PFNKSDEVICEPNPSTART = NTSTATUS (*)(PKSDEVICE device, PIRP irp);
using PFNKSDEVICE = NTSTATUS (*)(PKSDEVICE device);
using PFNKSDEVICEIRP = NTSTATUS (*)(PKSDEVICE device, PIRP irp);
using PFNKSDEVICEIRPVOID = void (*)(PKSDEVICE device, PIRP irp);
using PFNKSDEVICEQUERYCAPABILITIES = NTSTATUS (*)(PKSDEVICE device, PIRP irp,
                                                  DEVICE_CAPABILITIES* capabilities);
using PFNKSDEVICEQUERYPOWER = NTSTATUS (*)(PKSDEVICE device, PIRP irp, DEVICE_POWER_STATE deviceTo,
                                           DEVICE_POWER_STATE deviceFrom,
                                           SYSTEM_POWER_STATE systemTo,
                                           SYSTEM_POWER_STATE systemFrom);
using PFNKSDEVICESETPOWER = void (*)(PKSDEVICE device, PIRP irp, DEVICE_POWER_STATE to,
                                     DEVICE_POWER_STATE from);

// Each member may be none. Called at PASSIVE_LEVEL as PnP and power requests arrive,
// serialised by the PnP manager.
struct KSDEVICE_DISPATCH {
    PFNKSDEVICECREATE Add;
    PFNKSDEVICEPNPSTART Start;
    PFNKSDEVICE PostStart;
    PFNKSDEVICEIRP QueryStop;
    PFNKSDEVICEIRPVOID CancelStop;
    PFNKSDEVICEIRPVOID Stop;
    PFNKSDEVICEIRP QueryRemove;
    PFNKSDEVICEIRPVOID CancelRemove;
    PFNKSDEVICEIRPVOID Remove;
    PFNKSDEVICEQUERYCAPABILITIES QueryCapabilities;
    PFNKSDEVICEIRPVOID SurpriseRemoval;
    PFNKSDEVICEQUERYPOWER QueryPower;
    PFNKSDEVICESETPOWER SetPower;
    PFNKSDEVICEIRP QueryInterface;
};

inline constexpr ULONG KSDEVICE_DESCRIPTOR_VERSION = 0x100;

struct KSDEVICE_DESCRIPTOR {
    const KSDEVICE_DISPATCH* Dispatch;
    ULONG FilterDescriptorsCount;  // factories the framework makes at start
    const KSFILTER_DESCRIPTOR* const* FilterDescriptors;
    ULONG Version;
    ULONG Flags;
};

struct KSDEVICE {
    const KSDEVICE_DESCRIPTOR* Descriptor;
    KSOBJECT_BAG Bag;
    PVOID Context;  // the driver's
    PDEVICE_OBJECT FunctionalDeviceObject;
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT NextDeviceObject;  // the device below, where PnP requests go on
    BOOLEAN Started;                  // from a successful start to stop or removal
    SYSTEM_POWER_STATE SystemPowerState;
    DEVICE_POWER_STATE DevicePowerState;
};

// --- filters and their factories ----------------------------------------------------

using PFNKSFILTERIRP = NTSTATUS (*)(PKSFILTER filter, PIRP irp);
using PFNKSFILTERVOID = NTSTATUS (*)(PKSFILTER filter);
using PFNKSFILTERPROCESS = NTSTATUS (*)(PKSFILTER filter, PVOID processPinsIndex);
using PFNKSFILTERFACTORYPOWER = void (*)(PKSFILTERFACTORY factory, DEVICE_POWER_STATE state);

struct KSFILTER_DISPATCH {
    PFNKSFILTERIRP Create;  // a client opened a filter; failure refuses the open
    PFNKSFILTERIRP Close;
    PFNKSFILTERPROCESS Process;
    PFNKSFILTERVOID Reset;
};

// --- pins (their instances come with pin creation) ---------------------------------

using PFNKSPINIRP = NTSTATUS (*)(PKSPIN pin, PIRP irp);
using PFNKSPIN = NTSTATUS (*)(PKSPIN pin);
using PFNKSPINVOID = void (*)(PKSPIN pin);
using PFNKSPINSETDATAFORMAT = NTSTATUS (*)(PKSPIN pin, PKSDATAFORMAT oldFormat,
                                           PVOID oldAttributeList, const KSDATARANGE* dataRange,
                                           const void* attributeRange);
using PFNKSPINSETDEVICESTATE = NTSTATUS (*)(PKSPIN pin, KSSTATE toState, KSSTATE fromState);
// Called once per data range of the pin, in order, for KSPROPERTY_PIN_DATAINTERSECTION:
// `context` is the filter (PKSFILTER), `callerRange` the client's range,
// `descriptorRange` the pin's. With `dataBufferSize` 0 it gives the size in
// *dataSize and STATUS_BUFFER_OVERFLOW; STATUS_NO_MATCH lets the next range try.
using PFNKSINTERSECTHANDLEREX = NTSTATUS (*)(PVOID context, PIRP irp, KSP_PIN* pin,
                                             PKSDATARANGE callerRange, PKSDATARANGE descriptorRange,
                                             ULONG dataBufferSize, PVOID data, ULONG* dataSize);

struct KSPIN_DISPATCH {
    PFNKSPINIRP Create;
    PFNKSPINIRP Close;
    PFNKSPIN Process;
    PFNKSPINVOID Reset;
    PFNKSPINSETDATAFORMAT SetDataFormat;
    PFNKSPINSETDEVICESTATE SetDeviceState;
    PFNKSPIN Connect;
    PFNKSPINVOID Disconnect;
    const void* Clock;
    const void* Allocator;
};

// What clients read of a pin type through KSPROPSETID_Pin. Interfaces and mediums
// left empty read as the standard streaming interface and the any-instance medium.
struct KSPIN_DESCRIPTOR {
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    const PKSDATARANGE* DataRanges;
    ULONG DataFlow;       // KSPIN_DATAFLOW_*
    ULONG Communication;  // KSPIN_COMMUNICATION_*
    const GUID* Category;
    const GUID* Name;
    ULONG ConstrainedDataRangesCount;
    const PKSDATARANGE* ConstrainedDataRanges;
};

struct KSPIN_DESCRIPTOR_EX {
    const KSPIN_DISPATCH* Dispatch;
    const KSAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR PinDescriptor;
    ULONG Flags;  // KSPIN_FLAG_*
    ULONG InstancesPossible;
    ULONG InstancesNecessary;
    const KSALLOCATOR_FRAMING_EX* AllocatorFraming;
    PFNKSINTERSECTHANDLEREX IntersectHandler;
};

static_assert(sizeof(KSPIN_DESCRIPTOR) == 88);
static_assert(sizeof(KSPIN_DESCRIPTOR_EX) == 136);

inline constexpr ULONG KSFILTER_DESCRIPTOR_VERSION = 0xFFFFFFFF;

// Kept by pointer for the factory's life: the driver keeps it alive and unchanged.
struct KSFILTER_DESCRIPTOR {
    const KSFILTER_DISPATCH* Dispatch;
    const KSAUTOMATION_TABLE* AutomationTable;
    ULONG Version;
    ULONG Flags;
    const GUID* ReferenceGuid;
    ULONG PinDescriptorsCount;
    ULONG PinDescriptorSize;  // stride of PinDescriptors, at least sizeof(KSPIN_DESCRIPTOR_EX)
    const KSPIN_DESCRIPTOR_EX* PinDescriptors;
    ULONG CategoriesCount;
    const GUID* Categories;  // one device interface each
    ULONG NodeDescriptorsCount;
    ULONG NodeDescriptorSize;  // stride of NodeDescriptors
    const KSNODE_DESCRIPTOR* NodeDescriptors;
    ULONG ConnectionsCount;
    const KSTOPOLOGY_CONNECTION* Connections;
    const KSCOMPONENTID* ComponentId;
};

struct KSFILTERFACTORY {
    const KSFILTER_DESCRIPTOR* FilterDescriptor;
    KSOBJECT_BAG Bag;
    PVOID Context;  // the driver's; each new filter's Context starts as this
};

struct KSFILTER {
    const KSFILTER_DESCRIPTOR* Descriptor;
    KSOBJECT_BAG Bag;
    PVOID Context;  // the driver's
};

// One instance of a pin type of a filter.
struct KSPIN {
    const KSPIN_DESCRIPTOR_EX* Descriptor;
    KSOBJECT_BAG Bag;
    PVOID Context;  // the driver's; the filter's Context until the pin's Create sets it
    ULONG Id;       // the pin type: index into the filter's pin descriptors
    ULONG Communication;
    BOOLEAN ConnectionIsExternal;
    KSPIN_INTERFACE ConnectionInterface;
    KSPIN_MEDIUM ConnectionMedium;
    KSPRIORITY ConnectionPriority;
    PKSDATAFORMAT ConnectionFormat;
    PVOID AttributeList;
    ULONG StreamHeaderSize;
    ULONG DataFlow;
    KSSTATE DeviceState;
    ULONG ResetState;
    KSSTATE ClientState;
};

// --- the driver and its devices --------------------------------------------------

// PASSIVE_LEVEL, from DriverEntry. Makes the framework the driver's AddDevice and its
// create, close, device-control, PnP and power dispatch; `descriptor` stays the
// driver's and must outlive it.
[[nodiscard]] NTSTATUS KsInitializeDriver(PDRIVER_OBJECT driverObject,
                                          const UNICODE_STRING* registryPath,
                                          const KSDEVICE_DESCRIPTOR* descriptor);
// The AddDevice KsInitializeDriver installs: makes the functional device object on
// `physicalDeviceObject` and its KSDEVICE, then calls the dispatch's Add. PASSIVE_LEVEL.
[[nodiscard]] NTSTATUS KsAddDevice(PDRIVER_OBJECT driverObject,
                                   PDEVICE_OBJECT physicalDeviceObject);

// PASSIVE_LEVEL. The device mutex; the owner may acquire again.
void KsAcquireDevice(PKSDEVICE device);
void KsReleaseDevice(PKSDEVICE device);
// The device any KS object (device, factory, filter, pin) belongs to.
PKSDEVICE KsGetDevice(PVOID object);
// The KSDEVICE of a functional device object the framework made; null for any other.
PKSDEVICE KsGetDeviceForDeviceObject(PDEVICE_OBJECT functionalDeviceObject);

// --- the object tree ---------------------------------------------------------------

// Children of a device are its factories, of a factory its filters, of a filter its
// pins, oldest first. The caller holds the parent's mutex (the device mutex for a
// device's or a factory's children, the filter's control mutex for its pins).
PVOID KsGetFirstChild(PVOID object);
PVOID KsGetNextSibling(PVOID object);
// The object one level up; null for a device.
PVOID KsGetParent(PVOID object);
inline PKSFILTERFACTORY KsFilterGetParentFilterFactory(PKSFILTER filter) {
    return static_cast<PKSFILTERFACTORY>(KsGetParent(filter));
}
// Instances of pin type `pinId` the filter has now. Under the filter's control mutex.
ULONG KsFilterGetChildPinCount(PKSFILTER filter, ULONG pinId);

// PASSIVE_LEVEL. The filter's control mutex, held by the framework around the
// filter's property handlers.
void KsFilterAcquireControl(PKSFILTER filter);
void KsFilterReleaseControl(PKSFILTER filter);

// --- object bags ---------------------------------------------------------------------

// Adds `item` to the bag; it is freed by `free` (ExFreePool when none) when the bag's
// object goes, or when it is removed with freeing. An item already in the bag stays
// once. STATUS_INSUFFICIENT_RESOURCES when pool runs out. Under the mutex of the bag's
// object (the device mutex for a device's bag, the control mutex for a filter's).
[[nodiscard]] NTSTATUS KsAddItemToObjectBag(KSOBJECT_BAG bag, PVOID item, PFNKSFREE free);
// Takes `item` out of the bag, freeing it when `free`; gives 1 when it was there, else 0.
ULONG KsRemoveItemFromObjectBag(KSOBJECT_BAG bag, PVOID item, BOOLEAN free);
// Makes *pointerToPointer point at a copy private to the object's bag (`newSize`
// bytes, the first `oldSize` copied, the rest zero, pool `tag`), unless it already
// points into an item of that bag. A descriptor the driver shares becomes its own.
[[nodiscard]] NTSTATUS _KsEdit(KSOBJECT_BAG bag, PVOID* pointerToPointer, ULONG newSize,
                               ULONG oldSize, ULONG tag);
template <typename Object, typename T>
[[nodiscard]] NTSTATUS KsEdit(Object* object, T** pointerToPointer, ULONG tag) {
    PVOID pointer = const_cast<std::remove_const_t<T>*>(*pointerToPointer);
    const NTSTATUS status = _KsEdit(object->Bag, &pointer, sizeof(T), sizeof(T), tag);
    *pointerToPointer = static_cast<T*>(pointer);
    return status;
}

// --- filter factories ------------------------------------------------------------------

// PASSIVE_LEVEL, under the device mutex. A factory of filters of `descriptor`, opened
// by clients through `referenceString` (compared without case; null: the device's own
// name) and published under each of the descriptor's categories. `sleep` and `wake`
// are called as the device leaves and returns to D0. The factory lives until the
// device is removed.
[[nodiscard]] NTSTATUS KsCreateFilterFactory(PDEVICE_OBJECT functionalDeviceObject,
                                             const KSFILTER_DESCRIPTOR* descriptor,
                                             const WCHAR* referenceString, PVOID securityDescriptor,
                                             ULONG createItemFlags, PFNKSFILTERFACTORYPOWER sleep,
                                             PFNKSFILTERFACTORYPOWER wake,
                                             PKSFILTERFACTORY* filterFactory);

// --- requests ----------------------------------------------------------------------------

// The filter a request is addressed to (a pin's request: the pin's filter), or null.
PKSFILTER KsGetFilterFromIrp(PIRP irp);
// The pin a request is addressed to, or null.
PKSPIN KsGetPinFromIrp(PIRP irp);
// The node id of a property or event request flagged TOPOLOGY, else 0xFFFFFFFF.
ULONG KsGetNodeIdFromIrp(PIRP irp);

// --- events ---------------------------------------------------------------------------

using PFNKSGENERATEEVENTCALLBACK = BOOLEAN (*)(PVOID context, PKSEVENT_ENTRY entry);

// Puts an enabled event's entry on the object's event list (from an add handler).
void KsAddEvent(PVOID object, PKSEVENT_ENTRY entry);
// Signals every event on the object's list of `eventSet` (any set when null) and
// `eventId` that `callBack` accepts (all when none). Up to DISPATCH_LEVEL; the
// callback runs at DISPATCH_LEVEL and must not wait.
void KsGenerateEvents(PVOID object, const GUID* eventSet, ULONG eventId, ULONG dataSize, PVOID data,
                      PFNKSGENERATEEVENTCALLBACK callBack, PVOID callBackContext);
inline void KsFilterGenerateEvents(PKSFILTER filter, const GUID* eventSet, ULONG eventId,
                                   ULONG dataSize, PVOID data, PFNKSGENERATEEVENTCALLBACK callBack,
                                   PVOID callBackContext) {
    KsGenerateEvents(filter, eventSet, eventId, dataSize, data, callBack, callBackContext);
}
