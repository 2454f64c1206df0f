// Pins: a create relative to an open filter names a pin type and carries a
// KSPIN_CONNECT and a format; the framework checks them against the pin descriptor,
// lets the driver's SetDataFormat and Create accept them, and then serves the pin's
// handle: its state (KSPROPSETID_Connection), resets, stream requests (ks_stream.cpp),
// and its cleanup and close. A pin's state moves one step at a time through the
// driver's SetDeviceState, under the filter's control mutex.
#include <cstring>
#include <new>
#include <string_view>

#include "platform/io/call_driver.h"
#include "platform/kernel/verifier.h"
#include "platform/ks/ks_object.h"

namespace platform::ks {
namespace {

constexpr ULONG kFormatTag = PoolTag("KsFm");  // a pin's connection format

// Every create, cleanup and close path ends here, so the IRP completes once with Information 0,
// and the caller returns the same status the IRP carries.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Valid only for the header inside a Pin. PinOfIrp checks the type first; RemovePins, FreePins and
// TellPins treat every child of a filter as a pin.
Pin* PinOfHeader(ObjectHeader* header) {
    return CONTAINING_RECORD(header, Pin, base.header);
}

// The bytes a pin-create name carries after KSSTRING_Pin and a backslash, two to a
// character; false when the name has another form.
bool RequestBytes(std::u16string_view name, std::basic_string<UCHAR>* bytes) {
    // One leading backslash is allowed. A name that is exactly the prefix, or whose prefix is not
    // followed by a backslash, is refused. Each character gives its low byte then its high byte,
    // so the character 0x0201 yields 0x01, 0x02 and the structures come back in memory order.
    if (!name.empty() && name.front() == u'\\') name.remove_prefix(1);
    const std::u16string_view prefix = KSSTRING_Pin;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix ||
        name[prefix.size()] != u'\\') {
        return false;
    }
    name.remove_prefix(prefix.size() + 1);
    bytes->clear();
    for (char16_t c : name) {
        bytes->push_back(static_cast<UCHAR>(c & 0xFF));
        bytes->push_back(static_cast<UCHAR>(c >> 8));
    }
    return true;
}

// An empty list means the pin type offers only the standard entry. For example, InterfacesCount 0
// accepts only KSINTERFACESETID_Standard with KSINTERFACE_STANDARD_STREAMING.
bool Offers(const KSIDENTIFIER* list, ULONG count, const KSIDENTIFIER& wanted,
            const GUID& standardSet, ULONG standardId) {
    if (count == 0) return wanted.Set == standardSet && wanted.Id == standardId;
    for (ULONG i = 0; i < count; ++i) {
        if (list[i].Set == wanted.Set && list[i].Id == wanted.Id) return true;
    }
    return false;
}

// GUID_NULL in the range acts as a wildcard. GUID_NULL in the format matches only a range that
// also has GUID_NULL.
bool GuidMatches(const GUID& range, const GUID& format) {
    return range == GUID_NULL || range == format;
}

// The pin's data ranges in order that the format's GUIDs fit; each is offered to the
// driver's SetDataFormat until one is taken. Under the filter's control mutex.
NTSTATUS MatchFormat(KSPIN& pin) {
    const KSPIN_DESCRIPTOR& descriptor = pin.Descriptor->PinDescriptor;
    const KSPIN_DISPATCH* dispatch = pin.Descriptor->Dispatch;
    const KSDATAFORMAT& format = *pin.ConnectionFormat;
    NTSTATUS status = STATUS_NO_MATCH;
    for (ULONG i = 0; i < descriptor.DataRangesCount; ++i) {
        const KSDATARANGE* range = descriptor.DataRanges[i];
        if (!GuidMatches(range->MajorFormat, format.MajorFormat) ||
            !GuidMatches(range->SubFormat, format.SubFormat) ||
            !GuidMatches(range->Specifier, format.Specifier)) {
            continue;
        }
        // Without a driver SetDataFormat, the first range whose three GUIDs fit is accepted.
        if (dispatch == nullptr || dispatch->SetDataFormat == nullptr) return STATUS_SUCCESS;
        status = dispatch->SetDataFormat(&pin, nullptr, nullptr, range, nullptr);
        // STATUS_NO_MATCH moves on to the next fitting range; any other answer, success or
        // failure, ends the search with that status.
        if (status != STATUS_NO_MATCH) return status;
    }
    // STATUS_NO_MATCH when no range fits, or when the driver declined every fitting one.
    return status;
}

void FreePin(Pin* pin) {
    // RetireHeader unlinks the pin from its filter and frees its bag, which includes the
    // connection format through FreeFormat, before the destructor runs and the block goes back
    // with the tag CreatePin allocated it with.
    RetireHeader(&pin->base.header);
    pin->~Pin();
    ExFreePoolWithTag(pin, kObjectTag);
}

void FreeFormat(PVOID format) {
    ExFreePoolWithTag(format, kFormatTag);
}

// Under the filter's control mutex: steps the pin's state one state at a time towards
// `target` through the driver's SetDeviceState; a refused step ends the walk there.
NTSTATUS StepState(Pin* pin, KSSTATE target) {
    KSPIN& object = pin->base.object;
    const KSPIN_DISPATCH* dispatch = object.Descriptor->Dispatch;
    // ClientState takes the target first. A refused step sets it back to the last state reached,
    // where DeviceState also stays. For example, going from STOP to RUN with RUN refused leaves
    // both at PAUSE and returns the driver's status.
    object.ClientState = target;
    while (object.DeviceState != target) {
        const KSSTATE from = object.DeviceState;
        // KSSTATE is ordered STOP, ACQUIRE, PAUSE, RUN, so each pass moves exactly one state
        // towards the target.
        const auto to = static_cast<KSSTATE>(target > from ? from + 1 : from - 1);
        if (dispatch != nullptr && dispatch->SetDeviceState != nullptr) {
            const NTSTATUS status = dispatch->SetDeviceState(&object, to, from);
            if (!NT_SUCCESS(status)) {
                object.ClientState = from;
                return status;
            }
        }
        object.DeviceState = to;
        // A stopped pin keeps no frames; the driver's Reset hears of every flush.
        if (to == KSSTATE_STOP) {
            FlushQueue(pin);
            if (dispatch != nullptr && dispatch->Reset != nullptr) dispatch->Reset(&object);
        }
        // Only upward walks that reach PAUSE or RUN wake processing; stepping down from RUN to
        // PAUSE does not.
        if (to >= KSSTATE_PAUSE && target > from) ProcessingMayStart(pin);
    }
    return STATUS_SUCCESS;
}

NTSTATUS GetState(PIRP irp, PKSIDENTIFIER, PVOID data) {
    // Reports DeviceState, the state the driver accepted, not the ClientState that was asked for.
    const KSSTATE state = KsGetPinFromIrp(irp)->DeviceState;
    std::memcpy(data, &state, sizeof state);
    irp->IoStatus.Information = sizeof state;
    return STATUS_SUCCESS;
}

NTSTATUS SetState(PIRP irp, PKSIDENTIFIER, PVOID data) {
    ULONG target;
    std::memcpy(&target, data, sizeof target);
    // target is unsigned, so any value past RUN, including one that would be negative as a signed
    // number, is refused.
    if (target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
    Pin* pin = PinOfIrp(irp);
    // Once the device is removed, only a walk down to STOP is accepted.
    if (pin->removed && target != KSSTATE_STOP) return STATUS_DEVICE_REMOVED;
    return StepState(pin, static_cast<KSSTATE>(target));
}

// The only pin property the framework answers: the connection state, with both a get and a set,
// and a minimum data length of one ULONG.
constexpr KSPROPERTY_ITEM kConnectionItems[] = {
    {KSPROPERTY_CONNECTION_STATE, GetState, sizeof(KSPROPERTY), sizeof(ULONG), SetState, nullptr, 0,
     nullptr, nullptr, 0},
};
constexpr KSPROPERTY_SET kPinSets[] = {
    {&KSPROPSETID_Connection, 1, kConnectionItems, 0, nullptr},
};
// One property set, and no methods or events.
constexpr KSAUTOMATION_TABLE kPinTable = {
    1, sizeof(KSPROPERTY_ITEM), kPinSets, 0, 0, nullptr, 0, 0, nullptr};

// IOCTL_KS_RESET_STATE: the driver's Reset sees the new ResetState; a reset's
// beginning cancels what is queued, its end lets processing go on.
NTSTATUS Reset(Pin* pin, PIRP irp) {
    const IO_STACK_LOCATION& location = *IoGetCurrentIrpStackLocation(irp);
    const auto& parameters = location.Parameters.DeviceIoControl;
    ULONG value;
    // The value comes straight from the caller's Type3InputBuffer, not from a request copy.
    if (parameters.InputBufferLength < sizeof value || parameters.Type3InputBuffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memcpy(&value, parameters.Type3InputBuffer, sizeof value);
    if (value != KSRESET_BEGIN && value != KSRESET_END) return STATUS_INVALID_PARAMETER;
    KSPIN& object = pin->base.object;
    platform::ks::LockControl(&pin->filter->base.object);
    // The driver's Reset runs under the control mutex and sees the new ResetState. On a begin, it
    // does so before the queue is flushed; on an end, before processing is allowed again.
    object.ResetState = value;
    const KSPIN_DISPATCH* dispatch = object.Descriptor->Dispatch;
    if (dispatch != nullptr && dispatch->Reset != nullptr) dispatch->Reset(&object);
    platform::ks::UnlockControl(&pin->filter->base.object);
    if (value == KSRESET_BEGIN) {
        FlushQueue(pin);
    } else {
        ProcessingMayStart(pin);
    }
    return STATUS_SUCCESS;
}

// Walks the pin down to STOP whatever the driver answers (the handle or the device is
// going), and cancels what is left. PASSIVE_LEVEL.
void ForceStop(Pin* pin) {
    // What the pin holds ends cancelled, also what the driver lets go while it stops.
    FlushQueue(pin);
    // LockControl nests, so ForceStop may also be called from RemovePins while the mutex is
    // already held.
    platform::ks::LockControl(&pin->filter->base.object);
    while (pin->base.object.DeviceState != KSSTATE_STOP) {
        if (!NT_SUCCESS(StepState(pin, KSSTATE_STOP))) {
            // The driver refused a step: it still goes.
            pin->base.object.DeviceState = static_cast<KSSTATE>(pin->base.object.DeviceState - 1);
            if (pin->base.object.DeviceState == KSSTATE_STOP) FlushQueue(pin);
        }
    }
    platform::ks::UnlockControl(&pin->filter->base.object);
    // Catches frames the driver released while it was stopping.
    FlushQueue(pin);
}

// The pin goes: the driver's Close, then its bag. Under the filter's control mutex.
void RetirePin(Pin* pin, PIRP irp) {
    // Must come before Close and the free, so no deferred run touches the pin while it is being
    // torn down.
    StopDeferredProcessing(pin);
    KSPIN& object = pin->base.object;
    const KSPIN_DISPATCH* dispatch = object.Descriptor->Dispatch;
    if (dispatch != nullptr && dispatch->Close != nullptr) (void)dispatch->Close(&object, irp);
    // Later requests on this handle then find no pin through PinOfIrp, rather than freed memory.
    if (pin->file != nullptr) pin->file->FsContext = nullptr;
    FreePin(pin);
}

}  // namespace

Pin* PinOfIrp(PIRP irp) {
    FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file == nullptr || file->FsContext == nullptr) return nullptr;
    auto* header = static_cast<ObjectHeader*>(file->FsContext);
    // FsContext may be a filter's header, because filter handles use the same field; the magic and
    // type checks tell the two apart.
    if (header->magic != kObjectMagic || header->type != ObjectType::kPin) return nullptr;
    return PinOfHeader(header);
}

const KSAUTOMATION_TABLE& PinPropertyTable() {
    return kPinTable;
}

NTSTATUS CreatePin(KsObject<KSDEVICE>* device, PIRP irp) {
    (void)device;
    FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    FILE_OBJECT* related = file->RelatedFileObject;
    // base.header is the first member of Filter, so a header pointer kept in FsContext is also the
    // Filter pointer. The magic and type checks below decide whether it really is one.
    auto* filter = static_cast<Filter*>(related->FsContext);
    if (filter == nullptr || filter->base.header.magic != kObjectMagic ||
        filter->base.header.type != ObjectType::kFilter) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    std::basic_string<UCHAR> bytes;
    if (!RequestBytes(View(file->FileName), &bytes)) return Complete(irp, STATUS_INVALID_PARAMETER);
    if (bytes.size() < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) {
        return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
    }
    KSPIN_CONNECT connect;
    std::memcpy(&connect, bytes.data(), sizeof connect);
    KSDATAFORMAT header;
    std::memcpy(&header, bytes.data() + sizeof connect, sizeof header);
    // Everything after the KSPIN_CONNECT, including any padding the last character added.
    const std::size_t formatBytes = bytes.size() - sizeof connect;
    // Padding a character may add after an odd-sized format is allowed.
    if (header.FormatSize < sizeof(KSDATAFORMAT) || header.FormatSize > formatBytes) {
        return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
    }
    KSFILTER& filterObject = filter->base.object;
    // PinOf returns null for a PinId the filter descriptor lacks.
    const KSPIN_DESCRIPTOR_EX* descriptor = PinOf(*filterObject.Descriptor, connect.PinId);
    if (descriptor == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER);
    const KSPIN_DESCRIPTOR& pinType = descriptor->PinDescriptor;
    // Only a client's own buffers: no connections between pins here.
    if (connect.PinToHandle != nullptr) return Complete(irp, STATUS_NOT_SUPPORTED);
    // A client may open only pins that act as a sink, or as both sink and source.
    if (pinType.Communication != KSPIN_COMMUNICATION_SINK &&
        pinType.Communication != KSPIN_COMMUNICATION_BOTH) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    if (!Offers(pinType.Interfaces, pinType.InterfacesCount, connect.Interface,
                KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING) ||
        !Offers(pinType.Mediums, pinType.MediumsCount, connect.Medium, KSMEDIUMSETID_Standard,
                KSMEDIUM_TYPE_ANYINSTANCE)) {
        return Complete(irp, STATUS_NO_MATCH);
    }

    // The mutex is held from the instance check until FsContext is set, and the new pin becomes a
    // child inside it. Two creates therefore cannot both pass the count. For example, with
    // InstancesPossible 1 and one pin open, a second create gets STATUS_UNSUCCESSFUL.
    platform::ks::LockControl(&filterObject);
    if (descriptor->InstancesPossible != KSINSTANCE_INDETERMINATE &&
        KsFilterGetChildPinCount(&filterObject, connect.PinId) >= descriptor->InstancesPossible) {
        platform::ks::UnlockControl(&filterObject);
        return Complete(irp, STATUS_UNSUCCESSFUL);
    }
    void* block = ExAllocatePoolZero(NonPagedPoolNx, sizeof(Pin), kObjectTag);
    auto* format = static_cast<KSDATAFORMAT*>(
        ExAllocatePoolZero(NonPagedPoolNx, header.FormatSize, kFormatTag));
    if (block == nullptr || format == nullptr) {
        if (block != nullptr) ExFreePoolWithTag(block, kObjectTag);
        if (format != nullptr) ExFreePoolWithTag(format, kFormatTag);
        platform::ks::UnlockControl(&filterObject);
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    std::memcpy(format, bytes.data() + sizeof connect, header.FormatSize);
    auto* pin = new (block) Pin{};
    // The pin uses its filter's mutex as its control mutex, which is what KsPinAcquireControl
    // takes.
    InitializeHeader(&pin->base.header, ObjectType::kPin, &filter->base.header,
                     filter->base.header.mutex);
    pin->filter = filter;
    pin->file = file;
    KSPIN& object = pin->base.object;
    object.Descriptor = descriptor;
    object.Bag = &pin->base.header.bag;
    // Copies the filter's Context pointer at creation; a later change to the filter's Context does
    // not reach the pin.
    object.Context = filterObject.Context;
    object.Id = connect.PinId;
    object.Communication = pinType.Communication;
    object.ConnectionIsExternal = TRUE;
    object.ConnectionInterface = connect.Interface;
    object.ConnectionMedium = connect.Medium;
    object.ConnectionPriority = connect.Priority;
    object.ConnectionFormat = format;
    object.StreamHeaderSize = sizeof(KSSTREAM_HEADER);
    object.DataFlow = pinType.DataFlow;
    object.DeviceState = KSSTATE_STOP;
    object.ClientState = KSSTATE_STOP;
    object.ResetState = KSRESET_END;
    // The queue is set up before SetDataFormat and Create run, so the driver sees a complete pin.
    InitializeQueue(pin);

    // Once in the bag, the format is freed with the pin. If adding it fails, it is freed here
    // instead, so either way it is freed once.
    NTSTATUS status = KsAddItemToObjectBag(object.Bag, format, FreeFormat);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(format, kFormatTag);
    } else {
        status = MatchFormat(object);
    }
    const KSPIN_DISPATCH* dispatch = descriptor->Dispatch;
    if (NT_SUCCESS(status) && dispatch != nullptr && dispatch->Create != nullptr) {
        status = dispatch->Create(&object, irp);
    }
    if (!NT_SUCCESS(status)) {
        // The driver's Close is not called on this path; RetireHeader unlinks the pin and frees
        // its bag.
        FreePin(pin);
        platform::ks::UnlockControl(&filterObject);
        return Complete(irp, status);
    }
    // FsContext is set only on success, so PinOfIrp never finds a half-made pin.
    file->FsContext = &pin->base.header;
    platform::ks::UnlockControl(&filterObject);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS CleanupPin(Pin* pin, PIRP irp) {
    // The pin stays alive for ClosePin, which forces STOP again.
    ForceStop(pin);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS ClosePin(Pin* pin, PIRP irp) {
    KSFILTER* filter = &pin->filter->base.object;
    // ForceStop takes and releases the control mutex itself; RetirePin then runs under a fresh
    // hold.
    ForceStop(pin);
    platform::ks::LockControl(filter);
    RetirePin(pin, irp);
    platform::ks::UnlockControl(filter);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS PinDeviceControl(Pin* pin, PIRP irp) {
    NTSTATUS status;
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_KS_PROPERTY:
            // DispatchPinProperty sets Information itself, so it is not cleared here.
            status = DispatchPinProperty(pin, irp);
            break;
        case IOCTL_KS_WRITE_STREAM:
        case IOCTL_KS_READ_STREAM:
            status = QueueStreamIrp(pin, irp);
            // A stream IRP the pin now holds is completed by the queue code, not here; any other
            // status completes it now.
            if (status == STATUS_PENDING) return status;
            break;
        case IOCTL_KS_RESET_STATE:
            irp->IoStatus.Information = 0;
            status = Reset(pin, irp);
            break;
        default:
            irp->IoStatus.Information = 0;
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void RemovePins(Filter* filter) {
    platform::ks::LockControl(&filter->base.object);
    ObjectHeader& header = filter->base.header;
    for (LIST_ENTRY* link = header.children.Flink; link != &header.children; link = link->Flink) {
        Pin* pin = PinOfHeader(CONTAINING_RECORD(link, ObjectHeader, sibling));
        ForceStop(pin);
        KIRQL irql;
        KeAcquireSpinLock(&pin->queueLock, &irql);
        // Set under queueLock so the queue code reads it consistently. From then on SetState
        // accepts only STOP.
        pin->removed = true;
        KeReleaseSpinLock(&pin->queueLock, irql);
    }
    platform::ks::UnlockControl(&filter->base.object);
}

void FreePins(Filter* filter) {
    ObjectHeader& header = filter->base.header;
    while (!IsListEmpty(&header.children)) {
        // Always the first child, because RetirePin unlinks it through RetireHeader. Close is
        // called with a null IRP.
        Pin* pin = PinOfHeader(CONTAINING_RECORD(header.children.Flink, ObjectHeader, sibling));
        ForceStop(pin);
        RetirePin(pin, nullptr);
    }
}

// Each pin's callback runs under its processing mutex, as AVStream runs it: no Process
// runs meanwhile.
void TellPins(Filter* filter, DEVICE_POWER_STATE state) {
    platform::ks::LockControl(&filter->base.object);
    ObjectHeader& header = filter->base.header;
    for (LIST_ENTRY* link = header.children.Flink; link != &header.children; link = link->Flink) {
        Pin* pin = PinOfHeader(CONTAINING_RECORD(link, ObjectHeader, sibling));
        // D0 chooses wake; every other power state chooses sleep. A pin with no callback for the
        // chosen case is skipped.
        PFNKSPINPOWER callback = state == PowerDeviceD0 ? pin->wake : pin->sleep;
        if (callback == nullptr) continue;
        HoldProcessing(pin);
        callback(&pin->base.object, state);
        ReleaseProcessing(pin);
    }
    platform::ks::UnlockControl(&filter->base.object);
}

}  // namespace platform::ks

PKSPIN KsGetPinFromIrp(PIRP irp) {
    platform::ks::Pin* pin = platform::ks::PinOfIrp(irp);
    // Null when the request's file object leads to no pin.
    return pin == nullptr ? nullptr : &pin->base.object;
}

void KsPinAcquireControl(PKSPIN pin) {
    // A pin's control mutex is its filter's, the one CreatePin gave it.
    KsFilterAcquireControl(KsPinGetParentFilter(pin));
}

void KsPinReleaseControl(PKSPIN pin) {
    KsFilterReleaseControl(KsPinGetParentFilter(pin));
}

PKSFILTER KsPinGetParentFilter(PKSPIN pin) {
    // The parent of a pin made by CreatePin is its filter's header, so the cast holds for those
    // pins.
    return static_cast<PKSFILTER>(KsGetParent(pin));
}

NTSTATUS KsPinGetReferenceClockInterface(PKSPIN pin, IKsReferenceClock** interface) {
    (void)platform::ks::HeaderOf(pin, "KsPinGetReferenceClockInterface");
    // Clocks come from a connection to a clock pin, which no client here makes.
    *interface = nullptr;
    // Always this status, with a null interface.
    return STATUS_DEVICE_NOT_READY;
}

void KsPinRegisterPowerCallbacks(PKSPIN object, PFNKSPINPOWER sleep, PFNKSPINPOWER wake) {
    auto* pin = CONTAINING_RECORD(platform::ks::HeaderOf(object, "KsPinRegisterPowerCallbacks"),
                                  platform::ks::Pin, base.header);
    // A later call replaces both callbacks; a null one makes TellPins skip that case.
    pin->sleep = sleep;
    pin->wake = wake;
}
