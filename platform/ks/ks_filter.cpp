// Filter factories and filters: a factory answers creates on its reference string with
// a filter of its descriptor; closing the handle frees the filter with its bag.
#include <algorithm>
#include <new>

#include "platform/io/call_driver.h"
#include "platform/io/device_interface.h"
#include "platform/kernel/verifier.h"
#include "platform/ks/ks_object.h"
#include "platform/registry/zw_registry.h"
#include "platform/sched/scheduler.h"

using platform::ks::Filter;
using platform::ks::FilterFactory;
using platform::ks::KsObject;
using platform::ks::ObjectHeader;
using platform::ks::ObjectType;

namespace platform::ks {
namespace {

// Information is always 0, so nothing is copied back to the caller. The status is returned so that
// callers can `return Complete(...)`.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Each category of the descriptor becomes a device interface of the physical device on
// the factory's reference string, enabled: clients find the filter through it. A
// device the Plug and Play manager does not know (a stack built by hand) has none.
void PublishCategories(PKSDEVICE device, const KSFILTER_DESCRIPTOR* descriptor,
                       const WCHAR* referenceString) {
    if (device->PhysicalDeviceObject == nullptr ||
        device->PhysicalDeviceObject->DeviceNode == nullptr) {
        return;
    }
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, referenceString);
    // A category whose registration fails is skipped, and the others are still published.
    for (ULONG i = 0; i < descriptor->CategoriesCount; ++i) {
        UNICODE_STRING link{};
        if (!NT_SUCCESS(IoRegisterDeviceInterface(device->PhysicalDeviceObject,
                                                  &descriptor->Categories[i], &reference, &link))) {
            continue;
        }
        (void)IoSetDeviceInterfaceState(&link, TRUE);
        // The symbolic link string comes from IoRegisterDeviceInterface and is freed once the
        // interface is enabled.
        RtlFreeUnicodeString(&link);
    }
}

// Only ASCII a-z are folded, so "global" matches "GLOBAL", while other characters must match
// exactly.
char16_t Fold(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Fold(a[i]) != Fold(b[i])) return false;
    }
    return true;
}

// Both casts are valid only when the header really belongs to an object of that kind.
FilterFactory* FactoryOf(ObjectHeader* header) {
    return CONTAINING_RECORD(header, FilterFactory, base.header);
}
Filter* FilterOfHeader(ObjectHeader* header) {
    return CONTAINING_RECORD(header, Filter, base.header);
}

// Under the device mutex.
FilterFactory* FindFactory(KsObject<KSDEVICE>* device, std::u16string_view name) {
    // Each child of the device is treated as a filter factory. The first one in list order whose
    // reference string matches wins, so a duplicate string later in the list is never found.
    for (LIST_ENTRY* link = device->header.children.Flink; link != &device->header.children;
         link = link->Flink) {
        FilterFactory* factory = FactoryOf(CONTAINING_RECORD(link, ObjectHeader, sibling));
        if (SameName(factory->referenceString, name)) return factory;
    }
    return nullptr;
}

// The caller must already have freed the bag. CreateFilter's failure path calls this under the
// device mutex, and CloseFilter only after unlinking the filter.
void FreeFilter(Filter* filter) {
    RetireHeader(&filter->base.header);
    filter->~Filter();
    ExFreePoolWithTag(filter, kObjectTag);
}

}  // namespace

