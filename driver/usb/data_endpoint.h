// The engine of one isochronous data endpoint of the selected alternate setting.
#pragma once

#include "platform/kernel/list_entry.h"
#include "platform/kernel/ref_object.h"
#include "platform/usb/urb.h"

class UsbDevice;

class DataEndpoint : public PoolObject {
  public:
    // PASSIVE_LEVEL.
    static NTSTATUS Create(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                           const USBD_PIPE_INFORMATION& pipe, DataEndpoint** endpoint);
    // PASSIVE_LEVEL; the engine must be stopped.
    void Destroy();

    UCHAR InterfaceNumber() const { return interfaceNumber_; }
    UCHAR AlternateSetting() const { return alternateSetting_; }
    const USBD_PIPE_INFORMATION& Pipe() const { return pipe_; }

    LIST_ENTRY link;  // in the streaming interface's list

  private:
    DataEndpoint(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                 const USBD_PIPE_INFORMATION& pipe);
    ~DataEndpoint();

    UsbDevice* device_;
    UCHAR interfaceNumber_;
    UCHAR alternateSetting_;
    USBD_PIPE_INFORMATION pipe_;
};
