// The fixed-point rates that travel on synchronisation endpoints: 16.16 in 4 bytes at
// high speed, 10.14 in 3 bytes at full speed (the 24-bit field holds the integer part in
// its top 10 bits). The device keeps every rate as Q16.16 and converts only at the wire,
// so one helper per direction and speed is all there is.
//
// What a rate counts frames per depends on the direction:
//   - feedback (IN), the device's rate: frames per packet interval, that is per 125 us
//     microframe at high speed and per 1 ms frame at full speed;
//   - the host's rate on an OUT synchronisation endpoint: frames per millisecond at both
//     speeds, as the host encodes it: ((rate / 1000) << 16) + ((rate % 1000) << 16) / 1000,
//     cut to 10.14 at full speed. 44.1 kHz is 0x002C1999 at high speed, 0x0B0666 at full
//     speed; both round down, by 0.2 and 0.55 ppm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/usb/bus_device.h"
#include "platform/usb/usb_audio.h"

namespace sim {

// Bytes of a rate on a synchronisation endpoint at `speed`.
constexpr std::size_t SyncRateBytes(platform::UsbSpeed speed) {
    return speed == platform::UsbSpeed::kHigh ? usb_audio::FEEDBACK_BYTES_HIGH_SPEED
                                              : usb_audio::FEEDBACK_BYTES_FULL_SPEED;
}

// Writes `framesPerPacketQ16` (Q16.16) as the wire value of `speed` into `out`, which
// holds at least SyncRateBytes(speed). At full speed the two lowest fraction bits are cut.
inline void EncodeSyncRate(platform::UsbSpeed speed, std::uint32_t framesPerPacketQ16,
                           std::span<std::uint8_t> out) {
    const std::uint32_t wire =
        speed == platform::UsbSpeed::kHigh ? framesPerPacketQ16 : (framesPerPacketQ16 >> 2);
    for (std::size_t i = 0; i < SyncRateBytes(speed); ++i)
        out[i] = static_cast<std::uint8_t>(wire >> (8 * i));
}

// The Q16.16 rate a wire value of `speed` carries (per packet interval for feedback,
// per millisecond for a host's rate); `bytes` holds at least SyncRateBytes(speed).
inline std::uint32_t DecodeSyncRate(platform::UsbSpeed speed, std::span<const std::uint8_t> bytes) {
    std::uint32_t wire = 0;
    for (std::size_t i = 0; i < SyncRateBytes(speed); ++i)
        wire |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return speed == platform::UsbSpeed::kHigh ? wire : (wire << 2);
}

}  // namespace sim
