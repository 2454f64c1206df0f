// The engine of one synchronisation endpoint: an IN endpoint whose explicit feedback
// replaces the linked data endpoint's frames per packet, or an OUT endpoint that
// tells the device the stream's rate, once per SetRate.
#pragma once

#include "driver/usb/iso_transfer.h"
#include "driver/usb/transfer_list.h"
#include "platform/kernel/ntddk.h"
#include "platform/usb/urb.h"

class DataEndpoint;
class UsbDevice;

class SyncEndpoint : public PoolObject {
  public:
    static constexpr ULONG kTransfers = 4;

    // PASSIVE_LEVEL.
    static NTSTATUS Create(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                           const USBD_PIPE_INFORMATION& pipe, SyncEndpoint** endpoint);
    // PASSIVE_LEVEL; the engine must be stopped.
    void Destroy();

    void Link(DataEndpoint* data) { linked_ = data; }
    DataEndpoint* Linked() const { return linked_; }
    // OUT endpoints send `rate` in frames per millisecond; IN endpoints ignore it.
    // PASSIVE_LEVEL.
    void SetRate(ULONG rate, ULONG channels, ULONG bits);
    NTSTATUS Start();
    NTSTATUS Stop();

    UCHAR InterfaceNumber() const { return interfaceNumber_; }
    UCHAR AlternateSetting() const { return alternateSetting_; }
    const USBD_PIPE_INFORMATION& Pipe() const { return pipe_; }
    bool IsIn() const { return (pipe_.EndpointAddress & 0x80) != 0; }
    bool IsRunning() const { return state_ != 0; }
    ULONG FreeCount() const { return free_.Count(); }
    ULONG ReadyCount() const { return ready_.Count(); }
    ULONG InFlightCount() const { return inFlight_.Count(); }
    // As DataEndpoint::RefreshPipe.
    void RefreshPipe(const USBD_PIPE_INFORMATION& pipe) { TakeSelectedPipe(&pipe_, pipe); }

    ULONG powerState = 0;

    LIST_ENTRY link;  // in the streaming interface's list

  private:
    SyncEndpoint(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                 const USBD_PIPE_INFORMATION& pipe);
    ~SyncEndpoint();

    NTSTATUS Initialise();
    void FreeTransfers(TransferList* list);
    void Prepare(IsoTransfer* transfer);
    void Submit(IsoTransfer* transfer);
    void Retire(IsoTransfer* transfer);
    void Evaluate(IsoTransfer* transfer);
    void Lock();
    void Unlock();

    // DISPATCH_LEVEL.
    static NTSTATUS OnComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
    void Complete(IsoTransfer* transfer, NTSTATUS status);

    UsbDevice* device_;
    UCHAR interfaceNumber_;
    UCHAR alternateSetting_;
    USBD_PIPE_INFORMATION pipe_;
    bool highSpeed_ = false;
    volatile LONG state_ = 0;
    KMUTEX mutex_;
    IsoTransfer* transfers_[kTransfers] = {};
    ULONG transferCount_ = 0;
    TransferList free_;
    TransferList ready_;
    TransferList inFlight_;
    volatile LONG pending_ = 0;
    KEVENT idle_;
    DataEndpoint* linked_ = nullptr;
};
