// What the data and synchronisation engines share: the device and pipe they work on,
// their transfers on the free and ready lists or marked in flight, the count of transfers on the
// wire with the event that says none is, the mutex that serialises their state changes,
// sending the ready list, and aborting with a wait until the wire is quiet.
//
// Each transfer is made with its engine as owner; its completion comes back through
// OnComplete to the engine's Complete at DISPATCH_LEVEL.
#pragma once

#include "driver/usb/iso_transfer.h"
#include "driver/usb/transfer_list.h"
#include "driver/usb/wire_values.h"
#include "platform/kernel/lock_guard.h"
#include "platform/kernel/ntddk.h"
#include "platform/usb/urb.h"

class UsbDevice;

class EndpointEngine : public PoolObject {
  public:
    static constexpr ULONG kMaxTransfers = 8;
    // Frames between the current one and the start of a transfer sent onto an idle
    // pipe: the current frame may already be served.
    static constexpr ULONG kIdleStartLeadFrames = 1;

    EndpointEngine(const EndpointEngine&) = delete;
    EndpointEngine& operator=(const EndpointEngine&) = delete;

    // PASSIVE_LEVEL; the engine must be stopped.
    void Destroy();

    UCHAR InterfaceNumber() const { return interfaceNumber_; }
    UCHAR AlternateSetting() const { return alternateSetting_; }
    const USBD_PIPE_INFORMATION& Pipe() const { return pipe_; }
    bool IsIn() const { return IsInEndpoint(pipe_.EndpointAddress); }
    bool IsHighSpeed() const { return highSpeed_; }
    // Takes the handle, packet size, interval and transfer size of `pipe`, as a new
    // selection of the alternate setting gives them. The engine must be stopped.
    void RefreshPipe(const USBD_PIPE_INFORMATION& pipe) { TakeSelectedPipe(&pipe_, pipe); }

    ULONG powerState = 0;
    // The engine ran when the function left full power, and runs again on its return.
    bool resumeAtFullPower = false;

    LIST_ENTRY link;  // in the streaming interface's list

  protected:
    // `runningState` is the engine's state value while it sends.
    EndpointEngine(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                   const USBD_PIPE_INFORMATION& pipe, LONG runningState);
    virtual ~EndpointEngine();

    // Gives `made` (fresh from the pool, or null) to `engine` once it is initialised.
    template <typename Engine>
    static NTSTATUS Finish(Engine* made, Engine** engine) {
        *engine = nullptr;
        if (made == nullptr) return STATUS_NO_MEMORY;
        const NTSTATUS status = static_cast<EndpointEngine*>(made)->Initialise();
        if (!NT_SUCCESS(status)) {
            made->Destroy();
            return status;
        }
        *engine = made;
        return STATUS_SUCCESS;
    }
    // PASSIVE_LEVEL, from Finish.
    virtual NTSTATUS Initialise() = 0;
    // The completion of one of the engine's transfers; DISPATCH_LEVEL.
    virtual void Complete(IsoTransfer* transfer, NTSTATUS status) = 0;
    // Marks every packet of `transfer` untouched, marks it in flight and submits it.
    void Send(IsoTransfer* transfer);

    // Makes one transfer of `packets` packets onto the free list; PASSIVE_LEVEL.
    NTSTATUS AddTransfer(ULONG packets);
    // Destroys every transfer on `list`.
    void FreeTransfers(TransferList* list);

