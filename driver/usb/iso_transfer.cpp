/*
 * Builds, frees and re-arms a reusable isochronous transfer. Create allocates the object, then its
 * IRP, a zeroed URB sized for the packet count and a data buffer of packets × maxPacket bytes, and
 * hands the transfer out only when all of them exist. PrepareUrb rebuilds the URB before each
 * submission. StartAt, if used, must come after PrepareUrb, because PrepareUrb sets the
 * as-soon-as-possible flag again. Destroy frees whatever Create obtained.
 */
#include "driver/usb/iso_transfer.h"

#include <cstddef>
#include <cstring>

#include "driver/usb/usb_device.h"
#include "platform/io/irp.h"

NTSTATUS IsoTransfer::Create(UsbDevice* device, PVOID engine, ULONG packets, ULONG maxPacket,
                             bool in, IsoTransfer** transfer) {
    *transfer = nullptr;
    auto* made = new (NonPagedPool, kObjectTag) IsoTransfer();
    if (made == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    made->engine = engine;
    made->packets = packets;
    made->maxPacket = maxPacket;
    made->in = in;
    made->asap = true;
    made->flags = kNotify;
    // With 8 packets of 192 bytes, for example, the buffer is 1536 bytes and packet k owns bytes k
    // × 192 onward.
    made->bufferSize = packets * maxPacket;
    InitializeListHead(&made->link);

    NTSTATUS status = device->AllocateRequestPacket(&made->irp);
    if (NT_SUCCESS(status)) {
        made->urb = static_cast<URB*>(
            ExAllocatePoolZero(NonPagedPool, GET_ISO_URB_SIZE(packets), kBufferTag));
        made->buffer =
            static_cast<UCHAR*>(ExAllocatePoolZero(NonPagedPool, made->bufferSize, kBufferTag));
        if (made->urb == nullptr || made->buffer == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    // Destroy frees only the parts that are not null, so a failure after the IRP or after one of
    // the two buffers is undone the same way as a complete transfer.
    if (!NT_SUCCESS(status)) {
        made->Destroy();
        return status;
    }
    *transfer = made;
    return STATUS_SUCCESS;
}

void IsoTransfer::Destroy() {
    if (irp != nullptr) IoFreeIrp(irp);
    if (urb != nullptr) ExFreePoolWithTag(urb, kBufferTag);
    if (buffer != nullptr) ExFreePoolWithTag(buffer, kBufferTag);
    delete this;
}

void IsoTransfer::PrepareUrb(USBD_PIPE_HANDLE pipe, ULONG bufferLength) {
    const SIZE_T size = GET_ISO_URB_SIZE(packets);
    // An OUT transfer's packets are the caller's to fill, every one of them, so only
    // the header is cleared; an IN transfer's are cleared for their slots below.
    std::memset(urb, 0, in ? size : offsetof(_URB_ISOCH_TRANSFER, IsoPacket));
    _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    // The length covers the whole URB, packet array included, not just the header.
    iso.Hdr.Length = static_cast<USHORT>(size);
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = pipe;
    iso.TransferFlags = (in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0) |
                        USBD_START_ISO_TRANSFER_ASAP;
    iso.TransferBufferLength = bufferLength;
    iso.TransferBuffer = buffer;
    iso.NumberOfPackets = packets;
    if (in) {
        // With maxPacket 192 the IN slots start at 0, 192, 384 and so on; their lengths stay 0
        // from the memset above.
        for (ULONG k = 0; k < packets; ++k) iso.IsoPacket[k].Offset = k * maxPacket;
    }
}

void IsoTransfer::StartAt(ULONG frame) {
    _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    // Clearing the flag makes the host use StartFrame rather than the next free frame.
    iso.TransferFlags &= ~USBD_START_ISO_TRANSFER_ASAP;
    iso.StartFrame = frame;
}
