// One reusable isochronous transfer: its IRP, URB and data buffer are allocated once,
// when the engine makes it, and reused for every submission without allocating.
#pragma once

#include "platform/io/wdm.h"
#include "platform/kernel/list_entry.h"
#include "platform/kernel/ref_object.h"
#include "platform/usb/urb.h"

class TransferList;
class UsbDevice;

// What an engine keeps of its pipe after the alternate setting is selected again: the
// new handle, packet size, interval and transfer size. The address and type stay.
inline void TakeSelectedPipe(USBD_PIPE_INFORMATION* kept, const USBD_PIPE_INFORMATION& selected) {
    kept->PipeHandle = selected.PipeHandle;
    kept->MaximumPacketSize = selected.MaximumPacketSize;
    kept->Interval = selected.Interval;
    kept->MaximumTransferSize = selected.MaximumTransferSize;
}

struct IsoTransfer : PoolObject {
    // Bit 0 of flags: report the completion to the pin.
    static constexpr ULONG kNotify = 1;

    // PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES when the pool has no room, or the
    // request layer's status when it gives no IRP.
    static NTSTATUS Create(UsbDevice* device, PVOID engine, ULONG packets, ULONG maxPacket, bool in,
                           IsoTransfer** transfer);
    void Destroy();

    // Rebuilds the URB for `bufferLength` bytes on `pipe`: the transfer flags for the
    // direction, as soon as possible, no start frame. IN packets get their slots
    // (offset k * maxPacket, length 0); OUT packets are left for the caller, who sets
    // every one (their contents are stale until then).
    void PrepareUrb(USBD_PIPE_HANDLE pipe, ULONG bufferLength);
    USBD_ISO_PACKET_DESCRIPTOR* Packets() { return urb->UrbIsochronousTransfer.IsoPacket; }

    LIST_ENTRY link;
    TransferList* list;  // the list the transfer is on, or null
    // Submitted and not yet back: set by the send, cleared by the completion that
    // retires it. A flag, not a list: the completion finds its transfer from its
    // context, and only an abort looks for the ones still out.
    bool inFlight;
    PVOID engine;
    PIRP irp;
    URB* urb;
    UCHAR* buffer;
    ULONG bufferSize;  // packets * maxPacket
    ULONG byteCount;   // data in the transfer (playback) or received (capture)
    ULONG bytesToSend;
    bool in;
    bool asap;
    ULONG packets;
    ULONG maxPacket;
    ULONG flags;
    // The next completion is not evaluated (a feedback transfer just after start).
    bool skip;
    // When a playback transfer was filled, counted up across fills: the ring's order.
    ULONGLONG fillOrder;

  private:
    IsoTransfer() = default;
    ~IsoTransfer() = default;
};
