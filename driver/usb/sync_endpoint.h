// The engine of one synchronisation (feedback or rate) endpoint of the selected alternate setting.
#pragma once

#include "platform/kernel/list_entry.h"
#include "platform/kernel/ref_object.h"
#include "platform/usb/urb.h"

class UsbDevice;

class SyncEndpoint : public PoolObject {
  public:
    // PASSIVE_LEVEL.
    static NTSTATUS Create(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                           const USBD_PIPE_INFORMATION& pipe, SyncEndpoint** endpoint);
    // PASSIVE_LEVEL; the engine must be stopped.
    void Destroy();

    UCHAR InterfaceNumber() const { return interfaceNumber_; }
    UCHAR AlternateSetting() const { return alternateSetting_; }
    const USBD_PIPE_INFORMATION& Pipe() const { return pipe_; }

    LIST_ENTRY link;  // in the streaming interface's list

  private:
    SyncEndpoint(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                 const USBD_PIPE_INFORMATION& pipe);
    ~SyncEndpoint();

    UsbDevice* device_;
    UCHAR interfaceNumber_;
    UCHAR alternateSetting_;
    USBD_PIPE_INFORMATION pipe_;
};
