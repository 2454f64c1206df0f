/*
 * Keeps a per-channel cache of a feature unit's controls and moves it between the device and its
 * clients. Initialise sizes the cache from the channel cluster, one record for master channel 0
 * plus one per logical channel, and Refresh fills it through ReadChannel. Restore writes a saved
 * image out through WriteChannel and then takes it as the cache. SetControl and GetControl serve
 * clients from the cache, and SetControl can send to the device first. HoldMute counts nested
 * holds in muteHolds_: the first hold mutes every channel on the device only, and the last release
 * sends the cached mute values back.
 */
#include "driver/usb/feature_unit.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "driver/usb/usb_device.h"
#include "driver/usb/wire_values.h"

namespace {

using namespace feature_wire;

// The last selector the cache has a place for; later ones are never read or written.
constexpr ULONG kLastCachedSelector = usb_audio::FU_LOUDNESS_CONTROL;
// bmBandsPresent and one byte per band.
constexpr ULONG kEqualiserReplyBytes = 4 + FeatureEqualiser::kBands;

// The four reads of a ranged control, in the order they go out, with the record field
// each fills.
struct RangeRead {
    // The wire request for this read, from GET_MIN to GET_CUR.
    UCHAR request;
    // The record field this read fills, as a member pointer, so one loop can serve volume, tones
    // and equaliser bands.
    LONG FeatureRange::*field;
};
// GET_MIN must stay first: the equaliser read takes the set of bands from the minimum reply, and
// the later replies are unpacked by that set.
constexpr RangeRead kRangeReads[] = {
    {usb_audio::GET_MIN, &FeatureRange::minimum},
    {usb_audio::GET_MAX, &FeatureRange::maximum},
    {usb_audio::GET_RES, &FeatureRange::resolution},
    {usb_audio::GET_CUR, &FeatureRange::current},
};

// A failed read leaves what the buffer held before it; a resolution of 0 would be no
// step at all, so the resolution read starts from 1.
constexpr UCHAR Preset(UCHAR request) {
    return request == usb_audio::GET_RES ? 1 : 0;
}

// The word a request addresses in a control with a range; null for another request.
template <typename Control>
auto* ByRequest(Control& control, ULONG request) {
    // The array follows the order of the request numbers from kControlCurrent to
    // kControlResolution, so request - kControlCurrent picks the field. decltype lets the same
    // code serve LONG ranges and KSTIME delays.
    decltype(&control.current) fields[] = {&control.current, &control.minimum, &control.maximum,
                                           &control.resolution};
    return request >= kControlCurrent && request <= kControlResolution
               ? fields[request - kControlCurrent]
               : nullptr;
}

// Returns null for any selector that is not one of the four on/off controls, so it also tells the
// callers which kind a selector is.
FeatureSwitch* SwitchOf(FeatureChannelRecord& record, ULONG selector) {
    switch (selector) {
        case usb_audio::FU_MUTE_CONTROL:
            return &record.mute;
        case usb_audio::FU_AUTOMATIC_GAIN_CONTROL:
            return &record.automaticGain;
        case usb_audio::FU_BASS_BOOST_CONTROL:
            return &record.bassBoost;
        case usb_audio::FU_LOUDNESS_CONTROL:
            return &record.loudness;
        default:
            return nullptr;
    }
}

// Only volume and the three tone controls. The equaliser and delay have their own layouts and are
// handled apart.
FeatureRange* RangeOf(FeatureChannelRecord& record, ULONG selector) {
    switch (selector) {
        case usb_audio::FU_VOLUME_CONTROL:
            return &record.volume;
        case usb_audio::FU_BASS_CONTROL:
            return &record.bass;
        case usb_audio::FU_MID_CONTROL:
            return &record.mid;
        case usb_audio::FU_TREBLE_CONTROL:
            return &record.treble;
        default:
            return nullptr;
    }
}

// wValue of a feature-unit request: the control selector and the channel.
USHORT ControlValue(ULONG selector, ULONG channel) {
    // Example: selector 3 on channel 1 gives 0x0301. Only the low byte of the channel is kept.
    return static_cast<USHORT>(selector << 8 | (channel & 0xFF));
}

NTSTATUS PutWord(LONG value, void* out, ULONG size, ULONG* returned) {
    // On a short buffer, nothing is written and *returned is left as it was.
    if (size < sizeof value) return STATUS_INVALID_PARAMETER;
    std::memcpy(out, &value, sizeof value);
    *returned = sizeof value;
    return STATUS_SUCCESS;
}

}  // namespace

