// Test-only: the helpers that send URBs to a device object and wait for them, and a
// kernel test with a USB host controller to send them to. The test makes the controller
// over the device it wants.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/io/io_fixture.h"
#include "platform/usb/host_controller.h"
#include "platform/usb/urb.h"

namespace platform::testing {

// A request in flight: its IRP, the event its completion sets, and what the
// completion saw.
struct Request {
    PIRP irp = nullptr;
    KEVENT done;
    VirtualTime completedAt = -1;
    KIRQL completionIrql = 0xFF;
    NTSTATUS status = STATUS_PENDING;
    // Cancelled, in order, by this request's completion routine, as a driver stopping
    // its stream from there would.
    std::vector<PIRP> cancelAtCompletion;
};

inline NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<Request*>(context);
    for (PIRP other : request->cancelAtCompletion) IoCancelIrp(other);
    request->completedAt = static_cast<VirtualTime>(KeQueryInterruptTime());
    request->completionIrql = KeGetCurrentIrql();
    request->status = irp->IoStatus.Status;
    KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the test keeps and frees the IRP
}

// Sends `urb` to `target` in an IRP of its own, whose completion `routine` reports to
// `request`.
inline void SendUrb(PDEVICE_OBJECT target, Request& request, URB* urb,
                    PIO_COMPLETION_ROUTINE routine = &OnComplete) {
    KeInitializeEvent(&request.done, NotificationEvent, FALSE);
    request.irp = IoAllocateIrp(target->StackSize, FALSE);
    ASSERT_NE(request.irp, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(request.irp, routine, &request, TRUE, TRUE, TRUE);
    (void)IoCallDriver(target, request.irp);
}
// Waits for `request` to complete, frees its IRP and gives its status.
inline NTSTATUS WaitFor(Request& request) {
    (void)KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, nullptr);
    IoFreeIrp(request.irp);
    request.irp = nullptr;
    return request.status;
}

class UsbBusTest : public IoTest {
  protected:
    ~UsbBusTest() override {
        scheduler_.Shutdown();
        hc_.reset();
    }

    void Send(Request& request, URB* urb, PIO_COMPLETION_ROUTINE routine = &OnComplete) {
        SendUrb(hc_->DeviceObject(), request, urb, routine);
    }
    NTSTATUS Wait(Request& request) { return WaitFor(request); }
    NTSTATUS SendAndWait(URB* urb) {
        Request request;
        Send(request, urb);
        return Wait(request);
    }

    std::unique_ptr<UsbHostController> hc_;
};

}  // namespace platform::testing
