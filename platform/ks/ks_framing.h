// A pin's allocator framing: the memory, frame count and frame sizes it asks of the
// allocator between it and its peer. Clients read it through KSPROPSETID_Connection.
#pragma once

#include "platform/core/guid.h"
#include "platform/core/types.h"

struct KS_COMPRESSION {
    ULONG RatioNumerator;
    ULONG RatioDenominator;
    ULONG RatioConstantMargin;
};

struct KS_FRAMING_RANGE {
    ULONG MinFrameSize;
    ULONG MaxFrameSize;
    ULONG Stepping;
};

struct KS_FRAMING_RANGE_WEIGHTED {
    KS_FRAMING_RANGE Range;
    ULONG InPlaceWeight;
    ULONG NotInPlaceWeight;
};

struct KS_FRAMING_ITEM {
    GUID MemoryType;
    GUID BusType;
    ULONG MemoryFlags;
    ULONG BusFlags;
    ULONG Flags;  // KSALLOCATOR_REQUIREMENTF_*
    ULONG Frames;
    ULONG FileAlignment;
    ULONG MemoryTypeWeight;
    KS_FRAMING_RANGE PhysicalRange;
    KS_FRAMING_RANGE_WEIGHTED FramingRange;
};

struct KSALLOCATOR_FRAMING_EX {
    ULONG CountItems;
    ULONG PinFlags;
    KS_COMPRESSION OutputCompression;
    ULONG PinWeight;
    KS_FRAMING_ITEM FramingItem[1];
};

inline constexpr GUID KSMEMORY_TYPE_KERNEL_NONPAGED =
    platform::GuidLiteral("4A6D5FC4-7895-11D1-B069-00A0C9062802");
inline constexpr ULONG KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY = 0x00000002;
inline constexpr ULONG KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY = 0x80000000;
inline constexpr ULONG FILE_LONG_ALIGNMENT = 0x00000003;

static_assert(sizeof(KS_FRAMING_ITEM) == 88);
static_assert(sizeof(KSALLOCATOR_FRAMING_EX) == 112);
