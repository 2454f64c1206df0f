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

    // A clock has no controls a client may reach through this interface; it accepts
    // every set and get and does nothing, so callers treating units alike need no case
    // for it.
    NTSTATUS SetControl(ULONG, ULONG, ULONG, const void*, ULONG, ULONG) override {
        return STATUS_SUCCESS;
    }
    NTSTATUS GetControl(ULONG, ULONG, ULONG, void*, ULONG, ULONG* returned) override {
        *returned = 0;
        return STATUS_SUCCESS;
    }
    ULONG CacheSize() const override { return sizeof(ULONG); }
};
