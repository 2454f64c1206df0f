#include "driver/ks/audio_device.h"

#include "driver/ks/filter_factory.h"
#include "driver/usb/audio_control_interface.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/usb_device.h"
#include "platform/io/device_interface.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/interlocked.h"

namespace {

// How long stop sleeps between looks at the active-stream count: 50 ms, relative, in
// 100-ns units.
constexpr LONGLONG kStreamPollInterval = -500'000;
// The product string's descriptor: a length byte, a type byte, then UTF-16 text.
constexpr ULONG kStringBufferBytes = 254;

}  // namespace

NTSTATUS AudioDevice::Create(AudioDevice** device) {
    *device = new (NonPagedPool, kObjectTag) AudioDevice();
    if (*device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    KeInitializeSpinLock(&(*device)->functionLock_);
    return STATUS_SUCCESS;
}

AudioDevice::~AudioDevice() {
    TearDown();
}

void AudioDevice::ReleaseFromBag(PVOID object) {
    static_cast<AudioDevice*>(object)->Release();
}

NTSTATUS AudioDevice::Init(PKSDEVICE device) {
    ksDevice_ = device;
    return STATUS_SUCCESS;
}

BOOL AudioDevice::IsReady() const {
    return ksDevice_ != nullptr && ksDevice_->Started &&
           (pnpState_ == kPnpStarted || pnpState_ == kPnpStopped);
}

LONG AudioDevice::AddStream() {
    return InterlockedIncrement(&activeStreams_);
}
LONG AudioDevice::ReleaseStream() {
    return InterlockedDecrement(&activeStreams_);
}

void AudioDevice::OnDeviceGone(ULONG, ULONG, PVOID context) {
    auto* device = static_cast<AudioDevice*>(context);
    (void)InterlockedOr(&device->flags_, kDeviceRemovedFlag);
}

NTSTATUS AudioDevice::CreateFilterFactories() {
    if (function_ == nullptr || function_->ControlInterface() == nullptr) return STATUS_SUCCESS;
    return AudioFilterFactory::CreateOrBind(this);
}

// PASSIVE_LEVEL. The product string goes into the Enum keys whatever its read gives:
// a device without one gets an empty name.
void AudioDevice::WriteProductName() {
    const UCHAR index = usbDevice_->DeviceDescriptor().iProduct;
    if (index == 0) return;
    auto* buffer =
        static_cast<UCHAR*>(ExAllocatePoolZero(NonPagedPool, kStringBufferBytes, kBufferTag));
    if (buffer == nullptr) return;
    buffer[0] = kStringBufferBytes;
    (void)usbDevice_->ReadStringDescriptor(index, kStringLanguage, buffer);
    // The text from byte 2 to its terminating zero, which the zeroed tail guarantees.
    const auto* text = reinterpret_cast<const WCHAR*>(buffer + 2);
    ULONG chars = 0;
    while (chars < (kStringBufferBytes - 2) / 2 && text[chars] != 0) ++chars;
    if (chars == (kStringBufferBytes - 2) / 2) --chars;
    const_cast<WCHAR*>(text)[chars] = 0;
    (void)SetDeviceFriendlyName((chars + 1) * sizeof(WCHAR), text);
    ExFreePoolWithTag(buffer, kBufferTag);
}

NTSTATUS AudioDevice::Start() {
    if (ksDevice_->Started || (pnpState_ != kPnpNeverStarted && pnpState_ != kPnpStopped) ||
        IsRemoved()) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = UsbDevice::Create(ksDevice_->NextDeviceObject, &usbDevice_);
    if (!NT_SUCCESS(status)) return status;
    usbDevice_->SetDeviceGoneCallback(OnDeviceGone, this);
    // A bus without these interfaces still serves every request: the device works
    // without them, only slower to ask for its frame number.
    (void)usbDevice_->QueryBusInterface(USB_BUSIF_USBDI_VERSION_0);
    (void)usbDevice_->QueryBusInterface(USB_BUSIF_USBDI_VERSION_1);
    status = usbDevice_->Start();
    AudioFunction* function = nullptr;
    if (NT_SUCCESS(status)) status = AudioFunction::Create(&function);
    if (function != nullptr) {
        KIRQL irql;
        KeAcquireSpinLock(&functionLock_, &irql);
        function_ = function;
        KeReleaseSpinLock(&functionLock_, irql);
    }
    if (NT_SUCCESS(status)) status = function_->Initialise(usbDevice_);
    if (NT_SUCCESS(status)) {
        (void)usbDevice_->ReadLanguages();
        stringLanguage_ = kStringLanguage;
        WriteProductName();
        status = CreateFilterFactories();
    }
    if (NT_SUCCESS(status) && IsRemoved()) status = STATUS_DEVICE_NOT_CONNECTED;
    if (!NT_SUCCESS(status)) {
        ReleaseUsbSide();
        return status;
    }
    (void)RestoreHardwareVolume();
    // Without its status endpoint the device still works; only changes made on the
    // device itself go unnoticed.
    (void)statusEndpoint_.Start(usbDevice_, function_);
    shutdownRegistered_ =
        NT_SUCCESS(IoRegisterShutdownNotification(ksDevice_->FunctionalDeviceObject)) ? 1 : 0;
    pnpState_ = kPnpStarted;
    return STATUS_SUCCESS;
}

AudioFunction* AudioDevice::ReferenceFunction() {
    KIRQL irql;
    KeAcquireSpinLock(&functionLock_, &irql);
    AudioFunction* function = function_;
    if (function != nullptr) function->AddRef();
    KeReleaseSpinLock(&functionLock_, irql);
    return function;
}

void AudioDevice::ReleaseUsbSide() {
    statusEndpoint_.Stop();
    KIRQL irql;
    KeAcquireSpinLock(&functionLock_, &irql);
    AudioFunction* function = function_;
    function_ = nullptr;
    KeReleaseSpinLock(&functionLock_, irql);
    if (function != nullptr) function->Release();
    if (usbDevice_ != nullptr) {
        usbDevice_->Stop();
        usbDevice_->SetRemoved();
        usbDevice_->SetDeviceGoneCallback(nullptr, nullptr);
        usbDevice_->Release();
        usbDevice_ = nullptr;
    }
}

void AudioDevice::TearDown() {
    if (shutdownRegistered_ != 0) {
        IoUnregisterShutdownNotification(ksDevice_->FunctionalDeviceObject);
        shutdownRegistered_ = 0;
    }
    (void)SaveHardwareVolume();
    // Every pin holds the device until it goes; nothing here holds a lock the pins
    // need.
    while (activeStreams_ != 0) {
        LARGE_INTEGER interval;
        interval.QuadPart = kStreamPollInterval;
        (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    ReleaseUsbSide();
}

void AudioDevice::Stop() {
    TearDown();
    pnpState_ = kPnpStopped;
}

void AudioDevice::Remove() {
    // From every state but removed itself; a pending query counts as any state.
    if (pnpState_ != kPnpRemoved) {
        (void)InterlockedOr(&flags_, kDeviceRemovedFlag);
        pnpState_ = kPnpRemoved;
    }
}

void AudioDevice::SurpriseRemoval() {
    const ULONG state = pnpState_;
    if (state == kPnpNeverStarted || state == kPnpStarted || state == kPnpStopped ||
        (state & kPnpQueryPending) != 0) {
        (void)InterlockedOr(&flags_, kDeviceRemovedFlag);
        pnpState_ = kPnpSurpriseRemoved;
    }
}
