// A clock source: the sampling-frequency clock the streaming terminals name.
#pragma once

#include "driver/usb/audio_entity.h"

class ClockSource final : public AudioEntity {
  public:
    static constexpr UCHAR kMinimumLength = 8;
    ClockSource(UsbDevice* device, AudioControlInterface* owner, UCHAR controlInterface,
                UCHAR* descriptor)
        : AudioEntity(device, owner, controlInterface, descriptor) {}

    UCHAR NameStringIndex() const override { return Descriptor()[7]; }
    bool SourceId(ULONG, UCHAR*) const override { return false; }
    // A clock carries no audio, so no cluster; for the units' shared operations it counts
    // as stereo.
    bool Cluster(ChannelCluster*) override { return false; }
    UCHAR ChannelCount() const { return 2; }
};
