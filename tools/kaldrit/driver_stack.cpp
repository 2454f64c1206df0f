/*
 * Brings the driver's USB device and its audio function model up in the order the device start
 * uses, and takes them down in reverse. StopDriverStack also serves as the cleanup of a start that
 * failed halfway.
 */
#include "tools/kaldrit/driver_stack.h"

#include "driver/usb/audio_function.h"
#include "driver/usb/usb_device.h"

namespace kaldrit {

bool StartDriverStack(PDEVICE_OBJECT lowerDevice, DriverStack& stack, std::string& error) {
    NTSTATUS status = UsbDevice::Create(lowerDevice, &stack.device);
    if (!NT_SUCCESS(status)) {
        // Cleared so that a later StopDriverStack finds nothing to stop or release.
        stack.device = nullptr;
        error = "the USB device could not be made: " + platform::NtStatusName(status);
        return false;
    }
    // Version 0 and then version 1 of the bus interface are queried before Start; the chain stops
    // at the first failure, and that status is the one named in `error`.
    status = stack.device->QueryBusInterface(USB_BUSIF_USBDI_VERSION_0);
    if (NT_SUCCESS(status)) status = stack.device->QueryBusInterface(USB_BUSIF_USBDI_VERSION_1);
    if (NT_SUCCESS(status)) status = stack.device->Start();
    if (NT_SUCCESS(status)) status = AudioFunction::Create(&stack.function);
    if (NT_SUCCESS(status)) status = stack.function->Initialise(stack.device);
    if (!NT_SUCCESS(status)) {
        error = "the audio function model could not be built: " + platform::NtStatusName(status);
        // Whatever was made so far is taken down here; `function` is still null when its Create
        // failed, which StopDriverStack allows.
        StopDriverStack(stack);
        return false;
    }
    return true;
}

void StopDriverStack(DriverStack& stack) {
    // The model is released first because it was initialised over the device.
    if (stack.function != nullptr) stack.function->Release();
    stack.function = nullptr;
    if (stack.device != nullptr) {
        stack.device->Stop();
        stack.device->Release();
    }
    stack.device = nullptr;
}

}  // namespace kaldrit
