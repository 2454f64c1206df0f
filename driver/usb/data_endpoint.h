// The engine of one isochronous data endpoint: a fixed set of 1 ms transfers kept
// circulating between the stream ring and the device. Playback fills each transfer
// from the ring, sizing its packets from the rate (or the device's feedback) with an
// exact fractional accumulator; capture copies every received packet into the ring.
//
// The engine works on the port its stream attaches (ring, ring lock, way back to the
// pin); without a port it moves no frames. The streaming path (Fill, the completion
// routine, ApplyFeedback) allocates nothing, takes only spin locks and never waits.
// Start, Pause, Stop and SetFormat run at PASSIVE_LEVEL under the engine mutex.
#pragma once

#include "driver/usb/endpoint_engine.h"
#include "driver/usb/stream_port.h"

class DataEndpoint : public EndpointEngine {
  public:
    enum class State : LONG { kStopped = 0, kPaused = 1, kRunning = 2 };

    // PASSIVE_LEVEL. STATUS_NOT_SUPPORTED for a pipe interval that does not give whole
    // packets in one millisecond.
    static NTSTATUS Create(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                           const USBD_PIPE_INFORMATION& pipe, DataEndpoint** endpoint);

    // The stream's port, or null to let go of it. PASSIVE_LEVEL, engine stopped.
    void AttachPort(StreamPort* port) { port_ = port; }
    const StreamPort* Port() const { return port_; }

    // PASSIVE_LEVEL, engine stopped: sizes packets for `format` at the wire's width.
    // With a non-zero `transferCount` the free transfers are replaced by
    // min(transferCount, 8) new ones.
    NTSTATUS SetFormat(const StreamFormat& format, ULONG transferCount);
    // PASSIVE_LEVEL.
    NTSTATUS Start();
    NTSTATUS Pause();
    NTSTATUS Stop();

    // Packs ring frames into free transfers while a whole transfer's worth is there.
    // Any IRQL up to DISPATCH_LEVEL; takes the ring lock, the free and ready list locks
    // inside it, then sends the ready list.
    void Fill();
    // The pin's write: stores the host bytes in the attached port's ring and fills, the
    // write and the first transfer under one hold of the ring lock. Gives the host
    // bytes taken; with `length` 0 it only fills. Any IRQL up to DISPATCH_LEVEL; a port
    // must be attached.
    ULONG WriteAndFill(const void* bytes, ULONG length);
    // Replaces the frames per packet (fraction in kFractionUnit units) with a feedback
    // value when the integer part fits a packet and the value lies within a quarter of
    // the nominal rate. DISPATCH_LEVEL or below.
    void ApplyFeedback(FramesPerPacket feedback);

    bool IsCapture() const { return IsIn(); }
    UCHAR SynchronisationType() const { return syncType_; }
    UCHAR ClassAttributes() const { return classAttributes_; }
    ULONG PacketsPerTransfer() const { return packetsPerTransfer_; }
    ULONG BytesPerFrame() const { return bytesPerFrame_; }
    ULONG IntegerFramesPerPacket() const { return framesPerPacket_.integer; }
    ULONG FractionFramesPerPacket() const { return framesPerPacket_.fraction; }
    State CurrentState() const { return static_cast<State>(EndpointEngine::State()); }
    ULONG TransferCount() const { return transferCount_; }
    ULONGLONG BytesCompleted() const { return static_cast<ULONGLONG>(bytesCompleted_); }
    // Captured frames the ring had no room for since the last stop.
    ULONGLONG FramesDropped() const { return framesDropped_; }
    // Capture packets that failed on the wire since the last stop: their frames never
    // reached the ring.
    ULONGLONG PacketsLost() const { return static_cast<ULONGLONG>(packetsLost_); }
    ULONGLONG LastCompletionTime() const { return lastCompletionTime_; }
    // Device bytes the running engine has moved since its last completion, estimated
    // from the interrupt time `now` at the nominal rate in whole frames and capped at
    // one transfer's worth (1 ms); 0 when it is not running. Any IRQL.
    ULONGLONG BytesSinceCompletion(ULONGLONG now) const;
    // A client's position set rewrites the running total, as one exchange against the
    // completions' adds. Any IRQL.
    void SetBytesCompleted(ULONGLONG bytes) {
        (void)InterlockedExchange64(&bytesCompleted_, static_cast<LONGLONG>(bytes));
    }
    // Whether a transfer has come back with the device gone; the engine sends nothing
    // from then on.
    using EndpointEngine::IsDeviceGone;

