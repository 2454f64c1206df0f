// What a streaming pin accepts as its format: the tests a client's KSDATAFORMAT must
// pass against the pin's data ranges, where its WAVEFORMATEX lies, and which of the
// device's bit resolutions carries it. Pure functions over the descriptors and the
// format bytes; every read of the format stays inside its FormatSize.
#pragma once

#include "platform/ks/ks.h"

// The format's WAVEFORMATEX, read from the offset its specifier gives (64 after a
// WAVEFORMATEX specifier, 72 after a DSOUND one); false for another specifier or a
// format too short to hold it.
bool ReadWaveFormat(const KSDATAFORMAT& format, WAVEFORMATEX* wave);

// The subformat that describes the samples: the format's own, or, for the extensible
// subtype, the WAVEFORMATEXTENSIBLE's. False when the format is too short to hold it.
bool EffectiveSubFormat(const KSDATAFORMAT& format, GUID* subFormat);

// Whether one data range takes the format: GUIDs, channels, bits, rate and, when
// `checkBlockAlign`, the block alignment of a PCM or extensible format.
bool RangeAccepts(const KSDATARANGE& range, const KSDATAFORMAT& format, bool checkBlockAlign);

// Checks the format against pin type `pinId`'s ranges in order. STATUS_INVALID_PARAMETER
// for a pin id beyond the filter's pins; STATUS_NO_MATCH for a pin that cannot stream in
// that direction, one without ranges, or a format no range takes.
NTSTATUS ValidatePinFormat(const KSFILTER_DESCRIPTOR& filter, ULONG pinId, bool capture,
                           const KSDATAFORMAT& format);

// The device bit resolution closest to the format's container (its bits rounded up to a
// whole byte) among the ranges that take the format; an exact match ends the search and
// a tie goes to the wider resolution. False when no range takes the format.
bool ChooseBitResolution(const KSPIN_DESCRIPTOR& pin, const KSDATAFORMAT& format, ULONG* bits);
