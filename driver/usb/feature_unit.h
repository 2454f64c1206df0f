// A feature unit: mute, volume, tone and the other basic controls, per logical channel.
// It keeps every declared control in a cache (FeatureChannelRecord per channel, master
// first) that clients read without touching the device and that the driver writes back
// whenever the device returns to full power.
#pragma once

#include "driver/usb/audio_entity.h"
#include "driver/usb/feature_cache.h"

class FeatureUnit final : public AudioEntity {
  public:
    FeatureUnit(UsbDevice* device, AudioControlInterface* owner, UCHAR controlInterface,
                UCHAR* descriptor);

    // bSourceID, one bmaControls entry for the master channel and iFeature at least.
    static bool Fits(const UCHAR* descriptor) { return descriptor[0] >= 10; }

    UCHAR SourceUnit() const { return Descriptor()[4]; }
    // Logical channels with a bmaControls entry, the master channel (0) included.
    ULONG ControlChannels() const { return (Descriptor()[0] - 6u) / 4u; }
    // The controls declared for `channel`; 0 for a channel without an entry.
    ULONG Controls(ULONG channel) const;
    // Whether control `selector` (1 to 16) is declared on `channel`.
    bool Declares(ULONG channel, ULONG selector) const;
    UCHAR NameStringIndex() const override { return Descriptor()[5 + 4 * ControlChannels()]; }
    bool SourceId(ULONG index, UCHAR* id) const override;
    // The channels of the unit's cluster; 0 when it has none.
    UCHAR ChannelCount();

    // Makes the cache for the channels of the cluster and reads it from the device.
    // STATUS_NO_MEMORY when the pool has nothing; the unit then has no controls.
    NTSTATUS Initialise() override;

    // Mute and automatic gain (request kControlCurrent only) and volume (any request;
    // the value is held to the cached range, silence excepted). STATUS_INVALID_PARAMETER
    // for another selector, request, channel or a value under 4 bytes,
    // STATUS_NOT_SUPPORTED for a control the channel does not declare or without a
    // cache. A device error is returned and leaves the cache as it was.
    NTSTATUS SetControl(ULONG request, ULONG selector, ULONG channel, const void* value, ULONG size,
                        ULONG flags) override;
    // Answers from the cache: a 4-byte word, a KSTIME for delay, and for the graphic
    // equaliser as much of {band count, bmBandsPresent, one word per present band} as
    // `size` holds whole.
    NTSTATUS GetControl(ULONG request, ULONG selector, ULONG channel, void* out, ULONG size,
                        ULONG* returned) override;
    void Refresh() override;
    void Restore(const void* data, ULONG size) override;
    ULONG CacheSize() const override { return cacheSize_; }
    void CopyCache(void* out, ULONG size) const override;

    // Keeps the device muted on every channel while the count of holds is above 0;
    // releasing the last hold puts the cached mute back on the device. The hold is
    // counted even when the device refuses the mute; the refusal is the status, and the
    // caller releases the hold to undo it. PASSIVE_LEVEL.
    [[nodiscard]] NTSTATUS HoldMute(bool on);
    // The flags a client's set should carry: while mute is held, only the cache
    // changes, so the device stays muted.
    ULONG ClientSetFlags() const {
        return muteHolds_ > 0 ? kStoreInCache : kSendToDevice | kStoreInCache;
    }
    const FeatureChannelRecord* Cache() const { return cache_; }

  protected:
    ~FeatureUnit() override;
    bool ClusterSource(UCHAR* id) override { return SourceId(0, id); }
    void RestoreDevice() override { Restore(cache_, cacheSize_); }

  private:
    // Class requests for control `selector` of `channel`; PASSIVE_LEVEL.
    NTSTATUS Read(UCHAR request, ULONG selector, ULONG channel, void* buffer, ULONG length);
    NTSTATUS Write(UCHAR request, ULONG selector, ULONG channel, const void* buffer, ULONG length);
    void ReadChannel(ULONG channel, FeatureChannelRecord* record);
    void WriteChannel(ULONG channel, FeatureChannelRecord& record);
    static NTSTATUS GetEqualiser(ULONG request, FeatureEqualiser& equaliser, void* out, ULONG size,
                                 ULONG* returned);

    FeatureChannelRecord* cache_ = nullptr;  // kBufferTag, channels_ + 1 records
    ULONG cacheSize_ = 0;
    ULONG channels_ = 0;
    volatile LONG muteHolds_ = 0;
};
