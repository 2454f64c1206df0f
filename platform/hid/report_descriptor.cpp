/*
 * Walks a HID report descriptor item by item, keeping the global state (usage page, report size,
 * count and ID) on a push/pop stack. It adds up the bits of each input, output and feature main
 * item per report ID, and takes the usage page and usage of the first top-level collection. At the
 * end each type's longest report becomes a byte length with one byte added for the report ID; a
 * cut item, an unbalanced collection or an unbalanced stack fails the whole parse.
 */
#include "platform/hid/report_descriptor.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

namespace platform::hid {
namespace {

// The global items saved and restored by push and pop, report ID included, so a pop also restores
// the ID that later main items are counted under.
struct Globals {
    std::uint32_t usagePage = 0;
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint32_t reportId = 0;
};

// Caps one report's bits so its byte length plus the ID byte still fits the 16-bit fields: 65534
// bytes plus 1 is 65535.
constexpr std::uint64_t kMaxReportBits = 65534ull * 8;  // one byte is left for the ID

}  // namespace

bool ParseReportDescriptor(std::span<const std::uint8_t> descriptor, ReportLayout* layout) {
    *layout = {};
    Globals globals;
    std::vector<Globals> stack;
    // Bits per report ID, for input, output and feature.
    std::array<std::map<std::uint32_t, std::uint64_t>, 3> bits;
    int depth = 0;
    bool topLevelSeen = false;
    std::uint32_t usage = 0;
    std::size_t at = 0;
    while (at < descriptor.size()) {
        const std::uint8_t prefix = descriptor[at];
        if (prefix == 0xFE) {  // a long item: its data size follows; nothing in it matters
            if (at + 2 >= descriptor.size()) return false;
            // Skips the prefix, the data-size byte, the long item's tag byte and the data; the
            // check above makes sure the first two bytes after the prefix exist.
            at += 3 + descriptor[at + 1];
            if (at > descriptor.size()) return false;
            continue;
        }
        static constexpr std::size_t kSizes[] = {0, 1, 2, 4};
        // The low two bits code the data size as 0, 1, 2 or 4 bytes; for example prefix 0x26 has
        // low bits 2 and carries 2 bytes.
        const std::size_t size = kSizes[prefix & 3];
        if (at + 1 + size > descriptor.size()) return false;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < size; ++i)
            value |= std::uint32_t{descriptor[at + 1 + i]} << 8 * i;
        at += 1 + size;
        const std::uint8_t tag = prefix & 0xFC;
        switch (tag) {
            case 0x04:
                globals.usagePage = value;
                break;
            case 0x74:
                globals.reportSize = value;
                break;
            case 0x84:
                globals.reportId = value;
                break;
            case 0x94:
                globals.reportCount = value;
                break;
            case 0xA4:
                stack.push_back(globals);
                break;
            case 0xB4:
                if (stack.empty()) return false;
                globals = stack.back();
                stack.pop_back();
                break;
            case 0x08:
                usage = value;
                break;
            case 0x80:
            case 0x90:
            case 0xB0: {
                const int type = tag == 0x80 ? 0 : tag == 0x90 ? 1 : 2;
                std::uint64_t& total = bits[type][globals.reportId];
                // Size times count is taken in 64 bits so it cannot wrap; for example size 8 and
                // count 63 add 504 bits to that report ID's total.
                total += std::uint64_t{globals.reportSize} * globals.reportCount;
                if (total > kMaxReportBits) return false;
                usage = 0;
                break;
            }
            case 0xA0:
                if (depth == 0 && !topLevelSeen) {
                    topLevelSeen = true;
                    layout->usagePage = static_cast<std::uint16_t>(globals.usagePage);
                    layout->usage = static_cast<std::uint16_t>(usage);
                }
                ++depth;
                usage = 0;
                break;
            case 0xC0:
                if (depth == 0) return false;
                --depth;
                break;
            default:
                break;  // other local and global items do not change lengths
        }
    }
    if (depth != 0) return false;
    std::uint16_t* lengths[] = {&layout->inputBytes, &layout->outputBytes, &layout->featureBytes};
    for (int type = 0; type < 3; ++type) {
        // Rounds the longest report up to whole bytes and adds the ID byte: 12 bits give (12 + 7)
        // / 8 + 1 = 3, and a type with no main items stays 0.
        std::uint64_t longest = 0;
        for (const auto& [id, count] : bits[type]) longest = std::max(longest, count);
        *lengths[type] = longest == 0 ? 0 : static_cast<std::uint16_t>((longest + 7) / 8 + 1);
    }
    return true;
}

}  // namespace platform::hid
