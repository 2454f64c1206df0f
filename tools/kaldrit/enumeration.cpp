/*
 * Plays a host's enumeration of the simulated device on a fresh machine: the device descriptor,
 * the configuration header, then the whole configuration, the language and string descriptors,
 * then a select-configuration with every interface at alternate setting 0. Each request is a URB
 * in an IRP sent to the function's physical device object and waited on, and each one sent adds to
 * `requests`. Bus traffic goes to `capture` from the plug until the configuration is accepted. The
 * virtual finish time is always recorded, and a fault of the machine replaces whatever error the
 * run itself gave.
 */
#include "tools/kaldrit/enumeration.h"

#include <vector>

#include "platform/io/wdm.h"
#include "platform/machine/machine.h"
#include "platform/usb/host_controller.h"
#include "platform/usb/usbd_helpers.h"
#include "tools/kaldrit/driver_stack.h"
#include "tools/kaldrit/machine_setup.h"

namespace kaldrit {
namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from finishing the IRP, so it is
// still there for SubmitAndWait to read and free.
NTSTATUS Completed(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<KEVENT*>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends `urb` down to the host controller and waits for it, as a client driver would.
NTSTATUS SubmitAndWait(PDEVICE_OBJECT target, URB* urb) {
    // One stack location for each driver in the target's stack; without an IRP nothing is sent.
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    // Starts unsignalled; only the completion routine sets it.
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    // Called on success, error and cancel alike, so the wait below always ends.
    IoSetCompletionRoutine(irp, &Completed, &done, TRUE, TRUE, TRUE);
    (void)IoCallDriver(target, irp);  // the completion routine signals either way
    (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Read before IoFreeIrp, after which the IRP must not be touched.
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

}  // namespace

EnumerationResult Enumerate(platform::UsbBusDevice& device, std::ostream* capture) {
    EnumerationResult result;
    platform::Machine machine;
    const platform::RunOutcome outcome = machine.Run([&] {
        // No driver is bound to the audio function: the requests go to its physical
        // device object, and through it to the host controller.
        PDEVICE_OBJECT target = PlugAudioFunction(machine, device, result.error);
        // PlugAudioFunction has already written the reason into result.error; `ok` stays false.
        if (target == nullptr) return;
        platform::UsbHostController& hc = *machine.UsbHost();
        hc.StartCapture(capture);
        // Returns the number of bytes transferred, or 0 on failure, so each caller checks against
        // the length it expects; a failed request still counts in `requests`.
        auto get = [&](UCHAR type, UCHAR index, USHORT language, void* buffer, ULONG length) {
            URB urb{};
            UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index,
                                         language, buffer, nullptr, length, nullptr);
            ++result.requests;
            const NTSTATUS status = SubmitAndWait(target, &urb);
            return NT_SUCCESS(status) ? urb.UrbControlDescriptorRequest.TransferBufferLength : 0;
        };
        USB_DEVICE_DESCRIPTOR deviceDescriptor{};
        // 18 bytes is the full standard device descriptor; a shorter read fails the run.
        if (get(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &deviceDescriptor, sizeof deviceDescriptor) !=
            18) {
            result.error = "the device descriptor could not be read";
            return;
        }
        // The header alone is read first because its wTotalLength gives the size of the whole
        // configuration.
        USB_CONFIGURATION_DESCRIPTOR head{};
        if (get(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, &head, sizeof head) != sizeof head) {
            result.error = "the configuration descriptor could not be read";
            return;
        }
        std::vector<std::uint8_t> configuration(head.wTotalLength);
        // `got` may be less than wTotalLength; the parser below is bounded by `got`.
        const ULONG got = get(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, configuration.data(),
                              static_cast<ULONG>(configuration.size()));
        std::uint8_t text[255];
        get(USB_STRING_DESCRIPTOR_TYPE, 0, 0, text, sizeof text);
        for (UCHAR index : {deviceDescriptor.iManufacturer, deviceDescriptor.iProduct}) {
            // An index of 0 means the device has no such string, so nothing is asked; 0x0409 is US
            // English.
            if (index != 0) get(USB_STRING_DESCRIPTOR_TYPE, index, 0x0409, text, sizeof text);
        }
        // Every interface at its first alternate setting, as a host selects a configuration.
        auto* config = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(configuration.data());
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        // The -1 arguments leave class, subclass and protocol unmatched; an interface number not
        // found is left out.
        for (LONG number = 0; number < config->bNumInterfaces; ++number) {
            USB_INTERFACE_DESCRIPTOR* found =
                USBD_ParseConfigurationDescriptorEx(config, got, config, number, 0, -1, -1, -1);
            if (found != nullptr) list.push_back({found, nullptr});
        }
        // The null entry ends the list for USBD_CreateConfigurationRequestEx.
        list.push_back({nullptr, nullptr});
        URB* select = USBD_CreateConfigurationRequestEx(config, list.data());
        if (select == nullptr) {
            result.error = "no configuration request could be made from the descriptors";
            return;
        }
        ++result.requests;
        const NTSTATUS status = SubmitAndWait(target, select);
        // Freed whether or not the configuration was accepted.
        ExFreePool(select);
        if (!NT_SUCCESS(status)) {
            result.error = "the configuration was refused: " + platform::NtStatusName(status);
            return;
        }
        // Capture stops before the unplug so the unplug's traffic is not recorded; the unplug's
        // result is not checked.
        hc.StartCapture(nullptr);
        (void)machine.Unplug();
        result.ok = true;
    });
    result.finishedAt = platform::FormatVirtualTime(machine.Now());
    // A machine fault wins over a run that had set ok: the report of the machine becomes the
    // error.
    if (!outcome.Ok()) {
        result.ok = false;
        result.error = outcome.report;
    }
    return result;
}

}  // namespace kaldrit