    // A free transfer may wait beside the free list in a slot of one, which a playback
    // completion fills and the next fill empties without either taking a lock: the
    // steady round frees one transfer and fills one. Any IRQL up to DISPATCH_LEVEL.
    // Puts `transfer` in the slot, or on the free list when the slot is taken.
    void Park(IsoTransfer* transfer) {
        if (InterlockedCompareExchangePointer(&parked_, transfer, nullptr) != nullptr) {
            free_.Append(transfer);
        }
    }
    // The parked transfer, else the one freed last, or null.
    IsoTransfer* TakeFree() {
        if (auto* transfer =
                static_cast<IsoTransfer*>(InterlockedExchangePointer(&parked_, nullptr))) {
            return transfer;
        }
        return free_.TakeNewest();
    }
    bool HasFree() const { return parked_ != nullptr || !free_.IsEmpty(); }
    // Moves a parked transfer onto the free list, for work on the list as a whole.
    void Unpark() {
        if (auto* transfer =
                static_cast<IsoTransfer*>(InterlockedExchangePointer(&parked_, nullptr))) {
            free_.Append(transfer);
        }
    }
    // Serialises the engine's state changes; held through a KernelMutexGuard.
    KMUTEX* Mutex() { return &mutex_; }

    LONG State() const { return state_; }
    void SetState(LONG state) { InterlockedExchange(&state_, state); }
    // Whether a transfer has come back with the device gone. Once one has, the engine
    // sends nothing more: what it sent would fail at once and without end.
    bool IsDeviceGone() const { return gone_ != 0; }
    // True the first time only.
    bool MarkDeviceGone() { return InterlockedExchange(&gone_, 1) == 0; }

    // Counts `transfer` as on the wire and sends it. Any IRQL up to DISPATCH_LEVEL.
    void SendCounted(IsoTransfer* transfer);
    // Sends the ready list, oldest first, while the engine runs. Any IRQL up to
    // DISPATCH_LEVEL.
    void SendReady();
    // Claims the sending of the ready list when nothing is on it and nobody else sends:
    // the caller's transfer is then the oldest unsent one and goes out through
    // SendClaimed, without a trip through the list. Any IRQL up to DISPATCH_LEVEL,
    // inside the lock that orders the fills.
    bool ClaimSending();
    // Sends `transfer` under a claim from ClaimSending (back to the front of the ready
    // list when the engine no longer runs), gives the claim up and sends whatever was
    // readied meanwhile. Any IRQL up to DISPATCH_LEVEL.
    void SendClaimed(IsoTransfer* transfer);
    // Submits a transfer again from its completion; it stays in flight and counted.
    void Resubmit(IsoTransfer* transfer);
    // Whether a completed transfer has ended its round: the device is gone, the stack
    // refused it (at once, inside its submission, or as a request it cannot carry), or
    // it was cancelled while the engine no longer runs. Sent again, a refused transfer
    // would be refused again, from inside its own completion, without end.
    // DISPATCH_LEVEL.
    bool Ends(const IsoTransfer* transfer, NTSTATUS status) const;
    // Marks the device gone on a completion that says so, and tells the device's owner
    // the first time. DISPATCH_LEVEL.
    void NoteDeviceGone(const IsoTransfer* transfer, NTSTATUS status);
    // Moves a completed transfer out of flight to `to` and counts it off.
    void Retire(IsoTransfer* transfer, TransferList* to);
    // Counts one transfer off the wire; the last one signals idle.
    void CountOff();
    // Aborts the pipe, cancels every transfer in flight and waits until all are back.
    // PASSIVE_LEVEL, engine no longer running.
    void AbortAndWait();

    UsbDevice* device_;
    const UCHAR interfaceNumber_;
    const UCHAR alternateSetting_;
    USBD_PIPE_INFORMATION pipe_;
    bool highSpeed_ = false;

    IsoTransfer* transfers_[kMaxTransfers] = {};
    ULONG transferCount_ = 0;
    TransferList free_;
    TransferList ready_;
    PVOID volatile parked_ = nullptr;  // a free transfer off the list, see Park

  private:
    static NTSTATUS OnComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);

    const LONG runningState_;
    volatile LONG state_ = 0;
    KMUTEX mutex_;
    volatile LONG pending_ = 0;     // transfers submitted and not yet back
    volatile LONG submitting_ = 0;  // 1 while one processor sends the ready list
    volatile LONG gone_ = 0;
    KEVENT idle_;  // signalled while nothing is pending
};
