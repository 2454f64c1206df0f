// Sample width conversion at the host-side edge of a stream ring. Samples are signed
// little-endian integers packed without padding (2, 3 or 4 bytes). Widening puts the
// sample in the most significant bytes and zero-fills the rest, so full scale stays
// full scale; narrowing keeps the most significant bytes (truncation, no dither).
//
// The routines run at any IRQL up to DISPATCH_LEVEL, touch only the two buffers and
// work on a sample count (frames times channels): they do not care about channels.
#pragma once

#include "platform/core/types.h"

// Converts `samples` samples from `source` to `destination`. The buffers must not
// overlap; neither needs any alignment.
using SampleConverter = void (*)(void* destination, const void* source, ULONG samples);

// The converter from `sourceBits` to `destinationBits` samples (16, 24 or 32), or
// null when there is none: equal widths need none, other widths have none.
SampleConverter SelectConverter(ULONG sourceBits, ULONG destinationBits);

// The plain routines SelectConverter falls back to where the processor lacks the
// vector instructions it prefers; the same results, byte for byte.
SampleConverter SelectPortableConverter(ULONG sourceBits, ULONG destinationBits);
