// The USB side of one open audio stream: the streaming interface and alternate
// setting it was given, the first data and synchronisation engines of that setting,
// and the port (ring, ring lock, format) between the pin and the data engine.
//
// The stream hands its port to the engines it attaches; they never see the stream.
// The claim's bookkeeping (interface, setting, priority, rate hint) changes only
// through the operations below, under the streaming interface's mutex.
#pragma once

#include "driver/usb/stream_port.h"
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

    // Takes `interface`, the first data and synchronisation engines of its current
    // alternate setting and the setting's bit resolution, and keeps `priority` and
    // `rateHint` with the claim. PASSIVE_LEVEL, with the interface mutex held.
    void TakeInterface(StreamingInterface* interface, ULONG priority, ULONG rateHint);
    // Takes the engines of `interface` again, the claim unchanged. PASSIVE_LEVEL, with
    // the interface mutex held.
    void AttachEndpoints(StreamingInterface* interface);
    // Lets go of the engines (a selection is about to destroy them).
    void DetachEndpoints();
    // Lets go of the engines and the interface: the stream holds no claim, and with
    // nothing to run it is no longer running.
    void LeaveInterface();

    // Sizes the ring and the engines for the format. PASSIVE_LEVEL, stream stopped. On
    // STATUS_INSUFFICIENT_RESOURCES the previous ring and engines stay as they were.
    NTSTATUS Configure(ULONG rate, ULONG channels, ULONG hostBits, bool capture,
                       ULONG transferCount);

    // Stores as many whole host frames as fit and gives the host bytes taken in
    // `taken`, then lets the data engine send what is ready. Once the device is gone
    // nothing is taken and the result is STATUS_DEVICE_NOT_CONNECTED: a writer that
    // waits for room learns it will get none. Any IRQL up to DISPATCH_LEVEL; takes the
    // ring lock.
    NTSTATUS Write(const void* data, ULONG bytes, ULONG* taken);
    // Write's store alone: nothing is sent, so a caller may hold a lock that the
    // engine's completion takes. Send follows once that lock is let go.
    NTSTATUS Store(const void* data, ULONG bytes, ULONG* taken);
    // Lets the data engine send what the ring holds (the second half of Write). Any
    // IRQL up to DISPATCH_LEVEL; takes the ring lock.
    void Send();
    // Takes up to `frames` capture frames, in the host format when `convert` is set
    // (else as the device sent them); a null `destination` discards them. Any IRQL up
    // to DISPATCH_LEVEL; takes the ring lock.
    ULONG Read(void* destination, ULONG frames, bool convert);
    // Frames waiting in the ring. Any IRQL up to DISPATCH_LEVEL; takes the ring lock.
    ULONG FramesQueued() { return port_.FramesQueued(); }

    // PASSIVE_LEVEL. A stream that holds no interface has nothing to start:
    // STATUS_INVALID_DEVICE_REQUEST.
    NTSTATUS Start();
    NTSTATUS Pause();
    NTSTATUS Stop();

    // A stream that lost its interface to a stronger claim: its engines stop and go,
    // and it keeps its setting, format and running flag to come back to.
    void StopEngines();
    // Back on its interface: the engines get the stream's format again and, when the
    // stream was running, start. On failure nothing runs and the stream is no longer
    // running. PASSIVE_LEVEL, with the interface mutex held.
    [[nodiscard]] NTSTATUS RestoreEngines();

    AudioFunction* Function() const { return function_; }
    // The claimed interface, or null; its number, or -1.
    StreamingInterface* Interface() const { return streamingInterface_; }
    LONG InterfaceNumber() const { return interfaceNumber_; }
    UCHAR AlternateSetting() const { return alternateSetting_; }
    ULONG Priority() const { return priority_; }
    ULONG RateHint() const { return rateHint_; }
    const StreamFormat& Format() const { return port_.Format(); }
    ULONG TransferCount() const { return transferCount_; }
    // The ring's geometry (capacity, bytes per frame, widths).
    const StreamRing& Ring() const { return port_.Ring(); }
    DataEndpoint* Data() const { return data_; }
    SyncEndpoint* Sync() const { return sync_; }
    bool IsRunning() const { return running_; }
    ULONGLONG HostBytesWritten() const { return port_.HostBytesWritten(); }
    // Capture: host bytes of client buffers queued for the ring to fill, counted in the
    // same counter a playback stream counts its writes in. Any IRQL up to
    // DISPATCH_LEVEL; takes the ring lock.
    void AddQueuedBytes(ULONG bytes) { port_.AddHostBytes(bytes); }
    // A client's position set rewrites the counter. Any IRQL up to DISPATCH_LEVEL;
    // takes the ring lock.
    void SetHostBytesWritten(ULONGLONG bytes) { port_.SetHostBytesWritten(bytes); }
    // Device bytes the data engine has moved: its completed total plus, while it runs,
    // its estimate since the last completion at interrupt time `now`. 0 without an
    // engine. Any IRQL up to DISPATCH_LEVEL; takes the ring lock, under which the
    // engine is attached and let go of, so one that a stronger claim takes away is not
    // read as it goes.
    ULONGLONG DeviceBytesMoved(ULONGLONG now);
    // Rewrites the data engine's completed total, when there is an engine. Any IRQL up
    // to DISPATCH_LEVEL; takes the ring lock.
    void SetDeviceBytesCompleted(ULONGLONG bytes);

  protected:
    ~UsbStream() override;

  private:
    UsbStream(AudioFunction* function, StreamNotification notification, PVOID context);

    // From the data engine, through the port: the byte count in host bytes, then the
    // pin's routine. DISPATCH_LEVEL.
    static void OnTransferComplete(PVOID stream, IsoTransfer* transfer);
    // Gives the engines the stream's format; PASSIVE_LEVEL, engines stopped.
    NTSTATUS FormatEngines();

    AudioFunction* function_;
    LIST_ENTRY link_;  // in the audio function's list of open streams, under its stream lock
    StreamNotification notification_;
    PVOID context_;
    StreamPort port_;
    DataEndpoint* data_ = nullptr;
    SyncEndpoint* sync_ = nullptr;

    // The claim; changed under the interface mutex.
    StreamingInterface* streamingInterface_ = nullptr;
    LONG interfaceNumber_ = -1;
    UCHAR alternateSetting_ = 0;
    ULONG priority_ = 0;
    ULONG rateHint_ = 0;
    ULONG transferCount_ = 0;
    volatile bool running_ = false;
};
