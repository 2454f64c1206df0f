/*
 * Implements driver and device objects on top of the I/O manager and the object manager.
 * IoCreateDevice takes one non-paged block for the device object and its extension, puts the
 * device at the head of the driver's device list and registers it as live with the I/O manager.
 * When the device is named, it also inserts a DeviceName entry into the namespace. Attaching and
 * detaching keep the AttachedDevice/AttachedTo pair between stack neighbours, and IoDeleteDevice
 * undoes creation after verifier checks that the device is no longer stacked and has no files
 * open. Most entry points check PASSIVE_LEVEL and that each device pointer is live before reading
 * through it.
 */
#include "platform/io/device_object.h"

#include <new>
#include <string>

#include "platform/io/call_driver.h"
#include "platform/io/io_manager.h"
#include "platform/kernel/verifier.h"
#include "platform/object/object_manager.h"

using platform::IoManager;
using platform::Violation;

namespace {

// The extension starts on a 16-byte boundary, as the pool aligns its blocks.
constexpr SIZE_T kExtensionOffset = (sizeof(DEVICE_OBJECT) + 15) & ~SIZE_T{15};

// Reports an IRQL misuse to the verifier, naming the routine and the current level, whenever the
// caller runs above PASSIVE_LEVEL.
void CheckPassive(const char* what) {
    const KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL) {
        platform::VerifierViolation(Violation::kIrqlMisuse,
                                    std::string(what) + " at " + platform::IrqlName(irql));
    }
}

// Null is tested first; any other pointer is judged by its address in the live set, so a pointer
// to freed memory is never read.
void CheckLiveDevice(const DEVICE_OBJECT* device, const char* what) {
    if (device == nullptr || !IoManager::Current().IsLiveDevice(device)) {
        platform::VerifierViolation(Violation::kIoMisuse,
                                    std::string(what) + " of memory that is no live device object");
    }
}

// A device's entry in the namespace.
class DeviceName final : public platform::Object {
  public:
    explicit DeviceName(PDEVICE_OBJECT device) : device_(device) {}
    const char* TypeName() const override { return "Device"; }
    PDEVICE_OBJECT Device() const { return device_; }

  private:
    // Not owned: IoDeleteDevice removes the namespace entry before it frees the device this points
    // at.
    PDEVICE_OBJECT device_;
};

// "\DosDevices\X" is the kernel's older spelling of "\??\X".
std::u16string LinkPath(std::u16string_view name) {
    constexpr std::u16string_view kDosDevices = u"\\DosDevices\\";
    if (name.substr(0, kDosDevices.size()) == kDosDevices) {
        return u"\\??\\" + std::u16string(name.substr(kDosDevices.size()));
    }
    return std::u16string(name);
}

}  // namespace

PDEVICE_OBJECT platform::DeviceOf(Object* object) {
    // Any namespace object that is not a DeviceName casts to null, so the caller gets null rather
    // than a wrong device.
    auto* name = dynamic_cast<DeviceName*>(object);
    return name == nullptr ? nullptr : name->Device();
}

NTSTATUS platform::InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    // The IRP is completed here and the same status is returned, so the caller of IoCallDriver
    // sees the failure both in the return value and in IoStatus.
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

