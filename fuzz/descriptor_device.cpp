/*
 * Turns the input once into a speed, two answer modes, an amount, a copy of the configuration and
 * a view of the remaining reply bytes, then answers control transfers from them. Standard
 * descriptor reads go to fixed tables or Configuration, and class reads go to ClassReply, which
 * consumes the reply bytes in order. Configuration edits a copy on each call; the only state
 * carried between reads is headTotal_.
 */
#include "fuzz/descriptor_device.h"

#include <algorithm>

namespace fuzz {
namespace {

using platform::ControlOutcome;
using platform::ControlReply;

// A composite device with one configuration; nothing in it depends on the input.
constexpr std::uint8_t kDeviceDescriptor[] = {
    18,   USB_DEVICE_DESCRIPTOR_TYPE,
    0x00, 0x02,  // bcdUSB 2.00
    0xEF, 0x02,
    0x01,  // miscellaneous class, interface association
    64,    // bMaxPacketSize0
    0x34, 0x12,
    0x78, 0x56,  // idVendor, idProduct
    0x00, 0x01,  // bcdDevice
    0,    0,
    0,  // no strings
    1,  // bNumConfigurations
};
// String descriptor 0: one LANGID, US English.
constexpr std::uint8_t kLanguages[] = {4, USB_STRING_DESCRIPTOR_TYPE, 0x09, 0x04};

// Sends at most wLength bytes: a 4-byte table asked with wLength 2 sends its first 2.
ControlReply Ack(std::span<const std::uint8_t> data, USHORT wLength) {
    const std::size_t n = std::min<std::size_t>(data.size(), wLength);
    return {ControlOutcome::kAck, {data.begin(), data.begin() + n}};
}

}  // namespace

// replies_ stays a view into the input, so those bytes must outlive the device. For example, flags
// 0x0B give high speed, head mode 1 and full mode 1.
DescriptorDevice::DescriptorDevice(std::span<const std::uint8_t> input) {
    std::uint8_t flags = 0;
    if (!input.empty()) flags = input[0];
    if (input.size() > 1) amount_ = input[1];
    speed_ = (flags & 1) != 0 ? platform::UsbSpeed::kHigh : platform::UsbSpeed::kFull;
    headMode_ = (flags >> 1) & 3;
    fullMode_ = (flags >> 3) & 3;
    std::size_t length = 0;
    if (input.size() > 3) length = input[2] | input[3] << 8;
    const std::span<const std::uint8_t> rest = input.size() > 4 ? input.subspan(4) : input.last(0);
    length = std::min(length, rest.size());
    configuration_.assign(rest.begin(), rest.begin() + length);
    replies_ = rest.subspan(length);
}

ControlReply DescriptorDevice::Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                       std::span<const std::uint8_t>, platform::VirtualTime) {
    // Bits 5-6 of bmRequestType give the type: 0x20 is class and 0 is standard; the remaining
    // types get the default reply.
    const std::uint8_t kind = setup.bmRequestType & 0x60;
    if (kind == 0x20) {
        if ((setup.bmRequestType & 0x80) == 0) return {ControlOutcome::kAck, {}};
        return ClassReply(setup.wLength);
    }
    if (kind != 0) return {};
    switch (setup.bRequest) {
        case USB_REQUEST_GET_DESCRIPTOR:
            // Only 0x80 (device to host, standard, device recipient) is answered, and strings only
            // at index 0, the language list.
            if (setup.bmRequestType != 0x80) return {};
            switch (setup.wValue >> 8) {
                case USB_DEVICE_DESCRIPTOR_TYPE:
                    return Ack(kDeviceDescriptor, setup.wLength);
                case USB_CONFIGURATION_DESCRIPTOR_TYPE:
                    if ((setup.wValue & 0xFF) != 0) return {};
                    return Configuration(setup.wLength);
                case USB_STRING_DESCRIPTOR_TYPE:
                    if ((setup.wValue & 0xFF) != 0) return {};
                    return Ack(kLanguages, setup.wLength);
                default:
                    return {};
            }
        case USB_REQUEST_SET_CONFIGURATION:
        case USB_REQUEST_SET_INTERFACE:
            return {ControlOutcome::kAck, {}};
        default:
            return {};
    }
}

ControlReply DescriptorDevice::Configuration(USHORT wLength) {
    std::vector<std::uint8_t> bytes = configuration_;
    // The 9-byte read is the head; every read asking for more is a full read.
    if (wLength <= 9) {
        // Mode 1 adds amount_ to wTotalLength and mode 2 subtracts it; a negative result wraps, so
        // a total of 100 less 200 sends 0xFF9C.
        if (bytes.size() >= 4 && (headMode_ == 1 || headMode_ == 2)) {
            const int total = bytes[2] | bytes[3] << 8;
            const int changed = headMode_ == 1 ? total + amount_ : total - amount_;
            bytes[2] = static_cast<std::uint8_t>(changed);
            bytes[3] = static_cast<std::uint8_t>(changed >> 8);
        }
        // Cuts the head to amount_ % 9 bytes, so it is always under 9.
        if (headMode_ == 3) bytes.resize(std::min<std::size_t>(bytes.size(), amount_ % 9));
        bytes.resize(std::min<std::size_t>(bytes.size(), wLength));
        // Kept for full mode 3; it is 0 when the head had fewer than 4 bytes, or when no head read
        // came first.
        headTotal_ = bytes.size() >= 4 ? static_cast<USHORT>(bytes[2] | bytes[3] << 8) : 0;
        return {ControlOutcome::kAck, std::move(bytes)};
    }
    switch (fullMode_) {
        case 1:  // short of what was asked
            bytes.resize(std::min<std::size_t>(bytes.size(), wLength));
            // Drops amount_ bytes after the wLength cut, down to nothing.
            bytes.resize(bytes.size() - std::min<std::size_t>(bytes.size(), amount_));
            break;
        case 2:  // more than was asked: the host controller must not take it all
            // Pads with 0xFF only when shorter; a longer configuration goes whole, past wLength.
            bytes.resize(std::max<std::size_t>(bytes.size(), wLength + std::size_t{amount_}), 0xFF);
            break;
        case 3:  // a total matching what the head said, whatever is behind it
            if (bytes.size() >= 4) {
                bytes[2] = static_cast<std::uint8_t>(headTotal_);
                bytes[3] = static_cast<std::uint8_t>(headTotal_ >> 8);
            }
            bytes.resize(std::min<std::size_t>(bytes.size(), wLength));
            break;
        default:
            bytes.resize(std::min<std::size_t>(bytes.size(), wLength));
            break;
    }
    return {ControlOutcome::kAck, std::move(bytes)};
}

ControlReply DescriptorDevice::ClassReply(USHORT wLength) {
    if (replies_.empty()) return {};
    const std::uint8_t length = replies_[0];
    replies_ = replies_.subspan(1);
    // The length byte is consumed even when it refuses.
    if (length == 0xFF) return {};
    const std::size_t n = std::min<std::size_t>(length, replies_.size());
    const std::span<const std::uint8_t> data = replies_.first(n);
    replies_ = replies_.subspan(n);
    // Bytes past wLength are lost: {3, a, b, c} with wLength 2 sends a and b and drops c.
    return Ack(data, wLength);
}

}  // namespace fuzz
