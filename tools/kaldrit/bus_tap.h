// What crossed the wire on a stream's endpoints, as a bus analyser would count it:
// the size of every packet on the data endpoint and the range of the rates the device
// reported on its feedback endpoint, the data packets lost on the wire, and the control
// requests the device stalled or never answered. It sits between the host controller and the
// device and passes everything through unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "platform/usb/forwarding_bus_device.h"

namespace kaldrit {

class BusTap : public platform::ForwardingBusDevice {
  public:
    explicit BusTap(platform::UsbBusDevice& device) : ForwardingBusDevice(device) {}

    // Counts packets on `dataEndpoint` and decodes feedback on `feedbackEndpoint` (when
    // there is one) from now on.
    void Watch(std::uint8_t dataEndpoint, std::optional<std::uint8_t> feedbackEndpoint);

    // Packet size in bytes -> packets of that size.
    const std::map<std::size_t, std::uint64_t>& PacketSizes() const { return packetSizes_; }
    // The lowest and highest feedback seen, in frames per second; nullopt when none came.
    std::optional<double> FeedbackMin() const { return FramesPerSecond(feedbackMinQ16_); }
    std::optional<double> FeedbackMax() const { return FramesPerSecond(feedbackMaxQ16_); }
    std::uint64_t FeedbackValues() const { return feedbackValues_; }
    // Data packets that failed on the wire (damaged, or the device gone), either way.
    std::uint64_t DataPacketsLost() const { return dataPacketsLost_; }
    // Control requests stalled or never answered: bmRequestType << 8 | bRequest -> times.
    const std::map<std::uint16_t, std::uint64_t>& ControlStalls() const { return controlStalls_; }
    const std::map<std::uint16_t, std::uint64_t>& ControlNoAnswers() const {
        return controlNoAnswers_;
    }

    // platform::UsbBusDevice
    platform::ControlReply Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                   std::span<const std::uint8_t> outData,
                                   platform::VirtualTime now) override;
    platform::IsoOutcome IsoOut(std::uint8_t endpointAddress, std::span<const std::uint8_t> packet,
                                platform::VirtualTime now) override;
    platform::IsoInResult IsoIn(std::uint8_t endpointAddress, std::span<std::uint8_t> buffer,
                                platform::VirtualTime now) override;

  private:
    // One more data packet of `bytes`. A stream's packets come in two or three sizes,
    // mostly the same one after another, so the counter of the last size is kept at hand
    // rather than looked up in the map every (micro)frame.
    void CountPacket(std::size_t bytes);
    // A feedback value (Q16.16 frames per packet interval) in frames per second.
    std::optional<double> FramesPerSecond(std::optional<std::uint32_t> q16) const;

    std::optional<std::uint8_t> dataEndpoint_;
    std::optional<std::uint8_t> feedbackEndpoint_;
    std::map<std::size_t, std::uint64_t> packetSizes_;
    std::size_t lastSize_ = 0;
    std::uint64_t* lastSizeCount_ = nullptr;  // packetSizes_[lastSize_]; map nodes stay put
    std::optional<std::uint32_t> feedbackMinQ16_;
    std::optional<std::uint32_t> feedbackMaxQ16_;
    std::uint64_t feedbackValues_ = 0;
    std::uint64_t dataPacketsLost_ = 0;
    std::map<std::uint16_t, std::uint64_t> controlStalls_;
    std::map<std::uint16_t, std::uint64_t> controlNoAnswers_;
};

}  // namespace kaldrit
