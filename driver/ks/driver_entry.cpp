/*
 * Connects the driver to the kernel streaming framework. DriverEntry hands over a device
 * descriptor whose dispatch table sends each Plug and Play step to the AudioDevice kept in the
 * framework device's Context, then adds its own shutdown handler. Add creates that AudioDevice and
 * puts a reference to it in the device's object bag, whose release routine drops that reference
 * when the bag is freed. The stop and remove queries share one handler that always approves, and
 * their cancels share another.
 */
#include "driver/ks/driver_entry.h"

#include "driver/ks/audio_device.h"
#include "platform/io/call_driver.h"
#include "platform/io/device_interface.h"

namespace {

NTSTATUS Add(PKSDEVICE ksDevice) {
    AudioDevice* device = nullptr;
    NTSTATUS status = AudioDevice::Create(&device);
    if (!NT_SUCCESS(status)) return status;
    (void)device->Init(ksDevice);
    KsAcquireDevice(ksDevice);
    status = KsAddItemToObjectBag(ksDevice->Bag, device, AudioDevice::ReleaseFromBag);
    KsReleaseDevice(ksDevice);
    if (NT_SUCCESS(status)) {
        device->AddRef();  // the bag's
        // Context is set only once the bag holds a reference, so the pointer it keeps lives at
        // least as long as the bag.
        ksDevice->Context = device;
    }
    // Drops the reference Add got from Create; only the bag's reference, taken on success, is left
    // to keep the device.
    device->Release();
    return status;
}

NTSTATUS Start(PKSDEVICE ksDevice, PIRP) {
    return AudioDeviceOf(ksDevice)->Start();
}

NTSTATUS Query(PKSDEVICE ksDevice, PIRP) {
    // Returns success whatever the device does, so neither stop nor remove is ever refused here.
    AudioDeviceOf(ksDevice)->QueryStopOrRemove();
    return STATUS_SUCCESS;
}

void Cancel(PKSDEVICE ksDevice, PIRP) {
    AudioDeviceOf(ksDevice)->CancelStopOrRemove();
}

void Stop(PKSDEVICE ksDevice, PIRP) {
    AudioDeviceOf(ksDevice)->Stop();
}

void Remove(PKSDEVICE ksDevice, PIRP) {
    AudioDeviceOf(ksDevice)->Remove();
}

void SurpriseRemoval(PKSDEVICE ksDevice, PIRP) {
    AudioDeviceOf(ksDevice)->SurpriseRemoval();
}

NTSTATUS QueryCapabilities(PKSDEVICE, PIRP, DEVICE_CAPABILITIES* capabilities) {
    // Lets the device be unplugged without a prior remove query.
    capabilities->SurpriseRemovalOK = 1;
    return STATUS_SUCCESS;
}

// Saves the volume of the device the request is for; completes every shutdown with
// success, also for a device the framework does not know.
NTSTATUS Shutdown(PDEVICE_OBJECT deviceObject, PIRP irp) {
    AudioDevice* device = AudioDeviceOf(KsGetDeviceForDeviceObject(deviceObject));
    // The save's result is ignored: the request completes with success either way.
    if (device != nullptr) (void)device->SaveHardwareVolume();
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

constexpr KSDEVICE_DISPATCH kDispatch = {
    .Add = Add,
    .Start = Start,
    .PostStart = nullptr,
    .QueryStop = Query,
    .CancelStop = Cancel,
    .Stop = Stop,
    .QueryRemove = Query,
    .CancelRemove = Cancel,
    .Remove = Remove,
    .QueryCapabilities = QueryCapabilities,
    .SurpriseRemoval = SurpriseRemoval,
};

}  // namespace

const KSDEVICE_DESCRIPTOR kAudioDeviceDescriptor = {&kDispatch, 0, nullptr,
                                                    KSDEVICE_DESCRIPTOR_VERSION, 0};

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    const NTSTATUS status = KsInitializeDriver(driverObject, registryPath, &kAudioDeviceDescriptor);
    // On failure the driver does not load, so no shutdown handler is set.
    if (NT_SUCCESS(status)) driverObject->MajorFunction[IRP_MJ_SHUTDOWN] = Shutdown;
    return status;
}
