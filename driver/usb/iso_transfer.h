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

// Whether the host left an isochronous packet unsent: a late start (its frame had gone
// by), a cancel or an abort. Windows documents several statuses for it and any may come.
inline bool PacketNotSent(USBD_STATUS status) {
    return status == USBD_STATUS_ISO_NOT_ACCESSED_BY_HW ||
           status == USBD_STATUS_ISO_NA_LATE_USBPORT ||
           status == USBD_STATUS_ISO_NOT_ACCESSED_LATE || status == USBD_STATUS_NOT_ACCESSED;
}

// Whether the stack refused the request itself (the pipe is closed, the request cannot
// be carried): sent again it would be refused again.
inline bool MeansRequestRefused(USBD_STATUS urbStatus) {
    return (static_cast<ULONG>(urbStatus) >> 30) == 2 || urbStatus == USBD_STATUS_ENDPOINT_HALTED;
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
    // Starts the transfer at `frame` instead of as soon as possible.
    void StartAt(ULONG frame);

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
    // Set while the transfer's submission is under way: a failed completion then came
    // back from inside it (the stack refused the transfer at once).
    volatile LONG submitting;
    // When a playback transfer was filled, counted up across fills: the ring's order.
    ULONGLONG fillOrder;

  private:
    IsoTransfer() = default;
    ~IsoTransfer() = default;
};
