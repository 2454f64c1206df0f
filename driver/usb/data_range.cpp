/*
 * Builds the formats a pin publishes. A bridge pin gets one analog range. A streaming pin walks
 * its interface's alternate settings, from 1 up to the first one with no general descriptor. For
 * each setting linked to the pin's terminal, it appends one entry per rate for each format group
 * its tag and the pin's type flags allow. PinDataRanges keeps two pool arrays, the entries and a
 * pointer to each entry's range, and rebuilds both on every append. A failed allocation ends the
 * build; a failed rate read only skips that group.
 */
#include "driver/usb/data_range.h"

#include <cstring>

#include "driver/usb/audio_control_interface.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/clock_source.h"
#include "driver/usb/rate_list.h"
#include "driver/usb/streaming_interface.h"
#include "driver/usb/usb_device.h"

namespace {

// Compared with the alternate setting's format tag in BuildDataRanges to choose the group table.
constexpr USHORT kFormatTagPcm = 0x0001;
constexpr USHORT kFormatTagIec61937 = 0x2001;

struct FormatGroup {
    const GUID* subFormat;
    const GUID* specifier;
};

// Every rate is published once per group, so the same subformat appears under both specifiers.
constexpr FormatGroup kPcmGroups[] = {
    {&KSDATAFORMAT_SUBTYPE_PCM, &KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
    {&KSDATAFORMAT_SUBTYPE_PCM, &KSDATAFORMAT_SPECIFIER_DSOUND},
};
constexpr FormatGroup kCompressedGroups[] = {
    {&KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, &KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
    {&KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, &KSDATAFORMAT_SPECIFIER_DSOUND},
    {&KSDATAFORMAT_SUBTYPE_WMA_SPDIF, &KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
    {&KSDATAFORMAT_SUBTYPE_WMA_SPDIF, &KSDATAFORMAT_SPECIFIER_DSOUND},
};

// The pin's clock, when its terminal names a clock source the function has.
const ClockSource* PinClock(AudioFunction* function, UCHAR clockSourceId) {
    // Null when no entity has that id or it is not a clock source.
    AudioEntity* entity = function->ControlInterface()->FindEntity(clockSourceId);
    if (entity == nullptr || entity->Subtype() != usb_audio::CLOCK_SOURCE) return nullptr;
    return static_cast<const ClockSource*>(entity);
}

NTSTATUS AppendGroup(AudioFunction* function, const DataRangePin& pin,
                     const StreamingInterface& streaming, UCHAR alternate, const UCHAR* formatType,
                     const FormatGroup& group, PinDataRanges* ranges) {
    RateList list;
    // A clock that will not say its rates costs this group its entries, nothing more.
    if (!NT_SUCCESS(ReadRateList(PinClock(function, pin.clockSourceId), formatType, &list))) {
        return STATUS_SUCCESS;
    }
    const UCHAR formatTypeCode = formatType[3];
    if (formatTypeCode != usb_audio::FORMAT_TYPE_I &&
        formatTypeCode != usb_audio::FORMAT_TYPE_III) {
        return STATUS_SUCCESS;
    }
    UCHAR channels = 2;
    // Two channels are assumed when the interface cannot give a count.
    if (!NT_SUCCESS(streaming.ChannelCount(alternate, &channels))) channels = 2;
    // Byte 5 is used as both bit bounds and as the private bit resolution.
    const UCHAR bits = formatType[5];

    // Each rate becomes its own entry with equal minimum and maximum: a list of 44100 and 48000
    // gives two entries per group, four over both PCM groups.
    DataRangeEntry entries[RateList::kCapacity] = {};
    for (ULONG i = 0; i < list.count; ++i) {
        DataRangeEntry& e = entries[i];
        e.DataRange.FormatSize = sizeof(DataRangeEntry);
        e.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        e.DataRange.SubFormat = *group.subFormat;
        e.DataRange.Specifier = *group.specifier;
        e.MaximumChannels = channels;
        e.MinimumBitsPerSample = bits;
        e.MaximumBitsPerSample = bits;
        e.MinimumSampleFrequency = list.rates[i];
        e.MaximumSampleFrequency = list.rates[i];
        e.interfaceNumber = streaming.InterfaceNumber();
        e.alternateSetting = alternate;
        e.bitResolution = bits;
    }
    return ranges->Append(entries, list.count);
}

template <std::size_t N>
NTSTATUS AppendGroups(AudioFunction* function, const DataRangePin& pin,
                      const StreamingInterface& streaming, UCHAR alternate, const UCHAR* formatType,
                      const FormatGroup (&groups)[N], PinDataRanges* ranges) {
    // The first failure stops the walk; entries from earlier groups stay appended.
    for (const FormatGroup& group : groups) {
        const NTSTATUS status =
            AppendGroup(function, pin, streaming, alternate, formatType, group, ranges);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS PinDataRanges::Append(const DataRangeEntry* added, ULONG count) {
    if (count == 0) return STATUS_SUCCESS;
    // Both arrays are allocated at the new total, and the old entries are copied across before the
    // old arrays are freed.
    const ULONG total = count_ + count;
    auto* entries = static_cast<DataRangeEntry*>(
        ExAllocatePoolWithTag(NonPagedPool, total * sizeof(DataRangeEntry), kBufferTag));
    auto* pointers = static_cast<PKSDATARANGE*>(
        ExAllocatePoolWithTag(NonPagedPool, total * sizeof(PKSDATARANGE), kBufferTag));
    // On failure the previous arrays and count are untouched.
    if (entries == nullptr || pointers == nullptr) {
        if (entries != nullptr) ExFreePoolWithTag(entries, kBufferTag);
        if (pointers != nullptr) ExFreePoolWithTag(pointers, kBufferTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (count_ != 0) std::memcpy(entries, entries_, count_ * sizeof(DataRangeEntry));
    std::memcpy(entries + count_, added, count * sizeof(DataRangeEntry));
    Free();
    entries_ = entries;
    pointers_ = pointers;
    count_ = total;
    // Every pointer is rebuilt, not only the new ones, because the entries now live in a new
    // block.
    for (ULONG i = 0; i < count_; ++i) pointers_[i] = &entries_[i].DataRange;
    return STATUS_SUCCESS;
}

NTSTATUS PinDataRanges::SetAnalog() {
    // Allocated before Free, so a failure leaves the earlier ranges in place.
    auto* pointers = static_cast<PKSDATARANGE*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PKSDATARANGE), kBufferTag));
    if (pointers == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Dropping the entries makes Entry return null for the analog range.
    Free();
    analog_ = {};
    analog_.FormatSize = sizeof(KSDATARANGE);
    analog_.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    analog_.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    analog_.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    pointers_ = pointers;
    pointers_[0] = &analog_;
    count_ = 1;
    return STATUS_SUCCESS;
}

void PinDataRanges::Free() {
    if (entries_ != nullptr) ExFreePoolWithTag(entries_, kBufferTag);
    if (pointers_ != nullptr) ExFreePoolWithTag(pointers_, kBufferTag);
    entries_ = nullptr;
    pointers_ = nullptr;
    count_ = 0;
}

NTSTATUS BuildDataRanges(AudioFunction* function, const DataRangePin& pin,
                         StreamingInterface* streamingInterface, PinDataRanges* ranges) {
    if (!pin.streaming) return ranges->SetAnalog();
    // A streaming pin with no linked interface publishes nothing and still succeeds.
    if (streamingInterface == nullptr) return STATUS_SUCCESS;

    // Setting 0 is never looked at; the walk stops at the first setting with no general
    // descriptor, not at the first gap in links.
    for (ULONG alternate = 1; alternate <= 0xFF; ++alternate) {
        const auto alt = static_cast<UCHAR>(alternate);
        bool hasGeneral = false;
        const USHORT tag = streamingInterface->FormatTag(alt, &hasGeneral);
        if (!hasGeneral) break;
        UCHAR link = 0;
        // Settings whose link cannot be read or that point at another terminal are skipped.
        if (!NT_SUCCESS(streamingInterface->TerminalLink(alt, &link)) || link != pin.terminalId) {
            continue;
        }
        const UCHAR* formatType = streamingInterface->FormatTypeDescriptor(alt);
        if (formatType == nullptr) continue;
        NTSTATUS status = STATUS_SUCCESS;
        // Bit 0 of typeFlags admits PCM and bit 2 admits IEC 61937; any other tag or flag
        // combination appends nothing for the setting.
        if (tag == kFormatTagPcm && (pin.typeFlags & 1) != 0) {
            status = AppendGroups(function, pin, *streamingInterface, alt, formatType, kPcmGroups,
                                  ranges);
        } else if (tag == kFormatTagIec61937 && (pin.typeFlags & 4) != 0) {
            status = AppendGroups(function, pin, *streamingInterface, alt, formatType,
                                  kCompressedGroups, ranges);
        }
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}
