// The engine of one synchronisation endpoint: an IN endpoint whose explicit feedback
// replaces the linked data endpoint's frames per packet, or an OUT endpoint that
// tells the device the stream's rate, once per SetRate.
#pragma once

#include "driver/usb/endpoint_engine.h"

class DataEndpoint;
struct StreamFormat;

class SyncEndpoint : public EndpointEngine {
  public:
    static constexpr ULONG kTransfers = 4;

    // PASSIVE_LEVEL.
    static NTSTATUS Create(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                           const USBD_PIPE_INFORMATION& pipe, SyncEndpoint** endpoint);

    // The data endpoint the feedback sizes packets for, or null. PASSIVE_LEVEL, engine
    // stopped.
    void Link(DataEndpoint* data) { linked_ = data; }
    DataEndpoint* Linked() const { return linked_; }
    // OUT endpoints send the format's rate in frames per millisecond; IN endpoints
    // ignore it. PASSIVE_LEVEL.
    void SetRate(const StreamFormat& format);
    NTSTATUS Start();
    NTSTATUS Stop();

    bool IsRunning() const { return State() != 0; }

  private:
    SyncEndpoint(UsbDevice* device, UCHAR interfaceNumber, UCHAR alternateSetting,
                 const USBD_PIPE_INFORMATION& pipe);
    ~SyncEndpoint() override = default;

    NTSTATUS Initialise() override;
    void Complete(IsoTransfer* transfer, NTSTATUS status) override;

    void Prepare(IsoTransfer* transfer);
    void Evaluate(IsoTransfer* transfer);

    DataEndpoint* linked_ = nullptr;
};
