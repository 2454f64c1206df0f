// The USB host controller with one device on its root port, as the client driver
// sees it: the lower device object that takes URBs (IRP_MJ_INTERNAL_DEVICE_CONTROL,
// IOCTL_INTERNAL_USB_SUBMIT_URB) and answers the bus-interface query.
//
// It runs a frame clock on virtual time: 1 ms frames at full speed, 125 us
// microframes at high speed. Only (micro)frames that carry work are scheduled, so
// an idle bus costs nothing. Isochronous transfers submitted ASAP follow the pipe's
// previous transfer, or start at the next frame when the pipe is idle; each packet
// is exchanged with the device in its own (micro)frame, and a transfer completes at
// DISPATCH_LEVEL at the end of its last one. Control transfers go to the device at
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
    // No thread is inside the controller's code (a dispatch, a cancel routine, a frame
    // tick): stress scheduling can park one there at a spin lock, and the controller may
    // be destroyed only once it has left.
    bool Quiet() const { return inside_.None(); }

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
    struct Pipe {
        UCHAR endpointAddress;
        UCHAR type;  // USB_ENDPOINT_TYPE_*
        USHORT maxPacketSize;
        std::int64_t periodTicks;   // (micro)frames between packets, a power of two
        int periodShift;            // log2(periodTicks): the per-tick sums shift, not divide
        std::int64_t nextTick = 0;  // the first tick after the last queued transfer
        LIST_ENTRY queue;           // isochronous or interrupt IRPs, oldest first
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
    };

    static NTSTATUS DispatchInternal(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
    static void CancelControl(PDEVICE_OBJECT device, PIRP irp);
    // Cancels a transfer queued on a pipe (isochronous or interrupt).
    static void CancelQueued(PDEVICE_OBJECT device, PIRP irp);
    static UsbHostController& From(PDEVICE_OBJECT device);
    NTSTATUS Submit(PIRP irp, URB* urb);
    NTSTATUS SubmitControl(PIRP irp, const USB_DEFAULT_PIPE_SETUP_PACKET& setup, void* buffer,
                           ULONG* transferLength);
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
    std::vector<std::uint8_t> configuration_;  // the device's configuration descriptor
    Timer frameTimer_;
    std::unique_ptr<PcapWriter> capture_;
    std::uint64_t nextId_ = 1;
    std::uint64_t completed_ = 0;
    bool gone_ = false;
    ThreadsInside inside_;  // threads inside a dispatch, cancel routine or tick
};

}  // namespace platform