DRIVER_OBJECT::DRIVER_OBJECT() {
    // An IRP for a major function the driver never sets reaches a routine that fails it, instead
    // of calling through an empty entry.
    for (PDRIVER_DISPATCH& entry : MajorFunction) entry = platform::InvalidDeviceRequest;
    // DriverExtension points at this member; copying is deleted, so neither pointer can end up
    // aimed into another driver object.
    extension_.DriverObject = this;
}

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize,
                        const UNICODE_STRING* deviceName, DEVICE_TYPE deviceType,
                        ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject) {
    CheckPassive("IoCreateDevice");
    *deviceObject = nullptr;
    std::u16string name;
    // An absent or empty name makes an unnamed device. The collision check comes before
    // allocation, so a taken name costs no pool.
    if (deviceName != nullptr && deviceName->Length > 0) {
        name = std::u16string(platform::View(*deviceName));
        if (platform::ObjectManager::Current().Find(name) != nullptr) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    // One zeroed block holds the object and, from kExtensionOffset on, the extension. For example,
    // a 64-byte extension needs kExtensionOffset + 64 bytes, and IoDeleteDevice frees both with a
    // single ExFreePoolWithTag.
    void* block = ExAllocatePoolZero(NonPagedPoolNx, kExtensionOffset + deviceExtensionSize,
                                     kDeviceObjectPoolTag);
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    DEVICE_OBJECT* device = new (block) DEVICE_OBJECT{};
    device->Type = IO_TYPE_DEVICE;
    device->Size = sizeof(DEVICE_OBJECT);
    device->DriverObject = driverObject;
    device->Flags = DO_DEVICE_INITIALIZING;
    device->Characteristics = deviceCharacteristics;
    device->DeviceType = deviceType;
    // One location counts only the device itself; IoAttachDeviceToDeviceStack raises it when the
    // device goes on top of others.
    device->StackSize = 1;
    // A zero-size extension gives a null pointer rather than the address just past the object.
    device->DeviceExtension =
        deviceExtensionSize == 0 ? nullptr : static_cast<char*>(block) + kExtensionOffset;
    // Pushing at the head is what keeps DeviceObject ordered newest first.
    device->NextDevice = driverObject->DeviceObject;
    driverObject->DeviceObject = device;
    // The device is live before its name is published, so a lookup by name never finds a device
    // that the live checks reject.
    IoManager::Current().AddDevice(device);
    if (!name.empty()) {
        auto* entry = new DeviceName(device);
        (void)platform::ObjectManager::Current().Insert(name, *entry);
        entry->Dereference();
        // IoDeleteDevice finds the name here to take the namespace entry out again.
        IoManager::Current().SetDeviceName(device, name);
    }
    *deviceObject = device;
    return STATUS_SUCCESS;
}

NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize,
                              const UNICODE_STRING* deviceName, DEVICE_TYPE deviceType,
                              ULONG deviceCharacteristics, BOOLEAN exclusive,
                              const UNICODE_STRING* sddl, const GUID*,
                              PDEVICE_OBJECT* deviceObject) {
    // Without an SDDL string, no device is created at all.
    if (sddl == nullptr) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status =
        IoCreateDevice(driverObject, deviceExtensionSize, deviceName, deviceType,
                       deviceCharacteristics, exclusive, deviceObject);
    if (!NT_SUCCESS(status)) return status;
    // An access entry "(A;;rights;;;SID)" for everyone, the users or the interactive
    // users lets them in; the rest of the descriptor is the administrators' and the
    // system's, whom a device always admits.
    const std::string text = platform::Utf16ToUtf8(platform::View(*sddl));
    // For "D:P(A;;GA;;;SY)(A;;GRGW;;;WD)", ";;;WD)" is found with an "(A;" starting before it, so
    // the device opens to users. A string granting only SY and BA matches none of the three SIDs
    // and leaves the device to administrators and the system.
    for (const char* sid : {";;;WD)", ";;;BU)", ";;;IU)"}) {
        const std::size_t at = text.find(sid);
        if (at != std::string::npos && text.rfind("(A;", at) != std::string::npos) {
            IoManager::Current().SetOpenToUsers(*deviceObject);
        }
    }
    return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT deviceObject) {
    CheckPassive("IoDeleteDevice");
    CheckLiveDevice(deviceObject, "IoDeleteDevice");
    if (deviceObject->AttachedDevice != nullptr) {
        platform::VerifierViolation(Violation::kIoMisuse,
                                    "IoDeleteDevice of a device another device is still attached "
                                    "to");
    }
    if (deviceObject->AttachedTo != nullptr) {
        platform::VerifierViolation(Violation::kIoMisuse,
                                    "IoDeleteDevice of a device still attached to the one below: "
                                    "IoDetachDevice first");
    }
    // Walking pointers to the links means unlinking the head and unlinking an inner device take
    // the same single assignment.
    for (PDEVICE_OBJECT* link = &deviceObject->DriverObject->DeviceObject; *link != nullptr;
         link = &(*link)->NextDevice) {
        if (*link == deviceObject) {
            *link = deviceObject->NextDevice;
            break;
        }
    }
    if (deviceObject->ReferenceCount != 0) {
        platform::VerifierViolation(Violation::kIoMisuse,
                                    "IoDeleteDevice of a device with " +
                                        std::to_string(deviceObject->ReferenceCount) +
                                        " file(s) still open on it");
    }
    // The namespace entry goes before the memory, so a lookup by name cannot reach a freed device.
    const std::u16string name = IoManager::Current().DeviceName(deviceObject);
    if (!name.empty()) platform::ObjectManager::Current().Remove(name);
    // The device is unregistered before its block returns to pool, so a later call with this
    // pointer fails CheckLiveDevice instead of reading freed memory.
    IoManager::Current().RemoveDevice(deviceObject);
    ExFreePoolWithTag(deviceObject, kDeviceObjectPoolTag);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice,
                                           PDEVICE_OBJECT targetDevice) {
    CheckPassive("IoAttachDeviceToDeviceStack");
    CheckLiveDevice(sourceDevice, "IoAttachDeviceToDeviceStack");
    CheckLiveDevice(targetDevice, "IoAttachDeviceToDeviceStack");
    // The source goes on the current top, not on targetDevice itself. Attaching above a bus device
    // that already has a filter with StackSize 2 on it puts the source above the filter, with
    // StackSize 3.
    PDEVICE_OBJECT top = targetDevice;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    top->AttachedDevice = sourceDevice;
    sourceDevice->AttachedTo = top;
    sourceDevice->StackSize = static_cast<CHAR>(top->StackSize + 1);
    return top;
}

