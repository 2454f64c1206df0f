// Power states of a device and of the system, and the power requests that carry them
// (IRP_MJ_POWER: Parameters.Power of the stack location).
#pragma once

enum DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
};

enum SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
};

enum POWER_STATE_TYPE {
    SystemPowerState = 0,
    DevicePowerState = 1,
};

union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};

// Minor functions of IRP_MJ_POWER.
inline constexpr unsigned char IRP_MN_WAIT_WAKE = 0x00;
inline constexpr unsigned char IRP_MN_POWER_SEQUENCE = 0x01;
inline constexpr unsigned char IRP_MN_SET_POWER = 0x02;
inline constexpr unsigned char IRP_MN_QUERY_POWER = 0x03;
