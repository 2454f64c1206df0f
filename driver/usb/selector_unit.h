// A selector unit: picks one of its input pins and remembers which.
#pragma once

#include "driver/usb/audio_entity.h"

class SelectorUnit final : public AudioEntity {
  public:
    SelectorUnit(UsbDevice* device, AudioControlInterface* owner, UCHAR controlInterface,
                 UCHAR* descriptor);

    // bNrInPins source IDs and the string index after them.
    static bool Fits(const UCHAR* descriptor) { return descriptor[0] >= 6 + descriptor[4]; }

    UCHAR InputCount() const { return Descriptor()[4]; }
    UCHAR NameStringIndex() const override { return Descriptor()[5 + InputCount()]; }
    bool SourceId(ULONG index, UCHAR* id) const override;
    // The channels of the selected source's cluster; 0 when it has none.
    UCHAR ChannelCount();

    // Asks the device which input pin (from 1) is selected. A failed read gives 1, so a
    // unit that cannot say still names its first input. PASSIVE_LEVEL.
    UCHAR ReadInput();

    // The selected input pin, from 1, as last read or set.
    UCHAR currentInput = 1;

  protected:
    // The device is asked each time: the input may have been switched on the device.
    bool ClusterSource(UCHAR* id) override;
};
