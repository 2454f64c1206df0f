// AudioPin: one open streaming pin of the filter, where the client's KS stream meets
// the USB stream. It lives from the pin's Create until the framework frees the pin's
// object bag, and owns the pin's UsbStream for exactly that long; while it lives the
// device counts one more active stream and the system timer runs at 1 ms.
//
// Render pins copy client frames into the stream ring; capture pins queue client
// buffers that the engine's completions fill from the ring. Both keep a clone of the
// leading edge on every frame the engine has not finished with, and delete it when the
// frame's bytes have been played or filled.
//
// Process and the completion callback run at DISPATCH_LEVEL under the pin's spin lock
// and never wait or allocate. State changes, formats, resets, power and properties run
// at PASSIVE_LEVEL under the filter's control mutex (the framework holds it).
#pragma once

#include "platform/kernel/ref_object.h"
#include "platform/kernel/spin_lock.h"
#include "platform/ks/ks_stream.h"

class AudioFilter;
class AudioFunction;
class UsbStream;
struct IsoTransfer;

class AudioPin : public KernelObject {
  public:
    // KSPIN_DISPATCH members. PASSIVE_LEVEL unless said otherwise.
    static NTSTATUS Create(PKSPIN pin, PIRP irp);
    static NTSTATUS SetDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, PVOID oldAttributes,
                                  const KSDATARANGE* dataRange, const void* attributeRange);
    static NTSTATUS SetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from);
    // DISPATCH_LEVEL.
    static NTSTATUS Process(PKSPIN pin);
    static void Reset(PKSPIN pin);
    // Sleep and wake callback.
    static void Power(PKSPIN pin, DEVICE_POWER_STATE state);
    static void ReleaseFromBag(PVOID object);

    // The AudioPin a pin request is addressed to, or null.
    static AudioPin* FromIrp(PIRP irp);

    PKSPIN KsPin() const { return ksPin_; }
    UsbStream* Stream() const { return stream_; }
    AudioFilter* Filter() const { return filter_; }
    KSSTATE State() const { return state_; }
    bool IsCapture() const { return capture_; }
    DEVICE_POWER_STATE PowerState() const { return powerState_; }
    ULONG Channels() const { return channels_; }
    ULONG Rate() const { return rate_; }
    ULONG Bits() const { return bits_; }
    ULONG LoopSize() const { return loopSize_; }
    bool ProcessingEnabled() const { return processingEnabled_ != 0; }
    const DRMRIGHTS& DrmRights() const { return drmRights_; }

    // The position algorithm: play and write offsets in client bytes. Any IRQL.
    KSAUDIO_POSITION Position() const;
    // KSPROPERTY_AUDIO_POSITION set: rewrites the written count and the engine's total.
    void SetPosition(const KSAUDIO_POSITION& position);
    // KSPROPERTY_AUDIO_SAMPLING_RATE set: the endpoint's frequency, for the rate of the
    // pin's format only (STATUS_INVALID_PARAMETER for any other).
    NTSTATUS SetSamplingRate(ULONG rate);
    // Puts new DRM rights in force over the current ones (rolled back on failure). Under
    // the filter's control mutex, which the framework holds around property handlers.
    NTSTATUS SetDrmRights(const DRMRIGHTS& rights);

  protected:
    ~AudioPin() override;

  private:
    AudioPin() = default;
    NTSTATUS Initialise(PKSPIN pin);
    NTSTATUS ApplyFormat(const KSDATAFORMAT& format);
    NTSTATUS ConfigureStream(const KSDATAFORMAT& format, const WAVEFORMATEX& wave, ULONG bits,
                             bool pcm);
    NTSTATUS EditFraming(const WAVEFORMATEX& wave);
    NTSTATUS Step(KSSTATE to, KSSTATE from);
    NTSTATUS StartStream();
    NTSTATUS StopStream();
    NTSTATUS PauseStream();
    void RecordRunning(ULONG running);
    // Deletes every clone; PASSIVE_LEVEL, takes the processing mutex.
    void Flush();
    // The same with the processing mutex already held.
    void DeleteClones();
    // DISPATCH_LEVEL, pin lock held.
    NTSTATUS ProcessCapture(PKSSTREAM_POINTER leading);
    // Sets `stored` when the ring took bytes, which are then the engine's to send.
    NTSTATUS ProcessRender(PKSSTREAM_POINTER leading, bool* stored);
    void CompleteCapture();
    void CompleteRender(ULONG bytes);
    bool Looped() const;
    // A new format or a stop starts any loop afresh.
    void ForgetLoop() {
        loopSize_ = 0;
        loopOffset_ = 0;
    }
    // Applies `rights` over `old` on the filter's digital outputs this pin reaches.
    NTSTATUS ApplyDrm(const DRMRIGHTS& rights, const DRMRIGHTS& old);
    bool ReachesFromPin(ULONG bridgePinId) const;
    NTSTATUS HoldDigitalOutputMute(ULONG bridgePinId, bool on) const;

    static void OnTransfer(PVOID context, ULONG reason, IsoTransfer* transfer, UsbStream* stream);

    PKSPIN ksPin_ = nullptr;
    AudioFilter* filter_ = nullptr;  // one reference
    ULONG pinId_ = 0;
    KSSTATE state_ = KSSTATE_STOP;
    bool capture_ = false;
    DEVICE_POWER_STATE powerState_ = PowerDeviceD0;
    AudioFunction* function_ = nullptr;  // the filter's
    UsbStream* stream_ = nullptr;        // owned
    ULONG channels_ = 0;
    ULONG rate_ = 0;
    ULONG bits_ = 0;
    bool nonPcm_ = false;
    ULONG frameMilliseconds_ = 0;
    IKsReferenceClock* clock_ = nullptr;
    // A clone whose frame the ring took only part of; under lock_.
    PKSSTREAM_POINTER pendingClone_ = nullptr;
    // Serialises Process with the completion callback; DISPATCH_LEVEL.
    KSPIN_LOCK lock_;
    ULONG loopSize_ = 0;
    // The bytes of the looped frame the ring has taken on its current round; kept in
    // the pin rather than in a clone, so a pause's flush does not lose it. Under lock_.
    ULONG loopOffset_ = 0;
    // The power routine turned the gate's input off at sleep and owes turning it on.
    bool gateOffForSleep_ = false;
    volatile LONG processingEnabled_ = 1;
    DRMRIGHTS drmRights_ = {};
    bool addedStream_ = false;
    bool counted_ = false;  // among the factory's open pins
    bool timerResolution_ = false;
};