// The order of the checks matters. Removal beats not-started. A create relative to an open file
// becomes a pin before any name lookup.
NTSTATUS CreateFilter(KsObject<KSDEVICE>* device, PIRP irp) {
    FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    const auto* extension =
        static_cast<DeviceExtension*>(device->object.FunctionalDeviceObject->DeviceExtension);
    if (extension->surpriseRemoved) return Complete(irp, STATUS_DEVICE_REMOVED);
    if (!device->object.Started) return Complete(irp, STATUS_DEVICE_NOT_READY);
    // A create relative to an open filter makes a pin.
    if (file->RelatedFileObject != nullptr) return CreatePin(device, irp);
    // Exactly one leading backslash is dropped: "\GLOBAL" becomes "GLOBAL". An empty name matches
    // only a factory whose reference string is empty.
    std::u16string_view name = View(file->FileName);
    if (!name.empty() && name.front() == u'\\') name.remove_prefix(1);

    platform::ks::LockDevice(&device->object);
    FilterFactory* factory = FindFactory(device, name);
    if (factory == nullptr) {
        platform::ks::UnlockDevice(&device->object);
        return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    }
    // The block is zeroed, then Filter is constructed in place. FreeFilter runs the destructor
    // before returning the block with the same tag.
    void* block = ExAllocatePoolZero(NonPagedPoolNx, sizeof(Filter), kObjectTag);
    if (block == nullptr) {
        platform::ks::UnlockDevice(&device->object);
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    auto* filter = new (block) Filter{};
    // The filter is made a child of the factory's header. DestroyFactories later finds leftover
    // filters through that list.
    InitializeHeader(&filter->base.header, ObjectType::kFilter, &factory->base.header, nullptr);
    // The list starts empty before the driver's Create, so DisableEventsOf on close finds a valid
    // list even if nothing was enabled.
    InitializeListHead(&filter->enabledEvents);
    KSFILTER& object = filter->base.object;
    object.Descriptor = factory->base.object.FilterDescriptor;
    object.Bag = &filter->base.header.bag;
    object.Context = factory->base.object.Context;
    filter->file = file;
    // The driver's Create runs under the new filter's control mutex, not the device's:
    // a Create that waits for anything the device mutex guards does not stop the device.
    LockControl(&object);
    // The control mutex is taken before the device mutex is let go, so the new filter, already a
    // child of the factory, is never left with neither mutex held.
    platform::ks::UnlockDevice(&device->object);

    const KSFILTER_DISPATCH* dispatch = object.Descriptor->Dispatch;
    // A descriptor without a Create dispatch counts as success.
    const NTSTATUS status = (dispatch != nullptr && dispatch->Create != nullptr)
                                ? dispatch->Create(&object, irp)
                                : STATUS_SUCCESS;
    // FsContext was never set, so no IRP can reach this filter. The bag goes under its control
    // mutex, and the filter is freed under the device mutex because it is still in the factory's
    // child list.
    if (!NT_SUCCESS(status)) {
        FreeBag(&filter->base.header.bag);
        UnlockControl(&object);
        platform::ks::LockDevice(&device->object);
        FreeFilter(filter);
        platform::ks::UnlockDevice(&device->object);
        return Complete(irp, status);
    }
    // FsContext is set only after Create succeeds. FilterOfIrp relies on it to find the filter.
    file->FsContext = filter;
    UnlockControl(&object);
    return Complete(irp, STATUS_SUCCESS);
}

// The filter leaves its factory under the device mutex first, so that no walk of the
// factory's filters finds it while its bag goes; the driver's Close and the bag go
// under its control mutex.
NTSTATUS CloseFilter(Filter* filter, PIRP irp) {
    KSFILTER& object = filter->base.object;
    PKSDEVICE device = KsGetDevice(&object);
    // The handle's enabled events are disabled before anything else. The tests expect one
    // RemoveEvent per event and no kEventTag blocks left once Close returns.
    DisableEventsOf(&filter->base.header, filter->file);
    platform::ks::LockDevice(device);
    RemoveEntryList(&filter->base.header.sibling);
    // The sibling link is left pointing at itself rather than into the factory's list.
    InitializeListHead(&filter->base.header.sibling);
    platform::ks::UnlockDevice(device);
    LockControl(&object);
    const KSFILTER_DISPATCH* dispatch = object.Descriptor->Dispatch;
    // The driver's Close status is ignored, so closing a filter always completes with success.
    if (dispatch != nullptr && dispatch->Close != nullptr) (void)dispatch->Close(&object, irp);
    // Once cleared, FilterOfIrp returns null for this file object.
    filter->file->FsContext = nullptr;
    FreeBag(&filter->base.header.bag);
    UnlockControl(&object);
    FreeFilter(filter);
    return Complete(irp, STATUS_SUCCESS);
}

// Runs under the device mutex. Each factory's remaining filters are drained first: their pins
// under the filter's control mutex, then their events. Their FsContext is cleared before the
// filter and finally the factory are freed.
void DestroyFactories(KsObject<KSDEVICE>* device) {
    platform::ks::LockDevice(&device->object);
    while (!IsListEmpty(&device->header.children)) {
        ObjectHeader* header =
            CONTAINING_RECORD(device->header.children.Flink, ObjectHeader, sibling);
        FilterFactory* factory = FactoryOf(header);
        // Filters outlive their factory only when handles were left open at removal.
        while (!IsListEmpty(&header->children)) {
            Filter* filter =
                FilterOfHeader(CONTAINING_RECORD(header->children.Flink, ObjectHeader, sibling));
            platform::ks::LockControl(&filter->base.object);
            FreePins(filter);
            platform::ks::UnlockControl(&filter->base.object);
            DisableEventsOf(&filter->base.header, filter->file);
            filter->file->FsContext = nullptr;
            FreeFilter(filter);
        }
        RetireHeader(header);
        factory->~FilterFactory();
        ExFreePoolWithTag(factory, kObjectTag);
    }
    platform::ks::UnlockDevice(&device->object);
}

namespace {

// The stride is the larger of the declared entry size and the struct's size, so extended entries
// are stepped by their own size. With 32-byte entries of a 24-byte struct, index 2 lies 64 bytes
// in. A declared size of 0 steps by the struct. Null means no array or an index at or past the
// count.
template <typename Descriptor>
const Descriptor* Element(const Descriptor* array, ULONG count, ULONG size, ULONG index) {
    if (array == nullptr || index >= count) return nullptr;
    const std::size_t stride = std::max<std::size_t>(size, sizeof(Descriptor));
    return reinterpret_cast<const Descriptor*>(reinterpret_cast<const UCHAR*>(array) +
                                               index * stride);
}

}  // namespace

const KSNODE_DESCRIPTOR* NodeOf(const KSFILTER_DESCRIPTOR& descriptor, ULONG nodeId) {
    return Element(descriptor.NodeDescriptors, descriptor.NodeDescriptorsCount,
                   descriptor.NodeDescriptorSize, nodeId);
}

const KSPIN_DESCRIPTOR_EX* PinOf(const KSFILTER_DESCRIPTOR& descriptor, ULONG pinId) {
    return Element(descriptor.PinDescriptors, descriptor.PinDescriptorsCount,
                   descriptor.PinDescriptorSize, pinId);
}

// The magic and type checks make a file whose FsContext is a pin, or anything else, yield null.
// KsGetFilterFromIrp then tries the pin.
Filter* FilterOfIrp(PIRP irp) {
    FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file == nullptr || file->FsContext == nullptr) return nullptr;
    auto* filter = static_cast<Filter*>(file->FsContext);
    if (filter->base.header.magic != kObjectMagic ||
        filter->base.header.type != ObjectType::kFilter) {
        return nullptr;
    }
    return filter;
}

}  // namespace platform::ks

