/*
 * Runs a USB host controller against one UsbBusDevice in virtual time. It is a kernel device
 * object that takes URBs through the internal device-control IOCTL and answers the USBDI
 * bus-interface query. Control, isochronous and interrupt transfers are queued under lock_, on
 * controls_ and on each pipe's queue. The frame timer calls OnTick once per due (micro)frame,
 * which exchanges packets with the device and completes transfers outside the lock. Arm then sets
 * the timer to the earliest tick at which anything is due, or cancels it when nothing is. A device
 * that leaves the bus is noticed after a random number of frames, and from then on every queued or
 * new transfer fails; an optional pcap capture records submissions and completions.
 */
#include "platform/usb/host_controller.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/kernel/kernel.h"
#include "platform/usb/bus_interface.h"

namespace platform {
namespace {

// The IRP's driver context while the controller holds it: the URB, its transfer id and
// pipe, and for an isochronous transfer its first tick, for an interrupt transfer the
// bytes it has received so far.
enum ContextSlot { kUrb = 0, kStartTick = 1, kBytesMoved = 1, kTransferId = 2, kPipe = 3 };

// Submit and SelectFunctionInterfaces store the URB here first, so every completion path can find
// it from the IRP alone.
URB* UrbOf(PIRP irp) {
    return static_cast<URB*>(irp->Tail.Overlay.DriverContext[kUrb]);
}
// Read back through intptr_t, so the signed tick stored by SubmitIsoch makes the round trip
// unchanged.
std::int64_t StartTickOf(PIRP irp) {
    return reinterpret_cast<std::intptr_t>(irp->Tail.Overlay.DriverContext[kStartTick]);
}
// Shares slot 1 with the start tick: an IRP is either isochronous or interrupt, never both, so the
// two values never meet.
ULONG BytesMovedOf(PIRP irp) {
    return static_cast<ULONG>(
        reinterpret_cast<std::uintptr_t>(irp->Tail.Overlay.DriverContext[kBytesMoved]));
}
// SubmitInterrupt sets this to 0, and PollInterrupt adds to it after each data packet; the slot
// therefore holds the running total for a transfer that spans several packets.
void SetBytesMoved(PIRP irp, ULONG bytes) {
    irp->Tail.Overlay.DriverContext[kBytesMoved] =
        reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(bytes));
}

// (Micro)frames between polls of an interrupt endpoint: 2^(bInterval-1) microframes at
// high speed; at full speed bInterval frames, rounded down to a power of two up to 32
// as host controllers schedule them.
std::int64_t InterruptPeriodTicks(UsbSpeed speed, UCHAR bInterval) {
    // High speed: bInterval 4 gives 1 << 3 = 8 microframes, one frame. Full speed: bInterval 10
    // doubles 1, 2, 4, 8 and stops at 8 frames; bInterval 0 leaves the period at 1, and anything
    // above 32 gives 32.
    if (speed == UsbSpeed::kHigh) return std::int64_t{1} << (std::clamp<int>(bInterval, 1, 16) - 1);
    std::int64_t period = 1;
    while (period * 2 <= std::min<int>(bInterval, 32)) period *= 2;
    return period;
}

// The (micro)frame that `time` falls in. Each (micro)frame asks several times; with the
// frame length a constant for each speed the division becomes a multiply.
std::int64_t TickAt(VirtualTime time, UsbSpeed speed) {
    // Integer division rounds down. At high speed, 2.3 ms falls in microframe 18, because 2.3 ms /
    // 125 us = 18.4.
    return speed == UsbSpeed::kHigh ? time / FrameDuration(UsbSpeed::kHigh)
                                    : time / FrameDuration(UsbSpeed::kFull);
}

// The 1 ms frame that the (micro)frame `tick` (never negative) belongs to, and the first
// (micro)frame of frame `frame`: eight microframes to a frame at high speed.
constexpr int kMicroframesPerFrameShift = 3;
// Ties the shift to the frame lengths: 125 us << 3 must be 1 ms, or the frame and microframe
// arithmetic below would drift apart.
static_assert(kMillisecond == FrameDuration(UsbSpeed::kHigh) << kMicroframesPerFrameShift);
// At high speed, microframe 19 is in frame 2 (19 >> 3); at full speed a tick is a frame.
std::int64_t FrameOfTick(std::int64_t tick, UsbSpeed speed) {
    return speed == UsbSpeed::kHigh ? tick >> kMicroframesPerFrameShift : tick;
}
// At high speed, frame 2 begins at microframe 16.
std::int64_t FirstTickOfFrame(std::int64_t frame, UsbSpeed speed) {
    return speed == UsbSpeed::kHigh ? frame << kMicroframesPerFrameShift : frame;
}

// Everything the controller touches of a pipe's transfer, from its URB.
struct IsoView {
    // A reference into the URB itself, so the packet descriptors written through the view are the
    // client's.
    _URB_ISOCH_TRANSFER& t;
    std::uint8_t* buffer() const { return static_cast<std::uint8_t*>(t.TransferBuffer); }
    // Room for packet i: up to the next packet's offset, or the end of the buffer.
    ULONG Room(ULONG i) const {
        // With offsets 0, 192 and 384 and a buffer of 500 bytes, packet 2 has room for 116 bytes.
        // A packet whose next offset does not lie beyond its own gets 0.
        const ULONG end =
            i + 1 < t.NumberOfPackets ? t.IsoPacket[i + 1].Offset : t.TransferBufferLength;
        return end > t.IsoPacket[i].Offset ? end - t.IsoPacket[i].Offset : 0;
    }
};

// Builds the recipient bits of bmRequestType from the URB function. The device functions, and any
// function not listed, go to the device.
UCHAR Recipient(USHORT function) {
    switch (function) {
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_VENDOR_INTERFACE:
            return BMREQUEST_TO_INTERFACE;
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_VENDOR_ENDPOINT:
            return BMREQUEST_TO_ENDPOINT;
        case URB_FUNCTION_CLASS_OTHER:
        case URB_FUNCTION_VENDOR_OTHER:
            return BMREQUEST_TO_OTHER;
        default:
            return BMREQUEST_TO_DEVICE;
    }
}

// The context is the BusContext that DispatchPnp puts in the table. The frame is the same 1 ms
// count as URB_FUNCTION_GET_CURRENT_FRAME_NUMBER gives.
NTSTATUS QueryBusTime(PVOID context, ULONG* frame) {
    *frame = static_cast<UsbHostController*>(context)->FrameNumber();
    return STATUS_SUCCESS;
}
// Only the version 1 table carries this entry.
BOOLEAN IsDeviceHighSpeed(PVOID context) {
    return static_cast<UsbHostController*>(context)->Speed() == UsbSpeed::kHigh;
}
// Writes fixed version numbers and no capabilities. Either out pointer may be null, and that one
// is then skipped.
void GetUsbdiVersion(PVOID, PUSBD_VERSION_INFORMATION info, ULONG* capabilities) {
    if (info != nullptr) *info = {0x600, 0x200};
    if (capabilities != nullptr) *capabilities = 0;
}
// Reference and dereference do nothing, so a client's reference keeps nothing alive.
void NoReference(PVOID) {}

}  // namespace

// The speed is read once, here, and kept. The timer's callback finds the controller through the
// pointer passed last.
UsbHostController::UsbHostController(UsbBusDevice& device)
    : device_(device),
      speed_(device.Speed()),
      scheduler_(Kernel::Current().scheduler()),
      frameTimer_(
          scheduler_, "usb frame clock",
          [](void* controller) { static_cast<UsbHostController*>(controller)->OnTick(); }, this) {
    KeInitializeSpinLock(&lock_);
    // Only two major functions are dispatched: internal device control and PnP.
    driver_.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &DispatchInternal;
    driver_.MajorFunction[IRP_MJ_PNP] = &DispatchPnp;
    // The extension holds just one pointer back to the controller, filled below so that From works
    // on the dispatch and cancel paths.
    const NTSTATUS status = IoCreateDevice(&driver_, sizeof(UsbHostController*), nullptr,
                                           FILE_DEVICE_UNKNOWN, 0, FALSE, &device_object_);
    if (!NT_SUCCESS(status)) {
        Kernel::Current().scheduler().Fault("the USB host controller could not create its device");
    }
    *static_cast<UsbHostController**>(device_object_->DeviceExtension) = this;
    // Until this flag is cleared the device object is not ready for requests.
    device_object_->Flags &= ~DO_DEVICE_INITIALIZING;
}

