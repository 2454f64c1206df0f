#include "driver/usb/sync_endpoint.h"

#include "driver/usb/usb_device.h"

NTSTATUS SyncEndpoint::Create(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                              const USBD_PIPE_INFORMATION& pipe, SyncEndpoint** endpoint) {
    *endpoint = new (NonPagedPool, kObjectTag)
        SyncEndpoint(device, interfaceNumber, alternateSetting, pipe);
    return *endpoint != nullptr ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

SyncEndpoint::SyncEndpoint(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                           const USBD_PIPE_INFORMATION& pipe)
    : device_(device),
      interfaceNumber_(interfaceNumber),
      alternateSetting_(alternateSetting),
      pipe_(pipe) {
    device_->AddRef();
    InitializeListHead(&link);
}

SyncEndpoint::~SyncEndpoint() {
    device_->Release();
}

void SyncEndpoint::Destroy() {
    delete this;
}
