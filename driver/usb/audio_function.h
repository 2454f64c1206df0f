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

// Called for each status word from the device that is not skipped, with the context
// registered beside it, the kind of change, the word's bOriginator and the context of
// whoever dispatched the words. Registered by the kernel-streaming layer; may run at
// DISPATCH_LEVEL.
using AudioStatusCallback = void (*)(PVOID context, ULONG kind, UCHAR originator,
                                     PVOID callerContext);
// What changed, as the callback is told.
enum AudioStatusKind : ULONG {
    kStatusOther = 0,     // an entity with no state to update, or none with that ID
    kStatusTerminal = 1,  // a terminal: its digital value is re-evaluated
    kStatusUnit = 2,      // a selector or feature unit: its controls are re-read
    kStatusControlInterface = 3,
    kStatusStreamingInterface = 4,
    kStatusStreamingEndpoint = 5,
};

// The feature unit in front of the DAC: the one whose volume the driver keeps across
// restarts.
inline constexpr UCHAR kDacFeatureUnitId = 10;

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

    // Carries the entities, the streaming interfaces and their endpoints into `state`
    // (kFullPower, or 2 to 4 for D1 to D3). Leaving full power parks every streaming
    // interface at alternate setting 0; coming back selects the alternate settings
    // again, takes the new pipe handles, and puts the sampling frequency and every
    // cached control back on the device. The first failure to select an alternate
    // setting is returned; the rest is done regardless. PASSIVE_LEVEL.
    NTSTATUS SetPowerState(ULONG state);
    ULONG PowerState() const { return powerState_; }

    // Open streams add and remove themselves under streamLock.
    LIST_ENTRY streams;
    ULONG streamCount = 0;
    KSPIN_LOCK streamLock;

    AudioStatusCallback statusCallback = nullptr;
    PVOID statusContext = nullptr;

    // What the pin layer records of its render (or capture) stream: `running`, and with
    // a non-zero `running` also the format (channels, rate in Hz, bits). Any IRQL up to
    // DISPATCH_LEVEL; takes statusRecordLock, so a reader never sees half a record.
    void RecordStreamStatus(bool capture, ULONG running, ULONG channels = 0, ULONG rateHz = 0,
                            ULONG bits = 0);
    // A consistent copy of the render (or capture) record. Any IRQL up to DISPATCH_LEVEL.
    StreamStatusRecord StreamStatus(bool capture);
    // Written only under statusRecordLock, through RecordStreamStatus.
    StreamStatusRecord playbackStatus = {};
    StreamStatusRecord captureStatus = {};
    KSPIN_LOCK statusRecordLock;
    // Channel 1 and 2 volume in 1/65536 dB, of the DAC's feature unit
    // (kDacFeatureUnitId).
    LONG volume[2] = {};
    // The DAC unit's changeRefreshes when `volume` last took the unit's levels: a
    // different count means the device changed them since.
    LONG volumeFollowedRefreshes = 0;
    // Brings `volume` to the DAC unit's levels when a change the device reported made
    // the unit read them again since `volume` last took them (the read happens here when
    // the change is still pending). Nothing for a function without that unit.
    // PASSIVE_LEVEL.
    void FollowDacVolume();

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
    ULONG powerState_ = 0;
};

// Hands the device's 2-byte status words {bStatusType, bOriginator} to the entities they
// name and to the status callback. Words without a pending change (bit 7 of
// bStatusType) and of unknown origin are skipped. Any IRQL up to DISPATCH_LEVEL.
void DispatchStatusWords(AudioFunction* function, ULONG count, const UCHAR* words,
                         PVOID callerContext);