// The timer is cancelled first so that no tick runs while the queues are failed. Every transfer
// still held completes as device gone before the device object is deleted.
UsbHostController::~UsbHostController() {
    frameTimer_.Cancel();
    FailEverything(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    IoDeleteDevice(device_object_);
}

// The inverse of the pointer stored in the constructor.
UsbHostController& UsbHostController::From(PDEVICE_OBJECT device) {
    return **static_cast<UsbHostController**>(device->DeviceExtension);
}

std::int64_t UsbHostController::Tick() const {
    return TickAt(scheduler_.Now(), speed_);
}
// The start of (micro)frame `tick`: at full speed, tick 5 begins at 5 ms.
VirtualTime UsbHostController::TickTime(std::int64_t tick) const {
    return tick * FrameDuration(speed_);
}
// Counts 1 ms frames at either speed and truncates to 32 bits, so the number wraps as a USB frame
// counter would be read by clients.
ULONG UsbHostController::FrameNumber() const {
    return static_cast<ULONG>(scheduler_.Now() / kMillisecond);
}

// --- dispatch ---

NTSTATUS UsbHostController::DispatchInternal(PDEVICE_OBJECT device, PIRP irp) {
    // Any control code other than URB submission fails at once, and the IRP completes here.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    UsbHostController& hc = From(device);
    const ThreadsInside::Scope inside(hc.inside_);
    return hc.Submit(irp, static_cast<URB*>(stack->Parameters.Others.Argument1));
}

// Only a USBDI bus-interface query at version 0 or 1 is answered. Every other PnP IRP completes
// with the status it already carried.
NTSTATUS UsbHostController::DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    const ThreadsInside::Scope inside(From(device).inside_);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_QUERY_INTERFACE &&
        *stack->Parameters.QueryInterface.InterfaceType == USB_BUS_INTERFACE_USBDI_GUID &&
        stack->Parameters.QueryInterface.Version <= USB_BUSIF_USBDI_VERSION_1) {
        const USHORT version = stack->Parameters.QueryInterface.Version;
        // The size the client's buffer must hold depends on the version asked for; a smaller
        // buffer gets STATUS_BUFFER_TOO_SMALL and no table.
        const USHORT size = version == USB_BUSIF_USBDI_VERSION_1
                                ? sizeof(USB_BUS_INTERFACE_USBDI_V1)
                                : sizeof(USB_BUS_INTERFACE_USBDI_V0);
        if (stack->Parameters.QueryInterface.Size < size) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            // Filled through the version 1 layout even for version 0; the one field beyond version
            // 0 is written only for version 1.
            auto* table = reinterpret_cast<USB_BUS_INTERFACE_USBDI_V1*>(
                stack->Parameters.QueryInterface.Interface);
            table->Size = size;
            table->Version = version;
            table->BusContext = &From(device);
            table->InterfaceReference = &NoReference;
            table->InterfaceDereference = &NoReference;
            table->GetUSBDIVersion = &GetUsbdiVersion;
            table->QueryBusTime = &QueryBusTime;
            // These two entries are left null, so a client must check before calling them.
            table->SubmitIsoOutUrb = nullptr;
            table->QueryBusInformation = nullptr;
            if (version == USB_BUSIF_USBDI_VERSION_1) table->IsDeviceHighSpeed = &IsDeviceHighSpeed;
            status = STATUS_SUCCESS;
        }
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Once it has returned true, gone_ latches it. A disconnect is noticed only from the first tick of
// a frame chosen at random, 0 to kMaxNoticeFrames frames later. For example, at high speed in
// microframe 19 (frame 2) with a draw of 3, the notice lands at microframe 40. A negative
// noticeTick_ means no notice is planned yet.
bool UsbHostController::NoticedGone() {
    if (gone_) return true;
    if (device_.IsConnected(scheduler_.Now())) return false;
    const std::int64_t tick = Tick();
    if (noticeTick_ < 0) {
        const auto frames = static_cast<std::int64_t>(statusRandom_.Below(kMaxNoticeFrames + 1));
        noticeTick_ = FirstTickOfFrame(FrameOfTick(tick, speed_) + frames, speed_);
    }
    if (tick < noticeTick_) return false;
    gone_ = true;
    constexpr NTSTATUS kSubmit[] = {STATUS_NO_SUCH_DEVICE, STATUS_DEVICE_NOT_CONNECTED};
    constexpr NTSTATUS kQueued[] = {STATUS_NO_SUCH_DEVICE, STATUS_DEVICE_NOT_CONNECTED,
                                    STATUS_CANCELLED};
    // The statuses are chosen once, when the departure is noticed, so every failure after it
    // reports the same pair.
    goneSubmitStatus_ = kSubmit[statusRandom_.Below(std::size(kSubmit))];
    goneQueuedStatus_ = kQueued[statusRandom_.Below(std::size(kQueued))];
    return true;
}

// Brings the notice forward to the current tick unless one is already due sooner. Arm then
// schedules that tick, and NoticedGone there still requires the device to report itself
// disconnected.
void UsbHostController::PortDisconnected() {
    const ThreadsInside::Scope inside(inside_);
    if (noticeTick_ < 0 || noticeTick_ > Tick()) noticeTick_ = Tick();
    Arm();
}

// A cancelled status pairs with USBD_STATUS_CANCELED; the other two pair with
// USBD_STATUS_DEVICE_GONE.
void UsbHostController::FailAsGone() {
    FailEverything(goneQueuedStatus_, goneQueuedStatus_ == STATUS_CANCELLED
                                          ? USBD_STATUS_CANCELED
                                          : USBD_STATUS_DEVICE_GONE);
}

NTSTATUS UsbHostController::CompleteGone(PIRP irp, URB* urb) {
    return CompleteNow(irp, urb, USBD_STATUS_DEVICE_GONE, goneSubmitStatus_);
}

// The URB goes into the IRP before anything else, because CompleteNow and every later completion
// read it from there. A device already noticed gone fails the submission before the function is
// looked at.
NTSTATUS UsbHostController::Submit(PIRP irp, URB* urb) {
    irp->Tail.Overlay.DriverContext[kUrb] = urb;
    if (NoticedGone()) return CompleteGone(irp, urb);
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
            auto& r = urb->UrbControlDescriptorRequest;
            // wValue packs the descriptor type in its high byte and the index in its low one: type
            // 3, index 1 gives 0x0301. wLength is the URB's buffer length truncated to 16 bits.
            const USB_DEFAULT_PIPE_SETUP_PACKET setup = {
                UsbRequestType(BMREQUEST_DEVICE_TO_HOST, BMREQUEST_STANDARD, BMREQUEST_TO_DEVICE),
                USB_REQUEST_GET_DESCRIPTOR, static_cast<USHORT>(r.DescriptorType << 8 | r.Index),
                r.LanguageId, static_cast<USHORT>(r.TransferBufferLength)};
            return SubmitControl(irp, setup, r.TransferBuffer, &r.TransferBufferLength);
        }
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE: {
            auto& r = urb->UrbControlDescriptorRequest;
            const USB_DEFAULT_PIPE_SETUP_PACKET setup = {
                UsbRequestType(BMREQUEST_DEVICE_TO_HOST, BMREQUEST_STANDARD,
                               BMREQUEST_TO_INTERFACE),
                USB_REQUEST_GET_DESCRIPTOR, static_cast<USHORT>(r.DescriptorType << 8 | r.Index),
                r.LanguageId, static_cast<USHORT>(r.TransferBufferLength)};
            return SubmitControl(irp, setup, r.TransferBuffer, &r.TransferBufferLength);
        }
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_CLASS_OTHER:
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_VENDOR_OTHER: {
            auto& r = urb->UrbControlVendorClassRequest;
            const USHORT f = urb->UrbHeader.Function;
            const bool vendor = f == URB_FUNCTION_VENDOR_DEVICE ||
                                f == URB_FUNCTION_VENDOR_INTERFACE ||
                                f == URB_FUNCTION_VENDOR_ENDPOINT || f == URB_FUNCTION_VENDOR_OTHER;
            // The direction comes only from the transfer flags, not from the request itself.
            const UCHAR direction = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN)
                                        ? BMREQUEST_DEVICE_TO_HOST
                                        : BMREQUEST_HOST_TO_DEVICE;
            // The URB's reserved bits (0 to 7) are shifted into bits 2 to 4 of bmRequestType, next
            // to the type and recipient bits.
            const USB_DEFAULT_PIPE_SETUP_PACKET setup = {
                static_cast<UCHAR>(UsbRequestType(direction,
                                                  vendor ? BMREQUEST_VENDOR : BMREQUEST_CLASS,
                                                  Recipient(f)) |
                                   ((r.RequestTypeReservedBits & 0x7) << 2)),
                r.Request, r.Value, r.Index, static_cast<USHORT>(r.TransferBufferLength)};
            // Only these requests pass the client's short-transfer flag; descriptor requests take
            // SubmitControl's default.
            return SubmitControl(irp, setup, r.TransferBuffer, &r.TransferBufferLength,
                                 (r.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0);
        }
        case URB_FUNCTION_SELECT_CONFIGURATION:
            return SelectConfiguration(irp, urb);
        case URB_FUNCTION_SELECT_INTERFACE:
            return SelectInterface(irp, urb);
        case URB_FUNCTION_ISOCH_TRANSFER:
            return SubmitIsoch(irp, urb);
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            return SubmitInterrupt(irp, urb);
        case URB_FUNCTION_ABORT_PIPE:
            return AbortPipe(irp, urb);
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
            return ResetPipe(irp, urb);
        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
            // Answered at once from the clock, without reaching the device.
            urb->UrbGetCurrentFrameNumber.FrameNumber = FrameNumber();
            return CompleteNow(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
        default:
            // Any other URB function completes at once as invalid.
            return CompleteNow(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION,
                               STATUS_INVALID_PARAMETER);
    }
}

