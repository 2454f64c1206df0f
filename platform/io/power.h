// Power states and the device capabilities a bus driver reports: what IRP_MJ_POWER
// and IRP_MN_QUERY_CAPABILITIES carry. Values are Windows'.
#pragma once

#include "platform/core/types.h"

enum SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7,
};

enum DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5,
};

union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};

enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };

enum POWER_ACTION {
    PowerActionNone = 0,
    PowerActionSleep = 2,
    PowerActionHibernate = 3,
    PowerActionShutdown = 4,
    PowerActionShutdownReset = 5,
    PowerActionShutdownOff = 6,
};

struct DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    BOOLEAN Removable;
    BOOLEAN SurpriseRemovalOK;
    BOOLEAN UniqueID;
    BOOLEAN LockSupported;
    ULONG Address;  // the port, for a USB device
    ULONG UINumber;
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];  // per system state
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
};
using PDEVICE_CAPABILITIES = DEVICE_CAPABILITIES*;
