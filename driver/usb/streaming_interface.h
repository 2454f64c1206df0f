// One AudioStreaming interface: its alternate settings' facts, read from the
// descriptors each time they are asked for, and the endpoint engines of the alternate
// setting currently selected.
#pragma once

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/list_entry.h"
#include "platform/kernel/ref_object.h"

class UsbDevice;
class UsbStream;

class StreamingInterface : public KernelObject {
  public:
    static NTSTATUS Create(UsbDevice* device, UCHAR interfaceNumber,
                           StreamingInterface** streamingInterface);

    UCHAR InterfaceNumber() const { return interfaceNumber_; }
    UCHAR CurrentAlternateSetting() const { return currentAlternate_; }

    // Facts of an alternate setting; PASSIVE_LEVEL, no lock.
    NTSTATUS TerminalLink(UCHAR alternateSetting, UCHAR* terminalId) const;
    // 0x0001 (PCM), 0x2001 (IEC 61937) or 0 when the setting publishes nothing;
    // `hasGeneral` tells whether the class-specific AS interface descriptor exists.
    USHORT FormatTag(UCHAR alternateSetting, bool* hasGeneral) const;
    // The format type descriptor (at least 6 bytes), or null.
    const UCHAR* FormatTypeDescriptor(UCHAR alternateSetting) const;
    NTSTATUS ChannelCount(UCHAR alternateSetting, UCHAR* channels) const;

    // Selects `alternateSetting` on the device and makes the engines of its
    // endpoints. PASSIVE_LEVEL, with Mutex() held.
    NTSTATUS SelectAlternateSetting(UCHAR alternateSetting);
    // Destroys the current engines. PASSIVE_LEVEL, with Mutex() held.
    void DestroyEndpoints();

    // Leaving full power: the device parks at alternate setting 0, while the engines
    // and the current alternate setting stay as they were. Coming back: the current
    // alternate setting is selected again, the engines take the new pipe handles and
    // the sampling frequency goes back to the device. PASSIVE_LEVEL; takes Mutex().
    NTSTATUS SetPowerState(ULONG state);
    ULONG PowerState() const { return powerState_; }

    // Engines of the current alternate setting, in endpoint order.
    LIST_ENTRY dataEndpoints;
    ULONG dataEndpointCount = 0;
    LIST_ENTRY syncEndpoints;
    ULONG syncEndpointCount = 0;

    KMUTEX* Mutex() { return &mutex_; }
    // Who owns the interface; guarded by Mutex().
    UsbStream* owner = nullptr;
    ULONG ownerPriority = 0;
    UsbStream* waiting = nullptr;

    LIST_ENTRY link;  // in the audio function's list

  protected:
    ~StreamingInterface() override;

  private:
    StreamingInterface(UsbDevice* device, UCHAR interfaceNumber);
    // The class-specific AS interface descriptor (at least 11 bytes), or null.
    const UCHAR* General(UCHAR alternateSetting) const;

    UsbDevice* device_;
    UCHAR interfaceNumber_;
    UCHAR currentAlternate_ = 0;
    ULONG powerState_ = 0;
    KMUTEX mutex_;
};

// Holds a streaming interface's mutex for a scope. PASSIVE_LEVEL.
class InterfaceLock {
  public:
    explicit InterfaceLock(StreamingInterface* interface) : mutex_(interface->Mutex()) {
        (void)KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
    }
    ~InterfaceLock() { KeReleaseMutex(mutex_, FALSE); }
    InterfaceLock(const InterfaceLock&) = delete;
    InterfaceLock& operator=(const InterfaceLock&) = delete;

  private:
    KMUTEX* mutex_;
};
