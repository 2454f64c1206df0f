#include "driver/usb/usb_stream.h"

#include "driver/usb/audio_function.h"
#include "driver/usb/data_endpoint.h"
#include "driver/usb/iso_transfer.h"
#include "driver/usb/streaming_interface.h"
#include "driver/usb/sync_endpoint.h"
#include "driver/usb/usb_device.h"
#include "platform/usb/usb_audio.h"

NTSTATUS UsbStream::Create(AudioFunction* function, StreamNotification notification, PVOID context,
                           UsbStream** stream) {
    *stream = new (NonPagedPool, kObjectTag) UsbStream(function, notification, context);
    return *stream != nullptr ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

UsbStream::UsbStream(AudioFunction* function, StreamNotification notification, PVOID context)
    : function_(function), notification_(notification), context_(context) {
    function_->AddRef();
    KeInitializeSpinLock(&ringLock_);
    KIRQL irql;
    KeAcquireSpinLock(&function_->streamLock, &irql);
    InsertTailList(&function_->streams, &link);
    ++function_->streamCount;
    KeReleaseSpinLock(&function_->streamLock, irql);
}

UsbStream::~UsbStream() {
    DetachEndpoints();
    KIRQL irql;
    KeAcquireSpinLock(&function_->streamLock, &irql);
    RemoveEntryList(&link);
    --function_->streamCount;
    KeReleaseSpinLock(&function_->streamLock, irql);
    function_->Release();
}

void UsbStream::AttachEndpoints(StreamingInterface* interface) {
    DetachEndpoints();
    streamingInterface = interface;
    interfaceNumber = interface->InterfaceNumber();
    alternateSetting = interface->CurrentAlternateSetting();
    const UCHAR* format = interface->FormatTypeDescriptor(alternateSetting);
    deviceBits = format != nullptr && (format[3] == usb_audio::FORMAT_TYPE_I ||
                                       format[3] == usb_audio::FORMAT_TYPE_III)
                     ? format[5]
                     : 0;
    if (!IsListEmpty(&interface->dataEndpoints)) {
        data_ = CONTAINING_RECORD(interface->dataEndpoints.Flink, DataEndpoint, link);
        data_->stream = this;
    }
    if (!IsListEmpty(&interface->syncEndpoints)) {
        sync_ = CONTAINING_RECORD(interface->syncEndpoints.Flink, SyncEndpoint, link);
        sync_->Link(data_);
    }
}

void UsbStream::DetachEndpoints() {
    if (data_ != nullptr) data_->stream = nullptr;
    if (sync_ != nullptr) sync_->Link(nullptr);
    data_ = nullptr;
    sync_ = nullptr;
}

NTSTATUS UsbStream::Configure(ULONG newRate, ULONG newChannels, ULONG newHostBits, bool isCapture,
                              ULONG newTransferCount) {
    const ULONG bits = deviceBits != 0 ? deviceBits : newHostBits;
    const ULONG frames = isCapture ? newRate * 20 / 1000 : newRate * 100 / 1000;
    const ULONG spare = 1 - activeRing_;
    const NTSTATUS status =
        rings_[spare].Allocate(frames, newChannels, bits, newHostBits,
                               isCapture ? StreamDirection::kCapture : StreamDirection::kPlayback);
    if (!NT_SUCCESS(status)) return status;
    rings_[activeRing_].Free();
    activeRing_ = spare;

    rate = newRate;
    channels = newChannels;
    hostBits = newHostBits;
    capture = isCapture;
    transferCount = newTransferCount;
    hostBytesPerMillisecond = newChannels * newHostBits * newRate / 8000;

    if (data_ != nullptr) {
        const NTSTATUS formatted = data_->SetFormat(newRate, newChannels, bits, newTransferCount);
        if (!NT_SUCCESS(formatted)) return formatted;
    }
    if (sync_ != nullptr) sync_->SetRate(newRate, newChannels, bits);
    return STATUS_SUCCESS;
}

NTSTATUS UsbStream::Write(const void* bytes, ULONG length, ULONG* taken) {
    *taken = 0;
    if (data_ != nullptr && data_->IsDeviceGone()) return STATUS_DEVICE_NOT_CONNECTED;
    KIRQL irql;
    KeAcquireSpinLock(&ringLock_, &irql);
    *taken = Ring().WriteHost(bytes, length);
    hostBytesWritten_ += *taken;
    KeReleaseSpinLock(&ringLock_, irql);
    if (data_ != nullptr) data_->Fill();
    return STATUS_SUCCESS;
}

ULONG UsbStream::Read(void* destination, ULONG frames, bool convert) {
    return convert ? Ring().ReadHost(destination, frames) : Ring().ReadDevice(destination, frames);
}

NTSTATUS UsbStream::Start() {
    if (sync_ != nullptr) {
        const NTSTATUS status = sync_->Start();
        if (!NT_SUCCESS(status)) return status;
    }
    if (data_ != nullptr) {
        const NTSTATUS status = data_->Start();
        if (!NT_SUCCESS(status)) {
            if (sync_ != nullptr) (void)sync_->Stop();
            return status;
        }
    }
    running_ = true;
    return STATUS_SUCCESS;
}

NTSTATUS UsbStream::Pause() {
    running_ = false;
    if (data_ != nullptr) (void)data_->Pause();
    if (sync_ != nullptr) (void)sync_->Stop();
    return STATUS_SUCCESS;
}

NTSTATUS UsbStream::Stop() {
    running_ = false;
    if (data_ != nullptr) (void)data_->Stop();
    KIRQL irql;
    KeAcquireSpinLock(&ringLock_, &irql);
    Ring().Reset();
    hostBytesWritten_ = 0;
    KeReleaseSpinLock(&ringLock_, irql);
    if (sync_ != nullptr) (void)sync_->Stop();
    return STATUS_SUCCESS;
}

void UsbStream::Notify(IsoTransfer* transfer) {
    const ULONG deviceFrame = Ring().DeviceBytesPerFrame();
    if (deviceFrame != 0) {
        transfer->byteCount = static_cast<ULONG>(static_cast<ULONGLONG>(transfer->byteCount) *
                                                 Ring().HostBytesPerFrame() / deviceFrame);
    }
    if (notification_ != nullptr) notification_(context_, 0, transfer, this);
}

ULONGLONG UsbStream::DeviceBytesMoved(ULONGLONG now) const {
    if (data_ == nullptr) return 0;
    return data_->BytesCompleted() + data_->BytesSinceCompletion(now);
}

void UsbStream::SetDeviceBytesCompleted(ULONGLONG bytes) {
    if (data_ != nullptr) data_->SetBytesCompleted(bytes);
}
