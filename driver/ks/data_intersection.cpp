// The streaming pins' data intersection: given a client's range and one of the pin's
// ranges, the one format the pin proposes, in the layout the pin's specifier asks for
// (a plain header, a wave format, an extensible wave format, or either behind a
// DirectSound buffer description).
#include <cstring>

#include "driver/ks/filter_factory.h"
#include "driver/ks/filter_properties.h"
#include "driver/usb/audio_entity.h"
#include "driver/usb/data_range.h"
#include "driver/usb/terminal.h"

namespace {

constexpr ULONG kAudioRangeBytes = sizeof(KSDATARANGE_AUDIO);
// A header and a plain wave format, as the bytes are counted on the wire.
constexpr ULONG kNoMatchWaveBytes = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
// Where an extensible caller's SubFormat sits: behind a WAVEFORMATEX header, or behind
// a DirectSound buffer description's flags and control.
constexpr ULONG kWaveSubFormatOffset = sizeof(KSDATAFORMAT) + 24;
constexpr ULONG kDsoundSubFormatOffset = sizeof(KSDATAFORMAT) + 8 + 24;
constexpr ULONG kDsoundHeaderBytes = 8;  // Flags, Control
constexpr WORD kDefaultBits = 16;

// A GUID_NULL from the caller acts as a wildcard. GUID_NULL in the pin's own range only matches a
// caller that also sends GUID_NULL.
bool Matches(const GUID& caller, const GUID& ours) {
    return caller == ours || caller == GUID_NULL;
}

// The bit resolution of the last range of the pin that carries the same format and
// covers the proposed one.
WORD BitResolution(const KSPIN_DESCRIPTOR& pin, const DataRangeEntry& range) {
    // 16 when no range of the pin passes the test. Otherwise the loop keeps going, so the last
    // passing range's bitResolution wins.
    WORD bits = kDefaultBits;
    const DataRangeEntry& proposed = range;
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
        const KSDATARANGE* any = pin.DataRanges[i];
        // Ranges shorter than an audio range have no channel, bit or frequency fields and are
        // skipped.
        if (any->FormatSize < kAudioRangeBytes) continue;
        const auto& other = *reinterpret_cast<const DataRangeEntry*>(any);
        const DataRangeEntry& a = other;
        if (a.DataRange.MajorFormat == proposed.DataRange.MajorFormat &&
            a.DataRange.SubFormat == proposed.DataRange.SubFormat &&
            a.DataRange.Specifier == proposed.DataRange.Specifier &&
            a.MinimumBitsPerSample <= proposed.MinimumBitsPerSample &&
            a.MaximumBitsPerSample >= proposed.MaximumBitsPerSample &&
            a.MaximumChannels == proposed.MaximumChannels &&
            a.MinimumSampleFrequency <= proposed.MaximumSampleFrequency &&
            a.MaximumSampleFrequency >= proposed.MaximumSampleFrequency) {
            bits = other.bitResolution;
        }
    }
    return bits;
}

// The terminal's channel configuration, or every channel up to C.
DWORD ChannelMask(const DWORD* terminalMask, ULONG channels) {
    if (terminalMask != nullptr) return *terminalMask;
    // With no terminal mask, the low C bits are set, e.g. 2 channels give (1<<2)-1 = 3. At 32 or
    // more channels all bits are set, which avoids shifting a 32-bit value by 32.
    return channels >= 32 ? 0xFFFFFFFF : (DWORD{1} << channels) - 1;
}

}  // namespace

