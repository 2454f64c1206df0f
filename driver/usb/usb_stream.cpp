/*
 * Implements one open USB audio stream on top of its port. Construction takes a reference on the
 * audio function and joins its stream list under the function's spin lock. Destruction undoes
 * these steps in reverse order. Engines are attached and detached with the data pointer changed
 * under the port's ring lock, so position reads never use an engine that is going away. Configure
 * reformats the port before the engines, and Start starts the sync engine before the data engine.
 * Completed transfers come back through the port to OnTransferComplete, which converts the byte
 * count to host bytes and calls the pin's notification.
 */
#include "driver/usb/usb_stream.h"

#include "driver/usb/audio_function.h"
#include "driver/usb/data_endpoint.h"
#include "driver/usb/iso_transfer.h"
#include "driver/usb/streaming_interface.h"
#include "driver/usb/sync_endpoint.h"
#include "driver/usb/usb_device.h"
#include "platform/kernel/lock_guard.h"
#include "platform/usb/usb_audio.h"

NTSTATUS UsbStream::Create(AudioFunction* function, StreamNotification notification, PVOID context,
                           UsbStream** stream) {
    *stream = new (NonPagedPool, kObjectTag) UsbStream(function, notification, context);
    // A null allocation is reported as STATUS_NO_MEMORY, with *stream left null.
    return *stream != nullptr ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

UsbStream::UsbStream(AudioFunction* function, StreamNotification notification, PVOID context)
    : function_(function),
      notification_(notification),
      context_(context),
      port_(&UsbStream::OnTransferComplete, this) {
    // This reference keeps function_ and its stream lock valid until the destructor's Release,
    // which comes after the stream has left the list.
    function_->AddRef();
    platform::SpinLockGuard guard(&function_->streamLock);
    InsertTailList(&function_->streams, &link_);
    ++function_->streamCount;
}

UsbStream::~UsbStream() {
    // Engines go first, then the list entry, and the function reference last, because the entry
    // removal still needs function_.
    DetachEndpoints();
    {
        platform::SpinLockGuard guard(&function_->streamLock);
        RemoveEntryList(&link_);
        --function_->streamCount;
    }
    function_->Release();
}

void UsbStream::TakeInterface(StreamingInterface* interface, ULONG priority, ULONG rateHint) {
    AttachEndpoints(interface);
    priority_ = priority;
    rateHint_ = rateHint;
}

void UsbStream::AttachEndpoints(StreamingInterface* interface) {
    DetachEndpoints();
    streamingInterface_ = interface;
    interfaceNumber_ = interface->InterfaceNumber();
    alternateSetting_ = interface->CurrentAlternateSetting();
    const UCHAR* format = interface->FormatTypeDescriptor(alternateSetting_);
    port_.SetDeviceBits(format != nullptr && (format[3] == usb_audio::FORMAT_TYPE_I ||
                                              format[3] == usb_audio::FORMAT_TYPE_III)
                            ? format[5]
                            : 0);
    if (!IsListEmpty(&interface->dataEndpoints)) {
        // Only the first data endpoint of the setting is used, and likewise the first sync
        // endpoint below.
        auto* data = CONTAINING_RECORD(interface->dataEndpoints.Flink, DataEndpoint, link);
        data->AttachPort(&port_);
        StreamPort::Held held(&port_);  // see DeviceBytesMoved
        data_ = data;
    }
    if (!IsListEmpty(&interface->syncEndpoints)) {
        sync_ = CONTAINING_RECORD(interface->syncEndpoints.Flink, SyncEndpoint, link);
        // data_ may still be null here when the setting has no data endpoint, so the sync engine
        // can be linked to nothing.
        sync_->Link(data_);
    }
}

void UsbStream::DetachEndpoints() {
    // The engine is copied out so the port can be detached from it after the ring lock is
    // released.
    DataEndpoint* data = data_;
    {
        // A position read holds the ring lock while it uses the engine, which may be
        // destroyed as soon as it is let go of here.
        StreamPort::Held held(&port_);
        data_ = nullptr;
    }
    if (data != nullptr) data->AttachPort(nullptr);
    if (sync_ != nullptr) sync_->Link(nullptr);
    sync_ = nullptr;
}

void UsbStream::LeaveInterface() {
    DetachEndpoints();
    streamingInterface_ = nullptr;
    // -1 marks a stream with no claim.
    interfaceNumber_ = -1;
    running_ = false;
}

NTSTATUS UsbStream::Configure(ULONG rate, ULONG channels, ULONG hostBits, bool capture,
                              ULONG transferCount) {
    const NTSTATUS status = port_.Reformat(
        {.rate = rate, .channels = channels, .hostBits = hostBits, .capture = capture});
    if (!NT_SUCCESS(status)) return status;
    // The count is kept only once the port accepted the format; a later engine failure leaves both
    // the new format and the new count in place.
    transferCount_ = transferCount;
    return FormatEngines();
}

NTSTATUS UsbStream::FormatEngines() {
    if (data_ != nullptr) {
        const NTSTATUS status = data_->SetFormat(port_.Format(), transferCount_);
        if (!NT_SUCCESS(status)) return status;
    }
    if (sync_ != nullptr) sync_->SetRate(port_.Format());
    return STATUS_SUCCESS;
}

NTSTATUS UsbStream::Write(const void* bytes, ULONG length, ULONG* taken) {
    *taken = 0;
    // The check comes first, so a gone device takes no bytes.
    if (data_ != nullptr && data_->IsDeviceGone()) return STATUS_DEVICE_NOT_CONNECTED;
    // The attached engine writes into this stream's port itself, so the write and its
    // fill share one hold of the ring lock.
    *taken = data_ != nullptr ? data_->WriteAndFill(bytes, length) : port_.WriteHost(bytes, length);
    return STATUS_SUCCESS;
}

NTSTATUS UsbStream::Store(const void* bytes, ULONG length, ULONG* taken) {
    *taken = 0;
    if (data_ != nullptr && data_->IsDeviceGone()) return STATUS_DEVICE_NOT_CONNECTED;
    *taken = port_.WriteHost(bytes, length);
    return STATUS_SUCCESS;
}

void UsbStream::Send() {
    if (data_ != nullptr) (void)data_->WriteAndFill(nullptr, 0);
}

ULONG UsbStream::Read(void* destination, ULONG frames, bool convert) {
    return port_.ReadHost(destination, frames, convert);
}

NTSTATUS UsbStream::Start() {
    // Without an interface a start would report a stream running that moves nothing.
    if (streamingInterface_ == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // Sync starts before data; if data then fails, sync is stopped again so it never runs alone.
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
    // Unlike Pause, Stop also resets the port.
    port_.Reset();
    if (sync_ != nullptr) (void)sync_->Stop();
    return STATUS_SUCCESS;
}

void UsbStream::StopEngines() {
    // A stream that is not running has no engines to stop, and running_ is left unchanged so
    // RestoreEngines knows whether to restart.
    if (!running_) return;
    if (data_ != nullptr) (void)data_->Stop();
    if (sync_ != nullptr) (void)sync_->Stop();
}

NTSTATUS UsbStream::RestoreEngines() {
    // A format the engines cannot take leaves them without transfers: started, they
    // would run sending nothing, so they stay stopped.
    NTSTATUS status = FormatEngines();
    // Start restarts both engines, sync first.
    if (NT_SUCCESS(status) && running_) status = Start();
    if (!NT_SUCCESS(status)) running_ = false;
    return status;
}

void UsbStream::OnTransferComplete(PVOID owner, IsoTransfer* transfer) {
    auto* stream = static_cast<UsbStream*>(owner);
    const StreamRing& ring = stream->port_.Ring();
    const ULONG deviceFrame = ring.DeviceBytesPerFrame();
    // Scaled only when the widths differ: the division is the costliest step here.
    if (deviceFrame != 0 && deviceFrame != ring.HostBytesPerFrame()) {
        transfer->byteCount = static_cast<ULONG>(static_cast<ULONGLONG>(transfer->byteCount) *
                                                 ring.HostBytesPerFrame() / deviceFrame);
    }
    if (stream->notification_ != nullptr) {
        // The reason passed is always 0.
        stream->notification_(stream->context_, 0, transfer, stream);
    }
}

ULONGLONG UsbStream::DeviceBytesMoved(ULONGLONG now) {
    StreamPort::Held held(&port_);
    if (data_ == nullptr) return 0;
    // The engine's completed total plus its estimate since the last completion, all read under the
    // ring lock.
    return data_->BytesCompleted() + data_->BytesSinceCompletion(now);
}

void UsbStream::SetDeviceBytesCompleted(ULONGLONG bytes) {
    StreamPort::Held held(&port_);
    if (data_ != nullptr) data_->SetBytesCompleted(bytes);
}
