// The USB host controller with one device on its root port, as the client driver
// sees it: the lower device object that takes URBs (IRP_MJ_INTERNAL_DEVICE_CONTROL,
// IOCTL_INTERNAL_USB_SUBMIT_URB) and answers the bus-interface query.
//
// It runs a frame clock on virtual time: 1 ms frames at full speed, 125 us
// microframes at high speed. Only (micro)frames that carry work are scheduled, so
// an idle bus costs nothing. Isochronous transfers submitted ASAP follow the pipe's
// previous transfer, even when its frames have passed: the packets of (micro)frames
// already served are not sent and carry a not-sent status. Only a pipe just opened or
// reset, or idle for 1024 frames, starts afresh at the next frame. A transfer with a
// start frame of its own starts there, within 1024 frames of the current one. Each
// packet is exchanged with the device in its own (micro)frame, and a transfer
// completes at DISPATCH_LEVEL at the end of its last one. Unsent packets of a late,
// cancelled or aborted transfer carry one of the three not-sent statuses Windows
// documents, picked from a seed. An abort completes before the transfers it aborts,
// which come back at the next (micro)frame.
//
// A device that leaves the bus is noticed by its hub a few frames later (a seeded
// delay). Until then its transfers fail on the wire with bus errors; then what is
// queued fails with a status of the stack's choosing (STATUS_NO_SUCH_DEVICE,
// STATUS_DEVICE_NOT_CONNECTED or STATUS_CANCELLED), and what is submitted after fails
// at once with one of the first two. Control transfers go to the device at
// the next (micro)frame; one it never answers stays pending until cancelled. An
// interrupt IN transfer polls its endpoint once per interval, but only from the time
// the device says it will have something: a HID endpoint that waits for a reply costs
// no frames while the device is silent. A pending interrupt transfer also watches for
// the device leaving the bus (at the time the device plans it when the controller
// schedules), which fails it.
//
// Created and destroyed inside a running machine; the device outlives it.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "platform/io/wdm.h"
#include "platform/kernel/ntddk.h"
#include "platform/sched/stress_random.h"
#include "platform/sched/timer.h"
#include "platform/usb/bus_device.h"
#include "platform/usb/pcap_writer.h"
#include "platform/usb/threads_inside.h"
#include "platform/usb/urb.h"
#include "platform/usb/usbd_status.h"

namespace platform {

class UsbHostController {
  public:
    explicit UsbHostController(UsbBusDevice& device);
    ~UsbHostController();
    UsbHostController(const UsbHostController&) = delete;
    UsbHostController& operator=(const UsbHostController&) = delete;

    // The device object a function driver attaches over.
    PDEVICE_OBJECT DeviceObject() const { return device_object_; }
    UsbSpeed Speed() const { return speed_; }
    // The current 1 ms frame number.
    ULONG FrameNumber() const;

    // Writes every transfer to `out` from now on, starting with the device's
    // descriptors so readers know its interfaces. Null stops.
    void StartCapture(std::ostream* out);

    std::uint64_t TransfersCompleted() const { return completed_; }
    // Seeds the choice among the statuses Windows leaves to the stack (which not-sent
    // status an unsent packet carries). Deterministic without a call.
    void SeedStatuses(std::uint64_t seed) { statusRandom_ = StressRandom(seed); }
    // No thread is inside the controller's code (a dispatch, a cancel routine, a frame
    // tick): stress scheduling can park one there at a spin lock, and the controller may
    // be destroyed only once it has left.
    bool Quiet() const { return inside_.None(); }

    // The port saw the device leave (it was unplugged): the hub notices at once.
    // PASSIVE_LEVEL.
    void PortDisconnected();

    // For the composite parent, whose functions share the one configuration. PASSIVE_LEVEL.
    // A function's select-configuration once another function has the device configured:
    // opens the interfaces it lists of its own, [firstInterface, firstInterface + count),
    // closing what they had, and completes `irp`, with no request to the device, whose
    // other interfaces keep their pipes and transfers.
    NTSTATUS SelectFunctionInterfaces(PIRP irp, URB* urb, UCHAR firstInterface, UCHAR count);
    // A function's deselect while another still uses the configuration: its interfaces'
    // pipes close (their transfers cancelled); the device stays configured.
    void CloseFunctionInterfaces(UCHAR firstInterface, UCHAR count);

