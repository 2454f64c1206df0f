// The framework as a driver's dispatch: AddDevice, create, close, device control and
// Plug and Play, and the KSDEVICE each device gets.
//
// PnP requests arrive serialised at PASSIVE_LEVEL. Start goes down the stack first and
// reaches the driver's Start when the devices below have started; stop and removal
// reach the driver first and then go down. A removal frees the device's factories, its
// object bag (the driver's device context with it) and the functional device object.
#include <new>

#include "platform/io/call_driver.h"
#include "platform/kernel/dispatcher.h"
#include "platform/ks/ks_object.h"

using platform::ks::DeviceExtension;
using platform::ks::Filter;
using platform::ks::KsObject;

namespace {

// Its address names the framework's block in each driver object.
constexpr char kDriverExtensionId = 0;

// Per-driver block that KsInitializeDriver allocates in the driver object under the address of
// kDriverExtensionId; it only remembers the device descriptor so that KsAddDevice can build each
// new device from it.
struct DriverState {
    const KSDEVICE_DESCRIPTOR* descriptor;
};

// Yields null for a driver that never went through KsInitializeDriver, because no extension exists
// under this id; KsAddDevice and KsGetDeviceForDeviceObject both rely on that null to refuse the
// driver.
const KSDEVICE_DESCRIPTOR* DescriptorOf(PDRIVER_OBJECT driver) {
    auto* state = static_cast<DriverState*>(
        IoGetDriverObjectExtension(driver, const_cast<char*>(&kDriverExtensionId)));
    return state == nullptr ? nullptr : state->descriptor;
}

// Reads the link KsAddDevice stores in the functional device object's extension; DestroyDevice
// sets it back to null, so after removal this yields null.
KsObject<KSDEVICE>* DeviceOf(PDEVICE_OBJECT fdo) {
    return static_cast<DeviceExtension*>(fdo->DeviceExtension)->device;
}

// A descriptor without a dispatch table gets an all-null table, so every caller can test each
// callback for null without first testing the table itself.
const KSDEVICE_DISPATCH* DispatchOf(const KSDEVICE& device) {
    static constexpr KSDEVICE_DISPATCH kNone = {};
    return device.Descriptor->Dispatch != nullptr ? device.Descriptor->Dispatch : &kNone;
}

// Stores the status and information and completes the IRP without a priority boost; the status
// comes back so a dispatch routine can return it directly. The IRP must not be touched after this
// call.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Only the missing file object is checked here; the IRP and its completion belong to CreateFilter,
// whose status is returned unchanged.
NTSTATUS DispatchCreate(PDEVICE_OBJECT fdo, PIRP irp) {
    KsObject<KSDEVICE>* device = DeviceOf(fdo);
    if (IoGetCurrentIrpStackLocation(irp)->FileObject == nullptr)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    return platform::ks::CreateFilter(device, irp);
}

// A pin's file is closed as a pin, otherwise as a filter; a file that names neither still closes
// with success, so close never fails.
NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp) {
    platform::ks::Pin* pin = platform::ks::PinOfIrp(irp);
    if (pin != nullptr) return platform::ks::ClosePin(pin, irp);
    Filter* filter = platform::ks::FilterOfIrp(irp);
    if (filter == nullptr) return Complete(irp, STATUS_SUCCESS);
    return platform::ks::CloseFilter(filter, irp);
}

// The last handle to the file closed: no request can name its events any more. The
// filter itself goes at close, when the last reference to the file goes.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT, PIRP irp) {
    // A pin's handle closing also stops the pin and cancels what it holds.
    platform::ks::Pin* pin = platform::ks::PinOfIrp(irp);
    if (pin != nullptr) return platform::ks::CleanupPin(pin, irp);
    Filter* filter = platform::ks::FilterOfIrp(irp);
    if (filter != nullptr) platform::ks::DisableEventsOf(&filter->base.header, filter->file);
    return Complete(irp, STATUS_SUCCESS);
}

