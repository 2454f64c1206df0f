// The report descriptor of the device's vendor HID interface: one application
// collection on a vendor-defined usage page, without report IDs, holding one input and
// one output report of 63 bytes each (HidFirmware::kReportBytes). A host reading it
// counts the report ID byte it puts in front, so it sees 64-byte reports.
#pragma once

#include <cstdint>

namespace sim {

// clang-format off
inline constexpr std::uint8_t kHidReportDescriptor[] = {
    0x06, 0x00, 0xFF,  // Usage Page (vendor defined 0xFF00)
    0x09, 0x01,        // Usage (1: the command channel)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8 bits)
    0x95, 0x3F,        //   Report Count (63)
    0x09, 0x02,        //   Usage (2: answer)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x95, 0x3F,        //   Report Count (63)
    0x09, 0x03,        //   Usage (3: command)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
};
// clang-format on

}  // namespace sim