  private:
    // A pipe's ASAP tracking when there is none: the next transfer starts afresh.
    static constexpr std::int64_t kFresh = -1;
    // Frames a pipe may stay idle before ASAP tracking starts afresh, and how far from
    // the current frame a transfer's own start frame may lie.
    static constexpr std::int64_t kIsoFrameWindow = 1024;
    struct Pipe {
        UCHAR endpointAddress;
        UCHAR type;  // USB_ENDPOINT_TYPE_*
        USHORT maxPacketSize;
        std::int64_t periodTicks;  // (micro)frames between packets, a power of two
        int periodShift;           // log2(periodTicks): the per-tick sums shift, not divide
        // Isochronous: the first tick after the last transfer scheduled (ASAP tracking),
        // kFresh once opened or reset. Interrupt: the earliest next poll.
        std::int64_t nextTick = 0;
        LIST_ENTRY queue;  // isochronous or interrupt IRPs, oldest first
        UCHAR interfaceNumber;
    };
    struct ControlTransfer {
        PIRP irp;
        USB_DEFAULT_PIPE_SETUP_PACKET setup;
        std::uint8_t* buffer;
        // The URB's TransferBufferLength, wLength in and bytes out; null for requests
        // whose URB has none (configuration, interface, pipe reset).
        ULONG* transferLength;
        std::int64_t dueTick;
        bool hung = false;
        std::uint64_t id;
        // A device-to-host data stage may end short (USBD_SHORT_TRANSFER_OK, or a
        // request whose URB has no flags); else a short one fails, as it does on some
        // host controllers.
        bool shortOk = true;
    };

