// The filter's own property handlers (pin name, global instances, copy protection,
// latency, jack descriptions), the streaming pins' data-intersection handler, and the
// automation tables of the filter, its streaming pins and its nodes. Handlers run at
// PASSIVE_LEVEL under the filter's control mutex.
#pragma once

#include "platform/ks/ks.h"

// KSPROPSETID_VendorControl and its items.
inline constexpr GUID KSPROPSETID_VendorControl =
    platform::GuidLiteral("F7C1F35E-3450-4A58-A582-5B30A930D427");
inline constexpr ULONG KSPROPERTY_VENDORCONTROL_IDENTIFY = 19481;
inline constexpr ULONG KSPROPERTY_VENDORCONTROL_STREAM_STATUS = 20480;
inline constexpr ULONG KSPROPERTY_VENDORCONTROL_USB_REQUEST = 20576;

NTSTATUS GetPinName(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS PinNameSupport(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS GetGlobalInstances(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS GetCopyProtection(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS SetCopyProtection(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS GetFilterLatency(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS GetJackDescription(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS GetJackDescription2(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS JackSupport(PIRP irp, PKSIDENTIFIER request, PVOID data);

// KSPIN_DESCRIPTOR_EX.IntersectHandler of the streaming pins.
NTSTATUS IntersectDataRange(PVOID filter, PIRP irp, KSP_PIN* pin, PKSDATARANGE callerRange,
                            PKSDATARANGE descriptorRange, ULONG dataBufferSize, PVOID data,
                            ULONG* dataSize);
// The intersection itself: the format `descriptorRange`, one of `pin`'s ranges, proposes
// for `callerRange`. `terminalMask` is the channel configuration of the pin's terminal,
// null when the terminal cannot report one.
NTSTATUS ProposeDataFormat(const KSPIN_DESCRIPTOR& pin, const DWORD* terminalMask,
                           const KSDATARANGE& callerRange, const KSDATARANGE& descriptorRange,
                           ULONG dataBufferSize, PVOID data, ULONG* dataSize);

extern const KSAUTOMATION_TABLE kFilterAutomation;
extern const KSAUTOMATION_TABLE kStreamingPinAutomation;
extern const KSAUTOMATION_TABLE kVolumeNodeAutomation;
extern const KSAUTOMATION_TABLE kMuteNodeAutomation;
extern const KSAUTOMATION_TABLE kMuxNodeAutomation;
extern const KSPIN_DISPATCH kStreamingPinDispatch;
extern const KSFILTER_DISPATCH kFilterDispatch;
