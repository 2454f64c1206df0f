/*
 * Builds the driver's filter topology from an audio function model and looks through the streaming
 * pins of the requested direction for a PCM data range that holds the request; the first one that
 * does gives its interface, alternate setting and bit resolution. While it looks, the PCM ranges
 * that do not hold it are grouped by channel count and resolution, so that when nothing matches
 * `offered` can list, per group, the rate ranges the device has.
 */
#include "tools/kaldrit/format_choice.h"

#include <map>
#include <set>
#include <utility>

#include "driver/usb/topology.h"

namespace kaldrit {
namespace {

// The channel count must equal the range's maximum, not just fit under it, and the width must lie
// within the range and also equal its resolution: 24 bits against a 16 to 32 bit range of
// resolution 24 holds, the same range with resolution 32 does not.
bool Holds(const DataRangeEntry& entry, const FormatRequest& request) {
    const DataRangeEntry& audio = entry;
    return audio.MaximumChannels == request.channels &&
           audio.MinimumBitsPerSample <= request.bits &&
           request.bits <= audio.MaximumBitsPerSample && entry.bitResolution == request.bits &&
           audio.MinimumSampleFrequency <= request.rateHz &&
           request.rateHz <= audio.MaximumSampleFrequency;
}

// One number when the range is a single rate, such as "48000"; otherwise "44100-48000".
std::string RangeText(ULONG minimum, ULONG maximum) {
    return minimum == maximum ? std::to_string(minimum)
                              : std::to_string(minimum) + "-" + std::to_string(maximum);
}

}  // namespace

std::optional<FormatChoice> ChooseFormat(AudioFunction* function, const FormatRequest& request,
                                         std::string& offered, NTSTATUS& status) {
    Topology topology;
    status = topology.Build(function);
    if (!NT_SUCCESS(status)) return std::nullopt;
    // Capture takes pins whose data flows out of the filter, playback pins whose data flows in.
    const ULONG flow = request.capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
    // (channels, bits) -> rate ranges, for the list of what there is.
    std::map<std::pair<ULONG, ULONG>, std::set<std::pair<ULONG, ULONG>>> ranges;
    for (ULONG id = 0; id < topology.PinCount(); ++id) {
        const TopologyPin& pin = *topology.Pins()[id];
        if (!pin.streaming || pin.dataFlow != flow) continue;
        for (ULONG r = 0; r < pin.ranges.Count(); ++r) {
            const DataRangeEntry* entry = pin.ranges.Entry(r);
            if (entry == nullptr || entry->DataRange.SubFormat != KSDATAFORMAT_SUBTYPE_PCM)
                continue;
            if (Holds(*entry, request))
                return FormatChoice{entry->interfaceNumber, entry->alternateSetting,
                                    entry->bitResolution};
            // Only ranges that did not match get here; the set drops a rate range repeated across
            // pins.
            ranges[{entry->MaximumChannels, entry->bitResolution}].insert(
                {entry->MinimumSampleFrequency, entry->MaximumSampleFrequency});
        }
    }
    // Written only when nothing matched; on a match `offered` keeps whatever the caller had in it.
    offered.clear();
    for (const auto& [shape, rates] : ranges) {
        offered += "  " + std::to_string(shape.first) + " channels, " +
                   std::to_string(shape.second) + " bits:";
        for (const auto& [minimum, maximum] : rates) offered += " " + RangeText(minimum, maximum);
        offered += " Hz\n";
    }
    // No PCM range at all in this direction.
    if (offered.empty()) offered = "  nothing in this direction\n";
    return std::nullopt;
}

}  // namespace kaldrit