NTSTATUS IntersectDataRange(PVOID context, PIRP, KSP_PIN* pinRequest, PKSDATARANGE callerRange,
                            PKSDATARANGE descriptorRange, ULONG dataBufferSize, PVOID data,
                            ULONG* dataSize) {
    const auto* filter = static_cast<const AudioFilter*>(static_cast<PKSFILTER>(context)->Context);
    const ULONG pinId = pinRequest->PinId;
    const Topology& topology = filter->Factory()->GetTopology();
    const KSFILTER_DESCRIPTOR& descriptor = filter->Factory()->Descriptor();
    if (pinId >= descriptor.PinDescriptorsCount) return STATUS_INVALID_PARAMETER;
    ChannelCluster cluster;
    // Pins past the topology's pin list have no terminal, and so no channel mask.
    Terminal* terminal = pinId < topology.PinCount() ? topology.Pins()[pinId]->terminal : nullptr;
    const bool clustered = terminal != nullptr && terminal->Cluster(&cluster);
    const DWORD mask = cluster.config;
    // The mask is passed only when the terminal filled `cluster`. Otherwise ChannelMask builds one
    // from the channel count.
    return ProposeDataFormat(descriptor.PinDescriptors[pinId].PinDescriptor,
                             clustered ? &mask : nullptr, *callerRange, *descriptorRange,
                             dataBufferSize, data, dataSize);
}

