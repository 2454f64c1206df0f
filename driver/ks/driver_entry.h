// The driver's entry point and its device dispatch: the framework is the driver's
// AddDevice and PnP dispatch and calls these as the device moves; the driver's own
// dispatch is the shutdown handler.
#pragma once

#include "platform/ks/ks.h"

// PASSIVE_LEVEL. Hands the framework the device descriptor; only then takes
// IRP_MJ_SHUTDOWN.
NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// No filter descriptors: the one filter factory is made at start, from the device.
extern const KSDEVICE_DESCRIPTOR kAudioDeviceDescriptor;