FeatureUnit::FeatureUnit(UsbDevice* device, AudioControlInterface* owner, UCHAR controlInterface,
                         UCHAR* descriptor)
    : AudioEntity(device, owner, controlInterface, descriptor) {}

FeatureUnit::~FeatureUnit() {
    // cache_ is null when allocation failed in Initialise, or when Initialise never ran.
    if (cache_ != nullptr) ExFreePoolWithTag(cache_, kBufferTag);
}

ULONG FeatureUnit::Controls(ULONG channel) const {
    // Channels past the descriptor's count have no bits, so Declares is false for them.
    if (channel >= ControlChannels()) return 0;
    // The bmaControls words start at byte 5, four bytes per channel, with master channel 0 first.
    return LoadLittleEndian32(Descriptor() + 5 + 4 * channel);
}

bool FeatureUnit::Declares(ULONG channel, ULONG selector) const {
    // Each control has a 2-bit field; its lower bit says the control is there.
    return selector >= 1 && selector <= 16 && ((Controls(channel) >> (2 * (selector - 1))) & 1);
}

UCHAR FeatureUnit::ChannelCount() {
    ChannelCluster cluster;
    // Zero when the cluster cannot be read, which leaves only the master record.
    return Cluster(&cluster) ? cluster.channels : 0;
}

bool FeatureUnit::SourceId(ULONG index, UCHAR* id) const {
    if (index != 0) return false;
    *id = SourceUnit();
    return true;
}

NTSTATUS FeatureUnit::Initialise() {
    channels_ = ChannelCount();
    // Example: two channels give three records, for master 0, 1 and 2.
    const ULONG size = (channels_ + 1) * static_cast<ULONG>(sizeof(FeatureChannelRecord));
    // The zeroed block leaves every control marked not present until ReadChannel sets it.
    cache_ = static_cast<FeatureChannelRecord*>(ExAllocatePoolZero(NonPagedPool, size, kBufferTag));
    if (cache_ == nullptr) return STATUS_NO_MEMORY;
    // Restore accepts only an image of exactly this size, and CopyCache copies at most this many
    // bytes.
    cacheSize_ = size;
    // Refresh reports nothing, because failed reads are absorbed into the record.
    Refresh();
    return STATUS_SUCCESS;
}

// --- the wire ---

NTSTATUS FeatureUnit::Read(UCHAR request, ULONG selector, ULONG channel, void* buffer,
                           ULONG length) {
    return ControlRequest(request, ControlValue(selector, channel), buffer, length,
                          RequestDirection::kDeviceToHost);
}

NTSTATUS FeatureUnit::Write(UCHAR request, ULONG selector, ULONG channel, const void* buffer,
                            ULONG length) {
    // The request layer copies what it sends; nothing writes through the pointer.
    return ControlRequest(request, ControlValue(selector, channel), const_cast<void*>(buffer),
                          length, RequestDirection::kHostToDevice);
}

