#include "driver/usb/data_endpoint.h"

#include "driver/usb/usb_device.h"

NTSTATUS DataEndpoint::Create(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                              const USBD_PIPE_INFORMATION& pipe, DataEndpoint** endpoint) {
    *endpoint = new (NonPagedPool, kObjectTag)
        DataEndpoint(device, interfaceNumber, alternateSetting, pipe);
    return *endpoint != nullptr ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

DataEndpoint::DataEndpoint(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                           const USBD_PIPE_INFORMATION& pipe)
    : device_(device),
      interfaceNumber_(interfaceNumber),
      alternateSetting_(alternateSetting),
      pipe_(pipe) {
    device_->AddRef();
    InitializeListHead(&link);
}

DataEndpoint::~DataEndpoint() {
    device_->Release();
}

void DataEndpoint::Destroy() {
    delete this;
}
