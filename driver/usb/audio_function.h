// The model of the device's audio function: the AudioControl interface with its
// entities, one StreamingInterface per AudioStreaming interface, the open streams, and
// the little state the kernel-streaming layer keeps beside them.
#pragma once

#include "platform/kernel/list_entry.h"
#include "platform/kernel/ref_object.h"
#include "platform/kernel/spin_lock.h"

class AudioControlInterface;
class StreamingInterface;
class UsbDevice;

// Called with status words from the device; registered by the kernel-streaming layer.
using AudioStatusCallback = void (*)(PVOID context, ULONG kind, ULONG entityId, ULONG value);

// What the pin layer records of a running or stopped stream.
struct StreamStatusRecord {
    ULONG running;
    ULONG format[3];
};

class AudioFunction : public KernelObject {
  public:
    static NTSTATUS Create(AudioFunction** function);

    // Builds the whole model from the device's configuration copy. Called once, at
    // PASSIVE_LEVEL, after the configuration has been selected. On failure nothing of
    // the model is left.
    NTSTATUS Initialise(UsbDevice* device);

    UsbDevice* Device() const { return device_; }
    AudioControlInterface* ControlInterface() const { return controlInterface_; }
    StreamingInterface* FindStreamingInterface(UCHAR interfaceNumber) const;
    // The index-th streaming interface in creation order, or null.
    StreamingInterface* StreamingInterfaceByIndex(ULONG index) const;
    ULONG StreamingInterfaceCount() const { return streamingCount_; }

    // Open streams add and remove themselves under streamLock.
    LIST_ENTRY streams;
    ULONG streamCount = 0;
    KSPIN_LOCK streamLock;

    AudioStatusCallback statusCallback = nullptr;
    PVOID statusContext = nullptr;
    StreamStatusRecord playbackStatus = {};
    StreamStatusRecord captureStatus = {};
    // Channel 1 and 2 volume in 1/65536 dB.
    LONG volume[2] = {};

  protected:
    ~AudioFunction() override;

  private:
    AudioFunction();
    NTSTATUS Build(UsbDevice* device);
    void Teardown();

    UsbDevice* device_ = nullptr;
    AudioControlInterface* controlInterface_ = nullptr;
    LIST_ENTRY streamingInterfaces_;
    ULONG streamingCount_ = 0;
};
