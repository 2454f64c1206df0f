// The interrupt request levels themselves, apart from the routines that change them:
// the kernel's own header needs the type, and the routines need the kernel.
#pragma once

#include "platform/core/types.h"

using KIRQL = UCHAR;

inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL HIGH_LEVEL = 15;