    // Sends `rate` as the endpoint's sampling frequency and keeps it on success.
    // PASSIVE_LEVEL.
    NTSTATUS SendSamplingFrequency(ULONG rate);

    // The sampling-frequency control: present flag and the frequency last read or set.
    ULONG samplingFrequencyPresent = 0;
    ULONG currentFrequency = 0;

  private:
    DataEndpoint(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                 const USBD_PIPE_INFORMATION& pipe);
    ~DataEndpoint() override = default;

    NTSTATUS Initialise() override;
    void Complete(IsoTransfer* transfer, NTSTATUS status) override;

    // One transfer packed under the ring lock, to be sent once the lock is let go.
    struct Packed {
        IsoTransfer* transfer = nullptr;  // null: nothing was packed
        bool claimed = false;             // to be sent by SendClaimed, else on the ready list
        bool more = false;                // another transfer's worth waits in the ring
    };

    NTSTATUS AllocateTransfers(ULONG count);
    bool CanFill() const;
    // Caller holds the ring lock: packs a free transfer when a whole one's worth waits.
    Packed PackOne(StreamRing& ring);
    // After the ring lock: sends what PackOne packed.
    void SendPacked(const Packed& packed);
    void PrepareData(IsoTransfer* transfer);
    // Packs one transfer's packets from `ring`, held by the caller.
    void PackFromRing(IsoTransfer* transfer, StreamRing& ring);
    ULONG FramesForOneTransfer() const;
    // Aborts what is in flight; a capture endpoint also lets the device settle.
    void Abort();
    // Orders the ready list by fill, oldest first. Engine not running.
    void PutReadyInFillOrder();
    // A playback transfer back while the engine is paused.
    void RetirePaused(IsoTransfer* transfer, NTSTATUS status);
    // Takes the packets that reached the device out of `transfer`, keeping the rest for
    // the restart; gives the bytes taken out.
    ULONG DropSentPackets(IsoTransfer* transfer);
    void Notify(IsoTransfer* transfer);
    // Writes a completed capture transfer's good packets into the ring, under its lock.
    void StoreCaptured(IsoTransfer* transfer);

    UCHAR syncType_ = 0;
    UCHAR classAttributes_ = 0;
    ULONG packetsPerTransfer_ = 0;

    StreamPort* port_ = nullptr;
    ULONG bytesPerFrame_ = 0;    // device format
    ULONG maxPacketFrames_ = 0;  // whole frames in the maximum packet size
    // Read and changed under the ring lock, so no packet is sized from half of a pair.
    FramesPerPacket framesPerPacket_;
    // What the rate gives, the reference a feedback value is checked against.
    ULONGLONG nominalFrames_ = 0;  // kFractionUnit units per packet
    ULONG accumulator_ = 0;
    ULONG carry_ = 0;
    ULONGLONG fills_ = 0;  // under the ring lock
    // 1 when the ring may hold a transfer's worth that no free transfer took: set under
    // the ring lock by every look at the ring (and by anything that changes what a
    // transfer takes), read without it by a completion, which fills only when it is
    // set. Whenever it goes to 1 while a transfer may be freed alongside, it goes with a
    // full barrier before the free list is looked at again; the completion frees its
    // transfer and counts it off (a full barrier) before it reads the word. So either
    // that look finds the freed transfer or the completion finds the word set.
    volatile LONG fillOwed_ = 1;
    // Device bytes the wire took (playback) or brought (capture) since the last stop;
    // completions on any processor add to it and a position set rewrites it, each
    // interlocked.
    volatile LONGLONG bytesCompleted_ = 0;
    void CountCompleted(ULONG bytes) { (void)InterlockedExchangeAdd64(&bytesCompleted_, bytes); }
    ULONGLONG framesDropped_ = 0;  // under the ring lock
    volatile LONGLONG packetsLost_ = 0;
    ULONGLONG lastCompletionTime_ = 0;
};
