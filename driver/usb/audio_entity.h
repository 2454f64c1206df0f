// The entities of the AudioControl interface: terminals, units and clock sources, one
// object per class-specific descriptor the parse recognises. Each keeps a pointer to its
// descriptor in the configuration copy and reads its fields from there.
#pragma once

#include "driver/usb/usb_device.h"
#include "platform/kernel/list_entry.h"
#include "platform/kernel/ref_object.h"
#include "platform/usb/usb_audio.h"
class AudioControlInterface;

// What a stream of audio at some point of the function carries: its logical channels,
// their spatial positions (bmChannelConfig, low 16 bits) and the string of the first
// channel's name.
struct ChannelCluster {
    UCHAR channels = 0;
    USHORT config = 0;
    UCHAR namesIndex = 0;
};

// Power states as the device stack numbers them: 0 not yet known, 1 full power (D0),
// 2 to 4 the low-power states D1 to D3.
inline constexpr ULONG kPowerUnknown = 0;
inline constexpr ULONG kFullPower = 1;

// What SetControl and GetControl address: the control's current value or its range.
inline constexpr ULONG kControlCurrent = 1;
inline constexpr ULONG kControlMinimum = 2;
inline constexpr ULONG kControlMaximum = 3;
inline constexpr ULONG kControlResolution = 4;
// SetControl flags: send the value to the device, keep it in the cache. A set with only
// kStoreInCache changes what the driver will restore, not what the device does.
inline constexpr ULONG kSendToDevice = 0x1;
inline constexpr ULONG kStoreInCache = 0x2;

// A status word's bStatusType with a change pending.
inline constexpr UCHAR kStatusPending = 0x80;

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
    // A class request to one of the entity's controls: wIndex names the entity and its
    // AudioControl interface. `transferred`, when given, receives the data stage's
    // length. PASSIVE_LEVEL.
    NTSTATUS ControlRequest(UCHAR request, USHORT value, void* data, ULONG length,
                            RequestDirection direction, ULONG* transferred = nullptr) const;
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

    // The controls, for units; terminals have none (STATUS_INVALID_DEVICE_REQUEST). A
    // set or get first re-reads a unit whose status says it changed. PASSIVE_LEVEL.
    virtual NTSTATUS SetControl(ULONG request, ULONG selector, ULONG channel, const void* value,
                                ULONG size, ULONG flags);
    virtual NTSTATUS GetControl(ULONG request, ULONG selector, ULONG channel, void* out, ULONG size,
                                ULONG* returned);
    // Reads every control from the device into the cache. PASSIVE_LEVEL.
    virtual void Refresh() {}
    // Writes a cache image (as CopyCache gives it) to the device and keeps it; an image
    // of another size refreshes instead. PASSIVE_LEVEL.
    virtual void Restore(const void* /*data*/, ULONG /*size*/) {}
    virtual ULONG CacheSize() const { return 0; }
    // Copies min(size, CacheSize()) bytes of the cache.
    virtual void CopyCache(void* /*out*/, ULONG /*size*/) const {}
    // Carries the entity into `state` (kFullPower or lower). A unit coming back to full
    // power puts its cached controls back on the device; one leaving it only catches up
    // with a pending status change. Nothing happens when the state is unchanged.
    // PASSIVE_LEVEL.
    virtual void PowerTransition(ULONG state);

    // The last status type received for the entity; kStatusPending set while a change is
    // pending. Written by the status-word dispatch at up to DISPATCH_LEVEL; taken (and
    // cleared) in one exchange by whoever acts on it, so a word that arrives while it is
    // acted on stays pending.
    volatile LONG pendingStatus = 0;
    // Marks the entity as changed, as a status word from the device would: its next use
    // reads it again. Any IRQL up to DISPATCH_LEVEL.
    void MarkChanged() { (void)InterlockedExchange(&pendingStatus, kStatusPending); }
    // How many times a pending change made the unit read its controls again; whoever
    // keeps a copy of a control compares it with the count it last saw.
    volatile LONG changeRefreshes = 0;
    ULONG powerState = kPowerUnknown;

    LIST_ENTRY link;  // in the owner's entity list

  protected:
    AudioEntity(UsbDevice* device, AudioControlInterface* owner, UCHAR controlInterface,
                UCHAR* descriptor);
    ~AudioEntity() override;

    // Puts the cache back on the device, on the return to full power.
    virtual void RestoreDevice() {}
    // Clears the status of a unit that changed, then refreshes it and counts the refresh.
    void RefreshIfPending();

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
