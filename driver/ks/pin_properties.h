// The streaming pins' property handlers: latency, position (get, set and with time
// stamps), sampling rate and dynamic sampling rate with their basic support, the DRM
// content id, and the pin's jack descriptions. Each answers for the AudioPin the
// request is addressed to; PASSIVE_LEVEL under the filter's control mutex.
#pragma once

#include "platform/ks/ks.h"

NTSTATUS GetPinLatency(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS GetPinPosition(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS SetPinPosition(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS GetPinPositionEx(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS GetPinSamplingRate(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS SetPinSamplingRate(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS GetPinDynamicSamplingRate(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS SetPinDynamicSamplingRate(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS PinSamplingRateSupport(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS SetPinDrmContentId(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS GetPinJackDescription(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS GetPinJackDescription2(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS PinJackSupport(PIRP irp, PKSIDENTIFIER request, PVOID data);
