// The formats a pin publishes: one DataRangeEntry per (format group, rate) of every
// alternate setting linked to the pin's terminal, or a single analog range for a
// bridge pin. The pointer array is what the kernel-streaming layer publishes; the
// private tail of each entry is what a matched format is traced back to.
#pragma once

#include <cstddef>

#include "platform/core/status.h"
#include "platform/ks/ks_media.h"

class AudioFunction;
class StreamingInterface;

// A KSDATARANGE_AUDIO with the alternate setting it stands for kept in what is the
// audio range's trailing padding (offsets 84 to 86): the entry is exactly an audio
// range in size, so it is published as one, with FormatSize 88. The fields are the
// audio range's, in its order.
struct DataRangeEntry {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
    UCHAR interfaceNumber;
    UCHAR alternateSetting;
    UCHAR bitResolution;  // significant bits of a sample on the wire
};
static_assert(offsetof(DataRangeEntry, MaximumChannels) ==
              offsetof(KSDATARANGE_AUDIO, MaximumChannels));
static_assert(offsetof(DataRangeEntry, MaximumSampleFrequency) ==
              offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency));
static_assert(offsetof(DataRangeEntry, interfaceNumber) == 84);
static_assert(offsetof(DataRangeEntry, bitResolution) == 86);
static_assert(sizeof(DataRangeEntry) == sizeof(KSDATARANGE_AUDIO));

// What the building needs to know of a pin.
struct DataRangePin {
    bool streaming;    // the pin's terminal is a USB streaming terminal
    UCHAR terminalId;  // the terminal the pin stands for
    UCHAR clockSourceId;
    // Bit 0: a linked alternate setting has format type I; bit 1: type II; bit 2: type III.
    UCHAR typeFlags;
};

class PinDataRanges {
  public:
    PinDataRanges() = default;
    PinDataRanges(const PinDataRanges&) = delete;
    PinDataRanges& operator=(const PinDataRanges&) = delete;
    ~PinDataRanges() { Free(); }

    // Grows both arrays by `count` entries; on STATUS_INSUFFICIENT_RESOURCES the old
    // ones stay as they were.
    NTSTATUS Append(const DataRangeEntry* added, ULONG count);
    NTSTATUS SetAnalog();
    void Free();

    ULONG Count() const { return count_; }
    const PKSDATARANGE* Pointers() const { return pointers_; }
    // The index-th entry, or null for the analog range and past the end.
    const DataRangeEntry* Entry(ULONG index) const {
        return entries_ != nullptr && index < count_ ? &entries_[index] : nullptr;
    }

  private:
    DataRangeEntry* entries_ = nullptr;
    PKSDATARANGE* pointers_ = nullptr;
    ULONG count_ = 0;
    KSDATARANGE analog_ = {};
};

// Appends the pin's ranges. `streamingInterface` is the interface the pin's terminal
// is linked to (null for a bridge pin). PASSIVE_LEVEL.
NTSTATUS BuildDataRanges(AudioFunction* function, const DataRangePin& pin,
                         StreamingInterface* streamingInterface, PinDataRanges* ranges);
