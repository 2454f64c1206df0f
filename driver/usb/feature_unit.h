// A feature unit: mute, volume, tone and the other basic controls, per logical channel.
#pragma once

#include "driver/usb/audio_entity.h"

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
    UCHAR NameStringIndex() const override { return Descriptor()[5 + 4 * ControlChannels()]; }
    bool SourceId(ULONG index, UCHAR* id) const override;
    // The channels of the unit's cluster; 0 when it has none.
    UCHAR ChannelCount();

  protected:
    bool ClusterSource(UCHAR* id) override { return SourceId(0, id); }
};
