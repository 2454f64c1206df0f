// A device on the bus whose configuration descriptor and class-request replies are
// whatever bytes it is given, for feeding the driver answers no sane device sends.
//
// The input, front to back:
//   byte 0  bit 0: high speed; bits 1-2: how the 9-byte head read is answered (as the
//           configuration says, with wTotalLength raised or lowered by byte 1, or cut
//           to byte 1 % 9 bytes); bits 3-4: how the full read is answered (as asked,
//           byte 1 bytes short, padded with byte 1 bytes of 0xFF past what it holds,
//           or with bytes changed from the head's answer).
//   byte 1  the amount the modes above use
//   bytes 2-3  the configuration's length in the input (little endian, cut to what is
//           there), then the configuration bytes
//   the rest   class-request replies: each takes one byte, its length (0xFF stalls
//           the request instead), then that many bytes; once they run out every
//           class request stalls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/usb/bus_device.h"

namespace fuzz {

class DescriptorDevice : public platform::UsbBusDevice {
  public:
    explicit DescriptorDevice(std::span<const std::uint8_t> input);

    platform::UsbSpeed Speed() const override { return speed_; }
    bool IsConnected(platform::VirtualTime) const override { return true; }
    platform::ControlReply Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                   std::span<const std::uint8_t> outData,
                                   platform::VirtualTime now) override;
    platform::IsoOutcome IsoOut(std::uint8_t, std::span<const std::uint8_t>,
                                platform::VirtualTime) override {
        return platform::IsoOutcome::kOk;
    }
    platform::IsoInResult IsoIn(std::uint8_t, std::span<std::uint8_t>,
                                platform::VirtualTime) override {
        return {};
    }
    // No interrupt endpoint the model reads, and the device never leaves.
    platform::InterruptInResult InterruptIn(std::uint8_t, std::span<std::uint8_t>,
                                            platform::VirtualTime) override {
        return {};
    }
    platform::VirtualTime InterruptReadyAt(std::uint8_t, platform::VirtualTime) const override {
        return platform::kNever;
    }
    platform::VirtualTime NextConnectionChange(platform::VirtualTime) const override {
        return platform::kNever;
    }
    void PortReset(platform::VirtualTime) override {}

  private:
    platform::ControlReply Configuration(USHORT wLength);
    platform::ControlReply ClassReply(USHORT wLength);

    platform::UsbSpeed speed_ = platform::UsbSpeed::kFull;
    std::uint8_t headMode_ = 0;
    std::uint8_t fullMode_ = 0;
    std::uint8_t amount_ = 0;
    USHORT headTotal_ = 0;  // the wTotalLength the head read answered
    std::vector<std::uint8_t> configuration_;
    std::span<const std::uint8_t> replies_;
};

}  // namespace fuzz
