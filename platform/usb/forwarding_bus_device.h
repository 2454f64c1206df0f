// A device on the bus that passes every transaction to another: the base of taps that
// sit between the host controller and a device to watch or alter some of what crosses,
// overriding only that. The device it forwards to outlives it.
#pragma once

#include "platform/usb/bus_device.h"

namespace platform {

class ForwardingBusDevice : public UsbBusDevice {
  public:
    explicit ForwardingBusDevice(UsbBusDevice& device) : device_(device) {}

    UsbSpeed Speed() const override { return device_.Speed(); }
    bool IsConnected(VirtualTime now) const override { return device_.IsConnected(now); }
    ControlReply Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                         std::span<const std::uint8_t> outData, VirtualTime now) override {
        return device_.Control(setup, outData, now);
    }
    IsoOutcome IsoOut(std::uint8_t endpointAddress, std::span<const std::uint8_t> packet,
                      VirtualTime now) override {
        return device_.IsoOut(endpointAddress, packet, now);
    }
    IsoInResult IsoIn(std::uint8_t endpointAddress, std::span<std::uint8_t> buffer,
                      VirtualTime now) override {
        return device_.IsoIn(endpointAddress, buffer, now);
    }
    InterruptInResult InterruptIn(std::uint8_t endpointAddress, std::span<std::uint8_t> buffer,
                                  VirtualTime now) override {
        return device_.InterruptIn(endpointAddress, buffer, now);
    }
    VirtualTime InterruptReadyAt(std::uint8_t endpointAddress, VirtualTime now) const override {
        return device_.InterruptReadyAt(endpointAddress, now);
    }
    VirtualTime NextConnectionChange(VirtualTime now) const override {
        return device_.NextConnectionChange(now);
    }
    void PortReset(VirtualTime now) override { device_.PortReset(now); }

  protected:
    UsbBusDevice& device_;
};

}  // namespace platform
