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

    // The control is the selected input, from 1. A set with any request but
    // kControlCurrent, and a value or buffer under 4 bytes, is STATUS_INVALID_PARAMETER;
    // a get answers the stored input whatever it asks for.
    NTSTATUS SetControl(ULONG request, ULONG selector, ULONG channel, const void* value, ULONG size,
                        ULONG flags) override;
    NTSTATUS GetControl(ULONG request, ULONG selector, ULONG channel, void* out, ULONG size,
                        ULONG* returned) override;
    void Refresh() override { currentInput = ReadInput(); }
    // Sends the 4-byte input in `data` and keeps it.
    void Restore(const void* data, ULONG size) override;
    ULONG CacheSize() const override { return sizeof(ULONG); }
    void CopyCache(void* out, ULONG size) const override;

    // The selected input pin, from 1, as last read or set.
    ULONG currentInput = 1;

  protected:
    void RestoreDevice() override;
    // The device is asked each time: the input may have been switched on the device.
    bool ClusterSource(UCHAR* id) override;

  private:
    NTSTATUS SendInput(ULONG input);
};
