// The sampling rates a streaming terminal's clock offers, from the clock source's
// sampling-frequency RANGE request.
#pragma once

#include "platform/core/status.h"
#include "platform/core/types.h"

class ClockSource;

struct RateList {
    static constexpr ULONG kCapacity = 16;
    ULONG rates[kCapacity];
    ULONG count;
};

// `formatType` is the alternate setting's format type descriptor. A type III setting
// always gets 44100 and 48000 without asking the device; any other needs `clock`, and
// fails with STATUS_INVALID_DEVICE_REQUEST without one. A reply shorter than asked
// fails with STATUS_INSUFFICIENT_RESOURCES. Only the first 16 subranges count, and each
// gives its minimum. PASSIVE_LEVEL.
NTSTATUS ReadRateList(const ClockSource* clock, const UCHAR* formatType, RateList* list);