    static NTSTATUS DispatchInternal(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
    static void CancelControl(PDEVICE_OBJECT device, PIRP irp);
    // Cancels a transfer queued on a pipe (isochronous or interrupt).
    static void CancelQueued(PDEVICE_OBJECT device, PIRP irp);
    static UsbHostController& From(PDEVICE_OBJECT device);
    NTSTATUS Submit(PIRP irp, URB* urb);
    NTSTATUS SubmitControl(PIRP irp, const USB_DEFAULT_PIPE_SETUP_PACKET& setup, void* buffer,
                           ULONG* transferLength, bool shortOk = true);
    NTSTATUS SubmitIsoch(PIRP irp, URB* urb);
    NTSTATUS SubmitInterrupt(PIRP irp, URB* urb);
    NTSTATUS SelectConfiguration(PIRP irp, URB* urb);
    NTSTATUS SelectInterface(PIRP irp, URB* urb);
    NTSTATUS AbortPipe(PIRP irp, URB* urb);
    NTSTATUS ResetPipe(PIRP irp, URB* urb);
    // Fills `info` from the configuration's interface descriptor and opens its pipes.
    bool OpenInterface(USBD_INTERFACE_INFORMATION& info);
    // Opens each interface the select-configuration `urb` lists whose number lies in
    // [firstInterface, firstInterface + count), after closing what it had, and passes
    // over the others; false at one the configuration lacks.
    static constexpr unsigned kAllInterfaces = 256;
    bool OpenListedInterfaces(URB* urb, UCHAR firstInterface, unsigned count);
    void ClosePipesOf(UCHAR interfaceNumber);
    Pipe* FindPipe(USBD_PIPE_HANDLE handle);

    // Ends `irp` with its URB status and the matching NTSTATUS, at DISPATCH_LEVEL.
    void Complete(PIRP irp, URB* urb, USBD_STATUS status, NTSTATUS ntStatus);
    NTSTATUS CompleteNow(PIRP irp, URB* urb, USBD_STATUS status, NTSTATUS ntStatus);
    void OnTick();
    // Packet exchanges of the (micro)frame `tick`, which began at `now`.
    void ExchangePacket(Pipe& pipe, PIRP irp, std::int64_t tick, VirtualTime now);
    void FinishIsoch(PIRP irp);
    // One poll of `pipe`'s oldest interrupt transfer, in the (micro)frame `tick`.
    void PollInterrupt(Pipe& pipe, std::int64_t tick);
    // The first tick at or after `from` on which `pipe` is polled.
    std::int64_t NextPollTick(const Pipe& pipe, std::int64_t from) const;
    // Under lock_: gives `irp` its transfer id and puts it last on `pipe`'s queue,
    // cancellable.
    void Enqueue(Pipe& pipe, PIRP irp);
    // For an isochronous IRP just unlinked from its pipe's queue, under lock_: true when
    // the controller now completes it, false when a cancel has it.
    bool TakeFromQueue(PIRP irp);
    // Under lock_: empties `pipe`'s queue into `taken`, all but the transfers a cancel
    // routine already has. The one way a queue is drained, so no transfer is
    // completed both by its cancel routine and by the drain.
    // Takes every transfer off `pipe`'s queue into `taken`, each recorded in the capture
    // as ended with `status`. Under lock_.
    void DrainQueue(Pipe& pipe, std::vector<PIRP>* taken, USBD_STATUS status);
    void FailEverything(NTSTATUS status, USBD_STATUS usbdStatus);
    // Whether the hub has noticed the device gone. The first look after the device
    // left picks when it will, a few frames on; from then on it has.
    bool NoticedGone();
    // Fails what is queued as the stack does once the hub has noticed.
    void FailAsGone();
    // Completes a request submitted after the hub noticed the device gone.
    NTSTATUS CompleteGone(PIRP irp, URB* urb);
    // The status of a packet the controller did not send: one of the three Windows
    // documents for it, any of which a client must take alike.
    USBD_STATUS NotSentStatus();
    // Gives the packets of an isochronous transfer ended before they were sent (still
    // pending) one not-sent status. Under lock_.
    void MarkUnsent(PIRP irp);
    // Completes the transfers an abort took off their pipes, at the tick after it.
    void CompleteAborted();
    void Arm();
    std::int64_t Tick() const;
    VirtualTime TickTime(std::int64_t tick) const;
    void CaptureIsoch(PIRP irp, bool completion, USBD_STATUS status);
    // Records the completion of a queued transfer that ends without being served
    // (cancelled, aborted, its pipe closed, the device gone), as usbmon does.
    void CaptureEnded(PIRP irp, USBD_STATUS status);
    void CaptureInterrupt(PIRP irp, bool completion, USBD_STATUS status);

    UsbBusDevice& device_;
    // The device's speed, fixed for the controller's life: a device that changes speed
    // leaves the bus and comes back on a new port wire with a new controller. Kept here
    // because each (micro)frame would otherwise ask through every layer on the way.
    const UsbSpeed speed_;
    Scheduler& scheduler_;
    DRIVER_OBJECT driver_;
    PDEVICE_OBJECT device_object_ = nullptr;
    KSPIN_LOCK lock_;
    std::vector<std::unique_ptr<Pipe>> pipes_;  // open pipes; a handle is a Pipe*
    std::vector<ControlTransfer> controls_;
    // Reused by every tick, so a streaming (micro)frame allocates nothing.
    std::vector<PIRP> finishedScratch_;
    std::vector<ControlTransfer> dueScratch_;
    std::vector<Pipe*> pollScratch_;
    // Transfers an abort took off their queue, completed at the next tick. Under lock_.
    std::vector<PIRP> aborted_;
    std::vector<PIRP> abortedScratch_;
    // The last (micro)frame whose packets were exchanged: a packet scheduled at or
    // before it is late.
    std::int64_t servedTick_ = -1;
    StressRandom statusRandom_{1};
    std::vector<std::uint8_t> configuration_;  // the device's configuration descriptor
    Timer frameTimer_;
    std::unique_ptr<PcapWriter> capture_;
    std::uint64_t nextId_ = 1;
    std::uint64_t completed_ = 0;
    bool gone_ = false;             // the hub has noticed the device gone
    std::int64_t noticeTick_ = -1;  // when it will, once the device has left
    // The statuses this removal gives, picked when the hub notices: a submission's,
    // and what is queued then.
    NTSTATUS goneSubmitStatus_ = STATUS_DEVICE_NOT_CONNECTED;
    NTSTATUS goneQueuedStatus_ = STATUS_DEVICE_NOT_CONNECTED;
    // The most frames a hub takes to notice a device gone.
    static constexpr std::int64_t kMaxNoticeFrames = 32;
    ThreadsInside inside_;  // threads inside a dispatch, cancel routine or tick
};

}  // namespace platform
