// The OS generation query: which Windows generation a program runs on, as one small
// index, and whether it must use the 32-bit program images. The background service,
// the control panel, the co-installer and the setup launcher choose their paths by it,
// and the co-installer and the setup launcher start other programs through it.
//
// Index   Windows version          Index   Windows version
//   0     XP; 5.2 on AMD64           6     8 (6.2)
//   1     5.2 (Server 2003)          7     8.1 (6.3)
//   2/3   Vista / Server 2008        8/9   Server 2012 / 2012 R2
//   4/5   7 / Server 2008 R2        10/11  10 / Server 2016 and later
//  12     2000, and every version from 5 on this table does not know
#pragma once

#include <optional>

#include "platform/core/types.h"

// Where a program stands: the generation index (0 to 12) and the 32-bit flag.
struct OsGeneration {
    int index = 0;
    bool is32Bit = true;  // 32-bit images; false on AMD64 and IA64 from Vista on
};

inline constexpr int kOsGenerationUnknown = 12;

// Classifies a version. Windows 5.x gives the 32-bit flag whatever the processor; the
// processor decides only between 5.2's two indexes there.
OsGeneration ClassifyOsGeneration(ULONG majorVersion, ULONG minorVersion, UCHAR productType,
                                  USHORT processorArchitecture);

// Asks the running Windows. Fails (nullopt) outside the NT family and before version 5.
std::optional<OsGeneration> QueryOsGeneration();

// Vista and later (indexes 2 to 11); 0, 1 and 12 take the older paths.
constexpr bool IsVistaOrLater(int index) {
    return index >= 2 && index <= 11;
}
