// What a driver asks of Plug and Play about its device: device interfaces (their
// symbolic links in the "\??\" form and their DeviceClasses keys), the device's
// properties and registry keys, and shutdown notification.
#pragma once

#include "platform/core/guid.h"
#include "platform/core/status.h"
#include "platform/core/utf16.h"
#include "platform/io/device_object.h"
#include "platform/registry/registry_types.h"

inline constexpr ULONG DEVICE_INTERFACE_INCLUDE_NONACTIVE = 0x00000001;

// PASSIVE_LEVEL. Registers (or finds) the interface of `category` with the optional
// reference string on the physical device object and gives its symbolic link,
// "\??\USB#VID_2E4A&PID_7A31&MI_01#6&...#{guid}\REF", in paged pool (free it with
// RtlFreeUnicodeString). Creates its DeviceClasses key. STATUS_INVALID_DEVICE_REQUEST
// for a device object that is no Plug and Play device.
[[nodiscard]] NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject,
                                                 const GUID* interfaceClassGuid,
                                                 PUNICODE_STRING referenceString,
                                                 PUNICODE_STRING symbolicLinkName);
// PASSIVE_LEVEL. Enabling publishes the link (a CreateFile on it reaches the device's
// stack, the rest of the path becoming the file name) and tells subscribers of its
// arrival; disabling takes it away. STATUS_OBJECT_NAME_NOT_FOUND for an unknown link.
[[nodiscard]] NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable);
// PASSIVE_LEVEL. The links of `category` (only those of `physicalDeviceObject` when it
// is given; only enabled ones unless DEVICE_INTERFACE_INCLUDE_NONACTIVE), as a list of
// terminated strings ending with an empty one, in paged pool (free it with ExFreePool).
[[nodiscard]] NTSTATUS IoGetDeviceInterfaces(const GUID* interfaceClassGuid,
                                             PDEVICE_OBJECT physicalDeviceObject, ULONG flags,
                                             WCHAR** symbolicLinkList);

enum DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
};
// PASSIVE_LEVEL. HardwareID: the IDs as a list of terminated strings ending with an
// empty one; DeviceDescription: one terminated string. STATUS_BUFFER_TOO_SMALL (with
// the size in *resultLength) for a short buffer.
[[nodiscard]] NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT deviceObject,
                                           DEVICE_REGISTRY_PROPERTY deviceProperty,
                                           ULONG bufferLength, PVOID propertyBuffer,
                                           ULONG* resultLength);

inline constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
inline constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
inline constexpr ULONG PLUGPLAY_REGKEY_CURRENT_HWPROFILE = 4;
// PASSIVE_LEVEL. The device's hardware key (its Enum instance key, whose own name is
// the instance name) or its driver (software) key under Control\Class, created on
// first use; ZwClose closes the handle.
[[nodiscard]] NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType,
                                               ACCESS_MASK desiredAccess, HANDLE* deviceRegKey);

// PASSIVE_LEVEL. The device gets IRP_MJ_SHUTDOWN when the machine shuts down.
[[nodiscard]] NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT deviceObject);
void IoUnregisterShutdownNotification(PDEVICE_OBJECT deviceObject);