NTSTATUS ProposeDataFormat(const KSPIN_DESCRIPTOR& pin, const DWORD* terminalMask,
                           const KSDATARANGE& caller, const KSDATARANGE& ours, ULONG dataBufferSize,
                           PVOID data, ULONG* dataSize) {
    const auto* callerRange = &caller;
    const auto* descriptorRange = &ours;
    // A caller range shorter than the pin's cannot describe what the pin's range holds. Nothing is
    // proposed and the reported size is zero.
    if (caller.FormatSize < ours.FormatSize) {
        *dataSize = 0;
        return STATUS_NO_MATCH;
    }
    const auto& range = *reinterpret_cast<const DataRangeEntry*>(descriptorRange);
    // The audio fields are compared only when both ranges carry them. The pin's range fits when
    // its channels are within the caller's maximum, and its minimum bits and minimum frequency lie
    // within the caller's bounds. Example: a pin range of 2 channels, 16 bits and 48000 fits a
    // caller of up to 8 channels, 8 to 32 bits and 8000 to 96000.
    if (caller.FormatSize >= kAudioRangeBytes && ours.FormatSize >= kAudioRangeBytes) {
        const auto& wanted = *reinterpret_cast<const KSDATARANGE_AUDIO*>(callerRange);
        const DataRangeEntry& a = range;
        const bool fits = a.MaximumChannels <= wanted.MaximumChannels &&
                          a.MinimumBitsPerSample >= wanted.MinimumBitsPerSample &&
                          a.MinimumBitsPerSample <= wanted.MaximumBitsPerSample &&
                          a.MinimumSampleFrequency >= wanted.MinimumSampleFrequency &&
                          a.MinimumSampleFrequency <= wanted.MaximumSampleFrequency;
        if (!fits) {
            *dataSize = kNoMatchWaveBytes;
            return STATUS_NO_MATCH;
        }
    }
    // An extensible caller names its real subformat inside its wave format.
    GUID subFormat = caller.SubFormat;
    const auto* callerBytes = reinterpret_cast<const UCHAR*>(callerRange);
    // When the caller's range is too short to hold the inner SubFormat, EXTENSIBLE is kept. It
    // then matches only a pin range whose subformat is EXTENSIBLE.
    if (subFormat == KSDATAFORMAT_SUBTYPE_EXTENSIBLE) {
        if (caller.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX &&
            caller.FormatSize >= kWaveSubFormatOffset + sizeof(GUID)) {
            std::memcpy(&subFormat, callerBytes + kWaveSubFormatOffset, sizeof subFormat);
        } else if (caller.Specifier == KSDATAFORMAT_SPECIFIER_DSOUND &&
                   caller.FormatSize >= kDsoundSubFormatOffset + sizeof(GUID)) {
            std::memcpy(&subFormat, callerBytes + kDsoundSubFormatOffset, sizeof subFormat);
        }
    }
    if (!Matches(caller.MajorFormat, ours.MajorFormat) || !Matches(subFormat, ours.SubFormat) ||
        !Matches(caller.Specifier, ours.Specifier)) {
        return STATUS_NO_MATCH;
    }

    // The proposed format, laid out in `result`.
    UCHAR result[sizeof(KSDATAFORMAT) + kDsoundHeaderBytes + sizeof(WAVEFORMATEXTENSIBLE)] = {};
    ULONG resultBytes = 0;
    const bool wave = ours.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    const bool dsound = ours.Specifier == KSDATAFORMAT_SPECIFIER_DSOUND;
    const bool pcm = ours.SubFormat == KSDATAFORMAT_SUBTYPE_PCM;
    const UCHAR* source = reinterpret_cast<const UCHAR*>(descriptorRange);
    // Without a wave specifier, NONE yields a bare header. Any other specifier yields the pin
    // range's whole FormatSize, copied as is further down.
    if (!wave && !dsound) {
        resultBytes =
            ours.Specifier == KSDATAFORMAT_SPECIFIER_NONE ? sizeof(KSDATAFORMAT) : ours.FormatSize;
    } else {
        const DataRangeEntry& a = range;
        // The proposal takes the range's maximum channels and maximum frequency.
        const ULONG channels = a.MaximumChannels;
        const ULONG rate = a.MaximumSampleFrequency;
        const ULONG headerBytes = sizeof(KSDATAFORMAT) + (dsound ? kDsoundHeaderBytes : 0);
        WAVEFORMATEXTENSIBLE format = {};
        ULONG formatBytes;
        if (pcm) {
            const WORD bits = BitResolution(pin, range);
            // Block align and byte rate follow from channels and bits, e.g. 2 channels of 24 bits
            // give 6 bytes per frame and 48000 × 6 = 288000 bytes per second.
            const WORD align = static_cast<WORD>(channels * bits / 8);
            format.Format = {WAVE_FORMAT_EXTENSIBLE,
                             static_cast<WORD>(channels),
                             rate,
                             rate * align,
                             align,
                             bits,
                             22};
            format.Samples.wValidBitsPerSample = bits;
            format.dwChannelMask = ChannelMask(terminalMask, channels);
            format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
            formatBytes = sizeof(WAVEFORMATEXTENSIBLE);
        } else {
            const WORD align = static_cast<WORD>(channels * a.MaximumBitsPerSample / 8);
            // A non-PCM range's format tag is the low 16 bits of its subformat's Data1, and its
            // bits are the range's maximum.
            format.Format = {static_cast<WORD>(ours.SubFormat.Data1 & 0xFFFF),
                             static_cast<WORD>(channels),
                             rate,
                             rate * align,
                             align,
                             static_cast<WORD>(a.MaximumBitsPerSample),
                             0};
            formatBytes = sizeof(WAVEFORMATEX);
        }
        // The wave format goes after the header, and in DirectSound layout after the 8 flag and
        // control bytes, which stay zero.
        std::memcpy(result + headerBytes, &format, formatBytes);
        resultBytes = headerBytes + formatBytes;
        auto* header = reinterpret_cast<KSDATAFORMAT*>(result);
        // The header starts as the range's own, then takes the proposal's size and block align.
        std::memcpy(header, source, sizeof(KSDATAFORMAT));
        header->FormatSize = resultBytes;
        header->SampleSize = format.Format.nBlockAlign;
    }
    *dataSize = resultBytes;
    if (dataBufferSize == 0) return STATUS_BUFFER_OVERFLOW;
    if (dataBufferSize < resultBytes) return STATUS_BUFFER_TOO_SMALL;
    if (wave || dsound) {
        std::memcpy(data, result, resultBytes);
    } else {
        // The range's own header (and for an unknown specifier all of it), as it is.
        std::memcpy(data, source, resultBytes);
    }
    return STATUS_SUCCESS;
}
