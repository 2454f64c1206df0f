// What the HID stack needs of a report descriptor: the top-level collection's usage
// page and usage, and the byte length of the longest input, output and feature report.
// Lengths count the report ID byte the host puts in front of every report, whether the
// device uses report IDs or not; a type without reports has length 0.
#pragma once

#include <cstdint>
#include <span>

namespace platform::hid {

struct ReportLayout {
    std::uint16_t usagePage = 0;
    std::uint16_t usage = 0;
    std::uint16_t inputBytes = 0;
    std::uint16_t outputBytes = 0;
    std::uint16_t featureBytes = 0;
};

// False for a descriptor that is cut inside an item, closes a collection it never
// opened, leaves one open, pops more than it pushed, or describes a report longer than
// 65535 bytes.
bool ParseReportDescriptor(std::span<const std::uint8_t> descriptor, ReportLayout* layout);

}  // namespace platform::hid