// --- control transfers ---

NTSTATUS UsbHostController::SubmitControl(PIRP irp, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                          void* buffer, ULONG* transferLength, bool shortOk) {
    // The transfer is due at the next tick at the earliest (Tick() + 1), so the device never sees
    // it inside the submitting call. The cancel routine is set under the same lock hold that
    // queues it, so a cancel always finds it listed.
    IoMarkIrpPending(irp);
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    const std::uint64_t id = nextId_++;
    controls_.push_back({irp, setup, static_cast<std::uint8_t*>(buffer), transferLength, Tick() + 1,
                         false, id, shortOk});
    IoSetCancelRoutine(irp, &CancelControl);
    KeReleaseSpinLock(&lock_, old);
    if (capture_) {
        // For an OUT request the capture records wLength bytes of the data stage, or none when
        // there is no buffer.
        const bool out = (setup.bmRequestType & 0x80) == 0;
        capture_->ControlSubmit(
            id, {}, scheduler_.Now(), setup,
            out ? std::span<const std::uint8_t>(static_cast<std::uint8_t*>(buffer),
                                                buffer ? setup.wLength : 0)
                : std::span<const std::uint8_t>());
    }
    // Makes sure a tick is scheduled for the transfer's due time.
    Arm();
    return STATUS_PENDING;
}

void UsbHostController::CancelControl(PDEVICE_OBJECT device, PIRP irp) {
    // The cancel spin lock is let go first, before lock_ is taken.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    UsbHostController& hc = From(device);
    const ThreadsInside::Scope inside(hc.inside_);
    KIRQL old;
    KeAcquireSpinLock(&hc.lock_, &old);
    auto it = std::find_if(hc.controls_.begin(), hc.controls_.end(),
                           [irp](const ControlTransfer& c) { return c.irp == irp; });
    // Only a transfer still listed is completed here. One that OnTick or FailEverything has
    // already taken is theirs to complete.
    const bool found = it != hc.controls_.end();
    if (found) hc.controls_.erase(it);
    KeReleaseSpinLock(&hc.lock_, old);
    if (found) hc.Complete(irp, UrbOf(irp), USBD_STATUS_CANCELED, STATUS_CANCELLED);
}

// --- configuration ---

bool UsbHostController::OpenInterface(USBD_INTERFACE_INFORMATION& info) {
    // The configuration came from the device; walk it with bounds.
    const std::size_t total = configuration_.size();
    // Walks the copied configuration descriptor by descriptor. A length under 2, or one that runs
    // past the end, stops the walk. The first interface descriptor after the match ends the
    // search.
    std::size_t offset = 0;
    const USB_INTERFACE_DESCRIPTOR* found = nullptr;
    std::size_t endpointsFrom = 0;
    while (offset + 2 <= total) {
        const UCHAR length = configuration_[offset];
        if (length < 2 || offset + length > total) break;
        if (configuration_[offset + 1] == USB_INTERFACE_DESCRIPTOR_TYPE &&
            length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            if (found != nullptr) break;
            const auto* d =
                reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(&configuration_[offset]);
            if (d->bInterfaceNumber == info.InterfaceNumber &&
                d->bAlternateSetting == info.AlternateSetting) {
                found = d;
                endpointsFrom = offset + length;
            }
        }
        offset += length;
    }
    if (found == nullptr) return false;
    info.Class = found->bInterfaceClass;
    info.SubClass = found->bInterfaceSubClass;
    info.Protocol = found->bInterfaceProtocol;
    // The handle packs number and alternate setting with bit 16 set, so it is never null:
    // interface 1, alternate 2 gives 0x10102.
    info.InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(
        static_cast<ULONG_PTR>(info.InterfaceNumber << 8 | info.AlternateSetting | 0x10000));
    // The pipe entries that fit in the client's block after its fixed part; a block shorter than
    // that fixed part gets none.
    const ULONG room = info.Length >= GET_USBD_INTERFACE_SIZE(0)
                           ? static_cast<ULONG>((info.Length - GET_USBD_INTERFACE_SIZE(0)) /
                                                sizeof(USBD_PIPE_INFORMATION))
                           : 0;
    ULONG pipes = 0;
    // Endpoints are taken from just after the matched interface descriptor up to the next
    // interface descriptor. At most `room` and at most bNumEndpoints are taken, and only
    // descriptors of at least 7 bytes.
    for (offset = endpointsFrom; offset + 2 <= total;) {
        const UCHAR length = configuration_[offset];
        const UCHAR type = configuration_[offset + 1];
        if (length < 2 || offset + length > total || type == USB_INTERFACE_DESCRIPTOR_TYPE) break;
        if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= 7 && pipes < room &&
            pipes < found->bNumEndpoints) {
            const auto* e =
                reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(&configuration_[offset]);
            auto pipe = std::make_unique<Pipe>();
            pipe->endpointAddress = e->bEndpointAddress;
            pipe->type = e->bmAttributes & USB_ENDPOINT_TYPE_MASK;
            pipe->maxPacketSize = e->wMaxPacketSize;
            // The exponent is shared by the high-speed periods: bInterval 1 gives 1 microframe,
            // and bInterval 4 gives 8.
            const int exponent = std::clamp<int>(e->bInterval, 1, 16) - 1;
            if (pipe->type == USB_ENDPOINT_TYPE_ISOCHRONOUS) {
                // At full speed the stack serves an isochronous endpoint every frame,
                // whatever its bInterval says.
                pipe->periodTicks = speed_ == UsbSpeed::kHigh ? std::int64_t{1} << exponent : 1;
                // kFresh makes the first ASAP transfer start at the next frame rather than after
                // an earlier schedule.
                pipe->nextTick = kFresh;
            } else if (pipe->type == USB_ENDPOINT_TYPE_INTERRUPT) {
                pipe->periodTicks = InterruptPeriodTicks(speed_, e->bInterval);
            } else {
                pipe->periodTicks = 1;
            }
            // Every period is a power of two, so its shift replaces division and modulo in
            // ExchangePacket, NextPollTick and Arm.
            pipe->periodShift = std::countr_zero(static_cast<std::uint64_t>(pipe->periodTicks));
            pipe->interfaceNumber = info.InterfaceNumber;
            InitializeListHead(&pipe->queue);
            USBD_PIPE_INFORMATION& p = info.Pipes[pipes++];
            p.MaximumPacketSize = e->wMaxPacketSize;
            p.EndpointAddress = e->bEndpointAddress;
            p.Interval = e->bInterval;
            p.PipeType = static_cast<USBD_PIPE_TYPE>(pipe->type);
            // The pipe handle is the raw pointer; pipes_ owns the Pipe, and FindPipe checks a
            // handle against it before use.
            p.PipeHandle = pipe.get();
            // Only a maximum transfer size the client left at 0 is replaced with the default.
            if (p.MaximumTransferSize == 0)
                p.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            pipes_.push_back(std::move(pipe));
        }
        offset += length;
    }
    info.NumberOfPipes = pipes;
    return true;
}

