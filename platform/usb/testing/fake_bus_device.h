// Test-only: a device on the bus that answers from the descriptors it is given and
// keeps count of what the host did, for the platform's own tests of the host
// controller. It has no clock and no audio: an OUT packet is counted, an IN packet is
// answered with a fixed pattern the size of the buffer. Requests can be made to stall
// or go unanswered, and the device can leave the bus at a given time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "platform/usb/bus_device.h"

namespace platform {

class FakeBusDevice : public UsbBusDevice {
  public:
    FakeBusDevice(UsbSpeed speed, std::vector<std::uint8_t> device,
                  std::vector<std::uint8_t> configuration)
        : speed_(speed), device_(std::move(device)), configuration_(std::move(configuration)) {}

    // Requests with this bRequest stall, or are never answered.
    void StallRequest(std::uint8_t bRequest) { stalled_.insert(bRequest); }
    void IgnoreRequest(std::uint8_t bRequest) { ignored_.insert(bRequest); }
    // The device leaves the bus at `at`.
    void Disconnect(VirtualTime at) { disconnectAt_ = at; }

    // The alternate setting last selected on `interfaceNumber` (0 before any).
    std::uint8_t AlternateSetting(std::uint8_t interfaceNumber) const {
        const auto it = alternates_.find(interfaceNumber);
        return it != alternates_.end() ? it->second : 0;
    }
    // Isochronous packets and bytes the host exchanged on `endpointAddress`.
    std::uint64_t IsoPackets(std::uint8_t endpointAddress) const {
        const auto it = packets_.find(endpointAddress);
        return it != packets_.end() ? it->second : 0;
    }
    std::uint64_t IsoOutBytes(std::uint8_t endpointAddress) const {
        const auto it = outBytes_.find(endpointAddress);
        return it != outBytes_.end() ? it->second : 0;
    }

    UsbSpeed Speed() const override { return speed_; }
    bool IsConnected(VirtualTime now) const override { return now < disconnectAt_; }

    ControlReply Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                         std::span<const std::uint8_t> outData, VirtualTime now) override {
        if (ignored_.count(setup.bRequest) != 0) return {ControlOutcome::kNoAnswer, {}};
        if (stalled_.count(setup.bRequest) != 0) return {ControlOutcome::kStall, {}};
        if ((setup.bmRequestType & 0x60) != 0) return {ControlOutcome::kAck, {}};  // class
        switch (setup.bRequest) {
            case USB_REQUEST_GET_DESCRIPTOR: {
                const std::uint8_t type = static_cast<std::uint8_t>(setup.wValue >> 8);
                const std::vector<std::uint8_t>* bytes =
                    type == USB_DEVICE_DESCRIPTOR_TYPE          ? &device_
                    : type == USB_CONFIGURATION_DESCRIPTOR_TYPE ? &configuration_
                                                                : nullptr;
                if (bytes == nullptr) return {ControlOutcome::kStall, {}};
                const std::size_t length = std::min<std::size_t>(bytes->size(), setup.wLength);
                return {ControlOutcome::kAck, {bytes->begin(), bytes->begin() + length}};
            }
            case USB_REQUEST_SET_CONFIGURATION:
                alternates_.clear();
                return {ControlOutcome::kAck, {}};
            case USB_REQUEST_SET_INTERFACE:
                alternates_[static_cast<std::uint8_t>(setup.wIndex)] =
                    static_cast<std::uint8_t>(setup.wValue);
                return {ControlOutcome::kAck, {}};
            default:
                return {ControlOutcome::kAck, {}};
        }
    }

    IsoOutcome IsoOut(std::uint8_t endpointAddress, std::span<const std::uint8_t> packet,
                      VirtualTime now) override {
        if (!IsConnected(now)) return IsoOutcome::kError;  // gone: nothing takes the packet
        ++packets_[endpointAddress];
        outBytes_[endpointAddress] += packet.size();
        return IsoOutcome::kOk;
    }
    IsoInResult IsoIn(std::uint8_t endpointAddress, std::span<std::uint8_t> buffer,
                      VirtualTime now) override {
        if (!IsConnected(now)) return {IsoOutcome::kError, 0};
        ++packets_[endpointAddress];
        for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i);
        return {IsoOutcome::kOk, buffer.size()};
    }
    InterruptInResult InterruptIn(std::uint8_t, std::span<std::uint8_t>, VirtualTime) override {
        return {InterruptOutcome::kNak, 0};
    }
    VirtualTime InterruptReadyAt(std::uint8_t, VirtualTime) const override { return kNever; }
    VirtualTime NextConnectionChange(VirtualTime now) const override {
        return disconnectAt_ > now ? disconnectAt_ : kNever;
    }
    void PortReset(VirtualTime) override { alternates_.clear(); }

  private:
    UsbSpeed speed_;
    std::vector<std::uint8_t> device_;
    std::vector<std::uint8_t> configuration_;
    std::set<std::uint8_t> stalled_;
    std::set<std::uint8_t> ignored_;
    VirtualTime disconnectAt_ = kNever;
    std::map<std::uint8_t, std::uint8_t> alternates_;
    std::map<std::uint8_t, std::uint64_t> packets_;
    std::map<std::uint8_t, std::uint64_t> outBytes_;
};

}  // namespace platform
