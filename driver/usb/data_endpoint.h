// The engine of one isochronous data endpoint: a fixed set of 1 ms transfers kept
// circulating between the stream ring and the device. Playback fills each transfer
// from the ring, sizing its packets from the rate (or the device's feedback) with an
// exact fractional accumulator; capture copies every received packet into the ring.
//
// The streaming path (Fill, the completion routine, ApplyFeedback) allocates nothing,
// takes only spin locks and never waits. Start, Pause, Stop and SetFormat run at
// PASSIVE_LEVEL under the engine mutex.
#pragma once

#include "driver/usb/iso_transfer.h"
#include "driver/usb/transfer_list.h"
#include "platform/kernel/ntddk.h"
#include "platform/usb/urb.h"

class UsbDevice;
class UsbStream;

class DataEndpoint : public PoolObject {
  public:
    static constexpr ULONG kMaxTransfers = 8;
    // Fractional frames are counted in these units.
    static constexpr ULONG kFractionUnit = 65536000;

    enum class State : LONG { kStopped = 0, kPaused = 1, kRunning = 2 };

    // PASSIVE_LEVEL. STATUS_NOT_SUPPORTED for a pipe interval that does not give whole
    // packets in one millisecond.
    static NTSTATUS Create(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                           const USBD_PIPE_INFORMATION& pipe, DataEndpoint** endpoint);
    // PASSIVE_LEVEL; the engine must be stopped.
    void Destroy();

    // PASSIVE_LEVEL, engine stopped. With a non-zero `transferCount` the free
    // transfers are replaced by min(transferCount, 8) new ones.
    NTSTATUS SetFormat(ULONG rate, ULONG channels, ULONG bits, ULONG transferCount);
    // PASSIVE_LEVEL.
    NTSTATUS Start();
    NTSTATUS Pause();
    NTSTATUS Stop();

    // Packs ring frames into free transfers while a whole transfer's worth is there.
    // Any IRQL up to DISPATCH_LEVEL; takes the list locks and the ring lock in turn.
    void Fill();
    // Replaces the frames per packet with a feedback value (integer, and fraction in
    // kFractionUnit units) when the integer part fits a packet and the value lies
    // within a quarter of the nominal rate. DISPATCH_LEVEL or below.
    void ApplyFeedback(ULONG integerFrames, ULONG fractionFrames);

    UCHAR InterfaceNumber() const { return interfaceNumber_; }
    UCHAR AlternateSetting() const { return alternateSetting_; }
    const USBD_PIPE_INFORMATION& Pipe() const { return pipe_; }
    bool IsCapture() const { return (pipe_.EndpointAddress & 0x80) != 0; }
    bool IsHighSpeed() const { return highSpeed_; }
    UCHAR SynchronisationType() const { return syncType_; }
    UCHAR ClassAttributes() const { return classAttributes_; }
    ULONG PacketsPerTransfer() const { return packetsPerTransfer_; }
    ULONG BytesPerFrame() const { return bytesPerFrame_; }
    ULONG IntegerFramesPerPacket() const { return integerFrames_; }
    ULONG FractionFramesPerPacket() const { return fractionFrames_; }
    State CurrentState() const { return static_cast<State>(state_); }
    ULONG TransferCount() const { return transferCount_; }
    ULONGLONG BytesCompleted() const { return bytesCompleted_; }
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
    // A client's position set rewrites the running total. Any IRQL.
    void SetBytesCompleted(ULONGLONG bytes) { bytesCompleted_ = bytes; }
    ULONG FreeCount() const { return free_.Count(); }
    ULONG ReadyCount() const { return ready_.Count(); }
    ULONG InFlightCount() const { return inFlight_.Count(); }
    LONG PendingCount() const { return pending_; }
    // Whether a transfer has come back with the device gone; the engine sends nothing
    // from then on.
    bool IsDeviceGone() const { return gone_ != 0; }

    // Sends `rate` as the endpoint's sampling frequency and keeps it on success.
    // PASSIVE_LEVEL.
    NTSTATUS SendSamplingFrequency(ULONG rate);
    // Takes the handle, packet size, interval and transfer size of `pipe`, as a new
    // selection of the alternate setting gives them. The engine must be stopped.
    void RefreshPipe(const USBD_PIPE_INFORMATION& pipe) { TakeSelectedPipe(&pipe_, pipe); }

    // The sampling-frequency control: present flag and the frequency last read or set.
    ULONG samplingFrequencyPresent = 0;
    ULONG currentFrequency = 0;
    ULONG powerState = 0;
    // The stream the engine works for; set when the stream attaches it.
    UsbStream* stream = nullptr;

    LIST_ENTRY link;  // in the streaming interface's list

  private:
    DataEndpoint(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                 const USBD_PIPE_INFORMATION& pipe);
    ~DataEndpoint();

    NTSTATUS Initialise();
    NTSTATUS AllocateTransfers(ULONG count);
    void FreeTransfers(TransferList* list);
    void PrepareData(IsoTransfer* transfer);
    // Packs one transfer's packets from the ring; the caller holds the ring lock.
    void PackFromRing(IsoTransfer* transfer);
    ULONG FramesForOneTransfer() const;
    void Submit(IsoTransfer* transfer);
    void SubmitReady();
    void Abort();
    // Orders the ready list by fill, oldest first. Engine not running.
    void PutReadyInFillOrder();
    void Retire(IsoTransfer* transfer, TransferList* to);
    // A playback transfer back while the engine is paused.
    void RetirePaused(IsoTransfer* transfer, NTSTATUS status);
    // Takes the packets that reached the device out of `transfer`, keeping the rest for
    // the restart; gives the bytes taken out.
    ULONG DropSentPackets(IsoTransfer* transfer);
    void Notify(IsoTransfer* transfer);
    void Lock();
    void Unlock();

    // Completion routine of every data transfer; DISPATCH_LEVEL.
    static NTSTATUS OnComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
    void Complete(IsoTransfer* transfer, NTSTATUS status);

    UsbDevice* device_;
    UCHAR interfaceNumber_;
    UCHAR alternateSetting_;
    USBD_PIPE_INFORMATION pipe_;
    bool highSpeed_ = false;
    UCHAR syncType_ = 0;
    UCHAR classAttributes_ = 0;
    ULONG packetsPerTransfer_ = 0;

    volatile LONG state_ = 0;
    KMUTEX mutex_;
    IsoTransfer* transfers_[kMaxTransfers] = {};
    ULONG transferCount_ = 0;
    TransferList free_;
    TransferList ready_;
    TransferList inFlight_;
    volatile LONG pending_ = 0;
    volatile LONG submitting_ = 0;
    volatile LONG gone_ = 0;  // 1 while one processor sends the ready list
    KEVENT idle_;

    ULONG rate_ = 0;
    ULONG bytesPerFrame_ = 0;
    ULONG bytesPerMillisecond_ = 0;
    ULONG integerFrames_ = 0;
    ULONG fractionFrames_ = 0;
    ULONG accumulator_ = 0;
    ULONG carry_ = 0;
    ULONGLONG fills_ = 0;  // under the ring lock
    ULONGLONG bytesCompleted_ = 0;
    ULONGLONG framesDropped_ = 0;  // under the ring lock
    volatile LONGLONG packetsLost_ = 0;
    ULONGLONG lastCompletionTime_ = 0;
};