void IoDetachDevice(PDEVICE_OBJECT targetDevice) {
    CheckPassive("IoDetachDevice");
    CheckLiveDevice(targetDevice, "IoDetachDevice");
    PDEVICE_OBJECT above = targetDevice->AttachedDevice;
    // With nothing attached there is nothing to unlink. StackSize values are not changed by
    // detaching.
    if (above == nullptr) return;
    above->AttachedTo = nullptr;
    targetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT deviceObject) {
    // This routine has no IRQL check; it only follows the AttachedDevice chain upward.
    CheckLiveDevice(deviceObject, "IoGetAttachedDevice");
    while (deviceObject->AttachedDevice != nullptr) deviceObject = deviceObject->AttachedDevice;
    return deviceObject;
}

NTSTATUS IoCreateSymbolicLink(const UNICODE_STRING* symbolicLinkName,
                              const UNICODE_STRING* deviceName) {
    CheckPassive("IoCreateSymbolicLink");
    if (symbolicLinkName == nullptr || deviceName == nullptr) return STATUS_INVALID_PARAMETER;
    // Only the link name is normalised; the target device name is passed to the object manager as
    // given.
    return platform::ObjectManager::Current().CreateSymbolicLink(
        LinkPath(platform::View(*symbolicLinkName)), platform::View(*deviceName));
}

NTSTATUS IoDeleteSymbolicLink(const UNICODE_STRING* symbolicLinkName) {
    CheckPassive("IoDeleteSymbolicLink");
    if (symbolicLinkName == nullptr) return STATUS_INVALID_PARAMETER;
    return platform::ObjectManager::Current().Remove(LinkPath(platform::View(*symbolicLinkName)))
               ? STATUS_SUCCESS
               : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS IoAllocateDriverObjectExtension(PDRIVER_OBJECT driverObject,
                                         PVOID clientIdentificationAddress, ULONG size,
                                         PVOID* extension) {
    CheckPassive("IoAllocateDriverObjectExtension");
    *extension = nullptr;
    auto& extensions = driverObject->clientExtensions_;
    // Each id may own one block; a second request fails and leaves the first block untouched.
    if (extensions.count(clientIdentificationAddress) != 0) return STATUS_OBJECT_NAME_COLLISION;
    auto& block = extensions[clientIdentificationAddress];
    // The size is rounded up to whole max_align_t elements, plus one more. With a 16-byte
    // max_align_t, 20 bytes gives (20 + 15) / 16 + 1 = 3 elements, or 48 bytes, and a size of 0
    // still gets one element. Value-initialised elements make the block zeroed.
    block.assign((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t) + 1,
                 std::max_align_t{});
    *extension = block.data();
    return STATUS_SUCCESS;
}

PVOID IoGetDriverObjectExtension(PDRIVER_OBJECT driverObject, PVOID clientIdentificationAddress) {
    auto& extensions = driverObject->clientExtensions_;
    const auto found = extensions.find(clientIdentificationAddress);
    // An id that never allocated gives null. Neither routine erases or resizes an entry once it is
    // made, so the block keeps its address.
    return found == extensions.end() ? nullptr : found->second.data();
}
