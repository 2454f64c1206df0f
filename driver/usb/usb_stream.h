// The USB side of one open audio stream: the streaming interface and alternate
// setting it was given, the first data and synchronisation engines of that setting,
// and the stream ring between the pin and the data engine.
#pragma once

#include "driver/usb/stream_ring.h"
#include "platform/kernel/list_entry.h"
#include "platform/kernel/ntddk.h"
#include "platform/kernel/ref_object.h"

class AudioFunction;
class DataEndpoint;
class StreamingInterface;
class SyncEndpoint;
struct IsoTransfer;
class UsbStream;

// Called for every completed data transfer that asks for it, at DISPATCH_LEVEL, with
// the transfer's byte count already in host bytes.
using StreamNotification = void (*)(PVOID context, ULONG reason, IsoTransfer* transfer,
                                    UsbStream* stream);

class UsbStream : public KernelObject {
  public:
    // PASSIVE_LEVEL. The stream joins the function's list of open streams.
    static NTSTATUS Create(AudioFunction* function, StreamNotification notification, PVOID context,
                           UsbStream** stream);

    // Takes the first data and synchronisation engines of the interface's current
    // alternate setting and the setting's bit resolution. PASSIVE_LEVEL, with the
    // interface mutex held.
    void AttachEndpoints(StreamingInterface* streamingInterface);
    void DetachEndpoints();

    // Sizes the ring and the engines for the format. PASSIVE_LEVEL, stream stopped. On
    // STATUS_INSUFFICIENT_RESOURCES the previous ring and engines stay as they were.
    NTSTATUS Configure(ULONG rate, ULONG channels, ULONG hostBits, bool capture,
                       ULONG transferCount);

    // Stores as many whole host frames as fit and gives the host bytes taken in
    // `taken`, then lets the data engine send what is ready. Once the device is gone
    // nothing is taken and the result is STATUS_DEVICE_NOT_CONNECTED: a writer that
    // waits for room learns it will get none. Any IRQL up to DISPATCH_LEVEL.
    NTSTATUS Write(const void* data, ULONG bytes, ULONG* taken);
    // Takes up to `frames` capture frames, in the host format when `convert` is set
    // (else as the device sent them); a null `destination` discards them. The caller
    // holds RingLock().
    ULONG Read(void* destination, ULONG frames, bool convert);

    // PASSIVE_LEVEL.
    NTSTATUS Start();
    NTSTATUS Pause();
    NTSTATUS Stop();

    // From the data engine's completion; DISPATCH_LEVEL.
    void Notify(IsoTransfer* transfer);

    AudioFunction* Function() const { return function_; }
    StreamRing& Ring() { return rings_[activeRing_]; }
    KSPIN_LOCK* RingLock() { return &ringLock_; }
    DataEndpoint* Data() const { return data_; }
    SyncEndpoint* Sync() const { return sync_; }
    bool IsRunning() const { return running_; }
    ULONGLONG HostBytesWritten() const { return hostBytesWritten_; }
    // Capture: host bytes of client buffers queued for the ring to fill, counted in the
    // same counter a playback stream counts its writes in. Any IRQL.
    void AddQueuedBytes(ULONG bytes) { hostBytesWritten_ += bytes; }
    // A client's position set rewrites the counter. Any IRQL.
    void SetHostBytesWritten(ULONGLONG bytes) { hostBytesWritten_ = bytes; }
    // Device bytes the data engine has moved: its completed total plus, while it runs,
    // its estimate since the last completion at interrupt time `now`. 0 without an
    // engine. Any IRQL.
    ULONGLONG DeviceBytesMoved(ULONGLONG now) const;
    // Rewrites the data engine's completed total, when there is an engine.
    void SetDeviceBytesCompleted(ULONGLONG bytes);

    // The interface the stream holds, and what it asked of it.
    StreamingInterface* streamingInterface = nullptr;
    LONG interfaceNumber = -1;
    UCHAR alternateSetting = 0;
    ULONG priority = 0;
    ULONG rateHint = 0;
    // bBitResolution of the alternate setting; 0 when it gives none.
    ULONG deviceBits = 0;
    ULONG rate = 0;
    ULONG channels = 0;
    ULONG hostBits = 0;
    ULONG hostBytesPerMillisecond = 0;
    bool capture = false;
    ULONG transferCount = 0;

    LIST_ENTRY link;  // in the audio function's list of open streams

  protected:
    ~UsbStream() override;

  private:
    UsbStream(AudioFunction* function, StreamNotification notification, PVOID context);

    AudioFunction* function_;
    StreamNotification notification_;
    PVOID context_;
    DataEndpoint* data_ = nullptr;
    SyncEndpoint* sync_ = nullptr;
    // A new format's ring is made beside the old one, so a failure keeps the old.
    StreamRing rings_[2];
    ULONG activeRing_ = 0;
    KSPIN_LOCK ringLock_;
    ULONGLONG hostBytesWritten_ = 0;
    volatile bool running_ = false;
};