// Pins answer their own requests. For a filter, only property, enable-event and disable-event
// requests are accepted, and this routine completes the IRP once for all three, so those handlers
// must not complete it.
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp) {
    platform::ks::Pin* pin = platform::ks::PinOfIrp(irp);
    if (pin != nullptr) return platform::ks::PinDeviceControl(pin, irp);
    Filter* filter = platform::ks::FilterOfIrp(irp);
    if (filter == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    NTSTATUS status;
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_KS_PROPERTY:
            status = platform::ks::DispatchProperty(filter, irp);
            break;
        case IOCTL_KS_ENABLE_EVENT:
            status = platform::ks::EnableEvent(filter, irp);
            break;
        case IOCTL_KS_DISABLE_EVENT:
            status = platform::ks::DisableEvent(filter, irp);
            break;
        default:
            // Only this case clears Information here; the three handlers set it themselves, as
            // EnableEvent and DisableEvent do first thing.
            irp->IoStatus.Information = 0;
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Under no lock: every open filter of the device, under the device mutex.
template <typename Visit>
void ForEachFilter(KsObject<KSDEVICE>* object, Visit visit) {
    // The device mutex is held for the whole two-level walk (the device's children are factories,
    // a factory's children are filters), so no child list changes under it; visit must not take
    // the device mutex again.
    platform::ks::LockDevice(&object->object);
    for (PVOID factory = KsGetFirstChild(&object->object); factory != nullptr;
         factory = KsGetNextSibling(factory)) {
        for (PVOID filter = KsGetFirstChild(factory); filter != nullptr;
             filter = KsGetNextSibling(filter)) {
            visit(CONTAINING_RECORD(platform::ks::HeaderOf(filter, "a filter walk"), Filter,
                                    base.header));
        }
    }
    platform::ks::UnlockDevice(&object->object);
}

// Runs on success, error and cancel alike, as the three TRUE arguments to IoSetCompletionRoutine
// ask. Returning STATUS_MORE_PROCESSING_REQUIRED halts completion, so the IRP stays with this
// driver for ForwardAndWait to read and complete.
NTSTATUS SignalLowerDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<KEVENT*>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and waits until the devices below completed it; the IRP is
// this driver's again afterwards, to complete.
NTSTATUS ForwardAndWait(const KSDEVICE& device, PIRP irp) {
    // The event may live on the stack because this routine does not return before the completion
    // routine has signalled it.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalLowerDone, &done, TRUE, TRUE, TRUE);
    // When the lower driver completes synchronously, the completion routine has already run and
    // the wait is skipped; either way the result is read from IoStatus, not from the return of
    // IoCallDriver.
    if (IoCallDriver(device.NextDeviceObject, irp) == STATUS_PENDING) {
        (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
}

// The lower driver reuses this stack location, so no completion routine of this driver runs; after
// IoCallDriver the IRP belongs to the drivers below and only their status is returned.
NTSTATUS PassDown(const KSDEVICE& device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(device.NextDeviceObject, irp);
}

// The order matters. fdo is read while the object still exists; factories go before the header so
// nothing below the device outlives it; the header is retired (with it the bag and the driver's
// context); the fdo is detached before it is deleted. KsAddDevice also calls this on failure, when
// NextDeviceObject can still be null.
void DestroyDevice(KsObject<KSDEVICE>* device) {
    PDEVICE_OBJECT fdo = device->object.FunctionalDeviceObject;
    platform::ks::DestroyFactories(device);
    platform::ks::RetireHeader(&device->header);
    if (device->object.NextDeviceObject != nullptr) IoDetachDevice(device->object.NextDeviceObject);
    static_cast<DeviceExtension*>(fdo->DeviceExtension)->device = nullptr;
    IoDeleteDevice(fdo);
    device->~KsObject<KSDEVICE>();
    ExFreePoolWithTag(device, platform::ks::kObjectTag);
}

// The driver's Start and PostStart run under the device mutex, as AVStream runs them.
NTSTATUS StartDevice(KsObject<KSDEVICE>* object, PIRP irp) {
    KSDEVICE& device = object->object;
    NTSTATUS status = ForwardAndWait(device, irp);
    const KSDEVICE_DISPATCH* dispatch = DispatchOf(device);
    platform::ks::LockDevice(&device);
    if (NT_SUCCESS(status) && dispatch->Start != nullptr) status = dispatch->Start(&device, irp);
    if (NT_SUCCESS(status)) {
        device.Started = TRUE;
        if (dispatch->PostStart != nullptr) status = dispatch->PostStart(&device);
    }
    platform::ks::UnlockDevice(&device);
    return Complete(irp, status, irp->IoStatus.Information);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    KsObject<KSDEVICE>* object = DeviceOf(fdo);
    KSDEVICE& device = object->object;
    const KSDEVICE_DISPATCH* dispatch = DispatchOf(device);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE:
            return StartDevice(object, irp);
        case IRP_MN_QUERY_STOP_DEVICE:
        // The driver can veto either query. A veto completes the IRP here and the request does not
        // go down; on success the status is set to success before passing down, as PnP expects of
        // a request this driver handled.
        case IRP_MN_QUERY_REMOVE_DEVICE: {
            const bool stop =
                IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_QUERY_STOP_DEVICE;
            PFNKSDEVICEIRP query = stop ? dispatch->QueryStop : dispatch->QueryRemove;
            platform::ks::LockDevice(&device);
            const NTSTATUS status = query != nullptr ? query(&device, irp) : STATUS_SUCCESS;
            platform::ks::UnlockDevice(&device);
            if (!NT_SUCCESS(status)) return Complete(irp, status);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(device, irp);
        }
        // The driver's return value is ignored: a cancel cannot fail, so it always succeeds and
        // goes down.
        case IRP_MN_CANCEL_STOP_DEVICE:
            if (dispatch->CancelStop != nullptr) dispatch->CancelStop(&device, irp);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(device, irp);
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            if (dispatch->CancelRemove != nullptr) dispatch->CancelRemove(&device, irp);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(device, irp);
        case IRP_MN_STOP_DEVICE:
            // Stop reaches the driver only if the device started, so a device whose start failed
            // gets no Stop; unlike start, no device mutex is taken.
            if (device.Started && dispatch->Stop != nullptr) dispatch->Stop(&device, irp);
            device.Started = FALSE;
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(device, irp);
        case IRP_MN_SURPRISE_REMOVAL:
            // Set before the pins are removed; the surprise-removal test expects later opens to
            // fail with STATUS_DEVICE_REMOVED while the filter that was already open still
            // answers.
            static_cast<DeviceExtension*>(fdo->DeviceExtension)->surpriseRemoved = true;
            // Streams end with the hardware: pins stop and give back what they hold.
            ForEachFilter(object, [](Filter* filter) { platform::ks::RemovePins(filter); });
            if (dispatch->SurpriseRemoval != nullptr) dispatch->SurpriseRemoval(&device, irp);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(device, irp);
        case IRP_MN_REMOVE_DEVICE: {
            // A device removed while started is stopped on the way.
            if (device.Started && dispatch->Stop != nullptr) dispatch->Stop(&device, irp);
            device.Started = FALSE;
            if (dispatch->Remove != nullptr) dispatch->Remove(&device, irp);
            irp->IoStatus.Status = STATUS_SUCCESS;
            // Must go down before DestroyDevice, which detaches from NextDeviceObject and deletes
            // the fdo; object and device are invalid after that call.
            const NTSTATUS status = PassDown(device, irp);
            DestroyDevice(object);
            return status;
        }
        case IRP_MN_QUERY_CAPABILITIES: {
            // The bus fills the capabilities first, and the driver's QueryCapabilities then
            // adjusts what came back.
            NTSTATUS status = ForwardAndWait(device, irp);
            DEVICE_CAPABILITIES* capabilities =
                IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
            if (NT_SUCCESS(status) && dispatch->QueryCapabilities != nullptr) {
                status = dispatch->QueryCapabilities(&device, irp, capabilities);
            }
            return Complete(irp, status, irp->IoStatus.Information);
        }
        default:
            // Other minor codes go down untouched, without any status being set here.
            return PassDown(device, irp);
    }
}

// Tells every factory of the device, and every pin of their filters, that the device
// leaves D0 (sleep) or returns to it (wake). Under the device mutex.
void TellFactories(KsObject<KSDEVICE>* object, DEVICE_POWER_STATE state) {
    for (PVOID child = KsGetFirstChild(&object->object); child != nullptr;
         child = KsGetNextSibling(child)) {
        auto* factory = CONTAINING_RECORD(platform::ks::HeaderOf(child, "a power change"),
                                          platform::ks::FilterFactory, base.header);
        PFNKSFILTERFACTORYPOWER callback = state == PowerDeviceD0 ? factory->wake : factory->sleep;
        if (callback != nullptr) callback(&factory->base.object, state);
        for (PVOID filter = KsGetFirstChild(child); filter != nullptr;
             filter = KsGetNextSibling(filter)) {
            platform::ks::TellPins(
                CONTAINING_RECORD(platform::ks::HeaderOf(filter, "a power change"), Filter,
                                  base.header),
                state);
        }
    }
}

// A device power change reaches the driver and its factories while the hardware is
// still powered: before the request goes down when leaving D0, after it came back when
// returning to D0. System power changes are recorded and go down. The driver's power
// callbacks and the sleep and wake callbacks run under the device mutex.
NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp) {
    KsObject<KSDEVICE>* object = DeviceOf(fdo);
    KSDEVICE& device = object->object;
    const KSDEVICE_DISPATCH* dispatch = DispatchOf(device);
    const IO_STACK_LOCATION& location = *IoGetCurrentIrpStackLocation(irp);
    const auto& power = location.Parameters.Power;
    // The driver sees the proposed and current states of both kinds. For a device query the two
    // system states are both the current one; for a system query the two device states are both
    // the current one. A veto completes the IRP here.
    if (location.MinorFunction == IRP_MN_QUERY_POWER && dispatch->QueryPower != nullptr) {
        const bool ofDevice = power.Type == DevicePowerState;
        platform::ks::LockDevice(&device);
        const NTSTATUS status = dispatch->QueryPower(
            &device, irp, ofDevice ? power.State.DeviceState : device.DevicePowerState,
            device.DevicePowerState, ofDevice ? device.SystemPowerState : power.State.SystemState,
            device.SystemPowerState);
        platform::ks::UnlockDevice(&device);
        if (!NT_SUCCESS(status)) return Complete(irp, status);
    }
    // Any request other than a set, including a query the driver accepted, goes down unchanged.
    if (location.MinorFunction != IRP_MN_SET_POWER) return PassDown(device, irp);
    if (power.Type == SystemPowerState) {
        // A system state is only recorded; the driver is not called for it.
        device.SystemPowerState = power.State.SystemState;
        return PassDown(device, irp);
    }
    const DEVICE_POWER_STATE to = power.State.DeviceState;
    const DEVICE_POWER_STATE from = device.DevicePowerState;
    // An unchanged state reaches nobody: the power test sends D3 twice and logs a single sleep.
    if (to == from) return PassDown(device, irp);
    // Any target other than D0, including one low state to another, runs the factories first and
    // then the driver's SetPower, records the state and only then sends the request down, so the
    // hardware is still powered while they run.
    if (to != PowerDeviceD0) {
        platform::ks::LockDevice(&device);
        TellFactories(object, to);
        if (dispatch->SetPower != nullptr) dispatch->SetPower(&device, irp, to, from);
        device.DevicePowerState = to;
        platform::ks::UnlockDevice(&device);
        return PassDown(device, irp);
    }
    // Going to D0, the devices below power up first. The state is recorded before SetPower so the
    // driver already sees D0, and factories are told last. If the lower devices fail, nothing is
    // called and the old state stays.
    const NTSTATUS status = ForwardAndWait(device, irp);
    if (NT_SUCCESS(status)) {
        platform::ks::LockDevice(&device);
        device.DevicePowerState = to;
        if (dispatch->SetPower != nullptr) dispatch->SetPower(&device, irp, to, from);
        TellFactories(object, to);
        platform::ks::UnlockDevice(&device);
    }
    return Complete(irp, status, irp->IoStatus.Information);
}

}  // namespace

// The descriptor is stored by pointer, not copied, so it must outlive the driver. A second call
// for the same driver object fails, because IoAllocateDriverObjectExtension refuses a second block
// under the same id.
NTSTATUS KsInitializeDriver(PDRIVER_OBJECT driverObject, const UNICODE_STRING*,
                            const KSDEVICE_DESCRIPTOR* descriptor) {
    PVOID block = nullptr;
    const NTSTATUS status = IoAllocateDriverObjectExtension(
        driverObject, const_cast<char*>(&kDriverExtensionId), sizeof(DriverState), &block);
    if (!NT_SUCCESS(status)) return status;
    static_cast<DriverState*>(block)->descriptor = descriptor;
    driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driverObject->DriverExtension->AddDevice = KsAddDevice;
    return STATUS_SUCCESS;
}

// The extension is linked before attaching, Add runs after attaching so the driver sees
// NextDeviceObject, and one factory is made per filter descriptor, each under the device mutex.
// The first failure stops the sequence, and DestroyDevice frees whatever was made so far.
NTSTATUS KsAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
    const KSDEVICE_DESCRIPTOR* descriptor = DescriptorOf(driverObject);
    if (descriptor == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driverObject, sizeof(DeviceExtension), nullptr, FILE_DEVICE_KS,
                                     0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    void* block =
        ExAllocatePoolZero(NonPagedPoolNx, sizeof(KsObject<KSDEVICE>), platform::ks::kObjectTag);
    if (block == nullptr) {
        // The object was never allocated, so only the device object is deleted.
        IoDeleteDevice(fdo);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* object = new (block) KsObject<KSDEVICE>{};
    platform::ks::InitializeHeader(&object->header, platform::ks::ObjectType::kDevice, nullptr,
                                   nullptr);
    KSDEVICE& device = object->object;
    device.Descriptor = descriptor;
    device.Bag = &object->header.bag;
    device.FunctionalDeviceObject = fdo;
    device.PhysicalDeviceObject = physicalDeviceObject;
    device.SystemPowerState = PowerSystemWorking;
    device.DevicePowerState = PowerDeviceD0;
    static_cast<DeviceExtension*>(fdo->DeviceExtension)->device = object;
    // Can be null if attaching fails; DestroyDevice tests for that before detaching.
    device.NextDeviceObject = IoAttachDeviceToDeviceStack(fdo, physicalDeviceObject);

    const KSDEVICE_DISPATCH* dispatch = DispatchOf(device);
    status = dispatch->Add != nullptr ? dispatch->Add(&device) : STATUS_SUCCESS;
    for (ULONG i = 0; NT_SUCCESS(status) && i < descriptor->FilterDescriptorsCount; ++i) {
        platform::ks::LockDevice(&device);
        PKSFILTERFACTORY factory = nullptr;
        status = KsCreateFilterFactory(fdo, descriptor->FilterDescriptors[i], nullptr, nullptr, 0,
                                       nullptr, nullptr, &factory);
        platform::ks::UnlockDevice(&device);
    }
    if (!NT_SUCCESS(status)) {
        DestroyDevice(object);
        return status;
    }
    // Cleared only after everything succeeded, so a half-built device never takes requests.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

PKSDEVICE KsGetDeviceForDeviceObject(PDEVICE_OBJECT functionalDeviceObject) {
    // These tests refuse device objects of other drivers: the PnP test passes the bus device and
    // gets null. A removed device, whose link DestroyDevice cleared, also gives null.
    if (functionalDeviceObject == nullptr ||
        DescriptorOf(functionalDeviceObject->DriverObject) == nullptr ||
        functionalDeviceObject->DeviceExtension == nullptr ||
        functionalDeviceObject->DeviceType != FILE_DEVICE_KS) {
        return nullptr;
    }
    KsObject<KSDEVICE>* object = DeviceOf(functionalDeviceObject);
    return object == nullptr ? nullptr : &object->object;
}
