/*
 * Checks a kernel-streaming audio format against a pin's data ranges and picks a device bit
 * resolution for it. ReadWaveFormat and EffectiveSubFormat pull the wave format and the real
 * subformat from the bytes after the KSDATAFORMAT header, at an offset set by the specifier.
 * RangeAccepts combines them to test one range. ValidatePinFormat and ChooseBitResolution run it
 * over each range of a pin.
 */
#include "driver/ks/pin_format.h"

#include <cstring>

#include "driver/usb/data_range.h"

namespace {

constexpr ULONG kWaveFormatAfterWaveSpecifier = sizeof(KSDATAFORMAT);
// A DSOUND specifier puts its capture and buffer flags before the wave format.
constexpr ULONG kWaveFormatAfterDsoundSpecifier = sizeof(KSDATAFORMAT) + 8;
constexpr ULONG kExtensibleSubFormatOffset = offsetof(WAVEFORMATEXTENSIBLE, SubFormat);

ULONG WaveFormatOffset(const KSDATAFORMAT& format) {
    if (format.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
        return kWaveFormatAfterWaveSpecifier;
    }
    // Any other specifier gives 0, which callers treat as having no embedded wave format.
    if (format.Specifier == KSDATAFORMAT_SPECIFIER_DSOUND) return kWaveFormatAfterDsoundSpecifier;
    return 0;
}

// {0000xxxx-0000-0010-8000-00AA00389B71}: a subformat named by a wave format tag.
bool IsWaveFormatSubtype(const GUID& subFormat) {
    GUID base = subFormat;
    // Clearing the low 16 bits of Data1 drops the tag, so any tag-based subformat compares equal
    // to the base GUID.
    base.Data1 &= 0xFFFF0000;
    return base == KSDATAFORMAT_SUBTYPE_WAVEFORMATEX;
}

// The container a format's samples take on the device: its bits rounded up to bytes.
ULONG ContainerBits(const WAVEFORMATEX& wave) {
    // For example, 20 bits gives (20+7)/8*8 = 24, while 24 bits stays 24.
    return (static_cast<ULONG>(wave.wBitsPerSample) + 7) / 8 * 8;
}

ULONG Distance(ULONG a, ULONG b) {
    return a > b ? a - b : b - a;
}

}  // namespace

bool ReadWaveFormat(const KSDATAFORMAT& format, WAVEFORMATEX* wave) {
    const ULONG offset = WaveFormatOffset(format);
    // FormatSize bounds the read, so a buffer too short to hold the wave format fails instead of
    // being read past its end.
    if (offset == 0 || format.FormatSize < offset + sizeof(WAVEFORMATEX)) return false;
    std::memcpy(wave, reinterpret_cast<const UCHAR*>(&format) + offset, sizeof *wave);
    return true;
}

bool EffectiveSubFormat(const KSDATAFORMAT& format, GUID* subFormat) {
    // Only extensible formats keep their real subformat inside the wave format; the others carry
    // it in the header.
    if (format.SubFormat != KSDATAFORMAT_SUBTYPE_EXTENSIBLE) {
        *subFormat = format.SubFormat;
        return true;
    }
    const ULONG offset = WaveFormatOffset(format);
    if (offset == 0) return false;
    const ULONG at = offset + kExtensibleSubFormatOffset;
    if (format.FormatSize < at + sizeof(GUID)) return false;
    std::memcpy(subFormat, reinterpret_cast<const UCHAR*>(&format) + at, sizeof *subFormat);
    return true;
}

bool RangeAccepts(const KSDATARANGE& range, const KSDATAFORMAT& format, bool checkBlockAlign) {
    // The range must be large enough to be read as an audio range before it is copied.
    if (range.FormatSize < sizeof(KSDATARANGE_AUDIO)) return false;
    KSDATARANGE_AUDIO audio;
    std::memcpy(&audio, &range, sizeof audio);
    GUID subFormat;
    WAVEFORMATEX wave;
    // The range is matched against the effective subformat, while the header subformat must
    // separately be a tag-based GUID.
    if (range.MajorFormat != format.MajorFormat || !EffectiveSubFormat(format, &subFormat) ||
        range.SubFormat != subFormat || !IsWaveFormatSubtype(format.SubFormat) ||
        range.Specifier != format.Specifier || !ReadWaveFormat(format, &wave)) {
        return false;
    }
    // The channel count must equal the range maximum exactly, while bits and rate only need to
    // fall within inclusive bounds.
    if (wave.nChannels != audio.MaximumChannels ||
        wave.wBitsPerSample < audio.MinimumBitsPerSample ||
        wave.wBitsPerSample > audio.MaximumBitsPerSample ||
        wave.nSamplesPerSec < audio.MinimumSampleFrequency ||
        wave.nSamplesPerSec > audio.MaximumSampleFrequency) {
        return false;
    }
    if (checkBlockAlign &&
        (wave.wFormatTag == WAVE_FORMAT_PCM || wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE)) {
        // For example, 2 channels of 16 bits need a block align of 4; because of integer division,
        // 20-bit samples also expect 2*2 = 4.
        return wave.nBlockAlign == wave.nChannels * (wave.wBitsPerSample / 8);
    }
    return true;
}

NTSTATUS ValidatePinFormat(const KSFILTER_DESCRIPTOR& filter, ULONG pinId, bool capture,
                           const KSDATAFORMAT& format) {
    if (pinId >= filter.PinDescriptorsCount) return STATUS_INVALID_PARAMETER;
    const auto* entry = reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(
        reinterpret_cast<const UCHAR*>(filter.PinDescriptors) + pinId * filter.PinDescriptorSize);
    const KSPIN_DESCRIPTOR& pin = entry->PinDescriptor;
    // Sink pins always stream; pins with BOTH communication qualify only for capture.
    const bool streams = pin.Communication == KSPIN_COMMUNICATION_SINK ||
                         (capture && pin.Communication == KSPIN_COMMUNICATION_BOTH);
    if (!streams) return STATUS_NO_MATCH;
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
        if (RangeAccepts(*pin.DataRanges[i], format, true)) return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
}

bool ChooseBitResolution(const KSPIN_DESCRIPTOR& pin, const KSDATAFORMAT& format, ULONG* bits) {
    WAVEFORMATEX wave;
    if (!ReadWaveFormat(format, &wave)) return false;
    const ULONG container = ContainerBits(wave);
    bool found = false;
    ULONG best = 0;
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
        const KSDATARANGE& range = *pin.DataRanges[i];
        // Ranges smaller than DataRangeEntry have no bitResolution and are skipped; block align is
        // not checked here.
        if (range.FormatSize < sizeof(DataRangeEntry) || !RangeAccepts(range, format, false)) {
            continue;
        }
        const ULONG resolution = reinterpret_cast<const DataRangeEntry&>(range).bitResolution;
        // The resolution closest to the container wins, and a tie goes to the larger one: with a
        // 24-bit container, 20 is taken first, then 28 replaces it at the same distance of 4.
        if (!found || Distance(resolution, container) < Distance(best, container) ||
            (Distance(resolution, container) == Distance(best, container) &&
             resolution > container)) {
            best = resolution;
            found = true;
        }
        // An exact match cannot be beaten, so the scan stops.
        if (best == container) break;
    }
    *bits = best;
    // When no range matches, bits is still written, as 0.
    return found;
}
