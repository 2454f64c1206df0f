/*
 * Passes every control and isochronous call on to the wrapped device unchanged, and counts what it
 * sees on the way. Control requests that stall or get no answer are counted under the key
 * bmRequestType << 8 | bRequest. On the watched data endpoint it counts packet sizes and losses,
 * and on the watched feedback endpoint it decodes each rate and keeps the lowest and highest.
 * Until Watch is called both endpoints are empty optionals, which equal no address, so only
 * control requests are counted. The header's accessors read the tallies back.
 */
#include "tools/kaldrit/bus_tap.h"

#include <algorithm>

#include "sim/device/feedback_format.h"

namespace kaldrit {

void BusTap::Watch(std::uint8_t dataEndpoint, std::optional<std::uint8_t> feedbackEndpoint) {
    dataEndpoint_ = dataEndpoint;
    feedbackEndpoint_ = feedbackEndpoint;
}

platform::ControlReply BusTap::Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                       std::span<const std::uint8_t> outData,
                                       platform::VirtualTime now) {
    platform::ControlReply reply = device_.Control(setup, outData, now);
    // bmRequestType is promoted to int before the shift, so nothing is lost: 0xA1 and 0x81 give
    // the key 0xA181.
    const auto code = static_cast<std::uint16_t>(setup.bmRequestType << 8 | setup.bRequest);
    if (reply.outcome == platform::ControlOutcome::kStall) ++controlStalls_[code];
    if (reply.outcome == platform::ControlOutcome::kNoAnswer) ++controlNoAnswers_[code];
    return reply;
}

platform::IsoOutcome BusTap::IsoOut(std::uint8_t endpointAddress,
                                    std::span<const std::uint8_t> packet,
                                    platform::VirtualTime now) {
    // The size is counted before the packet goes on (measured: after the device's deep
    // call chain the counter's update stalled for as long as the rest of the tap).
    const bool data = endpointAddress == dataEndpoint_;
    // An OUT packet's size is counted whether or not the device takes it, so a failed OUT packet
    // shows both in PacketSizes and in DataPacketsLost.
    if (data) CountPacket(packet.size());
    const platform::IsoOutcome outcome = device_.IsoOut(endpointAddress, packet, now);
    if (data && outcome != platform::IsoOutcome::kOk) ++dataPacketsLost_;
    return outcome;
}

platform::IsoInResult BusTap::IsoIn(std::uint8_t endpointAddress, std::span<std::uint8_t> buffer,
                                    platform::VirtualTime now) {
    const platform::IsoInResult result = device_.IsoIn(endpointAddress, buffer, now);
    if (endpointAddress == dataEndpoint_) {
        if (result.outcome == platform::IsoOutcome::kOk) {
            // Unlike IsoOut, a failed IN packet is counted only as lost, since no bytes came back
            // to size.
            CountPacket(result.bytes);
        } else {
            ++dataPacketsLost_;
        }
    }
    // A feedback reply that failed or is shorter than the speed's sync-rate size is skipped
    // without a trace; it is not counted in feedbackValues_.
    if (endpointAddress == feedbackEndpoint_ && result.outcome == platform::IsoOutcome::kOk &&
        result.bytes >= sim::SyncRateBytes(Speed())) {
        const std::uint32_t q16 = sim::DecodeSyncRate(Speed(), buffer.first(result.bytes));
        // value_or(q16) makes the first value seed both bounds; after that each bound only moves
        // outward.
        feedbackMinQ16_ = std::min(q16, feedbackMinQ16_.value_or(q16));
        feedbackMaxQ16_ = std::max(q16, feedbackMaxQ16_.value_or(q16));
        ++feedbackValues_;
    }
    return result;
}

void BusTap::CountPacket(std::size_t bytes) {
    // The map is looked up only when the size changes; sizes 192, 192, 196 cost two lookups. The
    // cached pointer stays valid as other sizes are inserted, because std::map never moves its
    // nodes.
    if (lastSizeCount_ == nullptr || lastSize_ != bytes) {
        lastSize_ = bytes;
        lastSizeCount_ = &packetSizes_[bytes];
    }
    ++*lastSizeCount_;
}

std::optional<double> BusTap::FramesPerSecond(std::optional<std::uint32_t> q16) const {
    if (!q16) return std::nullopt;
    // Feedback counts frames per (micro)frame of the bus.
    const double intervalsPerSecond =
        static_cast<double>(platform::kSecond) / platform::FrameDuration(Speed());
    // Q16.16 to frames per interval, then times intervals per second: at 8000 intervals a second,
    // 0x60000 (6.0) gives 48000.
    return *q16 / 65536.0 * intervalsPerSecond;
}

}  // namespace kaldrit
