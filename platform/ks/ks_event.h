// Kernel-streaming events as a client enables them: the request (a KSEVENT, or a
// KSE_NODE for a node's event) and the KSEVENTDATA that says how the driver signals
// the client. The client's KSEVENTDATA names the event when it disables it again.
//
// Byte layouts are Windows' for the 64-bit build; the sizes are asserted.
#pragma once

#include <cstddef>

#include "platform/ks/ks_property.h"

// An event of one topology node; Flags carry KSEVENT_TYPE_TOPOLOGY.
struct KSE_NODE {
    KSEVENT Event;
    ULONG NodeId;
    ULONG Reserved;
};

struct KSEVENTDATA {
    ULONG NotificationType;  // KSEVENTF_*
    union {
        struct {
            HANDLE Event;  // a user-mode client's event handle
            ULONG_PTR Reserved[2];
        } EventHandle;
        struct {
            HANDLE Semaphore;
            ULONG Reserved;
            LONG Adjustment;
        } SemaphoreHandle;
        struct {
            PVOID Event;  // a kernel-mode client's KEVENT
            PVOID Unused;
        } EventObject;
    };
};
using PKSEVENTDATA = KSEVENTDATA*;

static_assert(sizeof(KSE_NODE) == 32);
static_assert(sizeof(KSEVENTDATA) == 32);
static_assert(offsetof(KSEVENTDATA, EventHandle.Event) == 8);
static_assert(offsetof(KSEVENTDATA, EventObject.Event) == 8);

// KSEVENT::Flags.
inline constexpr ULONG KSEVENT_TYPE_ENABLE = 0x00000001;
inline constexpr ULONG KSEVENT_TYPE_ONESHOT = 0x00000002;
inline constexpr ULONG KSEVENT_TYPE_SETSUPPORT = 0x00000100;
inline constexpr ULONG KSEVENT_TYPE_BASICSUPPORT = 0x00000200;
inline constexpr ULONG KSEVENT_TYPE_TOPOLOGY = 0x10000000;

// KSEVENTDATA::NotificationType.
inline constexpr ULONG KSEVENTF_EVENT_HANDLE = 0x00000001;
inline constexpr ULONG KSEVENTF_SEMAPHORE_HANDLE = 0x00000002;
inline constexpr ULONG KSEVENTF_EVENT_OBJECT = 0x00000004;

inline constexpr GUID KSEVENTSETID_AudioControlChange =
    platform::GuidLiteral("E85E9698-FA2F-11D1-95BD-00C04FB925D3");
inline constexpr ULONG KSEVENT_CONTROL_CHANGE = 0;