// Failed reads are not looked at: what the buffer held before goes into the cache, so a
// device that refuses a read still leaves a defined record.
void FeatureUnit::ReadChannel(ULONG c, FeatureChannelRecord* record) {
    // Stops at the loudness selector, the last one the record has room for.
    for (ULONG selector = 1; selector <= kLastCachedSelector; ++selector) {
        // The flag is written even when it is 0, so an undeclared control reads as absent in the
        // record.
        const ULONG present = Declares(c, selector) ? 1 : 0;
        if (FeatureSwitch* control = SwitchOf(*record, selector)) {
            control->present = present;
            if (present == 0) continue;
            UCHAR byte = 0;
            (void)Read(usb_audio::GET_CUR, selector, c, &byte, 1);
            // Any nonzero reply byte is stored as 1.
            control->current = byte != 0 ? 1 : 0;
        } else if (FeatureRange* range = RangeOf(*record, selector)) {
            range->present = present;
            if (present == 0) continue;
            for (const RangeRead& read : kRangeReads) {
                if (selector == usb_audio::FU_VOLUME_CONTROL) {
                    // Little-endian word, preset so that a failed resolution read gives 1.
                    // Example: bytes {0x00, 0xFF} give -256 (1/256 dB), stored as -65536, which is
                    // -1.0 dB in 16.16.
                    UCHAR bytes[2] = {Preset(read.request), 0};
                    (void)Read(read.request, selector, c, bytes, 2);
                    range->*read.field =
                        VolumeFromWire(static_cast<SHORT>(bytes[0] | bytes[1] << 8));
                } else {
                    UCHAR byte = Preset(read.request);
                    (void)Read(read.request, selector, c, &byte, 1);
                    // Example: byte 0xFC is -4 quarter-dB, stored as -65536, which is -1.0 dB in
                    // 16.16.
                    range->*read.field = ToneFromWire(static_cast<signed char>(byte));
                }
            }
        } else if (selector == usb_audio::FU_GRAPHIC_EQUALIZER_CONTROL) {
            FeatureEqualiser& equaliser = record->equaliser;
            equaliser.present = present;
            if (present == 0) continue;
            for (const RangeRead& read : kRangeReads) {
                // The header starts at 0, so if the read fails, bmBandsPresent reads as no bands.
                UCHAR reply[kEqualiserReplyBytes] = {};
                std::fill(reply + 4, std::end(reply), Preset(read.request));
                (void)Read(read.request, selector, c, reply, sizeof reply);
                // Every reply starts with its own bmBandsPresent word.
                const ULONG bands = LoadLittleEndian32(reply);
                // The minimum says which bands there are; the later replies carry a
                // byte for each of those.
                if (read.request == usb_audio::GET_MIN) {
                    for (ULONG b = 0; b < FeatureEqualiser::kBands; ++b) {
                        // Only the minimum reply sets which bands are present. The other reads
                        // reuse these flags.
                        equaliser.bands[b].present = (bands >> b) & 1;
                    }
                }
                // Each present band consumes the next byte. There are at most 32 bands, and the
                // reply has 32 bytes after its header.
                ULONG next = 4;
                for (FeatureRange& band : equaliser.bands) {
                    if (band.present == 0) continue;
                    band.*read.field = ToneFromWire(static_cast<signed char>(reply[next++]));
                }
                // The mask and count kept for callers come from the last read, GET_CUR.
                if (read.request == usb_audio::GET_CUR) {
                    equaliser.bandsPresent = bands;
                    equaliser.bandCount = static_cast<ULONG>(std::popcount(bands));
                }
            }
        } else if (selector == usb_audio::FU_DELAY_CONTROL) {
            FeatureDelay& delay = record->delay;
            delay.present = present;
            if (present == 0) continue;
            // Listed in the order of kRangeReads, so index k pairs each request with its field.
            KSTIME* fields[] = {&delay.minimum, &delay.maximum, &delay.resolution, &delay.current};
            for (ULONG k = 0; k < 4; ++k) {
                UCHAR bytes[2] = {Preset(kRangeReads[k].request), 0};
                (void)Read(kRangeReads[k].request, selector, c, bytes, 2);
                *fields[k] = DelayFromWire(static_cast<USHORT>(bytes[0] | bytes[1] << 8));
            }
        }
    }
}

