// The AudioControl interface's status interrupt endpoint, read for as long as the
// device is started: one transfer is always pending; each completion hands the 2-byte
// status words it brought to the status-word dispatch (which skips the ones without a
// pending change and those of unknown origin) and sends the transfer again. Stop
// cancels the transfer and waits until it is back. A transfer that fails (the device
// gone, the pipe stalled) ends the reading: nothing is resubmitted into a failing pipe.
//
// A device whose AudioControl interface has no interrupt IN endpoint has nothing to
// read, and Start does nothing.
#pragma once

#include "platform/io/irp.h"
#include "platform/kernel/dispatcher.h"
#include "platform/usb/urb.h"

class AudioFunction;
class UsbDevice;

class StatusEndpoint {
  public:
    StatusEndpoint();
    StatusEndpoint(const StatusEndpoint&) = delete;
    StatusEndpoint& operator=(const StatusEndpoint&) = delete;
    ~StatusEndpoint() { Stop(); }

    // Starts reading the endpoint of `function`'s AudioControl interface. Keeps no
    // reference: the caller stops the reader before either goes. PASSIVE_LEVEL.
    NTSTATUS Start(UsbDevice* device, AudioFunction* function);
    // Cancels the pending transfer, waits for it and frees what Start took; nothing
    // when not started. A transfer a completion sends again as Stop begins is cancelled
    // too. PASSIVE_LEVEL.
    void Stop();

    bool Reading() const { return irp_ != nullptr; }
    // Transfers that completed with data, for tests and diagnostics.
    ULONG Completions() const { return completions_; }

  private:
    static NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context);
    void Submit();

    UsbDevice* device_ = nullptr;
    AudioFunction* function_ = nullptr;
    USBD_PIPE_HANDLE pipe_ = nullptr;
    PIRP irp_ = nullptr;
    URB urb_ = {};
    UCHAR* buffer_ = nullptr;  // kBufferTag, bufferBytes_ long
    ULONG bufferBytes_ = 0;
    volatile LONG stopping_ = 0;
    ULONG completions_ = 0;
    KEVENT idle_;  // signalled while no transfer is in flight
};