// Queued transfers are drained and their pipes destroyed under one lock hold. The transfers
// complete only after the lock is released, because completion routines may submit again.
void UsbHostController::ClosePipesOf(UCHAR interfaceNumber) {
    std::vector<PIRP> cancelled;
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    for (auto& pipe : pipes_) {
        if (pipe->interfaceNumber == interfaceNumber) {
            DrainQueue(*pipe, &cancelled, USBD_STATUS_CANCELED);
        }
    }
    std::erase_if(
        pipes_, [interfaceNumber](const auto& p) { return p->interfaceNumber == interfaceNumber; });
    KeReleaseSpinLock(&lock_, old);
    for (PIRP irp : cancelled) Complete(irp, UrbOf(irp), USBD_STATUS_CANCELED, STATUS_CANCELLED);
}

NTSTATUS UsbHostController::SelectConfiguration(PIRP irp, URB* urb) {
    auto& r = urb->UrbSelectConfiguration;
    // Closes the pipes of interface numbers 0 to 31 before anything new is opened.
    for (UCHAR n = 0; n < 32; ++n) ClosePipesOf(n);
    // A null descriptor unconfigures the device: the configuration is forgotten and
    // SET_CONFIGURATION 0 is sent.
    if (r.ConfigurationDescriptor == nullptr) {
        configuration_.clear();
        const USB_DEFAULT_PIPE_SETUP_PACKET setup = {0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0};
        return SubmitControl(irp, setup, nullptr, nullptr);
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(r.ConfigurationDescriptor);
    // Copies wTotalLength bytes, so OpenInterface walks the controller's own copy rather than the
    // client's buffer.
    configuration_.assign(bytes, bytes + r.ConfigurationDescriptor->wTotalLength);
    r.ConfigurationHandle = this;
    // If any listed interface is not found, the request fails before SET_CONFIGURATION reaches the
    // device.
    if (!OpenListedInterfaces(urb, 0, kAllInterfaces)) {
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    const USB_DEFAULT_PIPE_SETUP_PACKET setup = {
        0x00, USB_REQUEST_SET_CONFIGURATION, r.ConfigurationDescriptor->bConfigurationValue, 0, 0};
    return SubmitControl(irp, setup, nullptr, nullptr);
}

// Serves a function that owns only the interfaces firstInterface to firstInterface + count - 1. It
// opens their pipes and completes at once, sending no request to the device. It does not pass
// through Submit, so it stores the URB and checks for a gone device itself.
NTSTATUS UsbHostController::SelectFunctionInterfaces(PIRP irp, URB* urb, UCHAR firstInterface,
                                                     UCHAR count) {
    irp->Tail.Overlay.DriverContext[kUrb] = urb;
    if (NoticedGone()) return CompleteGone(irp, urb);
    urb->UrbSelectConfiguration.ConfigurationHandle = this;
    if (!OpenListedInterfaces(urb, firstInterface, count)) {
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    return CompleteNow(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

// The end is taken from the URB header's Length. A block shorter than its fixed part, or one
// running past that end, stops the walk.
bool UsbHostController::OpenListedInterfaces(URB* urb, UCHAR firstInterface, unsigned count) {
    // One interface information block after another, each Length bytes, up to the URB's end.
    auto* cursor = reinterpret_cast<std::uint8_t*>(&urb->UrbSelectConfiguration.Interface);
    const auto* end = reinterpret_cast<std::uint8_t*>(urb) + urb->UrbHeader.Length;
    while (cursor + GET_USBD_INTERFACE_SIZE(0) <= end) {
        auto& info = *reinterpret_cast<USBD_INTERFACE_INFORMATION*>(cursor);
        if (info.Length < GET_USBD_INTERFACE_SIZE(0) || cursor + info.Length > end) break;
        cursor += info.Length;
        // Another function's interface (a driver that lists the whole configuration):
        // its pipes are that function's, so this one gets none of them.
        if (info.InterfaceNumber < firstInterface ||
            unsigned{info.InterfaceNumber} - firstInterface >= count) {
            continue;
        }
        // Closing first means that selecting an interface again replaces its pipes rather than
        // adding a second set.
        ClosePipesOf(info.InterfaceNumber);
        if (!OpenInterface(info)) return false;
    }
    return true;
}

void UsbHostController::CloseFunctionInterfaces(UCHAR firstInterface, UCHAR count) {
    // The counterpart of SelectFunctionInterfaces: the function's pipes go, and their queued
    // transfers complete as cancelled.
    for (UCHAR n = 0; n < count; ++n) ClosePipesOf(static_cast<UCHAR>(firstInterface + n));
}

// The host side switches first: the old pipes close and the new ones open before
// SET_INTERFACE(alternate, interface) goes to the device. An alternate setting that is not in the
// configuration fails with the old pipes already closed.
NTSTATUS UsbHostController::SelectInterface(PIRP irp, URB* urb) {
    auto& info = urb->UrbSelectInterface.Interface;
    ClosePipesOf(info.InterfaceNumber);
    if (!OpenInterface(info)) {
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    const USB_DEFAULT_PIPE_SETUP_PACKET setup = {
        UsbRequestType(BMREQUEST_HOST_TO_DEVICE, BMREQUEST_STANDARD, BMREQUEST_TO_INTERFACE),
        USB_REQUEST_SET_INTERFACE, info.AlternateSetting, info.InterfaceNumber, 0};
    return SubmitControl(irp, setup, nullptr, nullptr);
}

// A linear search; a handle of a closed pipe, or any other value, gives null.
UsbHostController::Pipe* UsbHostController::FindPipe(USBD_PIPE_HANDLE handle) {
    for (auto& pipe : pipes_) {
        if (pipe.get() == handle) return pipe.get();
    }
    return nullptr;
}

// Queued transfers move to aborted_ and complete as cancelled at the next tick, which Arm
// schedules because aborted_ is no longer empty. The abort itself completes here, first.
NTSTATUS UsbHostController::AbortPipe(PIRP irp, URB* urb) {
    Pipe* pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
    if (pipe == nullptr) {
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
    }
    // The aborted transfers come back at the next (micro)frame, after the abort itself:
    // Windows does not order the two. ASAP tracking stays; only a reset clears it.
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    DrainQueue(*pipe, &aborted_, USBD_STATUS_CANCELED);
    KeReleaseSpinLock(&lock_, old);
    const NTSTATUS status = CompleteNow(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    Arm();
    return status;
}

void UsbHostController::CompleteAborted() {
    // Looked at without the lock first: a streaming tick has none, and an abort that
    // adds one now is served at the tick it arms.
    if (aborted_.empty()) return;
    // Swapping with the scratch vector keeps its capacity from tick to tick. The transfers are
    // completed after the lock is released.
    std::vector<PIRP>& aborted = abortedScratch_;
    aborted.clear();
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    aborted.swap(aborted_);
    KeReleaseSpinLock(&lock_, old);
    for (PIRP irp : aborted) Complete(irp, UrbOf(irp), USBD_STATUS_CANCELED, STATUS_CANCELLED);
}

// Resetting an interrupt pipe sets nextTick to 0, so NextPollTick lets it be polled at once. The
// device is then sent CLEAR_FEATURE(ENDPOINT_HALT) for the endpoint.
NTSTATUS UsbHostController::ResetPipe(PIRP irp, URB* urb) {
    Pipe* pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
    if (pipe == nullptr) {
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
    }
    if (pipe->type == USB_ENDPOINT_TYPE_ISOCHRONOUS) {
        // Windows resets an isochronous pipe only on the host side (an isochronous
        // endpoint has no halt to clear) and only with nothing on it: its transfers
        // must be aborted first.
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        const bool busy = !IsListEmpty(&pipe->queue);
        // Back to kFresh: the next ASAP transfer starts afresh at the next frame.
        if (!busy) pipe->nextTick = kFresh;
        KeReleaseSpinLock(&lock_, old);
        return busy ? CompleteNow(irp, urb, USBD_STATUS_ERROR_BUSY, STATUS_UNSUCCESSFUL)
                    : CompleteNow(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }
    pipe->nextTick = 0;
    const USB_DEFAULT_PIPE_SETUP_PACKET setup = {
        UsbRequestType(BMREQUEST_HOST_TO_DEVICE, BMREQUEST_STANDARD, BMREQUEST_TO_ENDPOINT),
        USB_REQUEST_CLEAR_FEATURE, 0 /* ENDPOINT_HALT */, pipe->endpointAddress, 0};
    return SubmitControl(irp, setup, nullptr, nullptr);
}

// --- isochronous transfers ---

NTSTATUS UsbHostController::SubmitIsoch(PIRP irp, URB* urb) {
    // Only a handle of an open isochronous pipe is taken.
    auto& t = urb->UrbIsochronousTransfer;
    Pipe* pipe = FindPipe(t.PipeHandle);
    if (pipe == nullptr || pipe->type != USB_ENDPOINT_TYPE_ISOCHRONOUS) {
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
    }
    // At most 255 packets at full speed and 1024 at high speed, where they must also
    // fill whole frames: a multiple of the packets the endpoint's period puts in one.
    const bool high = speed_ == UsbSpeed::kHigh;
    const ULONG maxPackets = high ? 1024 : 255;
    // At high speed with a period of 2 microframes (shift 1), one frame holds 4 packets, so
    // NumberOfPackets must be a multiple of 4. Periods of a frame or more give 1.
    const ULONG packetsPerFrame = high && pipe->periodShift < kMicroframesPerFrameShift
                                      ? ULONG{1} << (kMicroframesPerFrameShift - pipe->periodShift)
                                      : 1;
    // The URB must also be long enough to hold every packet descriptor it claims.
    if (t.NumberOfPackets == 0 || t.NumberOfPackets > maxPackets ||
        t.NumberOfPackets % packetsPerFrame != 0 ||
        urb->UrbHeader.Length < offsetof(_URB_ISOCH_TRANSFER, IsoPacket) +
                                    t.NumberOfPackets * sizeof(USBD_ISO_PACKET_DESCRIPTOR)) {
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    const std::int64_t packets = t.NumberOfPackets;
    const std::int64_t currentFrame = FrameOfTick(Tick(), speed_);
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    std::int64_t start;
    if (t.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        // After the pipe's last transfer, whether or not its frames have passed; afresh
        // at the next frame only when the pipe was just opened or reset, or has been
        // idle for the whole window.
        const bool fresh = pipe->nextTick == kFresh ||
                           (IsListEmpty(&pipe->queue) &&
                            currentFrame - FrameOfTick(pipe->nextTick, speed_) >= kIsoFrameWindow);
        // A pipe that keeps streaming continues exactly at nextTick, even when that tick has
        // already passed; its overdue packets are then marked late below.
        start = fresh ? FirstTickOfFrame(currentFrame + 1, speed_) : pipe->nextTick;
    } else {
        // The frame number wraps at 32 bits; the client's frame lies within the window
        // around the current one, and never before what the pipe already carries.
        const auto ahead =
            static_cast<std::int32_t>(t.StartFrame - static_cast<ULONG>(currentFrame));
        // The signed 32-bit difference copes with the wrap. StartFrame 2 when the current frame's
        // low 32 bits are 0xFFFFFFFE gives ahead = 4.
        start = FirstTickOfFrame(currentFrame + ahead, speed_);
        // A frame outside the window, or one that would overlap the transfers already queued, is
        // refused. That keeps each pipe's queue in start order, which OnTick and Arm rely on.
        if (ahead <= -kIsoFrameWindow || ahead >= kIsoFrameWindow ||
            (!IsListEmpty(&pipe->queue) && start < pipe->nextTick)) {
            KeReleaseSpinLock(&lock_, old);
            return CompleteNow(irp, urb, USBD_STATUS_BAD_START_FRAME, STATUS_UNSUCCESSFUL);
        }
    }
    IoMarkIrpPending(irp);
    // The tick just after this transfer's last packet. Starting at 40 with 8 packets of period 1
    // gives 48.
    pipe->nextTick = start + packets * pipe->periodTicks;
    // Reported back in 1 ms frames, the units the client asked in.
    t.StartFrame = static_cast<ULONG>(FrameOfTick(start, speed_));
    t.ErrorCount = 0;
    // Packets of (micro)frames gone by, or of the current one, whose schedule the
    // controller took up as it began, are late: never sent, one status for all of them.
    const std::int64_t lateUpTo = std::max(servedTick_, Tick());
    const USBD_STATUS late = start <= lateUpTo ? NotSentStatus() : USBD_STATUS_SUCCESS;
    for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
        USBD_ISO_PACKET_DESCRIPTOR& packet = t.IsoPacket[i];
        // Pending until its (micro)frame: the exchange takes only packets still pending.
        packet.Status = USBD_STATUS_PENDING;
        // An IN packet's length stays 0 until data arrives in its (micro)frame.
        if (pipe->endpointAddress & 0x80) packet.Length = 0;
        // Every late packet counts in ErrorCount, so a transfer that is wholly late fails in
        // FinishIsoch.
        if (start + static_cast<std::int64_t>(i) * pipe->periodTicks <= lateUpTo) {
            packet.Status = late;
            ++t.ErrorCount;
        }
    }
    irp->Tail.Overlay.DriverContext[kStartTick] =
        reinterpret_cast<PVOID>(static_cast<std::intptr_t>(start));
    Enqueue(*pipe, irp);
    KeReleaseSpinLock(&lock_, old);
    // Recorded after the lock is released, with the start frame and packet statuses just set.
    CaptureIsoch(irp, false, USBD_STATUS_PENDING);
    Arm();
    return STATUS_PENDING;
}

// The caller holds lock_. Tail insertion keeps each queue in submission order, which for
// isochronous pipes is also start order. The cancel routine is set last, once the IRP is fully
// listed.
void UsbHostController::Enqueue(Pipe& pipe, PIRP irp) {
    irp->Tail.Overlay.DriverContext[kTransferId] =
        reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(nextId_++));
    irp->Tail.Overlay.DriverContext[kPipe] = &pipe;
    InsertTailList(&pipe.queue, &irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, &CancelQueued);
}

// Called with lock_ held on an IRP already unlinked from its queue. It returns false when a cancel
// has already claimed the IRP. Such an IRP is left linked to itself, so its cancel routine's
// RemoveEntryList does nothing harmful.
bool UsbHostController::TakeFromQueue(PIRP irp) {
    // Off its queue the IRP must be out of a cancel's reach before the lock is let go:
    // the completion routines run next, and one may cancel a transfer that is waiting
    // here to complete, whose cancel routine would unlink it from a queue it has left.
    if (IoSetCancelRoutine(irp, nullptr) != nullptr) return true;
    // Its cancel routine has been called and waits for the lock to unlink it.
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    return false;
}

// Each call draws afresh among the three not-sent statuses.
USBD_STATUS UsbHostController::NotSentStatus() {
    constexpr USBD_STATUS kNotSent[] = {USBD_STATUS_ISO_NOT_ACCESSED_BY_HW,
                                        USBD_STATUS_ISO_NA_LATE_USBPORT,
                                        USBD_STATUS_ISO_NOT_ACCESSED_LATE};
    return kNotSent[statusRandom_.Below(std::size(kNotSent))];
}

// Only isochronous transfers have packets to mark. Packets already exchanged keep their own
// status, and ErrorCount is left as it is.
void UsbHostController::MarkUnsent(PIRP irp) {
    URB* urb = UrbOf(irp);
    if (urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER) return;
    auto& t = urb->UrbIsochronousTransfer;
    const USBD_STATUS status = NotSentStatus();
    for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
        if (t.IsoPacket[i].Status == USBD_STATUS_PENDING) {
            t.IsoPacket[i].Status = status;
        }
    }
}

// The caller holds lock_. An IRP whose cancel is under way is left for its cancel routine and is
// not added to `taken`.
void UsbHostController::DrainQueue(Pipe& pipe, std::vector<PIRP>* taken, USBD_STATUS status) {
    while (!IsListEmpty(&pipe.queue)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&pipe.queue), IRP, Tail.Overlay.ListEntry);
        if (!TakeFromQueue(irp)) continue;
        MarkUnsent(irp);
        // Recorded here, while its pipe still exists: the caller may close the pipe
        // before it completes the transfer.
        CaptureEnded(irp, status);
        taken->push_back(irp);
    }
}

// RemoveEntryList serves both cases: an entry still on its queue, and one that TakeFromQueue left
// linked to itself. The capture is made under the lock, while the pipe in the IRP's context still
// exists.
void UsbHostController::CancelQueued(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    UsbHostController& hc = From(device);
    const ThreadsInside::Scope inside(hc.inside_);
    KIRQL old;
    KeAcquireSpinLock(&hc.lock_, &old);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    hc.MarkUnsent(irp);
    hc.CaptureEnded(irp, USBD_STATUS_CANCELED);
    KeReleaseSpinLock(&hc.lock_, old);
    hc.Complete(irp, UrbOf(irp), USBD_STATUS_CANCELED, STATUS_CANCELLED);
}

// A packet is exchanged only at its own (micro)frame. With start 40 and period 2, tick 46 gives
// since = 6 and packet 3, while tick 45 is skipped.
void UsbHostController::ExchangePacket(Pipe& pipe, PIRP irp, std::int64_t tick, VirtualTime now) {
    auto& t = UrbOf(irp)->UrbIsochronousTransfer;
    const std::int64_t since = tick - StartTickOf(irp);
    if (since < 0 || (since & (pipe.periodTicks - 1)) != 0) return;
    const ULONG i = static_cast<ULONG>(since >> pipe.periodShift);
    if (i >= t.NumberOfPackets) return;
    IsoView view{t};
    USBD_ISO_PACKET_DESCRIPTOR& packet = t.IsoPacket[i];
    if (packet.Status != USBD_STATUS_PENDING) return;  // late: its frame had begun
    // An IN packet may bring at most its room in the buffer and at most the endpoint's maximum
    // packet size. The device's byte count is clamped to that as well.
    const ULONG room = std::min<ULONG>(view.Room(i), pipe.maxPacketSize);
    bool ok;
    if (pipe.endpointAddress & 0x80) {
        const IsoInResult result =
            device_.IsoIn(pipe.endpointAddress, {view.buffer() + packet.Offset, room}, now);
        ok = result.outcome == IsoOutcome::kOk;
        packet.Length = ok ? static_cast<ULONG>(std::min<std::size_t>(result.bytes, room)) : 0;
    } else {
        // An OUT packet sends its whole room. A room larger than the maximum packet size is not
        // sent and counts as a CRC error.
        const ULONG length = view.Room(i);
        ok = length <= pipe.maxPacketSize &&
             device_.IsoOut(pipe.endpointAddress, {view.buffer() + packet.Offset, length}, now) ==
                 IsoOutcome::kOk;
    }
    // A packet damaged on the wire reports USBD_STATUS_CRC, and with no data for IN.
    packet.Status = ok ? USBD_STATUS_SUCCESS : USBD_STATUS_CRC;
    if (!ok) ++t.ErrorCount;
}

// A transfer fails as a whole only when every packet failed, late ones included; one good packet
// makes it a success.
void UsbHostController::FinishIsoch(PIRP irp) {
    URB* urb = UrbOf(irp);
    auto& t = urb->UrbIsochronousTransfer;
    const bool allFailed = t.ErrorCount == t.NumberOfPackets;
    CaptureIsoch(irp, true, allFailed ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS);
    Complete(irp, urb, allFailed ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS,
             allFailed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
}

// --- interrupt transfers ---

NTSTATUS UsbHostController::SubmitInterrupt(PIRP irp, URB* urb) {
    // Only a handle of an open interrupt IN pipe is taken.
    auto& t = urb->UrbBulkOrInterruptTransfer;
    Pipe* pipe = FindPipe(t.PipeHandle);
    // Only what a HID interface needs: interrupt IN. An OUT report goes by SET_REPORT.
    if (pipe == nullptr || pipe->type != USB_ENDPOINT_TYPE_INTERRUPT ||
        (pipe->endpointAddress & 0x80) == 0) {
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
    }
    // The URB must be long enough for the full transfer structure, and a null buffer is allowed
    // only with a length of 0.
    if (urb->UrbHeader.Length < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) ||
        (t.TransferBuffer == nullptr && t.TransferBufferLength != 0)) {
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    IoMarkIrpPending(irp);
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    SetBytesMoved(irp, 0);
    Enqueue(*pipe, irp);
    KeReleaseSpinLock(&lock_, old);
    CaptureInterrupt(irp, false, USBD_STATUS_PENDING);
    Arm();
    return STATUS_PENDING;
}

// Rounds up to the next multiple of the period, no earlier than nextTick. With earliest 13 and
// period 8 this gives 16, and with earliest 16 it gives 16.
std::int64_t UsbHostController::NextPollTick(const Pipe& pipe, std::int64_t from) const {
    const std::int64_t earliest = std::max(from, pipe.nextTick);  // a tick, never negative
    return ((earliest + pipe.periodTicks - 1) >> pipe.periodShift) << pipe.periodShift;
}

// Only the head transfer of the queue is polled, and only at its scheduled tick. The empty check
// is repeated under the lock because the first is made without it.
void UsbHostController::PollInterrupt(Pipe& pipe, std::int64_t tick) {
    if (IsListEmpty(&pipe.queue) || NextPollTick(pipe, tick) != tick) return;
    // While the device answers, other threads run: the transfer is kept out of a cancel's
    // reach until the exchange is over, or its owner could cancel and free it under us.
    // It is looked up under the lock, which a cancel takes to unlink it.
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    if (IsListEmpty(&pipe.queue)) {
        KeReleaseSpinLock(&lock_, old);
        return;
    }
    PIRP irp = CONTAINING_RECORD(pipe.queue.Flink, IRP, Tail.Overlay.ListEntry);
    const bool held = IoSetCancelRoutine(irp, nullptr) != nullptr;
    KeReleaseSpinLock(&lock_, old);
    if (!held) return;  // its cancel routine is on its way and unlinks it
    auto& t = UrbOf(irp)->UrbBulkOrInterruptTransfer;
    const ULONG moved = BytesMovedOf(irp);
    // With a 64-byte buffer, 8 bytes already received and a maximum packet of 8, the device may
    // send 8.
    const ULONG room = std::min<ULONG>(t.TransferBufferLength - moved, pipe.maxPacketSize);
    const InterruptInResult result = device_.InterruptIn(
        pipe.endpointAddress, {static_cast<std::uint8_t*>(t.TransferBuffer) + moved, room},
        TickTime(tick));
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    bool done = true;
    // A NAK keeps the transfer queued and leaves nextTick as it was, so the pipe can be polled
    // again at its next period.
    if (result.outcome == InterruptOutcome::kNak) {
        done = false;
    } else if (result.outcome == InterruptOutcome::kError) {
        status = USBD_STATUS_XACT_ERROR;
    } else {
        const auto bytes = static_cast<ULONG>(std::min<std::size_t>(result.bytes, room));
        SetBytesMoved(irp, moved + bytes);
        // A packet shorter than the maximum ends the transfer, a zero-length one included, and so
        // does a full buffer. With packets of at most 8 bytes, one of 3 after one of 8 ends the
        // transfer at 11 bytes. A short ending without USBD_SHORT_TRANSFER_OK reports an error but
        // keeps the data.
        const bool shortPacket = bytes < pipe.maxPacketSize;
        done = shortPacket || moved + bytes >= t.TransferBufferLength;  // else more to come
        if (shortPacket && moved + bytes < t.TransferBufferLength &&
            (t.TransferFlags & USBD_SHORT_TRANSFER_OK) == 0)
            status = USBD_STATUS_ERROR_SHORT_TRANSFER;
    }
    // After any handshake other than a NAK, the next poll waits a full period.
    if (result.outcome != InterruptOutcome::kNak) pipe.nextTick = tick + pipe.periodTicks;
    KeAcquireSpinLock(&lock_, &old);
    // A drain that met the transfer while it was held left it unlinked for us to end.
    const bool drained = irp->Tail.Overlay.ListEntry.Flink == &irp->Tail.Overlay.ListEntry;
    // The transfer goes on: it is made cancellable again. If its routine cannot be taken back, a
    // cancel now owns it and unlinks it itself.
    if (!done && !drained) {
        IoSetCancelRoutine(irp, &CancelQueued);
        // A cancel that came during the exchange found no routine: it is honoured now.
        if (!irp->Cancel || IoSetCancelRoutine(irp, nullptr) == nullptr) {
            KeReleaseSpinLock(&lock_, old);
            return;
        }
        status = USBD_STATUS_CANCELED;
    } else if (drained) {
        status = USBD_STATUS_CANCELED;
    }
    // Unlinks a finished transfer from its queue. For one a drain left linked to itself, this does
    // nothing.
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&lock_, old);
    if (status == USBD_STATUS_CANCELED) {
        CaptureEnded(irp, status);
        Complete(irp, UrbOf(irp), status, STATUS_CANCELLED);
        return;
    }
    // The URB's length now reports the bytes received, not the buffer's size.
    t.TransferBufferLength = BytesMovedOf(irp);
    CaptureInterrupt(irp, true, status);
    Complete(irp, UrbOf(irp), status, USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
}

// --- the frame clock ---

void UsbHostController::OnTick() {
    // Each tick does its work in a fixed order: gone check, aborted transfers, finished
    // isochronous transfers, due control transfers, this tick's isochronous packets, interrupt
    // polls, and then Arm.
    const ThreadsInside::Scope inside(inside_);
    const VirtualTime frame = FrameDuration(speed_);
    const VirtualTime now = scheduler_.Now();
    const std::int64_t tick = TickAt(now, speed_);
    // Once the device is noticed gone, everything held fails. The timer is not armed again, and
    // later submissions complete at once.
    if (NoticedGone()) {
        FailAsGone();
        return;
    }
    CompleteAborted();
    // Transfers whose last (micro)frame has passed complete first; their completion
    // routines may queue the next ones.
    std::vector<PIRP>& done = finishedScratch_;
    done.clear();
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    for (auto& pipe : pipes_) {
        if (pipe->type != USB_ENDPOINT_TYPE_ISOCHRONOUS) continue;
        while (!IsListEmpty(&pipe->queue)) {
            PIRP irp = CONTAINING_RECORD(pipe->queue.Flink, IRP, Tail.Overlay.ListEntry);
            const auto& t = UrbOf(irp)->UrbIsochronousTransfer;
            // A transfer is finished once its end tick has come. Starting at 40 with 8 packets of
            // period 1, its last packet goes at 47 and it completes at tick 48. Only queue heads
            // are looked at, in order, so the walk stops at the first that is still running.
            if (StartTickOf(irp) +
                    static_cast<std::int64_t>(t.NumberOfPackets) * pipe->periodTicks >
                tick)
                break;
            RemoveHeadList(&pipe->queue);
            if (TakeFromQueue(irp)) done.push_back(irp);
        }
    }
    // A control transfer submitted from here on is due at the next tick at the earliest,
    // so with none waiting now none is due in this one: streaming ticks, which have no
    // control transfers, take the lock once.
    const bool controlsWaiting = !controls_.empty();
    KeReleaseSpinLock(&lock_, old);
    for (PIRP irp : done) FinishIsoch(irp);
    // Control transfers due now.
    std::vector<ControlTransfer>& due = dueScratch_;
    due.clear();
    if (controlsWaiting) {
        KeAcquireSpinLock(&lock_, &old);
        for (auto it = controls_.begin(); it != controls_.end();) {
            // As with isochronous transfers, out of a cancel's reach before the lock goes;
            // one whose cancel routine is already called stays for it to find.
            if (!it->hung && it->dueTick <= tick &&
                IoSetCancelRoutine(it->irp, nullptr) != nullptr) {
                // Copied out of the list, so the exchange with the device runs without the lock.
                due.push_back(*it);
                it = controls_.erase(it);
            } else {
                ++it;
            }
        }
        KeReleaseSpinLock(&lock_, old);
    }
    for (ControlTransfer& c : due) {
        const bool in = (c.setup.bmRequestType & 0x80) != 0;
        const std::span<const std::uint8_t> outData =
            in || c.buffer == nullptr ? std::span<const std::uint8_t>()
                                      : std::span<const std::uint8_t>(c.buffer, c.setup.wLength);
        // Data sent or received here is timed at `now`, not at the start of the tick.
        const ControlReply reply = device_.Control(c.setup, outData, now);
        // A device that never answers leaves the transfer pending. It goes back on the list marked
        // hung, so it is never sent again, and only a cancel or a failure ends it.
        if (reply.outcome == ControlOutcome::kNoAnswer) {
            // Pending until cancelled: cancellable again, unless a cancel came meanwhile.
            c.hung = true;
            KeAcquireSpinLock(&lock_, &old);
            IoSetCancelRoutine(c.irp, &CancelControl);
            const bool cancelled = c.irp->Cancel && IoSetCancelRoutine(c.irp, nullptr) != nullptr;
            if (!cancelled) controls_.push_back(c);
            KeReleaseSpinLock(&lock_, old);
            if (cancelled) Complete(c.irp, UrbOf(c.irp), USBD_STATUS_CANCELED, STATUS_CANCELLED);
            continue;
        }
        USBD_STATUS status = USBD_STATUS_SUCCESS;
        ULONG moved = 0;
        if (reply.outcome == ControlOutcome::kStall) {
            status = USBD_STATUS_STALL_PID;
        } else if (in) {
            // IN data is copied up to wLength. A shorter reply without shortOk reports a
            // short-transfer error, but its bytes still count.
            moved = static_cast<ULONG>(std::min<std::size_t>(reply.data.size(), c.setup.wLength));
            if (c.buffer != nullptr && moved > 0) std::memcpy(c.buffer, reply.data.data(), moved);
            if (moved < c.setup.wLength && !c.shortOk) status = USBD_STATUS_ERROR_SHORT_TRANSFER;
        } else {
            // An acknowledged OUT request counts its whole data stage as moved.
            moved = c.setup.wLength;
        }
        if (c.transferLength != nullptr) *c.transferLength = moved;
        if (capture_) {
            capture_->ControlComplete(c.id, {}, now, c.setup, status, moved,
                                      in ? std::span<const std::uint8_t>(c.buffer, moved)
                                         : std::span<const std::uint8_t>());
        }
        Complete(c.irp, UrbOf(c.irp), status,
                 USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    }
    // This (micro)frame's packets, pipe by pipe.
    for (auto& pipe : pipes_) {
        if (pipe->type != USB_ENDPOINT_TYPE_ISOCHRONOUS) continue;
        for (LIST_ENTRY* e = pipe->queue.Flink; e != &pipe->queue; e = e->Flink) {
            PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
            // Only transfers that have started are looked at. The queue is in start order, so the
            // first that has not started ends the walk; packets are timed at the tick's start.
            if (StartTickOf(irp) > tick) break;
            ExchangePacket(*pipe, irp, tick, tick * frame);
        }
    }
    // Set after this tick's packets are exchanged, so SubmitIsoch treats anything from this tick
    // on, at or before servedTick_, as late.
    servedTick_ = tick;
    // Interrupt polls complete transfers right away, and a completion routine may select
    // another setting, which replaces pipes: walk a copy and skip the pipes gone.
    std::vector<Pipe*>& polled = pollScratch_;
    polled.clear();
    // Copies the interrupt pipes, because a completion inside PollInterrupt may select another
    // setting and destroy pipes_ entries.
    for (auto& pipe : pipes_)
        if (pipe->type == USB_ENDPOINT_TYPE_INTERRUPT) polled.push_back(pipe.get());
    // A pipe that a completion has closed is no longer found, and is skipped.
    for (Pipe* pipe : polled)
        if (FindPipe(pipe) != nullptr) PollInterrupt(*pipe, tick);
    Arm();
}

// Finds the earliest tick after the current one that anything needs and points the timer at it: an
// aborted transfer, a pipe's next packet or end, a ready interrupt endpoint, a control transfer, a
// planned notice, or a connection change.
void UsbHostController::Arm() {
    const VirtualTime frame = FrameDuration(speed_);
    const VirtualTime now = scheduler_.Now();
    const std::int64_t tick = TickAt(now, speed_);
    std::int64_t next = INT64_MAX;
    // A tick due this very moment whose callback has not run yet: what follows assumes
    // the current (micro)frame is done, and moving the timer past it would lose that
    // frame's packets. The tick re-arms once it has run.
    if (frameTimer_.IsPending() && frameTimer_.Due() <= now) return;
    bool watchConnection = false;
    // Aborted transfers complete at the very next tick.
    if (!aborted_.empty()) next = tick + 1;
    for (auto& pipe : pipes_) {
        if (IsListEmpty(&pipe->queue)) continue;
        if (pipe->type == USB_ENDPOINT_TYPE_INTERRUPT) {
            watchConnection = true;
            // The ready time is rounded up to a tick: at full speed, 0.3 ms gives tick 1, from
            // which the pipe's next poll tick is taken. An endpoint that has nothing (kNever) adds
            // no tick, but still makes the connection watched.
            const VirtualTime ready = device_.InterruptReadyAt(pipe->endpointAddress, now);
            if (ready == kNever) continue;
            const std::int64_t readyTick = (ready + frame - 1) / frame;
            next = std::min(next, NextPollTick(*pipe, std::max(readyTick, tick + 1)));
            continue;
        }
        PIRP irp = CONTAINING_RECORD(pipe->queue.Flink, IRP, Tail.Overlay.ListEntry);
        const std::int64_t start = StartTickOf(irp);
        const auto packets =
            static_cast<std::int64_t>(UrbOf(irp)->UrbIsochronousTransfer.NumberOfPackets);
        // The next packet of the head transfer, or its end.
        std::int64_t candidate = start;
        // Before its start, the head transfer's first packet is next. Otherwise the next packet
        // comes after the current one, capped at the transfer's end. With start 40, period 2 and 4
        // packets, tick 43 gives 44, and tick 47 gives 48, the end.
        if (tick >= start) {
            const std::int64_t index = ((tick - start) >> pipe->periodShift) + 1;
            candidate = start + std::min(index, packets) * pipe->periodTicks;
        }
        next = std::min(next, candidate);
    }
    // A hung control transfer asks for the first tick of the next frame, so a disconnect is still
    // noticed while it waits.
    for (const ControlTransfer& c : controls_) {
        // A request the device does not answer waits for its cancel; the bus still
        // looks each frame for the device having gone, which fails it.
        next = std::min(next, c.hung ? FirstTickOfFrame(FrameOfTick(tick, speed_) + 1, speed_)
                                     : std::max(c.dueTick, tick + 1));
    }
    // A device gone but not yet noticed: the hub's notice fails what waits.
    if (noticeTick_ >= 0 && !gone_) next = std::min(next, std::max(noticeTick_, tick + 1));
    if (watchConnection) {
        // The device leaving the bus fails what waits on it, even when nothing else ticks.
        const VirtualTime change = device_.NextConnectionChange(now);
        if (change != kNever) {
            next = std::min(next, std::max((change + frame - 1) / frame, tick + 1));
        }
    }
    // With nothing due, the timer stops; the next submission or disconnect arms it again.
    if (next == INT64_MAX) {
        frameTimer_.Cancel();
        return;
    }
    if (next <= tick) next = tick + 1;
    const VirtualTime due = next * frame;
    // A timer already set for the same time is left alone.
    if (!frameTimer_.IsArmed() || frameTimer_.Due() != due) frameTimer_.Start(due);
}

// --- completion ---

void UsbHostController::Complete(PIRP irp, URB* urb, USBD_STATUS status, NTSTATUS ntStatus) {
    // Information is always 0; byte counts travel in the URB. The raise to DISPATCH_LEVEL runs
    // completion routines at that level whatever the caller's IRQL. Every caller has already
    // released lock_, so a routine that submits again can take it.
    urb->UrbHeader.Status = status;
    irp->IoStatus.Status = ntStatus;
    irp->IoStatus.Information = 0;
    ++completed_;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(old);
}

// Completes, then returns the NT status for a dispatch routine to hand back.
NTSTATUS UsbHostController::CompleteNow(PIRP irp, URB* urb, USBD_STATUS status, NTSTATUS ntStatus) {
    Complete(irp, urb, status, ntStatus);
    return ntStatus;
}

// Fails every queued transfer, every aborted one not yet completed, and every control transfer,
// hung or not. Control transfers whose cancel routine is already called stay listed for
// CancelControl. All of them complete after the lock is released.
void UsbHostController::FailEverything(NTSTATUS status, USBD_STATUS usbdStatus) {
    std::vector<PIRP> failed;
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    for (auto& pipe : pipes_) DrainQueue(*pipe, &failed, usbdStatus);
    failed.insert(failed.end(), aborted_.begin(), aborted_.end());
    aborted_.clear();
    std::erase_if(controls_, [&failed](const ControlTransfer& c) {
        if (IoSetCancelRoutine(c.irp, nullptr) == nullptr) return false;  // its cancel's
        failed.push_back(c.irp);
        return true;
    });
    KeReleaseSpinLock(&lock_, old);
    for (PIRP irp : failed) Complete(irp, UrbOf(irp), usbdStatus, status);
}

// --- capture ---

void UsbHostController::StartCapture(std::ostream* out) {
    // A null stream stops the capture.
    if (out == nullptr) {
        capture_.reset();
        return;
    }
    capture_ = std::make_unique<PcapWriter>(*out);
    // Readers learn what the interfaces are only from the descriptors, so a capture
    // begins with them, read afresh from the device.
    const VirtualTime now = scheduler_.Now();
    // Read straight from the device at the current time, outside the transfer queues. The device
    // descriptor asks for exactly its size, and the configuration asks for up to 0xFFFF bytes so
    // that the whole set comes back. A descriptor the device refuses is left out, and each one
    // recorded is submitted and completed at the same instant.
    for (UCHAR type : {USB_DEVICE_DESCRIPTOR_TYPE, USB_CONFIGURATION_DESCRIPTOR_TYPE}) {
        USB_DEFAULT_PIPE_SETUP_PACKET setup = {
            UsbRequestType(BMREQUEST_DEVICE_TO_HOST, BMREQUEST_STANDARD, BMREQUEST_TO_DEVICE),
            USB_REQUEST_GET_DESCRIPTOR, static_cast<USHORT>(type << 8), 0, 0xFFFF};
        if (type == USB_DEVICE_DESCRIPTOR_TYPE) setup.wLength = sizeof(USB_DEVICE_DESCRIPTOR);
        const ControlReply reply = device_.Control(setup, {}, now);
        if (reply.outcome != ControlOutcome::kAck) continue;
        const std::uint64_t id = nextId_++;
        capture_->ControlSubmit(id, {}, now, setup, {});
        capture_->ControlComplete(id, {}, now, setup, USBD_STATUS_SUCCESS,
                                  static_cast<ULONG>(reply.data.size()), reply.data);
    }
}

// Reads the pipe from the IRP's context, so it must run while that pipe still exists. The interval
// recorded is the period in (micro)frames.
void UsbHostController::CaptureInterrupt(PIRP irp, bool completion, USBD_STATUS status) {
    if (!capture_) return;
    auto& t = UrbOf(irp)->UrbBulkOrInterruptTransfer;
    const auto* pipe = static_cast<const Pipe*>(irp->Tail.Overlay.DriverContext[kPipe]);
    const auto id = reinterpret_cast<std::uintptr_t>(irp->Tail.Overlay.DriverContext[kTransferId]);
    const auto interval = static_cast<LONG>(pipe->periodTicks);
    if (completion) {
        // At completion the bytes received so far are recorded, not the buffer's size.
        const ULONG moved = BytesMovedOf(irp);
        capture_->InterruptComplete(id, {}, pipe->endpointAddress, scheduler_.Now(), interval,
                                    status, moved,
                                    {static_cast<const std::uint8_t*>(t.TransferBuffer), moved});
    } else {
        capture_->InterruptSubmit(id, {}, pipe->endpointAddress, scheduler_.Now(), interval,
                                  t.TransferBufferLength, {});
    }
}

void UsbHostController::CaptureEnded(PIRP irp, USBD_STATUS status) {
    // Control transfers are captured by their own paths, so nothing is recorded for them here.
    switch (UrbOf(irp)->UrbHeader.Function) {
        case URB_FUNCTION_ISOCH_TRANSFER:
            CaptureIsoch(irp, true, status);
            break;
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            CaptureInterrupt(irp, true, status);
            break;
        default:
            break;
    }
}

// Like CaptureInterrupt, needs the IRP's pipe to still exist.
void UsbHostController::CaptureIsoch(PIRP irp, bool completion, USBD_STATUS status) {
    if (!capture_) return;
    auto& t = UrbOf(irp)->UrbIsochronousTransfer;
    auto* pipe = static_cast<Pipe*>(irp->Tail.Overlay.DriverContext[kPipe]);
    std::vector<CapturedIsoPacket> packets(t.NumberOfPackets);
    ULONG moved = 0;
    for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
        const bool in = (pipe->endpointAddress & 0x80) != 0;
        // An IN packet is recorded at its room when submitted and at its received length when
        // completed. An OUT packet is always recorded at its room. Submission records every packet
        // with a success status.
        const ULONG length =
            in ? (completion ? t.IsoPacket[i].Length : IsoView{t}.Room(i)) : IsoView{t}.Room(i);
        packets[i] = {t.IsoPacket[i].Offset, length,
                      completion ? t.IsoPacket[i].Status : USBD_STATUS_SUCCESS};
        moved += length;
    }
    CapturedIsoTransfer transfer{pipe->endpointAddress,
                                 t.TransferFlags,
                                 static_cast<LONG>(pipe->periodTicks),
                                 t.StartFrame,
                                 completion ? moved : t.TransferBufferLength,
                                 t.ErrorCount,
                                 packets};
    const auto id = reinterpret_cast<std::uintptr_t>(irp->Tail.Overlay.DriverContext[kTransferId]);
    const std::span<const std::uint8_t> buffer(static_cast<std::uint8_t*>(t.TransferBuffer),
                                               t.TransferBufferLength);
    if (completion) {
        capture_->IsoComplete(id, {}, scheduler_.Now(), status, transfer, buffer);
    } else {
        capture_->IsoSubmit(id, {}, scheduler_.Now(), transfer, buffer);
    }
}

}  // namespace platform