void FeatureUnit::WriteChannel(ULONG c, FeatureChannelRecord& record) {
    for (ULONG selector = 1; selector <= kLastCachedSelector; ++selector) {
        // The descriptor decides what is sent, whatever the record's present flags say.
        if (!Declares(c, selector)) continue;
        if (const FeatureSwitch* control = SwitchOf(record, selector)) {
            const UCHAR byte = control->current != 0 ? 1 : 0;
            (void)Write(usb_audio::SET_CUR, selector, c, &byte, 1);
        } else if (selector == usb_audio::FU_VOLUME_CONTROL) {
            // Example: -65536 (-1.0 dB) becomes -256 and goes out as {0x00, 0xFF}. Silence goes
            // out as the lowest word.
            const SHORT volume = VolumeToWire(record.volume.current);
            const UCHAR bytes[2] = {static_cast<UCHAR>(volume), static_cast<UCHAR>(volume >> 8)};
            (void)Write(usb_audio::SET_CUR, selector, c, bytes, 2);
        } else if (const FeatureRange* tone = RangeOf(record, selector)) {
            const auto byte = static_cast<UCHAR>(ToneToWire(tone->current));
            (void)Write(usb_audio::SET_CUR, selector, c, &byte, 1);
        } else if (selector == usb_audio::FU_GRAPHIC_EQUALIZER_CONTROL) {
            // The mask comes from the record. The request carries the 4-byte mask plus one byte
            // per set bit.
            const ULONG bands = record.equaliser.bandsPresent;
            UCHAR bytes[kEqualiserReplyBytes] = {};
            StoreLittleEndian32(bytes, bands);
            ULONG length = 4;
            for (ULONG b = 0; b < FeatureEqualiser::kBands; ++b) {
                if (((bands >> b) & 1) == 0) continue;
                bytes[length++] = static_cast<UCHAR>(ToneToWire(record.equaliser.bands[b].current));
            }
            (void)Write(usb_audio::SET_CUR, selector, c, bytes, length);
        } else if (selector == usb_audio::FU_DELAY_CONTROL) {
            // Example: 10000 (1 ms) in 100-ns units over 1/1 goes out as 64.
            const USHORT delay = DelayToWire(record.delay.current);
            const UCHAR bytes[2] = {static_cast<UCHAR>(delay), static_cast<UCHAR>(delay >> 8)};
            (void)Write(usb_audio::SET_CUR, selector, c, bytes, 2);
        }
    }
}

// --- the cache ---

void FeatureUnit::Refresh() {
    // No cache after a failed allocation; there is nothing to fill.
    if (cache_ == nullptr) return;
    for (ULONG c = 0; c <= channels_; ++c) ReadChannel(c, &cache_[c]);
}

void FeatureUnit::Restore(const void* data, ULONG size) {
    if (cache_ == nullptr) return;
    // An image of any other size is not used: the cache is read fresh from the device instead.
    if (size != cacheSize_) {
        Refresh();
        return;
    }
    // Only what the descriptor declares goes to the device, whatever the image says is
    // present; the image may not have come from this unit.
    const auto* bytes = static_cast<const UCHAR*>(data);
    for (ULONG c = 0; c <= channels_; ++c) {
        FeatureChannelRecord record;
        // Each record is copied into a local before WriteChannel reads it.
        std::memcpy(&record, bytes + c * sizeof record, sizeof record);
        WriteChannel(c, record);
    }
    // The cache takes the image only after every channel has been written. memmove also handles
    // data that overlaps the cache.
    std::memmove(cache_, data, size);
}

void FeatureUnit::CopyCache(void* out, ULONG size) const {
    if (cache_ == nullptr) return;
    // A larger buffer gets only cacheSize_ bytes, and the rest of it is left untouched.
    std::memcpy(out, cache_, std::min(size, cacheSize_));
}

// --- the controls ---