NTSTATUS KsCreateFilterFactory(PDEVICE_OBJECT functionalDeviceObject,
                               const KSFILTER_DESCRIPTOR* descriptor, const WCHAR* referenceString,
                               PVOID, ULONG, PFNKSFILTERFACTORYPOWER sleep,
                               PFNKSFILTERFACTORYPOWER wake, PKSFILTERFACTORY* filterFactory) {
    // Cleared first, so every failing return leaves the caller's pointer null.
    if (filterFactory != nullptr) *filterFactory = nullptr;
    PKSDEVICE device = KsGetDeviceForDeviceObject(functionalDeviceObject);
    if (device == nullptr || descriptor == nullptr) return STATUS_INVALID_PARAMETER;
    ObjectHeader* deviceHeader = platform::ks::HeaderOf(device, "KsCreateFilterFactory");
    const platform::Scheduler* scheduler = platform::Scheduler::Current();
    // The caller must hold the device mutex (KsAcquireDevice). A call from any other fiber is
    // reported as a verifier violation.
    if (deviceHeader->mutex->owner != scheduler->CurrentFiber()) {
        platform::VerifierViolation(platform::Violation::kIoMisuse,
                                    "KsCreateFilterFactory without the device mutex "
                                    "(KsAcquireDevice)");
    }
    void* block =
        ExAllocatePoolZero(NonPagedPoolNx, sizeof(FilterFactory), platform::ks::kObjectTag);
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* factory = new (block) FilterFactory{};
    // The factory shares the device header's mutex.
    platform::ks::InitializeHeader(&factory->base.header, ObjectType::kFilterFactory, deviceHeader,
                                   deviceHeader->mutex);
    factory->base.object.FilterDescriptor = descriptor;
    factory->base.object.Bag = &factory->base.header.bag;
    if (referenceString != nullptr) factory->referenceString = referenceString;
    factory->sleep = sleep;
    factory->wake = wake;
    // A null reference string publishes no interfaces, and the factory keeps its default reference
    // string.
    if (referenceString != nullptr)
        platform::ks::PublishCategories(device, descriptor, referenceString);
    if (filterFactory != nullptr) *filterFactory = &factory->base.object;
    return STATUS_SUCCESS;
}

// For a pin's handle, this gives the filter that owns the pin.
PKSFILTER KsGetFilterFromIrp(PIRP irp) {
    Filter* filter = platform::ks::FilterOfIrp(irp);
    if (filter == nullptr) {
        platform::ks::Pin* pin = platform::ks::PinOfIrp(irp);
        if (pin != nullptr) filter = pin->filter;
    }
    return filter == nullptr ? nullptr : &filter->base.object;
}
