// The Plug and Play manager's routines a function driver calls about its own device:
// its device properties, its hardware and software registry keys, the device
// interfaces registered for it, and the shutdown notification. The PnP manager that
// owns the device tree provides them.
//
// All run at PASSIVE_LEVEL.
#pragma once

#include "platform/core/guid.h"
#include "platform/core/status.h"
#include "platform/core/types.h"
#include "platform/io/device_object.h"

// IoOpenDeviceRegistryKey's key types.
inline constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;  // the device's hardware (Enum) key
inline constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;  // its software (driver) key
inline constexpr ULONG PLUGPLAY_REGKEY_CURRENT_HWPROFILE = 4;

// IoGetDeviceInterfaces: the interfaces registered for the device, active or not.
inline constexpr ULONG DEVICE_INTERFACE_INCLUDE_NONACTIVE = 1;

inline constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;

enum DEVICE_REGISTRY_PROPERTY : ULONG {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
};

// A property of the physical device object: DevicePropertyHardwareID is the
// hardware-ID list as a multi-string. A buffer too small for it gives
// STATUS_BUFFER_TOO_SMALL with the size in *resultLength.
[[nodiscard]] NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT physicalDeviceObject,
                                           DEVICE_REGISTRY_PROPERTY property, ULONG bufferLength,
                                           PVOID buffer, ULONG* resultLength);
// Opens the device's key of `keyType` with `desiredAccess`; ZwClose closes it.
[[nodiscard]] NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT physicalDeviceObject, ULONG keyType,
                                               ULONG desiredAccess, HANDLE* key);
// The symbolic links of the device's interfaces of `category` as a multi-string in
// paged pool that the caller frees with ExFreePool; an empty list when there is none.
[[nodiscard]] NTSTATUS IoGetDeviceInterfaces(const GUID* category,
                                             PDEVICE_OBJECT physicalDeviceObject, ULONG flags,
                                             WCHAR** symbolicLinkList);
// The device gets an IRP_MJ_SHUTDOWN when the system shuts down.
[[nodiscard]] NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT deviceObject);
void IoUnregisterShutdownNotification(PDEVICE_OBJECT deviceObject);
