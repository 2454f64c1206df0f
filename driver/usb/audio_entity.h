// The entities of the AudioControl interface: terminals, units and clock sources, one
// object per class-specific descriptor the parse recognises. Each keeps a pointer to its
// descriptor in the configuration copy and reads its fields from there.
#pragma once

#include "platform/kernel/list_entry.h"
#include "platform/kernel/ref_object.h"
#include "platform/usb/usb_audio.h"

class UsbDevice;
class AudioControlInterface;

// What a stream of audio at some point of the function carries: its logical channels,
// their spatial positions (bmChannelConfig, low 16 bits) and the string of the first
// channel's name.
struct ChannelCluster {
    UCHAR channels = 0;
    USHORT config = 0;
    UCHAR namesIndex = 0;
};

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
    // The channel cluster of the audio the entity puts out; false when it has none. Units
    // and output terminals pass on the cluster of their source, so the answer may take
    // class requests. PASSIVE_LEVEL.
    virtual bool Cluster(ChannelCluster* cluster);

    // The last status type received for the entity; bit 7 set while a change is
    // pending.
    UCHAR pendingStatus = 0;
    ULONG powerState = 1;

    LIST_ENTRY link;  // in the owner's entity list

  protected:
    AudioEntity(UsbDevice* device, AudioControlInterface* owner, UCHAR controlInterface,
                UCHAR* descriptor);
    ~AudioEntity() override;

    // The source whose cluster this entity passes on; false when it passes on none.
    virtual bool ClusterSource(UCHAR* /*id*/) { return false; }
    // The cluster of the entity `id` names, following sources until an input terminal
    // answers. A chain of sources that loops ends after as many steps as there are
    // entities.
    bool ClusterOf(UCHAR id, ChannelCluster* cluster) const;

  private:
    UsbDevice* device_;
    AudioControlInterface* owner_;
    UCHAR controlInterface_;
    UCHAR* descriptor_;
};
