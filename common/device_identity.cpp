/*
 * Matches device paths against the identity table and formats a row's hardware id.
 * FindDeviceIdentity walks the rows in order and returns the first one DevicePathMatches accepts.
 * DevicePathMatches upper-cases the path and searches it for tagged ids that Tagged builds.
 */
#include "common/device_identity.h"

#include <cstdio>

namespace {

// Only ASCII a to z are changed; every other byte, including non-ASCII ones, passes through as is.
char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string UpperCopy(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = Upper(c);
    return upper;
}

// "PREFIX" followed by `value` as `digits` upper-case hexadecimal digits.
std::string Tagged(const char* prefix, unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof(text), "%s%0*X", prefix, digits, value);
    return text;
}

}  // namespace

bool DevicePathMatches(std::string_view devicePath, const DeviceIdentity& row,
                       IdentityMatch match) {
    // The tags hold only upper-case letters and digits, so upper-casing the path alone makes the
    // search ignore case.
    const std::string path = UpperCopy(devicePath);
    const auto contains = [&path](const std::string& part) {
        return path.find(part) != std::string::npos;
    };
    // Each tag may sit anywhere in the path as a substring; a missing vendor tag ends the test
    // before the product is looked at.
    if (!contains(Tagged("VID_", row.vendorId, 4))) return false;
    if (!contains(Tagged("PID_", row.productId, 4))) return false;
    return match != IdentityMatch::kWithInterface ||
           contains(Tagged("MI_", row.interfaceNumber, 2));
}

const DeviceIdentity* FindDeviceIdentity(std::string_view devicePath, IdentityMatch match) {
    for (const DeviceIdentity& row : kDeviceIdentityTable) {
        // Rows past the one given are zero-initialised, so the search stops at index 1 and later
        // rows are never read.
        if (row.vendorId == 0) break;
        if (DevicePathMatches(devicePath, row, match)) return &row;
    }
    return nullptr;
}

std::string HardwareIdOf(const DeviceIdentity& row) {
    // The longest output, with a four-digit interface number, is 29 characters, well inside 40.
    char text[40];
    std::snprintf(text, sizeof(text), "USB\\VID_%04X&PID_%04X&MI_%02X", row.vendorId, row.productId,
                  row.interfaceNumber);
    return text;
}
