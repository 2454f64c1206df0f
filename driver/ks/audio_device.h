// AudioDevice: the driver's per-device object. It lives from the device's arrival
// (Add) until the framework frees the device's object bag at removal, and owns what a
// start builds: the UsbDevice, the AudioFunction and the one filter factory. Start and
// stop move it through its PnP state; stop waits until every stream has let go.
//
// PnP requests arrive serialised at PASSIVE_LEVEL; the active-stream count is the one
// field other threads touch, only by interlocked operations.
#pragma once

#include "driver/usb/status_endpoint.h"
#include "platform/kernel/ref_object.h"
#include "platform/kernel/spin_lock.h"
#include "platform/ks/ks.h"

class UsbDevice;
class AudioFunction;

// The PnP state: where the device is in its life, with a query bit beside it.
enum AudioPnpState : ULONG {
    kPnpNeverStarted = 0,
    kPnpStarted = 1,
    kPnpStopped = 2,
    kPnpRemoved = 3,
    kPnpSurpriseRemoved = 4,
};
// Set while a query-stop or query-remove is pending: removal applies from any state.
inline constexpr ULONG kPnpQueryPending = 0x8000;
// Flags: the device is gone.
inline constexpr ULONG kDeviceRemovedFlag = 0x1;

// The language every USB string descriptor is read in once the device started.
inline constexpr USHORT kStringLanguage = 0x0409;
// Reference string of the filter's device interfaces.
inline constexpr WCHAR kGlobalReference[] = u"GLOBAL";

class AudioDevice : public KernelObject {
  public:
    // Zeroed, from non-paged pool (kObjectTag), with the creator's reference.
    static NTSTATUS Create(AudioDevice** device);

    // Always succeeds.
    virtual NTSTATUS Init(PKSDEVICE device);
    virtual PKSDEVICE KsDevice() const { return ksDevice_; }
    // None before start and after stop.
    virtual UsbDevice* GetUsbDevice() const { return usbDevice_; }
    virtual AudioFunction* GetAudioFunction() const { return function_; }
    // The function with a reference for the caller to drop, or null before start and
    // after stop: for callers on other threads than Plug and Play's (the shutdown
    // handler), which a stop or removal may otherwise free it under. Up to
    // DISPATCH_LEVEL.
    AudioFunction* ReferenceFunction();
    virtual USHORT StringLanguage() const { return stringLanguage_; }
    const StatusEndpoint& GetStatusEndpoint() const { return statusEndpoint_; }
    // The KS device is started and the PnP state is started or stopped.
    virtual BOOL IsReady() const;
    // Interlocked; each gives the new count.
    virtual LONG AddStream();
    virtual LONG ReleaseStream();

    // Registry work, PASSIVE_LEVEL. The friendly name goes into every Enum key of
    // the device's hardware IDs; `bytes` counts the terminating zero.
    virtual NTSTATUS SetDeviceFriendlyName(ULONG bytes, const WCHAR* name);
    // The one filter factory, when the function has an audio control interface.
    virtual NTSTATUS CreateFilterFactories();
    virtual NTSTATUS WriteInterfaceSymbolicLink(const WCHAR* reference, const GUID& category);
    virtual NTSTATUS WriteInterfaceParameter(const WCHAR* reference, const GUID& category,
                                             const WCHAR* valueName, ULONG type, const void* data,
                                             ULONG bytes);
    // Below the driver key. STATUS_BUFFER_OVERFLOW (size and type reported, nothing
    // copied) when `buffer` is too small for the data.
    virtual NTSTATUS ReadSettingsValue(const WCHAR* subkey, const WCHAR* valueName, void* buffer,
                                       ULONG bufferBytes, ULONG* dataBytes, ULONG* type);
    virtual NTSTATUS WriteSettingsValue(const WCHAR* subkey, const WCHAR* valueName,
                                        const void* data, ULONG bytes, ULONG type);

    // The device dispatch, PASSIVE_LEVEL, serialised by the PnP manager.
    NTSTATUS Start();
    void Stop();
    void Remove();
    void SurpriseRemoval();
    void QueryStopOrRemove() { pnpState_ |= kPnpQueryPending; }
    void CancelStopOrRemove() { pnpState_ &= ~kPnpQueryPending; }

    // The DAC volume pair in the driver key's "Settings". STATUS_INVALID_DEVICE_REQUEST
    // without an AudioFunction. PASSIVE_LEVEL.
    NTSTATUS SaveHardwareVolume();
    NTSTATUS RestoreHardwareVolume();

    ULONG PnpState() const { return pnpState_; }
    bool IsRemoved() const { return (flags_ & kDeviceRemovedFlag) != 0; }
    LONG ActiveStreams() const { return activeStreams_; }
    bool ShutdownRegistered() const { return shutdownRegistered_ != 0; }

    // The object-bag free callback: drops the bag's reference.
    static void ReleaseFromBag(PVOID object);

  protected:
    ~AudioDevice() override;

  private:
    AudioDevice() = default;
    static void OnDeviceGone(ULONG reason, ULONG detail, PVOID context);
    // Stop's steps without the state change; also the teardown.
    void TearDown();
    void ReleaseUsbSide();
    void WriteProductName();

    PKSDEVICE ksDevice_ = nullptr;
    UsbDevice* usbDevice_ = nullptr;
    // Set and cleared by Plug and Play under functionLock_, which ReferenceFunction takes.
    AudioFunction* function_ = nullptr;
    KSPIN_LOCK functionLock_;
    // Reads the device's status words from start to stop.
    StatusEndpoint statusEndpoint_;
    USHORT stringLanguage_ = 0;
    ULONG pnpState_ = kPnpNeverStarted;
    volatile LONG flags_ = 0;
    volatile LONG activeStreams_ = 0;
    ULONG shutdownRegistered_ = 0;
};

// The AudioDevice of a KS device (its Context), or null.
inline AudioDevice* AudioDeviceOf(PKSDEVICE device) {
    return device != nullptr ? static_cast<AudioDevice*>(device->Context) : nullptr;
}