NTSTATUS FeatureUnit::SetControl(ULONG request, ULONG selector, ULONG channel, const void* value,
                                 ULONG size, ULONG flags) {
    RefreshIfPending();
    if (cache_ == nullptr) return STATUS_NOT_SUPPORTED;
    // Channel 0 is the master, so channels_ itself is a valid index.
    if (channel > channels_) return STATUS_INVALID_PARAMETER;
    FeatureChannelRecord& record = cache_[channel];

    // Only mute, automatic gain and volume can be set. Every other selector is an invalid
    // parameter.
    switch (selector) {
        case usb_audio::FU_MUTE_CONTROL:
        case usb_audio::FU_AUTOMATIC_GAIN_CONTROL: {
            FeatureSwitch* control = SwitchOf(record, selector);
            if (control->present == 0) return STATUS_NOT_SUPPORTED;
            // On/off controls take only the current value.
            if (request != kControlCurrent || size < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
            ULONG on = 0;
            std::memcpy(&on, value, sizeof on);
            // The device is written first. If it refuses, the function returns before the cache
            // changes, so the cache never holds a value the device refused.
            if ((flags & kSendToDevice) != 0) {
                const UCHAR byte = on != 0 ? 1 : 0;
                const NTSTATUS status = Write(usb_audio::SET_CUR, selector, channel, &byte, 1);
                if (!NT_SUCCESS(status)) return status;
            }
            if ((flags & kStoreInCache) != 0) control->current = on;
            return STATUS_SUCCESS;
        }
        case usb_audio::FU_VOLUME_CONTROL: {
            FeatureRange& volume = record.volume;
            if (volume.present == 0) return STATUS_NOT_SUPPORTED;
            LONG* field = ByRequest(volume, request);
            if (field == nullptr || size < sizeof(LONG)) return STATUS_INVALID_PARAMETER;
            LONG level = 0;
            std::memcpy(&level, value, sizeof level);
            // Silence lies below every range, yet every device takes it.
            if (!(request == kControlCurrent && level == kSilence)) {
                if (level < volume.minimum) {
                    level = volume.minimum;
                } else if (level > volume.maximum) {
                    level = volume.maximum;
                }
            }
            if ((flags & kSendToDevice) != 0) {
                const SHORT word = VolumeToWire(level);
                const UCHAR bytes[2] = {static_cast<UCHAR>(word), static_cast<UCHAR>(word >> 8)};
                // SET_CUR to SET_RES share their numbers with the request codes.
                const NTSTATUS status =
                    Write(static_cast<UCHAR>(request), selector, channel, bytes, 2);
                if (!NT_SUCCESS(status)) return status;
            }
            // The cache stores the clamped level, not the caller's.
            if ((flags & kStoreInCache) != 0) *field = level;
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS FeatureUnit::GetControl(ULONG request, ULONG selector, ULONG channel, void* out,
                                 ULONG size, ULONG* returned) {
    RefreshIfPending();
    if (cache_ == nullptr) return STATUS_NOT_SUPPORTED;
    if (channel > channels_) return STATUS_INVALID_PARAMETER;
    FeatureChannelRecord& record = cache_[channel];
    // Any of current, minimum, maximum or resolution.
    const bool ranged = request >= kControlCurrent && request <= kControlResolution;

    if (FeatureSwitch* control = SwitchOf(record, selector)) {
        // The request and size are checked before presence, so a malformed request on an absent
        // control is an invalid parameter.
        if (request != kControlCurrent || size < sizeof(LONG)) return STATUS_INVALID_PARAMETER;
        if (control->present == 0) return STATUS_NOT_SUPPORTED;
        return PutWord(static_cast<LONG>(control->current), out, size, returned);
    }
    if (FeatureRange* range = RangeOf(record, selector)) {
        if (!ranged || size < sizeof(LONG)) return STATUS_INVALID_PARAMETER;
        if (range->present == 0) return STATUS_NOT_SUPPORTED;
        // Never null here, since ranged was checked above.
        return PutWord(*ByRequest(*range, request), out, size, returned);
    }
    if (selector == usb_audio::FU_DELAY_CONTROL) {
        if (!ranged || size < sizeof(KSTIME)) return STATUS_INVALID_PARAMETER;
        if (record.delay.present == 0) return STATUS_NOT_SUPPORTED;
        // The whole KSTIME, numerator and denominator included, is copied.
        std::memcpy(out, ByRequest(record.delay, request), sizeof(KSTIME));
        *returned = sizeof(KSTIME);
        return STATUS_SUCCESS;
    }
    if (selector == usb_audio::FU_GRAPHIC_EQUALIZER_CONTROL) {
        if (!ranged || size < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
        if (record.equaliser.present == 0) return STATUS_NOT_SUPPORTED;
        return GetEqualiser(request, record.equaliser, out, size, returned);
    }
    return STATUS_INVALID_PARAMETER;
}

// As much as fits whole: the band count, then bmBandsPresent, then one word per band.
NTSTATUS FeatureUnit::GetEqualiser(ULONG request, FeatureEqualiser& equaliser, void* out,
                                   ULONG size, ULONG* returned) {
    auto* words = static_cast<UCHAR*>(out);
    const ULONG count = equaliser.bandCount;
    // GetControl has already checked for room for this first word.
    std::memcpy(words, &count, sizeof count);
    *returned = sizeof count;
    // Example: a size of 4 returns only the band count.
    if (size < 2 * sizeof(ULONG)) return STATUS_SUCCESS;
    std::memcpy(words + 4, &equaliser.bandsPresent, sizeof(ULONG));
    *returned = 2 * sizeof(ULONG);
    // The band words go out all or none. Example: with three bands, a size of 20 gets all 20
    // bytes, while 12 gets only the first 8.
    if (size < 8 + 4 * count) return STATUS_SUCCESS;
    ULONG at = 8;
    for (ULONG b = 0; b < FeatureEqualiser::kBands; ++b) {
        if (((equaliser.bandsPresent >> b) & 1) == 0) continue;
        std::memcpy(words + at, ByRequest(equaliser.bands[b], request), sizeof(LONG));
        at += sizeof(LONG);
    }
    *returned = at;
    return STATUS_SUCCESS;
}

// --- hold mute ---

NTSTATUS FeatureUnit::HoldMute(bool on) {
    // A hold is counted whether or not the device took the mute, so that the caller's
    // release (or its rollback) always finds the hold it took; what the device refused
    // is the status. A channel without a mute control has nothing to hold.
    NTSTATUS result = STATUS_SUCCESS;
    // STATUS_NOT_SUPPORTED is ignored for channels without mute. Otherwise the last failing status
    // is reported.
    const auto keep = [&result](NTSTATUS status) {
        if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED) result = status;
    };
    if (on) {
        // Only the first hold sends. Nested holds only count.
        if (InterlockedIncrement(&muteHolds_) != 1) return STATUS_SUCCESS;
        for (ULONG c = 0; c <= channels_; ++c) {
            const ULONG muted = 1;
            // Sent without kStoreInCache, so the cache keeps the pre-hold mute values for the
            // release to restore.
            keep(SetControl(kControlCurrent, usb_audio::FU_MUTE_CONTROL, c, &muted, sizeof muted,
                            kSendToDevice));
        }
        return result;
    }
    // A release without a hold would leave the count below zero and the next hold
    // without effect.
    if (muteHolds_ <= 0 || InterlockedDecrement(&muteHolds_) != 0) return STATUS_SUCCESS;
    for (ULONG c = 0; c <= channels_; ++c) {
        ULONG cached = 0;
        ULONG returned = 0;
        // Channels whose cached mute cannot be read, such as those without mute, are skipped.
        if (!NT_SUCCESS(GetControl(kControlCurrent, usb_audio::FU_MUTE_CONTROL, c, &cached,
                                   sizeof cached, &returned))) {
            continue;
        }
        // Sends the cached value, which the hold left unchanged, back to the device.
        keep(SetControl(kControlCurrent, usb_audio::FU_MUTE_CONTROL, c, &cached, sizeof cached,
                        kSendToDevice));
    }
    return result;
}
