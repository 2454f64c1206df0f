// The filter's vendor control property set (KSPROPSETID_VendorControl): identify the
// driver, read the render stream's status, and pass a class or vendor control request
// to the device. Handlers run at PASSIVE_LEVEL under the filter's control mutex; a USB
// request waits for the device up to the class requests' time-out, and reaches only the
// audio function's own interfaces, entities and endpoints.
#pragma once

#include "platform/ks/ks.h"

// Get: identify, stream status and device-to-host USB request; any other id is
// STATUS_INVALID_PARAMETER.
NTSTATUS GetVendorControl(PIRP irp, PKSIDENTIFIER request, PVOID data);
// Set: host-to-device USB request only; any other id is STATUS_INVALID_PARAMETER.
NTSTATUS SetVendorControl(PIRP irp, PKSIDENTIFIER request, PVOID data);
