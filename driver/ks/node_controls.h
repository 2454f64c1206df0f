// The controls of the filter's topology nodes: volume and mute of a feature unit, the
// input of a selector unit, each with its basic support, and the control-change event
// every such node offers. The handlers reach the device only through the unit behind
// the node; the DAC unit's volume is answered from the function's volume pair, which
// the driver keeps across restarts. A set through these handlers raises no
// control-change event: only a change the device reports does.
//
// Handlers run at PASSIVE_LEVEL under the filter's control mutex.
#pragma once

#include "platform/ks/ks.h"

NTSTATUS GetVolume(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS SetVolume(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS VolumeSupport(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS GetMute(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS SetMute(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS MuteSupport(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS GetMuxSource(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS SetMuxSource(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS MuxSupport(PIRP irp, PKSIDENTIFIER request, PVOID data);

// KSEVENT_CONTROL_CHANGE on a node: the entry is tagged with its node (and no pin) and
// put on the filter's list. STATUS_INVALID_PARAMETER for a request without a node.
NTSTATUS AddControlChangeEvent(PIRP irp, PKSEVENTDATA eventData, PKSEVENT_ENTRY entry);
// Takes the entry off the list it is on; under the filter's event lock.
void RemoveControlChangeEvent(PFILE_OBJECT fileObject, PKSEVENT_ENTRY entry);

// Bytes the framework keeps behind each control-change entry for the driver.
inline constexpr ULONG kControlChangeEntryBytes = 8;
