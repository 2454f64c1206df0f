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

    // The selected input pin, from 1; 0 until the device has said.
    UCHAR currentInput = 0;
};
