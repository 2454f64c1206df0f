// What the host controller sees of a device plugged into the bus: the far end of the
// wire. The controller calls it at the virtual time each transaction happens; the
// device runs its own clocks from those times. Nothing of the driver is visible
// from here, and the device sees nothing of the driver but these transactions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/sched/virtual_time.h"
#include "platform/usb/usb_descriptors.h"

namespace platform {

enum class UsbSpeed { kFull, kHigh };

// Frames last 1 ms at full speed; high-speed microframes 125 us.
constexpr VirtualTime FrameDuration(UsbSpeed speed) {
    return speed == UsbSpeed::kHigh ? 125 * kMicrosecond : kMillisecond;
}

enum class ControlOutcome {
    kAck,       // the request succeeded; for device-to-host, `data` holds the reply
    kStall,     // the device refused the request
    kNoAnswer,  // the device never answers: the transfer stays pending
};

struct ControlReply {
    ControlOutcome outcome = ControlOutcome::kStall;
    std::vector<std::uint8_t> data;  // device-to-host data, at most wLength bytes
};

enum class IsoOutcome {
    kOk,
    kError,  // the packet was damaged on the wire (CRC or bit-stuff error)
};

struct IsoInResult {
    IsoOutcome outcome = IsoOutcome::kOk;
    std::size_t bytes = 0;  // bytes written to the buffer
};

enum class InterruptOutcome {
    kData,   // the device sent a packet (possibly of zero length)
    kNak,    // nothing to send yet: the host asks again at the next interval
    kError,  // no handshake: the transaction failed
};

struct InterruptInResult {
    InterruptOutcome outcome = InterruptOutcome::kNak;
    std::size_t bytes = 0;  // bytes written to the buffer with kData
};

class UsbBusDevice {
  public:
    virtual ~UsbBusDevice() = default;

    virtual UsbSpeed Speed() const = 0;
    // False once the device is unplugged; `now` lets a scheduled disconnect happen.
    virtual bool IsConnected(VirtualTime now) const = 0;

    // A control transfer on endpoint 0. `outData` is the data stage of a
    // host-to-device request (wLength bytes).
    virtual ControlReply Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                 std::span<const std::uint8_t> outData, VirtualTime now) = 0;

    // One isochronous OUT packet for `endpointAddress`, in the (micro)frame at `now`.
    virtual IsoOutcome IsoOut(std::uint8_t endpointAddress, std::span<const std::uint8_t> packet,
                              VirtualTime now) = 0;
    // One isochronous IN packet from `endpointAddress`: at most `buffer.size()` bytes.
    virtual IsoInResult IsoIn(std::uint8_t endpointAddress, std::span<std::uint8_t> buffer,
                              VirtualTime now) = 0;

    // One interrupt IN transaction on `endpointAddress`: at most one packet of
    // `buffer.size()` bytes.
    virtual InterruptInResult InterruptIn(std::uint8_t endpointAddress,
                                          std::span<std::uint8_t> buffer, VirtualTime now) = 0;
    // The earliest time from `now` on at which InterruptIn on `endpointAddress` would
    // not NAK; kNever while it has nothing until the host sends it something. The
    // controller polls a waiting interrupt transfer only from then on, so a bus whose
    // only traffic is an interrupt endpoint nobody writes to lets virtual time leap.
    virtual VirtualTime InterruptReadyAt(std::uint8_t endpointAddress, VirtualTime now) const = 0;

    // The first time after `now` at which IsConnected changes (a planned unplug, or a
    // device that leaves the bus to come back as another); kNever when none is planned.
    virtual VirtualTime NextConnectionChange(VirtualTime now) const = 0;
    // The hub resets the port once the device has attached (again): the device returns to
    // its default state, unaddressed and unconfigured, and runs at Speed() from then on.
    virtual void PortReset(VirtualTime now) = 0;
};

}  // namespace platform
