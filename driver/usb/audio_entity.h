// The entities of the AudioControl interface: terminals, units and clock sources, one
// object per class-specific descriptor the parse recognises. Each keeps a pointer to its
// descriptor in the configuration copy and reads its fields from there.
#pragma once

#include "platform/kernel/list_entry.h"
#include "platform/kernel/ref_object.h"
#include "platform/usb/usb_audio.h"

class UsbDevice;
class AudioControlInterface;

class AudioEntity : public KernelObject {
  public:
    // Makes the object for a class-specific AudioControl descriptor. STATUS_NOT_SUPPORTED
    // for a subtype that has no object, STATUS_INVALID_PARAMETER for a descriptor too
    // short for the fields its kind reads, STATUS_NO_MEMORY when the pool has nothing.
    static NTSTATUS Create(UsbDevice* device, AudioControlInterface* owner, UCHAR controlInterface,
                           UCHAR* descriptor, AudioEntity** entity);

    UCHAR Subtype() const { return descriptor_[2]; }
    UCHAR Id() const { return descriptor_[3]; }
    // The low byte of wIndex in every class request addressed to the entity.
    UCHAR ControlInterface() const { return controlInterface_; }
    UCHAR* Descriptor() const { return descriptor_; }
    UsbDevice* Device() const { return device_; }
    AudioControlInterface* Owner() const { return owner_; }

    bool IsTerminal() const {
        return Subtype() == usb_audio::INPUT_TERMINAL || Subtype() == usb_audio::OUTPUT_TERMINAL;
    }
    bool IsUnit() const {
        return Subtype() == usb_audio::SELECTOR_UNIT || Subtype() == usb_audio::FEATURE_UNIT ||
               Subtype() == usb_audio::CLOCK_SOURCE;
    }

    // Runs once for every entity after the whole list is built, so units may look at
    // the entities their sources name.
    virtual NTSTATUS Initialise() { return STATUS_SUCCESS; }
    virtual UCHAR NameStringIndex() const = 0;
    // The ID of source `index`; false when the entity has no such source.
    virtual bool SourceId(ULONG index, UCHAR* id) const = 0;

    // The last status type received for the entity; bit 7 set while a change is
    // pending.
    UCHAR pendingStatus = 0;
    ULONG powerState = 1;

    LIST_ENTRY link;  // in the owner's entity list

  protected:
    AudioEntity(UsbDevice* device, AudioControlInterface* owner, UCHAR controlInterface,
                UCHAR* descriptor);
    ~AudioEntity() override;

  private:
    UsbDevice* device_;
    AudioControlInterface* owner_;
    UCHAR controlInterface_;
    UCHAR* descriptor_;
};
