// The user-mode HID library: the HID interface category, a device's attributes, its
// preparsed data and the capabilities read from it. Reports themselves are read and
// written with ReadFile and WriteFile on the interface's handle.
#pragma once

#include "platform/core/guid.h"
#include "platform/win32/win32_types.h"

struct HIDD_ATTRIBUTES {
    ULONG Size;  // sizeof the structure, set by the caller
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
};
using PHIDD_ATTRIBUTES = HIDD_ATTRIBUTES*;

// Opaque to callers: what HidP_GetCaps reads.
struct HIDP_PREPARSED_DATA;
using PHIDP_PREPARSED_DATA = HIDP_PREPARSED_DATA*;

struct HIDP_CAPS {
    USHORT Usage;
    USHORT UsagePage;
    USHORT InputReportByteLength;  // each counts the report ID byte
    USHORT OutputReportByteLength;
    USHORT FeatureReportByteLength;
};
using PHIDP_CAPS = HIDP_CAPS*;

using NTSTATUS_HIDP = LONG;
inline constexpr NTSTATUS_HIDP HIDP_STATUS_SUCCESS = 0x00110000;
inline constexpr NTSTATUS_HIDP HIDP_STATUS_INVALID_PREPARSED_DATA =
    static_cast<NTSTATUS_HIDP>(0xC0110001);

void HidD_GetHidGuid(GUID* hidGuid);
// FALSE with the last error set when the handle names no HID device.
BOOLEAN HidD_GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes);
BOOLEAN HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* preparsedData);
BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA preparsedData);
NTSTATUS_HIDP HidP_GetCaps(PHIDP_PREPARSED_DATA preparsedData, PHIDP_CAPS capabilities);
